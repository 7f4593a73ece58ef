// What the command lines of qenhost and qenpanel share: the line and driver
// options (lineOptions.h) taken from the arguments, the loop settings and
// the line they give, and the answer to --help, --version and a usage error.
// SPDX-License-Identifier: MIT
#pragma once

#include "hostLoop.h"
#include "line.h"
#include "lineOptions.h"
#include "transport.h"

#include <QString>
#include <QStringList>

class QCommandLineParser;

namespace hostcore
{

// Every line and driver option given to the parser into *o, in the order
// given; false with "--NAME: reason".
bool takeLineOptions(const QCommandLineParser& p, LineOptions* o, QString* error);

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

} // namespace hostcore
