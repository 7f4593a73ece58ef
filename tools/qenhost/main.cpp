// qenhost: the project's stand-in for the panel runtime. It loads the driver
// as the runtime does, drives its communication loop over a serial line, TCP
// or the built-in simulator, and shows what happens.
#include "addresses.h"
#include "driverApi.h"
#include "hostLoop.h"
#include "line.h"
#include "options.h"
#include "report.h"
#include "simChild.h"
#include "transport.h"

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace
{

volatile sig_atomic_t g_stopRequested = 0;

// The kernel may let a timed wait end up to 50 us late by default, which at
// 921600 baud is five characters per wait; the built-in simulator, started
// from here, inherits the same exactness for its pacing.
constexpr unsigned long kTimerSlackNs = 1000;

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

// Addresses are checked by the driver, as the panel's editor does.
bool parseAddresses(const DriverApi& api, const Options& o, std::vector<ReadItem>* reads,
                    std::vector<WriteItem>* writes, QString* error)
{
    for (const QString& text : o.reads) {
        ReadItem item;
        if (!parseRead(api, text, o.language, &item, error)) {
            *error = QStringLiteral("--read %1: %2").arg(text, *error);
            return false;
        }
        if (item.area->kind == Kind::Word32 && o.maxPerFrame < 2) {
            *error = QStringLiteral("--read %1: a 32-bit counter needs --max-per-frame 2 or more")
                         .arg(text);
            return false;
        }
        reads->push_back(item);
    }
    for (const QString& text : o.writes) {
        WriteItem item;
        if (!parseWrite(api, text, o.language, &item, error)) {
            *error = QStringLiteral("--write %1: %2").arg(text, *error);
            return false;
        }
        writes->push_back(item);
    }
    return true;
}

LoopSettings loopSettings(const Options& o)
{
    LoopSettings s;
    s.maxPerFrame = o.maxPerFrame;
    s.retries = o.retries;
    s.station = o.station;
    s.timeoutMs = o.timeoutMs;
    s.line = o.line;
    s.cycles = o.cycles;
    s.duration = o.duration;
    s.stopWhenUnreachable = !o.watch;
    s.stopFlag = &g_stopRequested;
    return s;
}

LineSpec lineSpec(const Options& o)
{
    LineSpec spec;
    spec.port = o.port;
    spec.settings = o.line;
    spec.connectTimeoutMs = o.timeoutMs > 0 ? std::max(o.timeoutMs, 1000) : 2000;
    spec.simProgram = o.simProgram;
    spec.simArgs = o.simArgs;
    return spec;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    QString error;
    switch (parseOptions(argc, argv, &o, &error)) {
    case ParseResult::UsageError:
        return usage(error);
    case ParseResult::Help:
        std::fputs(helpText(), stdout);
        return 0;
    case ParseResult::Run:
        break;
    }

    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);

    DriverApi api;
    if (!api.find(o.driverPath, programDir(), &error))
        return fail(error);

    std::vector<ReadItem> reads;
    std::vector<WriteItem> writes;
    if (!parseAddresses(api, o, &reads, &writes, &error))
        return usage(error);

    SimChild sim;
    Transport line;
    QString lineName;
    if (!openLine(lineSpec(o), sim, line, &lineName, &error))
        return fail(error);

    HostLoop loop(api, loopSettings(o), line, o.port.isEmpty() ? &sim : nullptr, std::move(reads),
                  std::move(writes));
    Report report(o, loop.reads(), loop.writes());
    report.setLineName(lineName);
    loop.setObserver(&report);
    const RunResult& result = loop.run();
    report.finish(loop, result);
    sim.stop();
    return result.exitStatus;
}
