// qengate: serves one PLC line's memory to the plant over MQTT and Modbus
// TCP, polled through the driver by the host tools' shared loop.
// SPDX-License-Identifier: MIT
#include "board.h"
#include "brokerTls.h"
#include "config.h"
#include "lineRunner.h"
#include "log.h"
#include "modbusSide.h"
#include "mqttSide.h"
#include "serviceNotify.h"
#include "stopSignals.h"

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <csignal>
#include <cstdio>
#include <memory>

using namespace hostcore;

namespace
{

// The type a signal handler may write safely in C++. LineRunner::run gets its address and reads it
// between steps, so volatile keeps each read a real one.
volatile sig_atomic_t g_stop = 0;

// Does nothing but set the flag, since a signal can interrupt any code, even a lock or an
// allocation. The actual shutdown happens in main once run returns.
void onSignal(int)
{
    g_stop = 1;
}

int fail(int status, const QString& message)
{
    logLine(LogLevel::Error, message);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace qengate;
    // For the help text's program name; the gateway runs no Qt event loop.
    QCoreApplication app(argc, argv);
    startLog("qengate");
    Config config;
    QString text;
    // text comes back as the help or version output, or as the reason for a refusal, depending on
    // the result.
    switch (loadConfig(argc, argv, QProcessEnvironment::systemEnvironment().toStringList(), &config,
                       &text)) {
    case Loaded::Help:
    case Loaded::Version:
        std::fputs(text.toUtf8().constData(), stdout);
        return ExitOk;
    case Loaded::Refused:
        return fail(ExitConfig, text);
    case Loaded::Run:
        break;
    }
    // Comes before the checkOnly exit, so that a check of the configuration covers the TLS
    // material too.
    if (config.mqtt.enabled && !checkTlsContent(config.mqtt, &text))
        return fail(ExitConfig, QStringLiteral("%1: %2").arg(config.file, text));
    if (config.checkOnly) {
        const int n = int(config.tags.size());
        std::printf("%s: %d %s, good\n", config.file.toUtf8().constData(), n,
                    n == 1 ? "tag" : "tags");
        return ExitOk;
    }

    setLogLevel(config.logLevel);
    // Set before the line opens: a stop that arrives during start-up stays in g_stop and ends run
    // when it gets there.
    catchStopSignals(onSignal);
    QString error;

    // Declared before the line and both servers, which are handed references to it, so it is
    // destroyed after them.
    Board board(config.tags, kDefaultMaxPendingWrites, config.line.writeTimeoutMs);
    LineRunner line(config, board);
    // A line that cannot be opened now ends the program; one lost later is retried inside run,
    // unless it is the simulator.
    if (!line.open(&error))
        return fail(ExitRuntime, error);
    std::unique_ptr<ModbusSide> modbus;
    if (config.modbus.enabled) {
        modbus = std::make_unique<ModbusSide>(config.modbus, board);
        if (!modbus->start(&error))
            return fail(ExitRuntime, error);
    }
    std::unique_ptr<MqttSide> mqtt;
    if (config.mqtt.enabled) {
        mqtt = std::make_unique<MqttSide>(config.mqtt, board);
        mqtt->setDiscovery(config.discovery);
        if (!mqtt->start(&error))
            return fail(ExitRuntime, error);
    }
    // The readiness line: what a supervisor or a test waits for.
    QString ready = QStringLiteral("qengate ready: line %1").arg(line.lineName());
    if (modbus)
        ready += QStringLiteral(", modbus %1:%2").arg(config.modbus.address).arg(modbus->port());
    if (mqtt)
        ready += QStringLiteral(", mqtt %1:%2 base %3")
                     .arg(config.mqtt.host)
                     .arg(config.mqtt.port)
                     .arg(config.mqtt.base);
    std::printf("%s\n", ready.toUtf8().constData());
    // Stdout into a pipe is buffered in full, so without the flush a waiting supervisor would not
    // see the line.
    std::fflush(stdout);

    ServiceNotify service([&] {
        QString s = QStringLiteral("line %1").arg(QLatin1String(lineStatusName(board.line())));
        if (mqtt)
            s += QStringLiteral(", ") + mqtt->stateText();
        return s;
    });
    service.ready();
    // Ticks come from the loop itself, also while a lost line waits to be reopened, so they cease
    // when the loop hangs. Has to be set before run, which blocks until the end.
    line.setTick([&] { service.tick(); });
    // By the time it returns, run has failed the writes still pending on the board, and only then
    // are the servers stopped.
    const int status = line.run(&g_stop, &error);
    service.stopping();
    if (mqtt)
        mqtt->stop(); // "offline" before the connection closes
    if (modbus)
        modbus->stop();
    if (status != ExitOk)
        return fail(status, error);
    return ExitOk;
}
