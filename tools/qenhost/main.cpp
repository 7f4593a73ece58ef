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
#include "stopSignals.h"
#include "toolOptions.h"
#include "transport.h"
#include "valueFormat.h"
#include "writeCheck.h"
#include "writeForms.h"

#include <QRegularExpression>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sys/prctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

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
    std::fprintf(stderr, "qenhost: %s\n", message.toUtf8().constData());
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

// A line paced at --baud: a real serial line, the built-in simulator (started
// at --baud), or any line whose baud the user gave. A pseudo-terminal or a
// TCP stream may run at any speed.
bool linePaced(const Options& o)
{
    if (o.port.isEmpty() || o.baudGiven)
        return true;
    if (o.port.startsWith(QLatin1String("tcp://")))
        return false;
    struct stat st;
    const bool pty = stat(o.port.toLocal8Bit().constData(), &st) == 0 && S_ISCHR(st.st_mode) &&
                     major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
    return !pty;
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
    if (!standardStreamsOpen())
        return fail(QStringLiteral("standard output is closed: nothing could be shown"));
    Options o;
    QString error;
    const ParseResult asked = parseOptions(argc, argv, &o, &error);
    int answered = 0;
    if (answeredWithoutRunning(asked, kTool, QEN_VERSION, helpText(), error, &answered))
        return answered;

    catchStopSignals(onSignal);
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);

    DriverApi api;
    if (!api.find(o.driverPath, programDir(), &error))
        return fail(error);

    std::vector<ReadItem> reads;
    std::vector<Format> formats;
    std::vector<WriteForm> forms;
    if (!parseAddresses(api, o, &reads, &formats, &forms, &error))
        return usageError(kTool, error);
    for (const QString& w : o.warnings)
        std::fprintf(stderr, "qenhost: warning: %s\n", w.toUtf8().constData());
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
    Transport line;
    // The loop only keeps the line; the log is opened first, so that a bad
    // path fails before a simulator is started or a port is taken.
    HostLoop loop(api, loopSettings(o), line, o.port.isEmpty() ? &sim : nullptr, std::move(reads),
                  std::move(writes));
    std::vector<ReadView> views;
    for (size_t i = 0; i < shownReads; ++i)
        views.push_back({&loop.reads()[i], formats[i], o.wordOrder});
    std::vector<const ReadItem*> readBacks;
    for (size_t i = shownReads; i < loop.reads().size(); ++i)
        readBacks.push_back(&loop.reads()[i]);
    Report report(o, views, forms, loop.writes());
    report.setReadBacks(readBacks);
    report.setStopFlag(&g_stopRequested);
    if (!o.logPath.isEmpty() && !report.cycleLog().openCsv(o.logPath, &error))
        return fail(error);

    QString lineName;
    if (!openLine(lineRequest(o), sim, line, &lineName, &error)) {
        // The simulator's own message about its arguments is already on
        // standard error.
        if (sim.exitStatus() == kSimUsageStatus)
            return usageError(kTool,
                              QStringLiteral("--sim-opt: the simulator refused its arguments: %1")
                                  .arg(o.simArgs.join(QLatin1Char(' '))));
        if (o.json) {
            report.setLineName(o.port.isEmpty() ? QStringLiteral("built-in simulator") : o.port,
                               o.port.isEmpty());
            const int status = report.finishUnopened(loop, error);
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
    loop.setObserver(&report);
    const RunResult& result = loop.run();
    const int status = report.finish(loop, result);
    sim.stop();
    return status;
}
