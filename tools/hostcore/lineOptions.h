// The line and driver settings that every host tool takes, in one table:
// their names on a command line and in a configuration file, their limits,
// their defaults and their help, so that no tool holds a rule of its own.
// SPDX-License-Identifier: MIT
#pragma once

#include "transport.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace hostcore
{

// The driver settings' defaults, here alone: LineOptions and the loop's
// own settings (LoopSettings) start from them. The line's framing starts
// from LineSettings'.
constexpr int kDefaultMaxPerFrame = 32;
constexpr int kDefaultRetries = 2;
constexpr int kDefaultStation = 0;
constexpr int kTimeoutFromBaud = -1; // the timeout worked out per frame from the baud

// The line and the driver.
struct LineOptions {
    QString driverPath; // empty: the library built beside the program
    QString port;       // empty: the built-in simulator; "tcp://HOST:PORT"; else a serial device
    LineSettings line;
    int timeoutMs = kTimeoutFromBaud;
    int maxPerFrame = kDefaultMaxPerFrame;
    int retries = kDefaultRetries;
    int station = kDefaultStation;
    QString simProgram; // empty: plcsim beside the program
    QStringList simArgs;
};

// The section of a configuration file a setting goes in (the gateway's).
enum class LineSection { Line, Driver };

// How a setting's value is read and checked.
enum class LineValue {
    Rate,    // one of the line's rates, supportedBauds()
    Integer, // a whole number from low to high
    Parity,  // none, even or odd (n, e, o)
    Port,    // a serial device or tcp://HOST:PORT; not empty
    Path,    // a file; not empty
    Texts,   // one argument per use, repeatable
};

struct LineSetting {
    const char* option;    // on a command line, without "--": "data-bits"
    const char* shortName; // "p" for -p; nullptr: none
    const char* key;       // in its configuration section: "data_bits"
    LineSection section;
    LineValue value;
    const char* valueName; // "N", "MS", "PATH" in the help
    int low = 0;           // Integer: the limits
    int high = 0;
    // The help, without the limits and the default, which are added from
    // the table and LineOptions.
    const char* help = "";
};

// Every setting, in the order the help lists them.
const std::vector<LineSetting>& lineSettings();
// The setting called option on a command line ("baud", or its short
// name); nullptr for any other.
const LineSetting* findLineSetting(const QString& option);
// The one in a configuration section; nullptr for any other key.
const LineSetting* findLineKey(LineSection section, const QString& key);

// The line's rates on one line: "50 75 110 ... 4000000".
QString ratesList();
// The line's rates wrapped to the help's width, each line indented, without
// a final newline.
QString ratesText(const QString& indent);

// A value as typed on a command line into *o; false with the reason,
// without the option's name ("'65' is not a number from 1 to 64"). A
// Texts setting adds one argument.
bool setLineSetting(const LineSetting& s, const QString& text, LineOptions* o, QString* why);
// A configuration file's number for a Rate or Integer setting; false
// with the reason ("must be a whole number from 1 to 64").
bool setLineNumber(const LineSetting& s, double value, LineOptions* o, QString* why);
// A configuration file's list of texts for a Texts setting.
void setLineTexts(const LineSetting& s, const QStringList& texts, LineOptions* o);

// The help of every setting: "  --data-bits N" and its text from column
// on, wrapped at width.
QString lineSettingsHelp(int column, int width);
// One setting's text in the help: its help, limits and default.
QString lineSettingText(const LineSetting& s);

} // namespace hostcore
