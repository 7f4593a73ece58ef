// The panel's side of the shared loop.
#include "panelLoop.h"

#include "driverApi.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace
{

// Runs the HostLoop on a thread of its own and exchanges data with the server through a mutex.
// show() and submit() leave widgets and writes for between(), which picks them up on the loop's
// thread. Observer calls such as exchanged() and writeEnded() gather results in events_, and
// notify() wakes the server through wakeFd_ to collect them with take(). The shown widgets, the
// open writes and the read times belong to the loop's thread. When the loop ends, failAll() closes
// everything still open.
constexpr int kResultGood = 1;
constexpr int kCyclicRequesterId = -1;
// The first two failures in a row show as errors, the third as down.
constexpr int kBadInRowForDown = 3;
// Length of each area's table of read times; elements beyond it count as never read.
constexpr int kImageElements = 8192;
// An unchanged value is sent again once its read time has moved by more than a quarter of the
// stale time: 750 ms with the default of 3000.
constexpr qint64 kRepublishParts = 4;
// While nothing is shown the loop sleeps in steps this long, so that a
// stop is seen soon.
constexpr auto kIdleWait = std::chrono::milliseconds(200);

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
    case PanelLine::Stopped:
        return "stopped";
    }
    return "?";
}

PanelLoop::PanelLoop(const DriverApi& api, const LoopSettings& s, Transport& line, SimChild* sim,
                     qint64 staleNs)
    : api_(api), settings_(s), line_(line), sim_(sim), staleNs_(staleNs),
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
    std::vector<ReadItem> reads;
    // The loop is given the widgets of all screens, while rebuildReadList() hands the driver only
    // the shown ones.
    for (const Screen& s : project.screens) {
        for (const Widget& w : s.widgets)
            reads.push_back(w.item);
    }
    loop_ = std::make_unique<HostLoop>(api_, settings_, line_, sim_, std::move(reads),
                                       std::vector<WriteItem>{});
    loop_->setObserver(this);
    // No lock is needed yet, since the thread starts only below. The flag makes the first
    // between() build the read list.
    nextShown_ = std::move(shown);
    showChanged_ = true;
    thread_ = std::thread([this] { run(); });
}

void PanelLoop::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so between() cannot miss it in the gap between its test and its
        // wait.
        stop_ = true;
    }
    changed_.notify_all();
    if (loop_)
        loop_->requestStop();
    // False after the first stop(), so a second call, such as the destructor's, does nothing here.
    if (thread_.joinable())
        thread_.join();
}

void PanelLoop::show(std::vector<Widget> widgets)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces a list not yet picked up: of two calls in quick succession only the last takes
        // effect.
        nextShown_ = std::move(widgets);
        showChanged_ = true;
    }
    changed_.notify_all();
}

void PanelLoop::submit(PanelWrite w)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // failAll() sets ended_ and empties pending_ under this same mutex, so a write is either
        // failed there or refused here, never lost.
        if (!ended_) {
            pending_.push_back(std::move(w));
            changed_.notify_all();
            return;
        }
        // Nobody would ever send it.
        events_.writesFailed.emplace_back(w.id, endText_);
    }
    // Called after the lock is released, because notify() locks the same mutex.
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
    // When start() fails no step runs, but finish() and failAll() still do, so waiting writes get
    // an answer.
    if (loop_->start()) {
        while (loop_->step()) {
        }
    }
    const RunResult& r = loop_->finish();
    QString why = r.lineError.isEmpty() ? QStringLiteral("the loop ended") : r.lineError;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A requested stop replaces the loop's own reason.
        if (stop_)
            why = QStringLiteral("the panel is stopping");
    }
    failAll(why);
}

// Everything still open ends now, and no value is current any more.
void PanelLoop::failAll(const QString& why)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const PanelWrite& w : pending_)
            events_.writesFailed.emplace_back(w.id, why);
        pending_.clear();
        // These were handed to the loop but have not ended; pending_ above held those it never
        // got.
        for (const auto& e : writes_)
            events_.writesFailed.emplace_back(e.second, why);
        ended_ = true;
        endText_ = why;
        lineStatus_.state = PanelLine::Stopped;
        lineStatus_.text = why;
        events_.line = lineStatus_;
        events_.lineChanged = true;
        for (auto& s : states_) {
            // Values already stale are not sent again.
            if (!s.second.stale) {
                s.second.stale = true;
                events_.changed[s.first] = s.second;
            }
        }
    }
    writes_.clear();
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
            if (showChanged_) {
                shown_ = nextShown_;
                showChanged_ = false;
                rebuildReadList(shown_);
                // Widgets still shown keep their state and hidden ones lose it. One that comes
                // back starts from a default state, so its value is sent again once read.
                std::map<QString, WidgetState> kept;
                for (const Widget& w : shown_)
                    kept[w.id] = states_[w.id];
                states_.swap(kept);
            }
            writes.swap(pending_);
            // With nothing shown and nothing to write, the driver would have
            // nothing to send: wait instead of polling what nobody sees.
            const bool idle = shown_.empty() && writes.empty() && writes_.empty();
            if (!idle || stop_)
                break;
            // Frees the mutex while waiting, so show() and submit() can get in. An early wake-up
            // only goes round the loop again.
            changed_.wait_for(lock, kIdleWait);
        }
    }
    // Done without the lock, since issue() takes it to report a failure.
    for (const PanelWrite& w : writes)
        issue(*loop_, w);
    // Values grow old without any exchange too, so staleness is checked on each pass.
    refresh(nowNs);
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
        // Any value other than 0 sets the bit.
        item.value = pw.value != 0 ? 1 : 0;
        item.data = QByteArray(1, char(item.value));
        item.units = 1;
    } else if (!parseWrite(api_, QStringLiteral("%1=%2").arg(w.address).arg(pw.value), 1, &item,
                           &error)) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.writesFailed.emplace_back(pw.id, error);
        return;
    }
    // Links the loop's write id to the panel's own, so that writeEnded() can report under the id
    // the server knows.
    writes_[loop.addWrite(item)] = pw.id;
}

void PanelLoop::writeEnded(const HostLoop&, const WriteItem& w)
{
    const auto it = writes_.find(w.id);
    // A write that is not in the map was not issued by the panel and is ignored.
    if (it == writes_.end())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (w.status == WriteItem::Ok)
            events_.writesOk.emplace_back(it->second, QStringLiteral("ok"));
        else
            events_.writesFailed.emplace_back(it->second, QLatin1String(statusName(w.status)));
    }
    writes_.erase(it);
    notify();
}

void PanelLoop::markGood(const RW_VAR& block, qint64 ns)
{
    const HostArea* a = findHostArea(block.areaName);
    if (a == nullptr)
        return;
    int first = 0, count = 0;
    blockElements(block, *a, &first, &count);
    // Keyed by the area's pointer; refresh() looks up with the widget's own area pointer, so both
    // have to point to the same entry.
    std::vector<qint64>& good = goodNs_[a];
    if (good.empty())
        good.assign(kImageElements, 0);
    // Clipped to the table: a block of 8 elements from 8190 marks only 8190 and 8191.
    for (int e = std::max(0, first); e < first + count && e < kImageElements; ++e)
        good[size_t(e)] = ns;
}

// The header bar follows the loop's own view of the line.
void PanelLoop::noteLine(const QString& why)
{
    LineStatus s = lineStatus_;
    switch (loop_->lineState()) {
    case LineState::Up:
        // Only a working line resets the count; a resync in between leaves it as it is.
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
        s.state = PanelLine::Stopped;
        s.text = loop_->result().lineError;
        break;
    }
    s.exchanges = loop_->stats().exchanges;
    s.good = loop_->stats().good;
    // The exchange counters are passed on each time but do not count as a change by themselves.
    const bool changed = s.state != lineStatus_.state || s.text != lineStatus_.text;
    lineStatus_ = s;
    std::lock_guard<std::mutex> lock(mutex_);
    events_.line = s;
    // Combined with the earlier flag, so a change the server has not taken yet is not lost.
    events_.lineChanged = events_.lineChanged || changed;
}

void PanelLoop::exchanged(const HostLoop&, const TraceRecord& t, const Exchange& ex)
{
    const bool cyclic = t.var.requesterType == 0 && t.var.requesterId == kCyclicRequesterId;
    // Only a good cyclic read renews the read times; other exchanges still update the line state
    // below.
    if (cyclic && t.result == kResultGood)
        markGood(t.var, ex.doneNs);
    noteLine(ex.error.isEmpty() ? QLatin1String(t.verdict) : ex.error);
    refresh(ex.doneNs);
    notify();
}

void PanelLoop::resynced(const HostLoop&, const QByteArray&, bool answered, const Exchange& ex)
{
    noteLine(answered ? QString() : QStringLiteral("the line did not answer a probe"));
    refresh(ex.doneNs);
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
// element good, stale or never read; a value not read again for the stale
// time is stale too.
void PanelLoop::refresh(qint64 nowNs)
{
    for (const Widget& w : shown_) {
        const auto it = goodNs_.find(w.item.area);
        // Becomes the oldest read time among the widget's elements. If two registers were read at
        // 10 s and 12 s, the value counts as read at 10 s.
        qint64 good = INT64_MAX;
        bool read = true, fresh = true;
        for (int i = 0; i < w.item.count; ++i) {
            const Quality q = loop_->quality(w.item, i);
            read = read && q != Quality::Never;
            fresh = fresh && q == Quality::Good;
            const int e = w.item.start + i;
            const bool inside = it != goodNs_.end() && e >= 0 && e < kImageElements;
            // Elements without a recorded time give 0, which makes the whole value count as not
            // read.
            good = std::min(good, inside ? it->second[size_t(e)] : 0);
        }
        WidgetState s;
        s.read = read && good > 0;
        s.goodNs = s.read ? good : 0;
        // A value is current only if all its elements are good and the oldest is within the stale
        // time.
        s.stale = !s.read || !fresh || nowNs - good > staleNs_;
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
            // Updated only when sent, so the next comparison is with what the pages have and small
            // age steps add up until they count.
            old = s;
            publish(w.id, s);
        }
    }
}
