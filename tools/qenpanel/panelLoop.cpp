// The panel's side of the shared loop.
#include "panelLoop.h"

#include "driverApi.h"
#include "panelDriver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace
{

constexpr int kResultGood = 1;
constexpr int kResultResend = 0;
constexpr int kCyclicRequesterId = -1;
constexpr int kWriteOperation = 1;
constexpr int kRegisterBits = 16;
// Word-bit writes carry requester ids of their own so that their end is
// never taken for that of a plain write (requester 0, id 0).
constexpr int kWordBitFirstId = 1000;
constexpr int kWordBitIds = 1000000;
constexpr int kBadInRowForDown = 3;
constexpr int kImageElements = 8192;
constexpr qint64 kRepublishParts = 4;
// While nothing is shown the loop sleeps in steps this long, so that a
// stop is seen soon.
constexpr auto kIdleWait = std::chrono::milliseconds(200);

bool jobGivenUp(int result)
{
    return result != kResultGood && result != kResultResend;
}

// Elements of an area that a read block of the driver covers.
void blockElements(const RW_VAR& block, const HostArea& a, int* first, int* count)
{
    *first = block.startAddr;
    *count = block.count;
    if (a.kind == Kind::Bit)
        *count = 8 * block.count; // bit blocks count bytes
    else if (a.kind == Kind::Word32)
        *count = block.count - 1; // k counters arrive as k + 1 units
}

} // namespace

const char* lineStateName(LineState s)
{
    switch (s) {
    case LineState::Starting:
        return "starting";
    case LineState::Ok:
        return "ok";
    case LineState::Errors:
        return "errors";
    case LineState::Down:
        return "down";
    case LineState::Stopped:
        return "stopped";
    }
    return "?";
}

PanelLoop::PanelLoop(const DriverApi& api, const PanelDriverApi& panelApi, const LoopSettings& s,
                     Transport& line, SimChild* sim, qint64 staleNs)
    : api_(api), panelApi_(panelApi), settings_(s), line_(line), sim_(sim), staleNs_(staleNs),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

PanelLoop::~PanelLoop()
{
    stop();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void PanelLoop::start(const Project& project, std::vector<Widget> shown)
{
    std::vector<ReadItem> reads;
    for (const Screen& s : project.screens) {
        for (const Widget& w : s.widgets)
            reads.push_back(w.item);
    }
    loop_ = std::make_unique<HostLoop>(api_, settings_, line_, sim_, std::move(reads),
                                       std::vector<WriteItem>{});
    loop_->setObserver(this);
    nextShown_ = std::move(shown);
    showChanged_ = true;
    thread_ = std::thread([this] { run(); });
}

void PanelLoop::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (loop_)
        loop_->requestStop();
    if (thread_.joinable())
        thread_.join();
}

void PanelLoop::show(std::vector<Widget> widgets)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nextShown_ = std::move(widgets);
        showChanged_ = true;
    }
    changed_.notify_all();
}

void PanelLoop::submit(PanelWrite w)
{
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

LoopEvents PanelLoop::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    quint64 count = 0;
    [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof count);
    LoopEvents out = std::move(events_);
    events_ = LoopEvents{};
    events_.line = out.line;
    woken_ = false;
    return out;
}

void PanelLoop::notify()
{
    // One wake-up until the server has taken what is there.
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake = !woken_;
        woken_ = true;
    }
    const quint64 one = 1;
    if (wake) [[maybe_unused]]
        const ssize_t n = write(wakeFd_, &one, sizeof one);
}

void PanelLoop::run()
{
    if (loop_->start()) {
        while (loop_->step()) {
        }
    }
    const RunResult& r = loop_->finish();
    QString why = r.lineError.isEmpty() ? QStringLiteral("the loop ended") : r.lineError;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_)
            why = QStringLiteral("the panel is stopping");
    }
    failAll(why);
}

// Everything still open ends now, and no value is current any more.
void PanelLoop::failAll(const QString& why)
{
    std::vector<PanelWrite> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending.swap(pending_);
        for (const PanelWrite& w : pending)
            events_.writesFailed.emplace_back(w.id, why);
        for (const auto& e : plainWrites_)
            events_.writesFailed.emplace_back(e.second, why);
        for (const auto& e : wordBitWrites_)
            events_.writesFailed.emplace_back(e.second, why);
        ended_ = true;
        endText_ = why;
        lineStatus_.state = LineState::Stopped;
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
    plainWrites_.clear();
    wordBitWrites_.clear();
    notify();
}

void PanelLoop::rebuildReadList(const std::vector<Widget>& widgets)
{
    QList<Keyboard> keys;
    for (const Widget& w : widgets) {
        Keyboard k{};
        k.areaName = QLatin1String(w.item.area->name);
        k.auxText = w.item.text;
        k.startAddr = w.item.start;
        // k neighbouring counters are one record of k + 1 units.
        k.count = w.item.area->kind == Kind::Word32 ? w.item.count + 1 : w.item.count;
        keys << k;
    }
    api_.ReCreatReadVarList(keys);
}

void PanelLoop::between(const HostLoop&, qint64 nowNs)
{
    std::vector<PanelWrite> writes;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // An empty list would leave a queued plain write without an
            // exchange to go out after, so it waits for the writes.
            const bool writesOpen = !plainWrites_.empty() || !pending_.empty();
            if (showChanged_ && !(nextShown_.empty() && writesOpen)) {
                shown_ = nextShown_;
                showChanged_ = false;
                rebuildReadList(shown_);
                std::map<QString, WidgetState> kept;
                for (const Widget& w : shown_)
                    kept[w.id] = states_[w.id];
                states_.swap(kept);
            }
            writes.swap(pending_);
            // With nothing shown and nothing to write, the driver would have
            // nothing to send: wait instead of polling what nobody sees.
            const bool idle =
                shown_.empty() && writes.empty() && plainWrites_.empty() && wordBitWrites_.empty();
            if (!idle || stop_)
                break;
            changed_.wait_for(lock, kIdleWait);
        }
    }
    for (const PanelWrite& w : writes)
        issue(*loop_, w);
    refresh(nowNs);
}

void PanelLoop::issue(HostLoop& loop, const PanelWrite& pw)
{
    const Widget& w = pw.widget;
    if (w.type == WidgetType::Toggle && w.bit >= 0) {
        RW_VAR var{};
        var.requesterType = 0;
        var.requesterId = kWordBitFirstId + nextWordBitId_;
        nextWordBitId_ = (nextWordBitId_ + 1) % kWordBitIds;
        var.areaName = QStringLiteral("D");
        var.startAddr = w.item.start * kRegisterBits + w.bit;
        var.stationNo = settings_.station;
        var.count = 1;
        var.data = QByteArray(1, pw.value != 0 ? 1 : 0);
        if (panelApi_.AddListWordBitWriteVar(&var) > 0) {
            wordBitWrites_[var.requesterId] = pw.id;
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.writesFailed.emplace_back(pw.id, QStringLiteral("not queued"));
        }
        return;
    }
    WriteItem item;
    QString error;
    const QString text = QStringLiteral("%1=%2").arg(w.address).arg(pw.value);
    if (!parseWrite(api_, text, 1, &item, &error)) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.writesFailed.emplace_back(pw.id, error);
        return;
    }
    plainWrites_[loop.addWrite(item)] = pw.id;
}

void PanelLoop::writeEnded(const HostLoop& loop, const WriteItem& w)
{
    const size_t index = size_t(&w - loop.writes().data());
    const auto it = plainWrites_.find(index);
    if (it == plainWrites_.end())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (w.status == WriteItem::Ok)
            events_.writesOk.emplace_back(it->second, QStringLiteral("ok"));
        else
            events_.writesFailed.emplace_back(it->second, QLatin1String(statusName(w.status)));
    }
    plainWrites_.erase(it);
    notify();
}

void PanelLoop::markAges(const RW_VAR& block, bool good, qint64 ns)
{
    const HostArea* a = findHostArea(block.areaName);
    if (a == nullptr)
        return;
    int first = 0, count = 0;
    blockElements(block, *a, &first, &count);
    Ages& ages = ages_[a];
    if (ages.good.empty()) {
        ages.good.assign(kImageElements, 0);
        ages.failed.assign(kImageElements, 0);
    }
    std::vector<qint64>& v = good ? ages.good : ages.failed;
    for (int e = std::max(0, first); e < first + count && e < kImageElements; ++e)
        v[size_t(e)] = ns;
}

void PanelLoop::endWordBitWrites(const TraceRecord& t)
{
    const auto it = wordBitWrites_.find(t.var.requesterId);
    if (it == wordBitWrites_.end() || t.var.requesterType != 0)
        return;
    // The job ends with the write-back's acknowledgement, or when either
    // half is given up.
    const bool ok = t.result == kResultGood && t.var.operation == kWriteOperation;
    if (!ok && !jobGivenUp(t.result))
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok)
            events_.writesOk.emplace_back(it->second, QStringLiteral("ok"));
        else
            events_.writesFailed.emplace_back(it->second,
                                              QStringLiteral("given up (code %1)").arg(t.result));
    }
    wordBitWrites_.erase(it);
}

void PanelLoop::noteLine(const TraceRecord& t, const Exchange& ex)
{
    LineStatus s = lineStatus_;
    ++s.exchanges;
    if (t.result == kResultGood) {
        ++s.good;
        badInRow_ = 0;
        s.state = LineState::Ok;
        s.text.clear();
    } else {
        ++badInRow_;
        s.state = badInRow_ >= kBadInRowForDown ? LineState::Down : LineState::Errors;
        s.text = ex.error.isEmpty() ? QLatin1String(t.verdict) : ex.error;
    }
    const bool changed = s.state != lineStatus_.state || s.text != lineStatus_.text;
    lineStatus_ = s;
    std::lock_guard<std::mutex> lock(mutex_);
    events_.line = s;
    events_.lineChanged = events_.lineChanged || changed;
}

void PanelLoop::exchanged(const HostLoop& loop, const TraceRecord& t, const Exchange& ex)
{
    (void)loop;
    const bool cyclic = t.var.requesterType == 0 && t.var.requesterId == kCyclicRequesterId;
    if (cyclic && t.result == kResultGood)
        markAges(t.var, true, ex.doneNs);
    else if (cyclic && (jobGivenUp(t.result) || !ex.error.isEmpty()))
        markAges(t.var, false, ex.doneNs);
    endWordBitWrites(t);
    noteLine(t, ex);
    refresh(ex.doneNs);
    notify();
}

void PanelLoop::publish(const QString& id, const WidgetState& s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.changed[id] = s;
}

// New values and new staleness of the shown widgets.
void PanelLoop::refresh(qint64 nowNs)
{
    for (const Widget& w : shown_) {
        const HostArea* a = w.item.area;
        const auto it = ages_.find(a);
        qint64 good = 0, failed = 0;
        if (it != ages_.end()) {
            good = INT64_MAX;
            for (int i = 0; i < w.item.count; ++i) {
                const int e = w.item.start + i;
                if (e < 0 || e >= kImageElements)
                    continue;
                good = std::min(good, it->second.good[size_t(e)]);
                failed = std::max(failed, it->second.failed[size_t(e)]);
            }
            if (good == INT64_MAX)
                good = 0;
        }
        WidgetState s;
        s.read = good > 0;
        s.goodNs = good;
        s.stale = !s.read || failed > good || nowNs - good > staleNs_;
        if (s.read) {
            const qint64 e0 = loop_->value(w.item, 0);
            const qint64 e1 = w.item.count > 1 ? loop_->value(w.item, 1) : 0;
            s.value = widgetValue(w, e0, e1);
        }
        WidgetState& old = states_[w.id];
        // An unchanged value is sent again now and then, so that its age
        // stays known to the pages.
        const bool aged = s.goodNs - old.goodNs > staleNs_ / kRepublishParts;
        if (s.read != old.read || s.stale != old.stale || s.value.text != old.value.text || aged) {
            old = s;
            publish(w.id, s);
        }
    }
}
