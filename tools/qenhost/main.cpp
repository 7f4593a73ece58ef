// qenhost: the project's stand-in for the panel runtime. It loads the driver
// as the runtime does, drives its communication loop over a serial line, TCP
// or the built-in simulator, and shows what happens.
#include "addresses.h"
#include "driverApi.h"
#include "host.h"
#include "options.h"
#include "report.h"
#include "simChild.h"
#include "transport.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace
{

void onSignal(int)
{
    g_stopRequested = 1;
}

int usage(const QString& message)
{
    std::fprintf(stderr, "qenhost: %s\nTry 'qenhost --help'.\n", message.toUtf8().constData());
    return 2;
}

int fail(const QString& message)
{
    std::fprintf(stderr, "qenhost: %s\n", message.toUtf8().constData());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    QString error;
    if (!parseOptions(argc, argv, &o, &error))
        return usage(error);

    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const QString driverPath = o.driverPath.isEmpty()
                                   ? programDir() + QStringLiteral("/../lib/libMorlisk_Qen.so.1")
                                   : o.driverPath;
    DriverApi api;
    if (!api.load(driverPath, &error))
        return fail(error);

    // Addresses are checked by the driver, as the panel's editor does.
    std::vector<ReadItem> reads;
    std::vector<WriteItem> writes;
    for (const QString& text : o.reads) {
        ReadItem item;
        if (!parseRead(api, text, o.language, &item, &error))
            return usage(error);
        if (item.area->kind == Kind::Word32 && o.maxPerFrame < 2)
            return usage(
                QStringLiteral("--read %1: a 32-bit counter needs --max-per-frame 2 or more")
                    .arg(text));
        reads.push_back(item);
    }
    for (const QString& text : o.writes) {
        WriteItem item;
        if (!parseWrite(api, text, o.language, &item, &error))
            return usage(error);
        writes.push_back(item);
    }

    SimChild sim;
    Transport line;
    QString device;
    if (o.port.isEmpty()) {
        const QString program =
            o.simProgram.isEmpty() ? programDir() + QStringLiteral("/plcsim") : o.simProgram;
        QStringList args;
        args << QStringLiteral("--pty") << QStringLiteral("--baud") << QString::number(o.baud)
             << QStringLiteral("--bits-per-char") << QString::number(o.bitsPerChar());
        args << o.simArgs;
        if (!sim.start(program, args, &device, &error))
            return fail(QStringLiteral("built-in simulator: %1").arg(error));
        if (!line.openSerial(device, o, &error))
            return fail(error);
    } else if (o.port.startsWith(QLatin1String("tcp://"))) {
        if (!line.openTcp(o.port, o.timeoutMs > 0 ? std::max(o.timeoutMs, 1000) : 2000, &error))
            return fail(error);
    } else if (!line.openSerial(o.port, o, &error)) {
        return fail(error);
    }

    Report report(api, o, reads, writes);
    report.setLineName(o.port.isEmpty() ? QStringLiteral("simulator %1").arg(line.name())
                                        : line.name());
    Host host(api, o, line, o.port.isEmpty() ? &sim : nullptr, reads, writes);
    const RunResult result = host.run(report);
    report.finish(host, result);
    sim.stop();
    return result.exitStatus;
}
