// The gateway's configuration: a JSON file, with command-line flags that
// override it, checked whole before anything starts.
// SPDX-License-Identifier: MIT
#pragma once

#include "lineOptions.h"
#include "log.h"
#include "tags.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace qengate
{

using namespace hostcore;

// The gateway's own topic levels below the base; no tag is named like one.
inline constexpr const char kStatusLevel[] = "status";
inline constexpr const char kLineLevel[] = "line";
inline constexpr const char kSetLevel[] = "set";
inline constexpr const char kResultLevel[] = "result";

// How long a write may wait to go on the wire.
constexpr int kDefaultWriteTimeoutMs = 5000;

// The line and driver sections: the host tools' own line and driver
// settings, filled from their one table, and the gateway's timing of the line.
struct LineConfig : LineOptions {
    int pollMs = 0; // read-cycle period; 0: cycles back to back
    // A write not on the wire this long after it came is never sent.
    int writeTimeoutMs = kDefaultWriteTimeoutMs;
};

// TLS to the broker: the broker's certificate is checked against the CA
// file (or the system's store) and must name the host; the gateway's own
// certificate and key are optional, for brokers that ask for one.
struct TlsConfig {
    bool enabled = false;
    QString caFile;   // empty: the system's store
    QString certFile; // with keyFile, or neither
    QString keyFile;
};

// The MQTT version spoken: 5, falling back to 3.1.1 when the broker does
// not speak 5, unless one of them was asked for.
enum class MqttProtocol { Auto, V5, V311 };

constexpr int kMqttPort = 1883;
constexpr int kMqttTlsPort = 8883;

struct MqttConfig {
    bool enabled = true;
    QString host = QStringLiteral("127.0.0.1");
    int port = kMqttPort; // kMqttTlsPort with TLS, unless given
    QString base = QStringLiteral("qengate");
    QString clientId;        // empty: "qengate-" and the base
    int refreshSeconds = 60; // full republish of every tag
    int keepaliveSeconds = 30;
    QString credentialsFile; // user name on line 1, password on line 2
    TlsConfig tls;
    MqttProtocol protocol = MqttProtocol::Auto;
    // Filled from the file or the environment, never from the command line.
    QString username;
    QString password;
};

struct ModbusConfig {
    bool enabled = true;
    QString address = QStringLiteral("127.0.0.1");
    int port = 5020;
    bool readOnly = false;
    int maxClients = 16;
    int idleTimeoutSeconds = 300; // a client silent this long is closed; 0: never
    int sendTimeoutMs = 5000;     // a reply not taken by the client this long closes it
};

// Retained config messages for home-automation consumers, one per tag.
struct DiscoveryConfig {
    bool enabled = false;
    QString prefix = QStringLiteral("homeassistant");
    QString nodeId; // empty: from the base
};

struct Config {
    QString file;    // where it came from, for messages
    LineConfig line; // the line and driver sections
    MqttConfig mqtt;
    ModbusConfig modbus;
    DiscoveryConfig discovery;
    std::vector<Tag> tags;
    bool checkOnly = false; // --check: validate and stop
    LogLevel logLevel = kDefaultLogLevel;
};

// Exit statuses of the program.
enum ExitStatus { ExitOk = 0, ExitRuntime = 1, ExitConfig = 2 };

// The JSON text of a configuration into *out; false with the message
// ("FILE: tag 'NAME': what is wrong") of the first fault found.
bool parseConfigText(const QByteArray& json, const QString& file, Config* out, QString* error);

// What the command line came to: a configuration to run, or an answer.
enum class Loaded { Run, Help, Version, Refused };

// Reads the file named by --config, applies the flags over it, loads the
// credentials. Run: *out is filled. Help and Version: *text is what to
// print (exit status 0). Refused: *text is the message for exit status 2.
Loaded loadConfig(int argc, char** argv, const QStringList& environment, Config* out,
                  QString* text);

} // namespace qengate
