// plcsim: a PLC at the far end of a pseudo-terminal or a TCP socket.
// SPDX-License-Identifier: MIT
#include "options.h"
#include "plcsim_core.h"
#include "server.h"
#include "wireLog.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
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

// Presets, moving values and faults from the options; a bad one is a usage
// error before the transport opens.
void configure(Device& device, const Options& o)
{
    QString error;
    if (!o.dump.isEmpty()) {
        // Find out now, not at the end of a long run, that the dump cannot be written.
        const QString dir = QFileInfo(o.dump).absolutePath();
        if (access(QFile::encodeName(dir).constData(), W_OK) != 0)
            usage(QStringLiteral("--dump %1: folder %2 cannot be written").arg(o.dump, dir));
    }
    if (!o.load.isEmpty() && !device.memory().loadFile(o.load, &error))
        usage(QStringLiteral("--load %1").arg(error));
    for (const QString& a : o.counters) {
        if (!device.addCounter(a, &error))
            usage(QStringLiteral("--count %1").arg(error));
    }
    for (const QString& a : o.toggles) {
        if (!device.addToggle(a, &error))
            usage(QStringLiteral("--toggle %1").arg(error));
    }
    for (const auto& f : o.faults) {
        if (!device.setFaultProbability(f.first, f.second, &error))
            usage(QStringLiteral("--fault %1=%2: %3")
                      .arg(QLatin1String(faultName(f.first)))
                      .arg(f.second)
                      .arg(error));
    }
    device.setSeed(o.seedSet ? o.seed
                             : (quint64(std::random_device()()) << 32) ^ std::random_device()());
    device.setDelayMs(o.delayMs);
    if (o.failNext > 0)
        device.failNext(o.failNext, o.failKind);
}

} // namespace

int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const Options o = parseOptions(args);
    setLogging(o.log);

    Device device;
    configure(device, o);

    const int stopFd = installStopSignals();
    if (stopFd < 0) {
        std::perror("plcsim: pipe");
        return 1;
    }

    Server server(device, o);
    server.open();
    server.run(stopFd);
    server.close();

    int status = 0;
    QString error;
    if (!o.dump.isEmpty() && !device.memory().dumpFile(o.dump, &error)) {
        std::fprintf(stderr, "plcsim: --dump %s\n", qPrintable(error));
        status = 1;
    }
    std::fprintf(stderr, "%s\n", qPrintable(device.summary()));
    return status;
}
