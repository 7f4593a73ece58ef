// The communication loop: one request at a time, at the line's pace.
#include "hostLoop.h"

#include "driverApi.h"
#include "simChild.h"

#include <algorithm>
#include <ctime>

namespace
{

// The driver calls back on this thread with its list lock held, so the
// callback only records the event; the loop acts on it between exchanges.
struct Finished {
    int32_t requesterType;
    int32_t requesterId;
    int32_t status;
};
constexpr int kMaxFinished = 64;
Finished g_finished[kMaxFinished];
int g_finishedCount = 0;

void onFinished(int32_t, int32_t requesterType, int32_t requesterId, int32_t status) noexcept
{
    if (g_finishedCount < kMaxFinished)
        g_finished[g_finishedCount++] = {requesterType, requesterId, status};
}

constexpr qint64 kPlcReactionNs = 100LL * 1000000;
constexpr qint64 kMinQuietNs = 2LL * 1000000;
constexpr int kLinkModeToPlc = 2;      // ComInfo.linkMode: writes go to the PLC
constexpr int kCallbackArg = 1;        // handed back in every callback
constexpr int kStatusOk = 1;           // callback status of a finished request
constexpr int kResultGood = 1;         // DataCom: a good reply
constexpr int kResultResend = 0;       // DataCom: the same frame goes out again
constexpr int kWriteRequesterType = 0; // SetRegisterData's requester
constexpr int kWriteRequesterId = 0;
constexpr int kCyclicRequesterId = -1; // the driver's own cyclic read blocks
constexpr int kIdleCallsForEmpty = 3;  // nulls in a row that mean nothing is left to send
constexpr int kImageElements = 8192;   // more than any area has
constexpr int kWriteOperation = 1;     // RW_VAR.operation of a write
constexpr int kBitsPerRegister = 16;   // a word-bit write counts bits from bit 0 of D0
// Longest sleep between two looks at the stop flag, the writes and the
// observer while a --poll period runs out.
constexpr qint64 kPollSliceNs = 50LL * 1000000;

void sleepUntil(qint64 deadlineNs)
{
    const timespec ts{time_t(deadlineNs / 1000000000), long(deadlineNs % 1000000000)};
    // A signal ends the sleep early, which is what a stop request wants.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

} // namespace

QString runEndText(RunEnd end)
{
    switch (end) {
    case RunEnd::Normal:
        return QString();
    case RunEnd::NoReadBlock:
        return QStringLiteral("the driver built no read block");
    case RunEnd::NothingToSend:
        return QStringLiteral("the driver has nothing to send");
    case RunEnd::SimulatorEnded:
        return QStringLiteral("the simulator ended");
    }
    return QString();
}

HostLoop::HostLoop(const DriverApi& api, const LoopSettings& s, Transport& line, SimChild* sim,
                   std::vector<ReadItem> reads, std::vector<WriteItem> writes)
    : api_(api), s_(s), line_(line), sim_(sim), reads_(std::move(reads)), writes_(std::move(writes))
{
}

bool HostLoop::elementRead(const ReadItem& item, int i) const
{
    const auto it = seen_.find(item.area);
    const int e = item.start + i;
    return it != seen_.end() && e >= 0 && e < int(it->second.size()) && it->second[size_t(e)];
}

qint64 HostLoop::value(const ReadItem& item, int i) const
{
    return imageValue(api_, item, i);
}

size_t HostLoop::addWrite(const WriteItem& w)
{
    writes_.push_back(w);
    return writes_.size() - 1;
}

void HostLoop::markRead(const RW_VAR& block)
{
    const HostArea* a = findHostArea(block.areaName);
    if (a == nullptr)
        return;
    // Bit blocks count bytes; a counter block of count c holds c - 1 counters.
    int n = block.count;
    if (a->kind == Kind::Bit)
        n = 8 * block.count;
    else if (a->kind == Kind::Word32)
        n = block.count - 1;
    std::vector<bool>& seen = seen_[a];
    if (seen.empty())
        seen.resize(kImageElements);
    for (int e = std::max(0, block.startAddr); e < block.startAddr + n && e < int(seen.size()); ++e)
        seen[size_t(e)] = true;
}

bool HostLoop::stopRequested() const
{
    return stop_.load() || (s_.stopFlag != nullptr && *s_.stopFlag != 0);
}

bool HostLoop::start()
{
    result_ = RunResult{};
    info_ = ComInfo{};
    info_.maxPerFrame = s_.maxPerFrame;
    info_.retryLimit = s_.retries;
    info_.defaultStationNo = s_.station;
    info_.useVarStationNo = 0;
    info_.linkMode = kLinkModeToPlc;
    info_.callbackArg = kCallbackArg;
    api_.SetComInfo(&info_);
    api_.RegistCallBackFuncIntf(&onFinished, 0);

    QList<Keyboard> keys;
    for (const ReadItem& item : reads_) {
        Keyboard k{};
        k.areaName = QLatin1String(item.area->name);
        k.auxText = item.text;
        if (item.area->kind != Kind::Word32) {
            k.startAddr = item.start;
            k.count = item.count;
            keys << k;
            continue;
        }
        // Counters go to the grouping as counters + 1 units; a record of up
        // to maxPerFrame - 1 counters is never cut, so no counter is lost
        // between two pieces.
        const int chunk = std::max(1, s_.maxPerFrame - 1);
        for (int c = 0; c < item.count; c += chunk) {
            k.startAddr = item.start + c;
            k.count = std::min(chunk, item.count - c) + 1;
            keys << k;
        }
    }
    blocks_ = keys.isEmpty() ? 0 : api_.ReCreatReadVarList(keys);
    if (!reads_.empty() && blocks_ <= 0) {
        result_.end = RunEnd::NoReadBlock;
        result_.lineError = runEndText(result_.end);
        result_.exitStatus = 1;
        over_ = true;
        return false;
    }

    const qint64 startNs = nowNs();
    cycleStartNs_ = startNs;
    endNs_ = s_.duration > 0 ? startNs + qint64(s_.duration * 1e9) : 0;
    charNs_ = qint64(s_.line.bitsPerChar()) * 1000000000 / s_.line.baud;
    issueWrites();
    return true;
}

void HostLoop::endWrite(size_t index, WriteItem::Status status)
{
    writes_[index].status = status;
    if (observer_ != nullptr)
        observer_->writeEnded(*this, writes_[index]);
}

// SetRegisterData reports consecutive writes of one requester once, so each
// write goes out alone and the next follows its callback.
void HostLoop::issueWrites()
{
    while (outstanding_ < 0 && nextWrite_ < writes_.size()) {
        WriteItem& w = writes_[nextWrite_];
        QString area = QLatin1String(w.area->name);
        QByteArray data = w.data;
        const int queued = w.bit >= 0
                               ? queueWordBit(w)
                               : api_.SetRegisterData(area, w.start, s_.station, &data, w.units);
        if (queued > 0) {
            w.status = WriteItem::Sent;
            outstanding_ = int(nextWrite_);
        } else {
            endWrite(nextWrite_, WriteItem::NotQueued);
        }
        ++nextWrite_;
    }
}

// One bit of a "D" register: the driver reads the register and writes it
// back with that bit changed, so the other bits keep their values.
int HostLoop::queueWordBit(const WriteItem& w)
{
    if (api_.AddListWordBitWriteVar == nullptr)
        return 0;
    RW_VAR var{};
    var.requesterType = kWriteRequesterType; // reported like SetRegisterData's writes
    var.requesterId = kWriteRequesterId;
    var.operation = kWriteOperation;
    var.linkParam1 = info_.linkParam1;
    var.linkParam2 = info_.linkParam2;
    var.areaName = QLatin1String(w.area->name);
    var.startAddr = kBitsPerRegister * w.start + w.bit;
    var.stationNo = s_.station;
    var.count = 1;
    var.data = w.data.left(1);
    return api_.AddListWordBitWriteVar(&var);
}

void HostLoop::takeFinished()
{
    for (int i = 0; i < g_finishedCount; ++i) {
        const Finished& f = g_finished[i];
        if (outstanding_ >= 0 && f.requesterType == kWriteRequesterType &&
            f.requesterId == kWriteRequesterId) {
            const size_t done = size_t(outstanding_);
            outstanding_ = -1;
            endWrite(done, f.status == kStatusOk ? WriteItem::Ok : WriteItem::Failed);
        }
    }
    g_finishedCount = 0;
}

bool HostLoop::decideToStop(qint64 now)
{
    Stats& stats = result_.stats;
    if (stopRequested()) {
        result_.interrupted = true;
        return true;
    }
    if (endNs_ > 0 && now >= endNs_)
        return true;
    const bool writesDone = outstanding_ < 0 && nextWrite_ >= writes_.size();
    if (!counting_ && writesDone) {
        counting_ = true;
        stats.cycleFromNs = stats.cycleToNs = now;
        cyclicEnds_ = 0;
    }
    if (counting_ && !passChecked_ && (blocks_ == 0 || stats.cycles >= 1)) {
        // One pass over every write and every read block is done.
        passChecked_ = true;
        if (stats.good == 0 && stats.exchanges > 0 && s_.stopWhenUnreachable)
            return true;
    }
    if (counting_ && blocks_ == 0)
        return true; // writes only: all reported
    return counting_ && s_.cycles > 0 && stats.cycles >= quint64(s_.cycles);
}

// Null with work queued happens once after a run of writes; more in a row
// means the driver has nothing left to send. True when the run is over.
bool HostLoop::handleNoFrame()
{
    if (++idleCalls_ < kIdleCallsForEmpty)
        return false;
    if (outstanding_ >= 0) {
        const size_t lost = size_t(outstanding_);
        outstanding_ = -1;
        endWrite(lost, WriteItem::Failed);
        issueWrites();
        idleCalls_ = 0;
        return false;
    }
    if (blocks_ > 0) {
        result_.end = RunEnd::NothingToSend;
        result_.lineError = runEndText(result_.end);
    }
    return true;
}

void HostLoop::exchange(Protocol* p)
{
    TraceRecord t;
    t.frame = p->frame.left(p->frameLen);
    t.replyLen = p->replyLen;
    t.var = p->var;
    const qint64 timeoutNs = s_.timeoutMs >= 0
                                 ? qint64(s_.timeoutMs) * 1000000
                                 : (t.frame.size() + t.replyLen) * charNs_ + kPlcReactionNs;
    // After a damaged exchange, wait for a quiet line before the next
    // request; a clean line is never held up.
    const qint64 settleNs = lastClean_ ? 0 : std::max<qint64>(3 * charNs_, kMinQuietNs);
    line_.exchange(t.frame, t.replyLen, timeoutNs, settleNs, &ex_);
    Stats& stats = result_.stats;
    if (lastDoneNs_ > 0 && lastClean_ && !paused_)
        stats.turnaround.add(ex_.sentNs - lastDoneNs_);
    lastDoneNs_ = ex_.doneNs;
    paused_ = false;
    if (stats.firstNs == 0)
        stats.firstNs = ex_.sentNs;
    stats.lastNs = ex_.doneNs;
    ++stats.exchanges;
    stats.bytesSent += quint64(t.frame.size());
    stats.bytesReceived += quint64(ex_.reply.size() + ex_.stale.size());
    stats.staleBytes += quint64(ex_.stale.size());
    if (!ex_.error.isEmpty()) {
        result_.lineError = ex_.error;
        if (sim_ != nullptr && !sim_->alive()) {
            result_.end = RunEnd::SimulatorEnded;
            result_.lineError = runEndText(result_.end);
            if (observer_ != nullptr)
                observer_->exchanged(*this, t, ex_);
            over_ = true;
            return;
        }
    }
    t.result = api_.DataCom(&ex_.reply);
    account(t, ex_);
    if (observer_ != nullptr)
        observer_->exchanged(*this, t, ex_);
}

void HostLoop::account(TraceRecord& t, const Exchange& ex)
{
    Stats& stats = result_.stats;
    // The driver's verdict, by the order of its checks: empty, length, content.
    if (t.result == kResultGood) {
        ++stats.good;
        const qint64 lineNs = qint64(t.frame.size() + ex.reply.size()) * charNs_;
        stats.replyExcess.add(ex.doneNs - ex.sentNs - lineNs);
        t.verdict = "good";
        result_.lineError.clear();
    } else if (ex.reply.isEmpty()) {
        ++stats.noReply;
        t.verdict = "no reply";
    } else if (ex.reply.size() != t.replyLen) {
        ++stats.wrongLength;
        t.verdict = "wrong length";
    } else {
        ++stats.badReply;
        t.verdict = "bad reply";
    }
    lastClean_ = t.result == kResultGood && ex.stale.isEmpty();
    const bool jobEnded = t.result != kResultResend;
    if (jobEnded && t.result != kResultGood)
        ++stats.givenUp;
    const bool cyclic = t.var.requesterType == 0 && t.var.requesterId == kCyclicRequesterId;
    if (cyclic && t.result == kResultGood)
        markRead(t.var);
    if (cyclic && jobEnded && counting_ && blocks_ > 0 && ++cyclicEnds_ % quint64(blocks_) == 0) {
        ++stats.cycles;
        stats.cycleToNs = ex.doneNs;
    }
    if (cyclic && jobEnded)
        cyclicJobEnded(t.result == kResultGood, ex.doneNs);
}

// A cycle is every read block served once, counted from the start, whether
// or not writes came in between.
void HostLoop::cyclicJobEnded(bool good, qint64 doneNs)
{
    cycleGood_ = cycleGood_ && good;
    if (blocks_ <= 0 || ++cyclePos_ < blocks_)
        return;
    const bool wasGood = cycleGood_;
    cyclePos_ = 0;
    cycleGood_ = true;
    if (s_.pollMs > 0) {
        // A fixed period; a cycle that ran late starts the next one at once
        // instead of a burst that catches up.
        cycleStartNs_ = std::max(cycleStartNs_ + qint64(s_.pollMs) * 1000000, doneNs);
    }
    if (observer_ != nullptr)
        observer_->cycleEnded(*this, doneNs, wasGood);
}

// With --poll the reads wait for the period; writes go out at once. True
// when this step was spent waiting.
bool HostLoop::waitForCycle(qint64 now)
{
    const bool writesPending = outstanding_ >= 0 || nextWrite_ < writes_.size();
    if (s_.pollMs <= 0 || blocks_ <= 0 || writesPending || now >= cycleStartNs_)
        return false;
    qint64 until = std::min(cycleStartNs_, now + kPollSliceNs);
    if (endNs_ > 0)
        until = std::min(until, endNs_);
    sleepUntil(until);
    paused_ = true;
    return true;
}

bool HostLoop::step()
{
    if (over_)
        return false;
    const qint64 now = nowNs();
    if (decideToStop(now)) {
        over_ = true;
        return false;
    }
    if (observer_ != nullptr)
        observer_->between(*this, now);
    // A write added since the last exchange goes to the driver now, ahead
    // of the read period.
    issueWrites();
    if (waitForCycle(now))
        return true;
    Protocol* p = api_.ComCommunication();
    if (p == nullptr) {
        over_ = handleNoFrame();
        return !over_;
    }
    idleCalls_ = 0;
    exchange(p);
    if (over_)
        return false;
    takeFinished();
    issueWrites();
    return true;
}

const RunResult& HostLoop::finish()
{
    Stats& stats = result_.stats;
    if (result_.end == RunEnd::NoReadBlock)
        return result_;
    for (WriteItem& w : writes_) {
        if (w.status == WriteItem::Sent || w.status == WriteItem::Waiting)
            w.status = WriteItem::Unanswered;
    }
    // A watch goes on after a silent first pass; what counts is the whole run.
    result_.unreachable = stats.good == 0 && stats.exchanges > 0;

    bool allRead = true;
    for (const ReadItem& item : reads_) {
        for (int i = 0; i < item.count; ++i)
            allRead = allRead && elementRead(item, i);
    }
    bool writesOk = true;
    for (const WriteItem& w : writes_)
        writesOk = writesOk && w.status == WriteItem::Ok;
    const bool lineDead = result_.end == RunEnd::SimulatorEnded;
    result_.exitStatus = result_.unreachable || !allRead || !writesOk || lineDead ? 1 : 0;
    return result_;
}

const RunResult& HostLoop::run()
{
    if (start()) {
        while (step()) {
        }
    }
    return finish();
}
