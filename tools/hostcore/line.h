// Opening the line a tool asked for: the built-in simulator on a
// pseudo-terminal, a TCP stream or a serial device.
// SPDX-License-Identifier: MIT
#pragma once

#include "transport.h"

#include <QString>
#include <QStringList>

namespace hostcore
{

class SimChild;

struct LineRequest {
    QString port; // empty: the built-in simulator; "tcp://HOST:PORT"; else a serial device
    LineSettings settings;
    int connectTimeoutMs = 2000; // TCP
    QString simProgram;          // empty: plcsim beside the program
    QStringList simArgs;         // more arguments for the simulator
};

// Opens the line (starting the simulator first when asked.port is empty) and
// names it for the user; false with a message.
bool openLine(const LineRequest& asked, SimChild& sim, Transport& line, QString* name,
              QString* error);

// Directory of the running program (for the default driver and simulator).
QString programDir();

} // namespace hostcore
