// The panel's side of the shared loop.
// SPDX-License-Identifier: MIT
#include "panelLoop.h"

#include "driverApi.h"
#include "log.h"
#include "simChild.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace qenpanel
{

using namespace hostcore;

namespace
{

constexpr int kBadInRowForDown = 3;
constexpr qint64 kRepublishParts = 4;
// While nothing is shown the loop sleeps in steps this long, so that a
// stop is seen soon.
constexpr auto kIdleWait = std::chrono::milliseconds(200);
// Pages that flip screens must not keep the driver rebuilding its read
// list instead of polling: at most one rebuild in this time.
constexpr qint64 kMinRebuildNs = 250000000;
// A write not handed to the driver in this time is not sent at all: a
// write lands only while it is still what was asked for.
constexpr qint64 kMaxWriteWaitNs = 10000000000LL;
constexpr qint64 kNsPerS = 1000000000;
// Opening a lost line again: the wait doubles with each attempt up to the
// last, and starts afresh after a run with good exchanges.
constexpr qint64 kFirstRetryMs = 250;
constexpr qint64 kLastRetryMs = 4000;

// Whether two lists of widgets read the same elements for the same widgets.
bool sameReads(const std::vector<Widget>& a, const std::vector<Widget>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Widget& x, const Widget& y) {
        return x.id == y.id && x.item.area == y.item.area && x.item.start == y.item.start &&
               x.item.count == y.item.count;
    });
}

// Whether the widgets show their values alike (the text of each).
bool sameLooks(const std::vector<Widget>& a, const std::vector<Widget>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Widget& x, const Widget& y) {
        return x.type == y.type && x.format == y.format && x.decimals == y.decimals &&
               x.bit == y.bit;
    });
}

} // namespace

const char* panelLineName(PanelLine s)
{
    switch (s) {
    case PanelLine::Starting:
        return "starting";
    case PanelLine::Ok:
        return "ok";
    case PanelLine::Errors:
        return "errors";
    case PanelLine::Down:
        return "down";
    case PanelLine::Resync:
        return "resync";
    case PanelLine::Lost:
        return "lost";
    case PanelLine::Stopped:
        return "stopped";
    }
    return "?";
}

PanelLoop::PanelLoop(const DriverApi& api, const LoopSettings& s, Transport& line, SimChild* sim,
                     qint64 staleNs)
    : api_(api), settings_(s), line_(&line), sim_(sim), staleNs_(staleNs),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

PanelLoop::~PanelLoop()
{
    // The thread writes to wakeFd_, so it has to be joined before the descriptor is closed.
    stop();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void PanelLoop::start(const Project& project, std::vector<Widget> shown)
{
    for (const Screen& s : project.screens) {
        for (const Widget& w : s.widgets)
            reads_.push_back(w.item);
    }
    for (const Alarm& a : project.alarms)
        reads_.push_back(a.source.item);
    loop_ =
        std::make_unique<HostLoop>(api_, settings_, *line_, sim_, reads_, std::vector<WriteItem>{});
    loop_->setObserver(this);
    nextShown_ = std::move(shown);
    showChanged_ = true;
    rebuildNeeded_ = true;
    thread_ = std::thread([this] { run(); });
}

void PanelLoop::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        if (loop_)
            loop_->requestStop();
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void PanelLoop::show(std::vector<Widget> widgets)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pages that come and go with the same screens change nothing, and
        // the driver's read list is rebuilt only for other reads.
        if (sameReads(widgets, nextShown_) && sameLooks(widgets, nextShown_))
            return;
        rebuildNeeded_ = rebuildNeeded_ || !sameReads(widgets, nextShown_);
        nextShown_ = std::move(widgets);
        showChanged_ = true;
    }
    changed_.notify_all();
}

void PanelLoop::submit(PanelWrite w)
{
    w.queuedNs = nowNs();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ended_) {
            pending_.push_back(std::move(w));
            changed_.notify_all();
            return;
        }
        // Nobody would ever send it.
        events_.writesFailed.emplace_back(w.id, endText_);
    }
    notify();
}

void PanelLoop::cancel(const std::vector<quint64>& ids, const QString& why)
{
    if (ids.empty())
        return;
    const std::set<quint64> gone(ids.begin(), ids.end());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (gone.count(it->id) == 0) {
                ++it;
                continue;
            }
            events_.writesFailed.emplace_back(it->id, why);
            it = pending_.erase(it);
        }
    }
    notify();
}

LoopEvents PanelLoop::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    quint64 count = 0;
    // Resets the wake-up counter. The descriptor is non-blocking, so with nothing to read this
    // returns at once instead of waiting with the mutex held.
    [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof count);
    LoopEvents out = std::move(events_);
    events_ = LoopEvents{};
    // The line state stays as the current one, while the changes and write results start empty
    // again.
    events_.line = out.line;
    // Cleared under the same lock that empties events_, so whatever is added later causes a new
    // wake-up.
    woken_ = false;
    return out;
}

void PanelLoop::notify()
{
    // One wake-up until the server has taken what is there.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (woken_)
            return;
        woken_ = true;
    }
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

void PanelLoop::run()
{
    qint64 retryMs = kFirstRetryMs;
    while (runOnce(&retryMs)) {
    }
}

bool PanelLoop::waitUnlessStopped(qint64 ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
    return !stop_;
}

// One run of the loop on the line as it is open now; true when the line
// was lost and has been opened again, for the next run.
bool PanelLoop::runOnce(qint64* retryMs)
{
    if (loop_->start()) {
        while (loop_->step()) {
        }
    }
    const RunResult r = loop_->finish();
    const QString why = r.lineError.isEmpty() ? QStringLiteral("the loop ended") : r.lineError;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stop_;
    }
    // The built-in simulator does not come back, and a loop that ended for
    // another reason would end the same way again.
    const bool lost = r.end == RunEnd::LineLost || r.end == RunEnd::Flooded;
    if (stopping || sim_ != nullptr || !lost) {
        failOpen(stopping ? QStringLiteral("the panel is stopping") : why, PanelLine::Stopped);
        return false;
    }
    if (r.stats.good > 0)
        *retryMs = kFirstRetryMs;
    failOpen(QStringLiteral("%1; opening it again").arg(why), PanelLine::Lost);
    QString error, lastError;
    std::unique_ptr<Transport> fresh;
    for (;;) {
        if (!waitUnlessStopped(*retryMs)) {
            failOpen(QStringLiteral("the panel is stopping"), PanelLine::Stopped);
            return false;
        }
        // A fresh transport: the old one stays the old loop's until it is gone.
        fresh = std::make_unique<Transport>();
        QString name;
        SimChild none;
        const bool opened = openLine(reopen_, none, *fresh, &name, &error);
        *retryMs = std::min(2 * *retryMs, kLastRetryMs);
        if (opened)
            break;
        if (error != lastError) {
            hostcore::logLine(LogLevel::Warning,
                              QStringLiteral("line not opened: %1; trying again").arg(error));
            std::lock_guard<std::mutex> lock(mutex_);
            lineStatus_.text = QStringLiteral("%1; trying again").arg(error);
            events_.line = lineStatus_;
            events_.lineChanged = true;
        }
        lastError = error;
        notify();
    }
    // A fresh loop on the fresh line; nothing of the old one carries over,
    // least of all a write.
    auto next =
        std::make_unique<HostLoop>(api_, settings_, *fresh, sim_, reads_, std::vector<WriteItem>{});
    next->setObserver(this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loop_ = std::move(next);
        reopened_ = std::move(fresh);
        line_ = reopened_.get();
        ended_ = false;
        if (stop_)
            loop_->requestStop(); // asked while the line was being opened
        // The fresh loop starts from the whole read list: narrow it again.
        showChanged_ = true;
        rebuildNeeded_ = true;
        nextShown_ = shown_;
    }
    lastRebuildNs_ = 0;
    badInRow_ = 0;
    writes_.clear();
    written_.clear();
    openWrites_.clear();
    writeEndNs_.clear();
    return true;
}

void PanelLoop::logLine(const LineStatus& s)
{
    // One line per change; a single failed exchange is no change of the
    // line's state worth a line (it is shown on the page).
    const PanelLine state = s.state == PanelLine::Errors ? PanelLine::Ok : s.state;
    if (state == logged_)
        return;
    logged_ = state;
    const bool ok = state == PanelLine::Ok;
    const QString text = QStringLiteral("line %1").arg(QLatin1String(panelLineName(state)));
    // A line that works again is news; one that fails calls for a look.
    hostcore::logLine(ok ? LogLevel::Notice : LogLevel::Warning,
                      ok || s.text.isEmpty() ? text : QStringLiteral("%1: %2").arg(text, s.text));
}

// Everything still open ends now, and no value is current any more.
void PanelLoop::failOpen(const QString& why, PanelLine state)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const PanelWrite& w : pending_)
            events_.writesFailed.emplace_back(w.id, why);
        pending_.clear();
        // The driver may still hold one and send it once the line is back,
        // so the reason says only what is known.
        for (const auto& e : writes_)
            events_.writesFailed.emplace_back(
                e.second, QStringLiteral("%1; the PLC did not acknowledge it, it may have been "
                                         "carried out")
                              .arg(why));
        ended_ = true;
        endText_ = why;
        lineStatus_.state = state;
        lineStatus_.text = why;
        events_.line = lineStatus_;
        events_.lineChanged = true;
        for (auto& s : states_) {
            if (!s.second.stale) {
                s.second.stale = true;
                events_.changed[s.first] = s.second;
            }
        }
    }
    logLine(lineStatus_);
    writes_.clear();
    notify();
}

void PanelLoop::rebuildReadList(const std::vector<Widget>& widgets)
{
    std::vector<ReadItem> reads;
    reads.reserve(widgets.size());
    for (const Widget& w : widgets)
        reads.push_back(w.item);
    loop_->setReads(std::move(reads));
}

void PanelLoop::between(const HostLoop&, qint64 nowNs)
{
    PanelWrite next;
    bool haveNext = false;
    bool expired = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const qint64 now = hostcore::nowNs();
            const bool mayRebuild = lastRebuildNs_ == 0 || now - lastRebuildNs_ >= kMinRebuildNs;
            if (showChanged_ && (!rebuildNeeded_ || mayRebuild)) {
                shown_ = nextShown_;
                showChanged_ = false;
                if (rebuildNeeded_) {
                    lastRebuildNs_ = now;
                    rebuildReadList(shown_);
                }
                rebuildNeeded_ = false;
                std::map<QString, WidgetState> kept;
                for (const Widget& w : shown_)
                    kept[w.id] = states_[w.id];
                states_.swap(kept);
            }
            expired = expireWaiting(now) || expired;
            // One write at a time goes to the driver, so that the others can
            // still end unsent when their page goes or their time is up.
            if (writes_.empty() && !pending_.empty()) {
                next = std::move(pending_.front());
                pending_.erase(pending_.begin());
                haveNext = true;
            }
            // With nothing shown and nothing to write, the driver would have
            // nothing to send: wait instead of polling what nobody sees.
            const bool idle = shown_.empty() && !haveNext && writes_.empty();
            if (!idle || stop_)
                break;
            changed_.wait_for(lock, kIdleWait);
        }
    }
    if (expired)
        notify();
    if (haveNext)
        issue(*loop_, next);
    refresh(nowNs);
}

// Under mutex_.
bool PanelLoop::expireWaiting(qint64 nowNs)
{
    bool expired = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (nowNs - it->queuedNs < kMaxWriteWaitNs) {
            ++it;
            continue;
        }
        events_.writesFailed.emplace_back(
            it->id,
            QStringLiteral("not sent: it waited %1 s for the line").arg(kMaxWriteWaitNs / kNsPerS));
        it = pending_.erase(it);
        expired = true;
    }
    return expired;
}

void PanelLoop::markWritten(const WriteItem& item, bool open, qint64 ns)
{
    int n = item.units;
    if (item.bit >= 0)
        n = 1;
    else if (item.area->kind == Kind::Word32)
        n = item.units / 2;
    for (int i = 0; i < n; ++i) {
        const Element e{item.area, item.start + i};
        if (open) {
            ++openWrites_[e];
            continue;
        }
        if (--openWrites_[e] <= 0)
            openWrites_.erase(e);
        writeEndNs_[e] = ns;
    }
}

bool PanelLoop::writtenSinceRead(const ReadItem& item)
{
    for (int i = 0; i < item.count; ++i) {
        const Element e{item.area, item.start + i};
        if (openWrites_.count(e) != 0)
            return true;
        const auto ended = writeEndNs_.find(e);
        if (ended == writeEndNs_.end())
            continue;
        if (loop_->lastGoodRead(item, i).sentNs <= ended->second)
            return true;
        writeEndNs_.erase(ended); // read back since: the image is the PLC's again
    }
    return false;
}

void PanelLoop::issue(HostLoop& loop, const PanelWrite& pw)
{
    const Widget& w = pw.widget;
    WriteItem item;
    QString error;
    if (w.type == WidgetType::Toggle && w.bit >= 0) {
        // One bit of a "D" register: the loop's word-bit write, so the
        // register's other bits keep the PLC's values.
        if (api_.AddListWordBitWriteVar == nullptr) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.writesFailed.emplace_back(
                pw.id, QStringLiteral("this driver cannot write single bits of a register"));
            return;
        }
        item.address = QStringLiteral("%1.%2").arg(w.address).arg(w.bit);
        item.area = w.item.area;
        item.start = w.item.start;
        item.bit = w.bit;
        item.value = pw.value != 0 ? 1 : 0;
        item.data = QByteArray(1, char(item.value));
        item.units = 1;
    } else if (!parseWrite(api_, QStringLiteral("%1=%2").arg(w.address).arg(pw.value), 1, &item,
                           &error)) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.writesFailed.emplace_back(pw.id, error);
        return;
    }
    const quint64 id = loop.addWrite(item);
    writes_[id] = pw.id;
    written_[id] = item;
    markWritten(item, true, 0);
}

void PanelLoop::writeEnded(const HostLoop&, const WriteEnded& w)
{
    const auto it = writes_.find(w.id);
    if (it == writes_.end())
        return;
    const auto item = written_.find(w.id);
    if (item != written_.end()) {
        markWritten(item->second, false, nowNs());
        written_.erase(item);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (w.outcome == WriteEnd::Acknowledged)
            events_.writesOk.emplace_back(it->second, QLatin1String(w.reason));
        else
            events_.writesFailed.emplace_back(it->second, QLatin1String(w.reason));
    }
    writes_.erase(it);
    notify();
}

// The header bar follows the loop's own view of the line.
void PanelLoop::noteLine(LineState state, const QString& why)
{
    LineStatus s = lineStatus_;
    switch (state) {
    case LineState::Up:
        badInRow_ = 0;
        s.state = PanelLine::Ok;
        s.text.clear();
        break;
    case LineState::Failing:
        ++badInRow_;
        s.state = badInRow_ >= kBadInRowForDown ? PanelLine::Down : PanelLine::Errors;
        s.text = why;
        break;
    case LineState::OutOfStep:
        s.state = PanelLine::Resync;
        s.text =
            QStringLiteral("a reply is still owed; waiting for the line to come back into step");
        break;
    case LineState::Lost:
    case LineState::Flooded:
        s.state = sim_ == nullptr ? PanelLine::Lost : PanelLine::Stopped;
        s.text = loop_->result().lineError;
        break;
    }
    s.exchanges = loop_->stats().exchanges;
    s.good = loop_->stats().good;
    const bool changed = s.state != lineStatus_.state || s.text != lineStatus_.text;
    lineStatus_ = s;
    logLine(s);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.line = s;
    events_.lineChanged = events_.lineChanged || changed;
}

void PanelLoop::lineChecked(const HostLoop&, const LineCheck& c)
{
    noteLine(c.state, c.why());
    refresh(c.doneNs);
    notify();
}

void PanelLoop::publish(const QString& id, const WidgetState& s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A map by widget id: a newer state replaces one the server has not taken, so it gets only the
    // latest.
    events_.changed[id] = s;
}

// New values and new staleness of the shown widgets. The loop marks each
// element good, stale or never read, and when its last good reply came; a
// value not read again for the stale time is stale too.
void PanelLoop::refresh(qint64 nowNs)
{
    for (const Widget& w : shown_) {
        qint64 good = INT64_MAX;
        bool read = true, fresh = true;
        for (int i = 0; i < w.item.count; ++i) {
            const Quality q = loop_->quality(w.item, i);
            read = read && q != Quality::Never;
            fresh = fresh && q == Quality::Good;
            good = std::min(good, loop_->lastGoodRead(w.item, i).doneNs);
        }
        WidgetState s;
        s.read = read && good > 0;
        s.goodNs = s.read ? good : 0;
        s.stale = !s.read || !fresh || nowNs - good > staleNs_;
        if (s.read) {
            const qint64 e0 = loop_->value(w.item, 0);
            const qint64 e1 = w.item.count > 1 ? loop_->value(w.item, 1) : 0;
            s.value = widgetValue(w, e0, e1);
        }
        WidgetState& old = states_[w.id];
        // After a write the image may hold the written value, refused or
        // not: the last value read stays, marked pending, until read again.
        if (writtenSinceRead(w.item)) {
            s = old;
            s.pending = true;
            s.stale = true;
        }
        // An unchanged value is sent again now and then, so that its age
        // stays known to the pages.
        const bool aged = s.goodNs - old.goodNs > staleNs_ / kRepublishParts;
        if (s.read != old.read || s.stale != old.stale || s.pending != old.pending ||
            s.value.text != old.value.text || aged) {
            old = s;
            publish(w.id, s);
        }
    }
}

} // namespace qenpanel
