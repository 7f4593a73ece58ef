// plcsim: a PLC at the far end of a pseudo-terminal or a TCP socket.
// SPDX-License-Identifier: MIT
#include "log.h"
#include "options.h"
#include "plcsim_core.h"
#include "server.h"
#include "wireLog.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

using namespace plcsim;

namespace
{

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    const ssize_t ignored = write(signalPipe[1], &c, 1);
    (void)ignored;
}

// SIGINT and SIGTERM end the run cleanly: the handler only wakes the server
// through a pipe, whose read end is returned (-1 on failure).
int installStopSignals()
{
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalPipe[0];
}

// Presets, moving values and faults from the options; false with the usage
// error of a bad one, before the transport opens.
bool configure(Device& device, const Options& o, QString* error)
{
    QString why;
    if (!o.dump.isEmpty()) {
        // Find out now, not at the end of a long run, that the dump cannot be written.
        const QString dir = QFileInfo(o.dump).absolutePath();
        if (access(QFile::encodeName(dir).constData(), W_OK) != 0) {
            *error = QStringLiteral("--dump %1: folder %2 cannot be written").arg(o.dump, dir);
            return false;
        }
    }
    if (!o.load.isEmpty() && !device.memory().loadFile(o.load, &why)) {
        *error = QStringLiteral("--load %1").arg(why);
        return false;
    }
    for (const QString& a : o.counters) {
        if (!device.addCounter(a, &why)) {
            *error = QStringLiteral("--count %1").arg(why);
            return false;
        }
    }
    for (const QString& a : o.toggles) {
        if (!device.addToggle(a, &why)) {
            *error = QStringLiteral("--toggle %1").arg(why);
            return false;
        }
    }
    for (const auto& f : o.faults) {
        if (!device.setFaultProbability(f.first, f.second, &why)) {
            *error = QStringLiteral("--fault %1=%2: %3")
                         .arg(QLatin1String(faultName(f.first)))
                         .arg(f.second)
                         .arg(why);
            return false;
        }
    }
    device.setSeed(o.seedSet ? o.seed
                             : (quint64(std::random_device()()) << 32) ^ std::random_device()());
    device.setDelayMs(o.delayMs);
    if (o.failNext > 0)
        device.failNext(o.failNext, o.failKind);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    hostcore::startLog("plcsim");
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    Options o;
    QString error;
    switch (parseOptions(args, &o, &error)) {
    case Asked::Help:
        std::fputs(helpText(), stdout);
        return 0;
    case Asked::Version:
        std::printf("plcsim %s\n", QEN_VERSION);
        return 0;
    case Asked::UsageError:
        return usageError(error);
    case Asked::Run:
        break;
    }
    setLogging(o.log);

    Device device;
    if (!configure(device, o, &error))
        return usageError(error);

    const int stopFd = installStopSignals();
    if (stopFd < 0) {
        hostcore::logLine(
            hostcore::LogLevel::Error,
            QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return 1;
    }

    Server server(device, o);
    int openStatus = 0;
    if (!server.open(&error, &openStatus)) {
        hostcore::logLine(hostcore::LogLevel::Error, error);
        server.close();
        return openStatus;
    }
    server.run(stopFd);
    server.close();

    int status = 0;
    if (!o.dump.isEmpty() && !device.memory().dumpFile(o.dump, &error)) {
        hostcore::logLine(hostcore::LogLevel::Error, QStringLiteral("--dump %1").arg(error));
        status = 1;
    }
    hostcore::logLine(hostcore::LogLevel::Notice, device.summary());
    return status;
}
