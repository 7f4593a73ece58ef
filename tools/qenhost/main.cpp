// qenhost: the project's stand-in for the panel runtime. It loads the driver
// as the runtime does, drives its communication loop over a serial line, TCP
// or the built-in simulator, and shows what happens.
// SPDX-License-Identifier: MIT
#include "addresses.h"
#include "driverApi.h"
#include "hostLoop.h"
#include "line.h"
#include "lineScan.h"
#include "log.h"
#include "memoryFile.h"
#include "options.h"
#include "report.h"
#include "simChild.h"
#include "stopSignals.h"
#include "toolOptions.h"
#include "transport.h"
#include "valueFormat.h"
#include "writeCheck.h"
#include "writeForms.h"

#include <QRegularExpression>

#include <sys/prctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <numeric>

using namespace hostcore;
using namespace qenhost;

namespace
{

constexpr char kTool[] = "qenhost";
volatile sig_atomic_t g_stopRequested = 0;
constexpr int kSimUsageStatus = 2; // plcsim's exit status for bad arguments

// The kernel may let a timed wait end up to 50 us late by default, which at
// 921600 baud is five characters per wait; the built-in simulator, started
// from here, inherits the same exactness for its pacing.
constexpr unsigned long kTimerSlackNs = 1000;

void onSignal(int)
{
    g_stopRequested = 1;
}

int fail(const QString& message)
{
    logLine(LogLevel::Error, message);
    return 1;
}

// One --read: the address and count checked by the driver, the format
// chosen; a pair format reads two registers per value.
bool parseReadForm(const DriverApi& api, const Options& o, const QString& text, ReadItem* item,
                   Format* format, QString* error)
{
    QString rest;
    Format wanted = Format::Signed;
    bool hasFormat = false;
    splitReadFormat(text, &rest, &wanted, &hasFormat);
    const int colon = rest.indexOf(QLatin1Char(':'));
    bool counted = true;
    const int count = colon < 0 ? 1 : rest.mid(colon + 1).toInt(&counted, 10);
    if (colon >= 0 && !counted) {
        *error = QStringLiteral("'%1' after ':' is neither a count nor a format (%2)")
                     .arg(rest.mid(colon + 1), formatNames());
        return false;
    }
    if (!parseRead(api, rest, o.language, item, error) ||
        !formatFor(*item->area, hasFormat ? &wanted : nullptr, o.format, format, error))
        return false;
    if (isPair(*format) && item->area->kind == Kind::Word16) {
        const QString address = colon < 0 ? rest : rest.left(colon);
        if (!parseRead(api, QStringLiteral("%1:%2").arg(address).arg(2 * count), o.language, item,
                       error))
            return false;
    }
    item->text = text;
    return true;
}

// Addresses are checked by the driver, as the panel's editor does.
bool parseAddresses(const DriverApi& api, const Options& o, std::vector<ReadItem>* reads,
                    std::vector<Format>* formats, std::vector<WriteForm>* writes, QString* error)
{
    for (const QString& text : o.reads) {
        ReadItem item;
        Format format = Format::Signed;
        if (!parseReadForm(api, o, text, &item, &format, error)) {
            *error = QStringLiteral("--read %1: %2").arg(text, *error);
            return false;
        }
        if (item.area->kind == Kind::Word32 && o.maxPerFrame < 2) {
            *error = QStringLiteral("--read %1: a 32-bit counter needs --max-per-frame 2 or more")
                         .arg(text);
            return false;
        }
        reads->push_back(item);
        formats->push_back(format);
    }
    for (const QString& text : o.writes) {
        WriteForm form;
        if (!parseWriteForm(api, text, o.language, o.wordOrder, &form, error)) {
            *error = QStringLiteral("--write %1: %2").arg(text, *error);
            return false;
        }
        if (o.verify && form.item.area->kind == Kind::Word32 && o.maxPerFrame < 2) {
            *error = QStringLiteral("--write %1: reading a 32-bit counter back (--verify) needs "
                                    "--max-per-frame 2 or more")
                         .arg(text);
            return false;
        }
        writes->push_back(form);
    }
    return true;
}

// --scan: every try and what it saw, then the settings found as options.
int scan(const Options& o)
{
    QString error;
    std::printf("scan %s: one read of D0 per setting%s\n", o.port.toUtf8().constData(),
                isPseudoTerminal(o.port) ? " (a pseudo-terminal: rates only)" : "");
    std::fflush(stdout);
    bool found = false;
    LineSettings settings;
    const auto tried = [&](const ScanTry& t) {
        std::printf("  %-12s %s\n", settingsText(t.settings).toUtf8().constData(),
                    t.seen.toUtf8().constData());
        std::fflush(stdout);
        found = found || t.clean;
        settings = t.settings;
    };
    if (!scanLine(o.port, o.timeoutMs, &g_stopRequested, tried, &error))
        return fail(error);
    if (!found)
        return fail(g_stopRequested != 0
                        ? QStringLiteral("scan stopped before a setting got a clean reply")
                        : QStringLiteral("no setting got a clean reply from %1").arg(o.port));
    std::printf("found: %s\n", settingsOptions(settings).toUtf8().constData());
    std::fflush(stdout);
    return std::ferror(stdout) ? 1 : 0;
}

// A line paced at --baud: a real serial line, the built-in simulator (started
// at --baud), or any line whose baud the user gave. A pseudo-terminal or a
// TCP stream may run at any speed.
bool linePaced(const Options& o)
{
    if (o.port.isEmpty() || o.baudGiven)
        return true;
    if (o.port.startsWith(QLatin1String("tcp://")))
        return false;
    return !isPseudoTerminal(o.port);
}

LoopSettings loopSettings(const Options& o)
{
    LoopSettings s = lineLoopSettings(o);
    s.cycles = o.cycles;
    s.duration = o.duration;
    s.pollMs = o.pollMs;
    s.stopWhenUnreachable = !o.watch && !o.logging(); // a PLC still booting is waited for
    s.stopFlag = &g_stopRequested;
    s.keepEndedWrites = true; // the report lists every write at the end
    return s;
}

// --dry-run: what each write would set, in the PLC's addresses; nothing is sent.
int dryRun(const std::vector<WriteForm>& forms)
{
    std::printf("dry run: nothing is sent\n");
    for (const WriteForm& f : forms) {
        std::printf("  %s=%s\n", f.item.address.toUtf8().constData(),
                    f.item.valueText.toUtf8().constData());
        for (const Touched& t : touchedElements(f.item))
            std::printf("    %s\n", touchedText(t, f.item).toUtf8().constData());
    }
    if (forms.empty())
        std::printf("  no --write given\n");
    std::fflush(stdout);
    return std::ferror(stdout) ? 1 : 0;
}

LineRequest lineRequest(const Options& o)
{
    LineRequest asked = lineRequestOf(o);
    asked.connectTimeoutMs = o.timeoutMs > 0 ? std::max(o.timeoutMs, 1000) : 2000;
    return asked;
}

// A lost line is opened again after this, then twice as long each time up to
// the last; the same back-off as the gateway's, but bounded by the run's end.
constexpr int kFirstReopenMs = 250;
constexpr int kLastReopenMs = 8000;
constexpr qint64 kReopenSliceNs = 50LL * 1000000; // Ctrl-C and the table are looked at this often

// Time left of --duration, in ns; -1 without one.
qint64 timeLeftNs(const Options& o, qint64 startNs)
{
    return o.duration > 0 ? qint64(o.duration * 1e9) - (nowNs() - startNs) : -1;
}

// A logging run whose serial or TCP line was lost opens it again, unless a
// write may still be owed an answer: the driver could send it once the line
// is back, and a write goes out only because it was asked for now.
bool mayReopen(const Options& o, const HostLoop& loop, const RunResult& total, qint64 startNs)
{
    if (!o.logging() || o.port.isEmpty() || total.end != RunEnd::LineLost || g_stopRequested != 0)
        return false;
    if (o.duration > 0 && timeLeftNs(o, startNs) <= 0)
        return false;
    if (o.cycles > 0 && total.stats.cycles >= quint64(o.cycles))
        return false;
    for (const WriteItem& w : loop.writes()) {
        if (w.status == WriteItem::Unanswered || w.status == WriteItem::Sent ||
            w.status == WriteItem::Waiting)
            return false;
    }
    return true;
}

// Tries the line again with back-off until it opens, the run's time is up or
// a stop is asked for; a "lost" row goes to the logs at every try.
bool reopenLine(const Options& o, SimChild& sim, std::unique_ptr<Transport>& line,
                const HostLoop& lost, Report& report, qint64 startNs)
{
    int waitMs = kFirstReopenMs;
    for (;;) {
        report.cycleLog().lineLost();
        const qint64 until = nowNs() + qint64(waitMs) * 1000000;
        while (g_stopRequested == 0 && nowNs() < until) {
            const qint64 left = timeLeftNs(o, startNs);
            if (o.duration > 0 && left <= 0)
                return false;
            report.between(lost, nowNs());
            qint64 slice = std::min(kReopenSliceNs, until - nowNs());
            if (left > 0)
                slice = std::min(slice, left);
            const timespec ts{time_t(slice / 1000000000), long(slice % 1000000000)};
            nanosleep(&ts, nullptr);
        }
        if (g_stopRequested != 0)
            return false;
        auto fresh = std::make_unique<Transport>();
        QString name, why;
        if (openLine(lineRequest(o), sim, *fresh, &name, &why)) {
            line = std::move(fresh);
            report.note(LogLevel::Notice, QStringLiteral("%1: opened again").arg(name));
            return true;
        }
        waitMs = std::min(2 * waitMs, kLastReopenMs);
    }
}

// The settings of a loop after a reopen: what is left of the run.
LoopSettings laterSettings(const Options& o, const RunResult& total, qint64 startNs)
{
    LoopSettings s = loopSettings(o);
    if (o.duration > 0)
        s.duration = std::max(1e-3, timeLeftNs(o, startNs) / 1e9);
    if (o.cycles > 0)
        s.cycles = std::max(1, o.cycles - int(total.stats.cycles));
    return s;
}

// The statistics of two loops as one run's; the rest is the later loop's.
RunResult combined(const RunResult& before, const RunResult& later)
{
    RunResult r = later;
    Stats& t = r.stats;
    const Stats& b = before.stats;
    for (auto field :
         {&Stats::exchanges, &Stats::good, &Stats::badReply, &Stats::noReply, &Stats::wrongLength,
          &Stats::refused, &Stats::givenUp, &Stats::heldBack, &Stats::resyncs,
          &Stats::resyncsAnswered, &Stats::staleBytes, &Stats::bytesSent, &Stats::bytesReceived})
        t.*field += b.*field;
    // The mean cycle counts the cycles' own time, not the time without a line.
    const qint64 cycleNs = (b.cycleToNs - b.cycleFromNs) + (t.cycleToNs - t.cycleFromNs);
    t.cycles += b.cycles;
    t.cycleFromNs = 0;
    t.cycleToNs = cycleNs;
    if (b.firstNs > 0)
        t.firstNs = b.firstNs;
    t.lastNs = std::max(t.lastNs, b.lastNs);
    t.lastGoodNs = std::max(t.lastGoodNs, b.lastGoodNs);
    t.turnaround.merge(b.turnaround);
    t.replyExcess.merge(b.replyExcess);
    r.unreachable = t.good == 0 && t.exchanges > 0;
    return r;
}

// A closed standard output or error would hand its number to the next file
// opened, the line among them, and what was printed would go to the PLC.
// They get /dev/null instead; a closed standard output ends the run at once.
bool standardStreamsOpen()
{
    bool outOpen = true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        outOpen = outOpen && fd != STDOUT_FILENO;
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    return outOpen;
}

} // namespace

int main(int argc, char** argv)
{
    startLog(kTool);
    if (!standardStreamsOpen())
        return fail(QStringLiteral("standard output is closed: nothing could be shown"));
    Options o;
    QString error;
    const ParseResult asked = parseOptions(argc, argv, &o, &error);
    int answered = 0;
    if (answeredWithoutRunning(asked, kTool, QEN_VERSION, helpText(), error, &answered))
        return answered;
    setLogLevel(o.logLevel);

    catchStopSignals(onSignal);
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    if (o.scan)
        return scan(o);

    DriverApi api;
    if (!api.find(o.driverPath, programDir(), &error))
        return fail(error);

    // --compare reads the ranges its file names, unless --read says which.
    SavedMemory saved;
    if (!o.comparePath.isEmpty()) {
        if (!loadSaved(api, o.comparePath, o.language, &saved, &error))
            return fail(error);
        if (o.reads.isEmpty())
            o.reads = saved.ranges;
        if (o.reads.isEmpty())
            return usageError(kTool, QStringLiteral("--compare %1 names no ranges (no '# ranges:' "
                                                    "line): give --read")
                                         .arg(o.comparePath));
    }
    std::vector<ReadItem> reads;
    std::vector<Format> formats;
    std::vector<WriteForm> forms;
    if (!parseAddresses(api, o, &reads, &formats, &forms, &error))
        return usageError(kTool, error);
    for (const QString& w : o.warnings)
        logLine(LogLevel::Warning, QStringLiteral("warning: %1").arg(w));
    if (o.dryRun)
        return dryRun(forms);
    std::vector<WriteItem> writes;
    for (const WriteForm& f : forms)
        writes.push_back(f.item);
    // The read-backs come after the reads asked for, and are not shown as values.
    const size_t shownReads = reads.size();
    if (o.verify) {
        for (const WriteForm& f : forms)
            reads.push_back(verifyRead(f.item));
    }

    SimChild sim;
    auto line = std::make_unique<Transport>();
    // The reads stay here, so that the views outlive each loop of a run
    // that opens a lost line again.
    const std::vector<ReadItem> allReads = std::move(reads);
    std::vector<ReadView> views;
    for (size_t i = 0; i < shownReads; ++i)
        views.push_back({&allReads[i], formats[i], o.wordOrder});
    std::vector<const ReadItem*> readBacks;
    for (size_t i = shownReads; i < allReads.size(); ++i)
        readBacks.push_back(&allReads[i]);
    // The loop only keeps the line; the log is opened first, so that a bad
    // path fails before a simulator is started or a port is taken.
    auto loop =
        std::make_unique<HostLoop>(api, loopSettings(o), *line, o.port.isEmpty() ? &sim : nullptr,
                                   allReads, std::move(writes));
    Report report(o, views, forms, loop->writes());
    report.setReadBacks(readBacks);
    report.setStopFlag(&g_stopRequested);
    if (!o.logPath.isEmpty() && !report.cycleLog().openCsv(o.logPath, &error))
        return fail(error);

    QString lineName;
    if (!openLine(lineRequest(o), sim, *line, &lineName, &error)) {
        // The simulator's own message about its arguments is already on
        // standard error.
        if (sim.exitStatus() == kSimUsageStatus)
            return usageError(kTool,
                              QStringLiteral("--sim-opt: the simulator refused its arguments: %1")
                                  .arg(o.simArgs.join(QLatin1Char(' '))));
        if (o.json) {
            report.setLineName(o.port.isEmpty() ? QStringLiteral("built-in simulator") : o.port,
                               o.port.isEmpty());
            const int status = report.finishUnopened(*loop, error);
            sim.stop();
            return status;
        }
        return fail(error);
    }
    // Values and writes of the built-in simulator must never pass for a PLC's.
    if (o.port.isEmpty())
        lineName.replace(QRegularExpression(QStringLiteral("^simulator ")),
                         QStringLiteral("built-in simulator, not a PLC: "));
    report.setLineName(lineName, o.port.isEmpty());
    report.setPaced(linePaced(o));
    loop->setObserver(&report);
    const qint64 startNs = nowNs();
    RunResult total = loop->run();
    // The first loop's writes, kept for the report when a lost line is
    // opened again: the later loops send none.
    std::deque<WriteItem> firstWrites;
    while (mayReopen(o, *loop, total, startNs)) {
        firstWrites = loop->writes();
        report.setWrites(firstWrites);
        report.lineLost(total.lineError);
        if (!reopenLine(o, sim, line, *loop, report, startNs))
            break;
        loop = std::make_unique<HostLoop>(api, laterSettings(o, total, startNs), *line, nullptr,
                                          allReads, std::vector<WriteItem>{});
        loop->setObserver(&report);
        const RunResult next = loop->run();
        total = combined(total, next);
    }
    std::vector<const ReadItem*> shown;
    for (size_t i = 0; i < shownReads; ++i)
        shown.push_back(&allReads[i]);
    if (!o.savePath.isEmpty() && !saveMemory(o.savePath, shown, *loop, &error))
        report.addProblem(error);
    if (!o.comparePath.isEmpty())
        report.setComparison(
            compareMemory(saved, shown, *loop),
            int(std::accumulate(shown.begin(), shown.end(), 0,
                                [](int n, const ReadItem* r) { return n + r->count; })));
    const int status = report.finish(*loop, total);
    sim.stop();
    return status;
}
