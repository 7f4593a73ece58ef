// Command line of qenhost.
// SPDX-License-Identifier: MIT
#pragma once

#include "cycleLog.h"
#include "log.h"
#include "toolOptions.h"
#include "valueFormat.h"

#include <QString>
#include <QStringList>

namespace qenhost
{

using namespace hostcore;

struct Options : LineOptions {
    int language = 1; // the driver's message language: 0 Chinese, 1 English
    LogLevel logLevel = kDefaultLogLevel;
    QStringList reads;
    QStringList writes;
    int cycles = 0;        // 0: not given
    double duration = 0.0; // seconds, 0: not given
    bool watch = false;
    bool trace = false;
    bool traceHex = false; // --trace=hex: the bytes as a hex dump
    bool json = false;
    int intervalMs = 500;
    int pollMs = 0;                 // read-cycle period; 0: back to back
    Format format = Format::Signed; // of the reads that name none
    WordOrder wordOrder = WordOrder::LowFirst;
    QString logPath; // CSV, one line per read cycle
    LogTime logTime = LogTime::Iso;
    bool ndjson = false; // one JSON object per read cycle on standard output
    bool quiet = false;  // no statistics or write list, only values and problems
    bool baudGiven = false;
    bool verify = false;  // read every written range back after the writes
    bool dryRun = false;  // list what the writes would touch, send nothing
    bool scan = false;    // find the line's settings, nothing else
    QString savePath;     // the read ranges' memory, written after the run
    QString comparePath;  // a saved memory the run's reads are compared with
    QStringList warnings; // options that do nothing as given

    int bitsPerChar() const { return line.bitsPerChar(); }
    // A run that logs unattended (--duration, --poll, --log, --ndjson): it
    // rides out failed cycles and a lost line, and its exit status says
    // whether any cycle was bad.
    bool logging() const { return duration > 0 || pollMs > 0 || !logPath.isEmpty() || ndjson; }
};

// Fills *o from the arguments; for UsageError *error says what is wrong.
ParseResult parseOptions(int argc, char** argv, Options* o, QString* error);

// The help text, as --help prints it.
QString helpText();

} // namespace qenhost
