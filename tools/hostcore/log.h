// The tools' one log: "TOOL: TEXT" lines on standard error, each with a
// level; lines below the level a user chose are dropped, and under systemd
// each line carries the journal's priority prefix.
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace hostcore
{

// The levels, most important first. The values are syslog's priorities,
// which is what the journal reads from a "<N>" at the start of a line.
enum class LogLevel {
    Error = 3,   // the tool cannot do what was asked; it stops or gives up
    Warning = 4, // something failed and the tool carries on (a line lost, a write failed)
    Notice = 5,  // a normal change worth knowing (connected, a line back, an alarm)
    Info = 6,    // the run's ordinary course
    Debug = 7,   // detail for finding a fault
};

// What --log-level takes, for help texts and messages.
inline constexpr const char kLogLevelNames[] = "error, warning, notice, info or debug";
// The level a tool logs at unless told otherwise.
inline constexpr LogLevel kDefaultLogLevel = LogLevel::Info;

// Names the tool for the lines' prefix, and looks once whether standard
// error is the journal's stream. The first call of a tool's main.
void startLog(const char* tool);
// Lines less important than lowest are dropped from now on.
void setLogLevel(LogLevel lowest);
// "warning" -> Warning; false for anything but the names above.
bool parseLogLevel(const QString& name, LogLevel* out);
// The --log-level option's value, or the message that names the option.
bool logLevelOption(const QString& value, LogLevel* out, QString* error);

// One message; a message of several lines is written whole, each line with
// the journal's prefix when there is one, the tool's name before the first.
void logLine(LogLevel level, const QString& text);

// Whether fd is the stream systemd names in JOURNAL_STREAM ("DEVICE:INODE",
// in decimal): a child whose standard error went elsewhere inherits the
// variable, and must not print prefixes into a file.
bool streamIsJournal(const char* journalStream, int fd);

} // namespace hostcore
