// The shared host loop driven for the gateway.
// SPDX-License-Identifier: MIT
#include "lineRunner.h"

#include "driverApi.h"
#include "hostLoop.h"
#include "line.h"
#include "log.h"
#include "simChild.h"
#include "toolOptions.h"
#include "transport.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <map>

namespace qengate
{

using namespace hostcore;

namespace
{

constexpr qint64 kNsPerUs = 1000;

constexpr int kFirstRetryMs = 500;  // a lost line is opened again after this
constexpr int kLastRetryMs = 30000; // and at most this long apart
constexpr int kStopCheckMs = 50;

// False when a stop was asked for meanwhile.
bool sleepUnlessStopped(int ms, const volatile sig_atomic_t* stop,
                        const std::function<void()>& tick)
{
    for (int slept = 0; slept < ms && *stop == 0; slept += kStopCheckMs) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kStopCheckMs, ms - slept)));
    }
    return *stop == 0;
}

qint64 wallNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct LineRunner::Impl : LoopObserver {
    Impl(const Config& c, Board& b) : config(c), board(b), polled(b.pollBlocks()) {}

    const Config& config;
    Board& board;
    const std::vector<PollBlock> polled;
    DriverApi api;
    SimChild sim;
    LineRequest spec;
    std::unique_ptr<Transport> transport = std::make_unique<Transport>();
    QString name;
    std::unique_ptr<HostLoop> loop;
    std::map<quint64, quint64> writeIds; // the loop's id of a write -> the board's
    bool gaveUp = false;                 // the last cyclic read ended given up
    std::function<void()> tick = [] {};

    // The parts of the tags' poll blocks within [from, to) of an area.
    template <typename F> void eachCovered(const Area* area, int from, int to, F f)
    {
        for (const PollBlock& b : polled) {
            if (b.area != area)
                continue;
            const int s = std::max(from, b.start);
            const int e = std::min(to, b.start + b.count);
            if (s < e)
                f(PollBlock{area, s, e - s, b.pollMs});
        }
    }
    QByteArray image(const PollBlock& b)
    {
        QString area = QLatin1String(b.area->name);
        QByteArray host;
        api.GetRegisterData(area, b.start, config.line.station, &host, b.units());
        return host;
    }
    // Copies what the driver's image holds now into the board, with the
    // loop's quality of each element.
    void refresh(const HostLoop& l, const PollBlock& b, qint64 nowUs)
    {
        ReadItem item;
        item.area = b.area;
        item.start = b.start;
        item.count = b.count;
        std::vector<Quality> quality(size_t(b.count));
        bool good = false;
        for (int i = 0; i < b.count; ++i) {
            quality[size_t(i)] = l.quality(item, i);
            good = good || quality[size_t(i)] == Quality::Good;
        }
        board.blockRead(b, good ? image(b) : QByteArray(), quality, nowUs);
    }

    // One write at a time leaves the board: the others wait there, where
    // their deadline ends them at once.
    void between(const HostLoop& l, qint64) override
    {
        tick();
        board.expireWrites();
        WriteJob job;
        if (!l.writes().empty() || !board.takeWrite(&job))
            return;
        WriteItem w;
        w.area = job.area;
        w.start = job.start;
        w.address = typedAddress(*job.area, job.start);
        w.data = job.data;
        w.units = job.units;
        w.deadlineNs = job.deadlineNs;
        writeIds[loop->addWrite(w)] = job.id;
    }

    void blockRefreshed(const HostLoop& l, const BlockRead& r) override
    {
        // A read given up after its retries: the PLC is not reached until a
        // reply is good again.
        gaveUp = !r.good && (gaveUp || r.givenUp);
        // The values' time is when their reply came in, on the wall clock.
        const qint64 replyUs = wallNowUs() - (nowNs() - r.doneNs) / kNsPerUs;
        eachCovered(r.area, r.first, r.first + r.count,
                    [&](const PollBlock& b) { refresh(l, b, replyUs); });
    }

    void lineChecked(const HostLoop&, const LineCheck& c) override
    {
        board.setLine(lineStatus(c.state));
    }

    // Whether the clients may count on the line: not while replies are not
    // trusted (out of step), the line is gone or flooded, or the PLC does
    // not answer at all.
    LineStatus lineStatus(LineState state) const
    {
        if (state == LineState::OutOfStep)
            return LineStatus::OutOfStep;
        return !gaveUp && (state == LineState::Up || state == LineState::Failing)
                   ? LineStatus::Up
                   : LineStatus::Lost;
    }

    void writeEnded(const HostLoop&, const WriteEnded& e) override
    {
        const auto it = writeIds.find(e.id);
        if (it == writeIds.end())
            return;
        const quint64 id = it->second;
        writeIds.erase(it);
        const WriteItem& w = e.item;
        if (e.outcome == WriteEnd::Acknowledged) {
            // The driver's image holds the acknowledged value: a client that
            // reads right after its write sees it, not the last poll's.
            const int n = w.area->kind == ElementKind::Word32 ? w.units / 2 : w.units;
            const qint64 now = wallNowUs();
            eachCovered(w.area, w.start, w.start + n,
                        [&](const PollBlock& b) { board.blockRead(b, image(b), now); });
        }
        board.writeEnded(id, e.outcome);
    }

    // The loop ends every write it took (the one in the driver is given up
    // unsent); one it did not report may have gone out.
    void failOwedWrites()
    {
        for (const auto& entry : writeIds)
            board.writeEnded(entry.second, WriteEnd::Unacknowledged);
        writeIds.clear();
    }

    // A fresh transport on the same line; false while it cannot be opened.
    bool reopen(QString* why)
    {
        transport = std::make_unique<Transport>();
        return openLine(spec, sim, *transport, &name, why);
    }
};

LineRunner::LineRunner(const Config& config, Board& board) : d_(new Impl(config, board)) {}

LineRunner::~LineRunner()
{
    d_->loop.reset();
    d_->sim.stop();
    delete d_;
}

bool LineRunner::open(QString* error)
{
    const Config& c = d_->config;
    // The same search as qenhost's: beside the program, then by name.
    if (!d_->api.find(c.line.driverPath, programDir(), error))
        return false;
    LineRequest& spec = d_->spec;
    spec = lineRequestOf(c.line);
    return openLine(spec, d_->sim, *d_->transport, &d_->name, error);
}

QString LineRunner::lineName() const
{
    return d_->name;
}

void LineRunner::setTick(std::function<void()> tick)
{
    d_->tick = std::move(tick);
}

int LineRunner::run(const volatile sig_atomic_t* stop, QString* error)
{
    const Config& c = d_->config;
    LoopSettings s = lineLoopSettings(c.line);
    s.pollMs = c.line.pollMs;
    s.stopWhenUnreachable = false; // a gateway waits for its PLC
    s.stopFlag = stop;

    std::vector<ReadItem> reads;
    for (const PollBlock& b : d_->polled) {
        ReadItem r;
        r.area = b.area;
        r.start = b.start;
        r.count = b.count;
        r.pollMs = b.pollMs;
        r.text = typedAddress(*b.area, b.start);
        reads.push_back(r);
    }
    const bool simulator = c.line.port.isEmpty();
    int retryMs = kFirstRetryMs;
    for (;;) {
        d_->loop =
            std::make_unique<HostLoop>(d_->api, s, *d_->transport, simulator ? &d_->sim : nullptr,
                                       reads, std::vector<WriteItem>{});
        d_->loop->setObserver(d_);
        const RunResult result = d_->loop->run();
        d_->loop.reset();
        d_->failOwedWrites();
        if (*stop != 0 || result.end == RunEnd::Normal)
            break;
        d_->board.setLineUp(false);
        // The built-in simulator does not come back, and a read list the
        // driver refused will not be accepted the next time either.
        if (simulator || result.end == RunEnd::NoReadBlock) {
            d_->board.failAllWrites();
            *error = runEndText(result.end);
            return ExitRuntime;
        }
        // A serial device or a TCP peer that went away is opened again, with
        // back-off, while the clients see the line lost.
        logLine(LogLevel::Warning,
                QStringLiteral("%1: %2; opening it again")
                    .arg(d_->name,
                         result.lineError.isEmpty() ? runEndText(result.end) : result.lineError));
        // Only good exchanges prove the line back: a peer that accepts and
        // closes at once, or floods, counts as a failed attempt, so the
        // back-off grows against it as against one that refuses.
        if (result.stats.good > 0)
            retryMs = kFirstRetryMs;
        QString why;
        while (*stop == 0 && !(sleepUnlessStopped(retryMs, stop, d_->tick) && d_->reopen(&why)))
            retryMs = std::min(2 * retryMs, kLastRetryMs);
        if (*stop != 0)
            break;
        retryMs = std::min(2 * retryMs, kLastRetryMs);
    }
    d_->board.failAllWrites();
    return ExitOk;
}

} // namespace qengate
