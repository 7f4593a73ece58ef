// plcsim's command line: what each option asks for, checked before anything starts.
// SPDX-License-Identifier: MIT
#pragma once

#include "plcsim_core.h"

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace plcsim
{

struct Options {
    bool pty = false;
    QString link;
    bool listen = false;
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;
    qint64 baud = 0;
    int bitsPerChar = 10;
    int turnaroundMs = 0;
    bool strictBaud = false; // --pty: requests at another rate than --baud are noise
    QString load;
    QString dump;
    QStringList counters;
    QStringList toggles;
    int tickMs = 100;
    std::vector<std::pair<Fault, double>> faults;
    int delayMs = 1000;
    int failNext = 0;
    Fault failKind = Fault::NoReply;
    bool seedSet = false;
    quint64 seed = 0;
    bool log = false;
};

// What the command line asks for.
enum class Asked { Run, Help, Version, UsageError };

// The arguments after the program name into *o. UsageError: *error says
// what is wrong.
Asked parseOptions(const QStringList& args, Options* o, QString* error);

// The help text, as --help prints it.
const char* helpText();

// "plcsim: MESSAGE" and the hint to --help on standard error; returns 2,
// the usage error's exit status.
int usageError(const QString& message);

} // namespace plcsim
