// Command line of qenhost.
#pragma once

#include <QString>
#include <QStringList>

struct Options {
    QString driverPath; // empty: the library built beside the program
    QString port;       // empty: the built-in simulator; "tcp://HOST:PORT"; else a serial device
    int baud = 9600;
    int dataBits = 7;
    char parity = 'E'; // 'N', 'E' or 'O'
    int stopBits = 1;
    int timeoutMs = -1; // -1: worked out per frame from the baud
    int maxPerFrame = 32;
    int retries = 2;
    int station = 0;
    int language = 1; // the driver's message language: 0 Chinese, 1 English
    QStringList reads;
    QStringList writes;
    int cycles = 0;        // 0: not given
    double duration = 0.0; // seconds, 0: not given
    bool watch = false;
    bool trace = false;
    bool json = false;
    int intervalMs = 500;
    QString simProgram; // empty: plcsim beside the program
    QStringList simArgs;

    // Start bit, data bits, parity bit, stop bits.
    int bitsPerChar() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
};

// Fills *o from the arguments. Returns false with a message for a usage
// error; prints the help and exits 0 for --help.
bool parseOptions(int argc, char** argv, Options* o, QString* error);

// Directory of the running program (for the default driver and simulator).
QString programDir();
