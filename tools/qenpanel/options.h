// Command line of qenpanel.
// SPDX-License-Identifier: MIT
#pragma once

#include "log.h"
#include "toolOptions.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace qenpanel
{

using namespace hostcore;

struct Options : LineOptions {
    QString project;
    QHostAddress listenHost = QHostAddress::LocalHost;
    quint16 listenPort = 8620;
    QString tokenFile;
    bool viewOnly = false;
    int language = 1; // the driver's messages: 0 Chinese, 1 English
    int staleMs = 3000;
    int clientBacklogKiB = 1024;
    int maxClients = 64;
    QStringList allowHosts; // names besides loopback and the listen address
    int pingTimeoutMs = 15000;
    QString historyPath; // empty: no history
    int historyDays = 7;
    int historyMiB = 64;
    LogLevel logLevel = kDefaultLogLevel;
};

ParseResult parseOptions(const QStringList& args, Options* o, QString* error);
QString helpText();

} // namespace qenpanel
