// The line a tool asked for, opened in one place for every tool.
#include "line.h"

#include "simChild.h"

#include <unistd.h>

#include <climits>

QString programDir()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return QStringLiteral(".");
    buf[n] = '\0';
    QString path = QString::fromLocal8Bit(buf);
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

bool openLine(const LineSpec& spec, SimChild& sim, Transport& line, QString* name, QString* error)
{
    if (spec.port.isEmpty()) {
        const QString program =
            spec.simProgram.isEmpty() ? programDir() + QStringLiteral("/plcsim") : spec.simProgram;
        QStringList args;
        args << QStringLiteral("--pty") << QStringLiteral("--baud")
             << QString::number(spec.settings.baud) << QStringLiteral("--bits-per-char")
             << QString::number(spec.settings.bitsPerChar());
        args << spec.simArgs;
        QString device;
        if (!sim.start(program, args, &device, error)) {
            *error = QStringLiteral("built-in simulator: %1").arg(*error);
            return false;
        }
        if (!line.openSerial(device, spec.settings, error))
            return false;
        *name = QStringLiteral("simulator %1").arg(line.name());
        return true;
    }
    const bool opened = spec.port.startsWith(QLatin1String("tcp://"))
                            ? line.openTcp(spec.port, spec.connectTimeoutMs, error)
                            : line.openSerial(spec.port, spec.settings, error);
    *name = line.name();
    return opened;
}
