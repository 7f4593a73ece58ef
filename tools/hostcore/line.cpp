// The line a tool asked for, opened in one place for every tool.
// SPDX-License-Identifier: MIT
#include "line.h"

#include "simChild.h"

#include <unistd.h>

#include <climits>

namespace hostcore
{

// Opens the line a tool will talk over, choosing between simulator, TCP and serial by the port
// text. With an empty port, openLine starts the simulator first, as only that yields the device to
// open; programDir supplies its default location.
QString programDir()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the one written below.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return QStringLiteral(".");
    buf[n] = '\0';
    QString path = QString::fromLocal8Bit(buf);
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

bool openLine(const LineRequest& asked, SimChild& sim, Transport& line, QString* name,
              QString* error)
{
    if (asked.port.isEmpty()) {
        const QString program = asked.simProgram.isEmpty()
                                    ? programDir() + QStringLiteral("/plcsim")
                                    : asked.simProgram;
        QStringList args;
        args << QStringLiteral("--pty") << QStringLiteral("--baud")
             << QString::number(asked.settings.baud) << QStringLiteral("--bits-per-char")
             << QString::number(asked.settings.bitsPerChar());
        args << asked.simArgs;
        QString device;
        // The message is wrapped in place, so start's own text stays at its end.
        if (!sim.start(program, args, &device, error)) {
            *error = QStringLiteral("built-in simulator: %1").arg(*error);
            return false;
        }
        if (!line.openSerial(device, asked.settings, error))
            return false;
        *name = QStringLiteral("simulator %1").arg(line.name());
        return true;
    }
    const bool opened = asked.port.startsWith(QLatin1String("tcp://"))
                            ? line.openTcp(asked.port, asked.connectTimeoutMs, error)
                            : line.openSerial(asked.port, asked.settings, error);
    *name = line.name();
    // Here the name is set even when the open failed; the simulator branch sets it only on
    // success.
    return opened;
}

} // namespace hostcore
