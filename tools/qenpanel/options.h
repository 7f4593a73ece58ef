// Command line of qenpanel.
#pragma once

#include "transport.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

struct Options {
    QString project;
    QHostAddress listenHost = QHostAddress::LocalHost;
    quint16 listenPort = 8620;
    QString tokenFile;
    bool viewOnly = false;
    int language = 1; // the driver's messages: 0 Chinese, 1 English
    int staleMs = 3000;
    int clientBacklogKiB = 1024;
    int maxClients = 64;

    QString driverPath; // empty: the library built beside the program
    QString port;       // empty: the built-in simulator
    LineSettings line;
    int timeoutMs = -1;
    int maxPerFrame = 32;
    int retries = 2;
    int station = 0;
    QString simProgram;
    QStringList simArgs;
};

enum class ParseResult { Run, Help, Version, UsageError };

ParseResult parseOptions(const QStringList& args, Options* o, QString* error);
const char* helpText();
