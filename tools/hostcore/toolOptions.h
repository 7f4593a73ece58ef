// What the command lines of qenhost and qenpanel share: the line and driver
// options, the loop settings and the line they give, and the answer to
// --help, --version and a usage error.
// SPDX-License-Identifier: MIT
#pragma once

#include "hostLoop.h"
#include "line.h"
#include "transport.h"

#include <QString>
#include <QStringList>

class QCommandLineParser;

// The line and the driver, taken alike by both tools.
struct LineOptions {
    QString driverPath; // empty: the library built beside the program
    QString port;       // empty: the built-in simulator; "tcp://HOST:PORT"; else a serial device
    LineSettings line;
    int timeoutMs = -1; // -1: worked out per frame from the baud
    int maxPerFrame = 32;
    int retries = 2;
    int station = 0;
    QString simProgram; // empty: plcsim beside the program
    QStringList simArgs;
};

// The loop's settings that the line options give; how long the loop runs
// and when it gives up stay the tool's to set.
LoopSettings lineLoopSettings(const LineOptions& o);
// The line the options ask for.
LineRequest lineRequestOf(const LineOptions& o);
// The simulator's options go with the built-in simulator only: the message
// when they were given with --port, else empty.
QString simulatorOptionsMisplaced(const LineOptions& o);

// What a command line asks for.
enum class ParseResult { Run, Help, Version, UsageError };

// After the parser took the arguments: a stray argument is a usage error,
// and --help and --version are answered before any value is checked. Run:
// the values come next.
ParseResult askedFor(const QCommandLineParser& p, QString* error);

// "TOOL: MESSAGE" and the hint to --help on standard error; returns 2, the
// usage error's exit status.
int usageError(const char* tool, const QString& message);
// Anything but Run is answered here: the help, or "TOOL VERSION", on
// standard output (status 0), or the usage error (status 2); false for Run.
bool answeredWithoutRunning(ParseResult asked, const char* tool, const char* version,
                            const QString& help, const QString& error, int* status);
