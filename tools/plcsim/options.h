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

// The arguments after the program name. --help prints the help and exits 0;
// a bad option is a usage error.
Options parseOptions(const QStringList& args);

// Says what is wrong, points at --help and exits with status 2.
[[noreturn]] void usage(const QString& message);

} // namespace plcsim
