// The communication loop: one request at a time, at the line's pace.
// SPDX-License-Identifier: MIT
#include "hostLoop.h"

#include "driverApi.h"
#include "hostCodes.h"
#include "simChild.h"

#include <algorithm>
#include <ctime>
#include <iterator>

namespace hostcore
{

namespace
{

// The driver calls back on this thread in the middle of DataCom, so the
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
constexpr int kCallbackArg = 1;       // handed back in every callback
constexpr int kIdleCallsForEmpty = 3; // nulls in a row that mean nothing is left to send
// Longest sleep between two looks at the stop flag, the writes and the
// observer while a --poll period runs out.
constexpr qint64 kPollSliceNs = 50LL * 1000000;

bool isReadBlock(const RW_VAR& var)
{
    return var.requesterType == qen::kCyclicRequesterType &&
           var.requesterId == qen::kCyclicRequesterId;
}

WriteEnd outcomeOf(const WriteItem& w)
{
    if (w.status == WriteItem::Ok)
        return WriteEnd::Acknowledged;
    if (w.mayBeCarriedOut)
        return WriteEnd::Unacknowledged;
    return w.onWire ? WriteEnd::PlcRefused : WriteEnd::NotSent;
}

void sleepUntil(qint64 deadlineNs)
{
    const timespec ts{time_t(deadlineNs / 1000000000), long(deadlineNs % 1000000000)};
    // A signal ends the sleep early, which is what a stop request wants.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}
constexpr int kBusyClearsForFlood = 2; // a busy line twice in a row floods
constexpr int kProbePatience = 2;      // silent waits before a probe is sent again
constexpr int kWindowMarginChars = 16; // a wait's window beyond the longest reply owed
constexpr qint64 kBusyBytes = 4096;    // more than any reply holds
constexpr char kNak = 0x15;
constexpr char kStx = 0x02;
constexpr qint64 kSimExitGraceNs = 200LL * 1000000; // a closing terminal before the exit

// The driver's records of the reads.
QList<Keyboard> keysOf(const std::vector<ReadItem>& reads, int maxPerFrame)
{
    QList<Keyboard> keys;
    for (const ReadItem& item : reads) {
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
        const int chunk = std::max(1, maxPerFrame - 1);
        for (int c = 0; c < item.count; c += chunk) {
            k.startAddr = item.start + c;
            k.count = std::min(chunk, item.count - c) + 1;
            keys << k;
        }
    }
    return keys;
}

} // namespace

// A bit block counts bytes, a counter block of count c holds c - 1 counters.
BlockRead blockOf(const RW_VAR& var, const HostArea* area)
{
    BlockRead b;
    b.area = area;
    b.first = var.startAddr;
    b.count = var.count;
    if (b.area != nullptr && b.area->kind == Kind::Bit)
        b.count = qen::kBitsPerImageByte * var.count;
    else if (b.area != nullptr && b.area->kind == Kind::Word32)
        b.count = var.count - 1;
    return b;
}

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
    case RunEnd::LineLost:
        return QStringLiteral("the line was lost");
    case RunEnd::Flooded:
        return QStringLiteral("the line floods with bytes that form no reply");
    }
    return QString();
}

const char* qualityName(Quality q)
{
    switch (q) {
    case Quality::Never:
        return "unknown";
    case Quality::Good:
        return "good";
    case Quality::Stale:
        return "stale";
    }
    return "?";
}

HostLoop::HostLoop(const DriverApi& api, const LoopSettings& s, Transport& line, SimChild* sim,
                   std::vector<ReadItem> reads, std::vector<WriteItem> writes)
    : api_(api), s_(s), line_(line), sim_(sim), reads_(std::move(reads)),
      writes_(std::make_move_iterator(writes.begin()), std::make_move_iterator(writes.end()))
{
    for (size_t i = 0; i < writes_.size(); ++i)
        writes_[i].id = i;
}

const HostLoop::ElementMark* HostLoop::markOf(const ReadItem& item, int i) const
{
    const auto it = marks_.find(item.area);
    const int e = item.start + i;
    if (it == marks_.end() || e < 0 || e >= int(it->second.size()))
        return nullptr;
    return &it->second[size_t(e)];
}

Quality HostLoop::quality(const ReadItem& item, int i) const
{
    const ElementMark* m = markOf(item, i);
    return m != nullptr ? m->quality : Quality::Never;
}

GoodRead HostLoop::lastGoodRead(const ReadItem& item, int i) const
{
    const ElementMark* m = markOf(item, i);
    return m != nullptr ? m->good : GoodRead{};
}

bool HostLoop::elementRead(const ReadItem& item, int i) const
{
    return quality(item, i) != Quality::Never;
}

LineState HostLoop::lineState() const
{
    if (result_.end == RunEnd::Flooded)
        return LineState::Flooded;
    if (result_.end == RunEnd::LineLost || result_.end == RunEnd::SimulatorEnded)
        return LineState::Lost;
    if (!step_.inStep())
        return LineState::OutOfStep;
    return lastGood_ ? LineState::Up : LineState::Failing;
}

qint64 HostLoop::value(const ReadItem& item, int i) const
{
    return imageValue(api_, item, i);
}

quint64 HostLoop::addWrite(const WriteItem& w)
{
    const quint64 id = endOfWrites();
    writes_.push_back(w);
    writes_.back().id = id;
    return id;
}

void HostLoop::mark(const BlockRead& b)
{
    std::vector<ElementMark>& marks = marks_[b.area];
    if (marks.empty())
        marks.resize(size_t(std::max(0, b.area->limit)));
    const int end = std::min(b.first + b.count, int(marks.size()));
    for (int e = std::max(0, b.first); e < end; ++e) {
        ElementMark& m = marks[size_t(e)];
        if (b.good) {
            m.quality = Quality::Good;
            m.good = {b.sentNs, b.doneNs};
        } else if (m.quality == Quality::Good) {
            m.quality = Quality::Stale; // a failed refresh leaves a value never read as it is
        }
    }
}

void HostLoop::markAll(Quality from, Quality to)
{
    for (auto& area : marks_) {
        for (ElementMark& m : area.second) {
            if (m.quality == from)
                m.quality = to;
        }
    }
}

// The elements that no read of reads() covers.
void HostLoop::markUnread(Quality from, Quality to)
{
    for (auto& area : marks_) {
        std::vector<bool> read(area.second.size(), false);
        for (const ReadItem& item : reads_) {
            if (item.area != area.first)
                continue;
            const int end = std::min(item.start + item.count, int(read.size()));
            for (int e = std::max(0, item.start); e < end; ++e)
                read[size_t(e)] = true;
        }
        for (size_t e = 0; e < read.size(); ++e) {
            if (!read[e] && area.second[e].quality == from)
                area.second[e].quality = to;
        }
    }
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
    info_.linkMode = qen::kLinkModeToPlc;
    info_.callbackArg = kCallbackArg;
    api_.SetComInfo(&info_);
    api_.RegistCallBackFuncIntf(&onFinished, 0);

    writesOnly_ = reads_.empty();
    blocks_ = buildReadList();
    if (!reads_.empty() && blocks_ <= 0) {
        result_.end = RunEnd::NoReadBlock;
        result_.lineError = runEndText(result_.end);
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

bool HostLoop::setReads(std::vector<ReadItem> reads)
{
    reads_ = std::move(reads);
    blocks_ = buildReadList();
    if (reads_.empty()) {
        QList<Keyboard> none;
        api_.ReCreatReadVarList(none); // the driver reads nothing now
    }
    // The driver starts its new list from the first block.
    cyclePos_ = 0;
    cycleGood_ = true;
    cyclicEnds_ = 0;
    // Nothing refreshes them any more.
    markUnread(Quality::Good, Quality::Stale);
    return reads_.empty() || blocks_ > 0;
}

// Hands reads() to the driver; the number of read blocks it built. Reads
// of more than one period become classes, each of which must make read
// blocks of its own; the list then holds the class due first.
int HostLoop::buildReadList()
{
    classes_.reset();
    listedClass_ = -1;
    listStale_ = true;
    fullCycles_ = 0;
    if (!PollClasses::needed(reads_, s_.pollMs)) {
        QList<Keyboard> keys = keysOf(reads_, s_.maxPerFrame);
        return keys.isEmpty() ? 0 : api_.ReCreatReadVarList(keys);
    }
    classes_ = std::make_unique<PollClasses>(reads_, s_.pollMs, nowNs());
    int blocks = 0;
    for (int c = 0; c < classes_->size(); ++c) {
        QList<Keyboard> keys = keysOf(classes_->reads(c), s_.maxPerFrame);
        const int n = api_.ReCreatReadVarList(keys);
        if (n <= 0) {
            classes_.reset();
            return 0;
        }
        blocks += n;
    }
    return blocks;
}

void HostLoop::endWrite(quint64 id, WriteItem::Status status)
{
    WriteItem& w = writeWithId(id);
    w.status = status;
    if (observer_ != nullptr)
        observer_->writeEnded(*this, WriteEnded{id, outcomeOf(w), statusName(status), w});
    writeFailed_ = writeFailed_ || status != WriteItem::Ok;
    // Writes end in their order, one at a time, so the ended ones are the
    // front of the queue.
    while (!s_.keepEndedWrites && !writes_.empty() &&
           writes_.front().status != WriteItem::Waiting &&
           writes_.front().status != WriteItem::Sent) {
        writes_.pop_front();
        ++firstWrite_;
    }
}

// SetRegisterData reports consecutive writes of one requester once, so each
// write goes out alone and the next follows its callback.
void HostLoop::issueWrites()
{
    while (outstanding_ < 0 && nextWrite_ < endOfWrites()) {
        WriteItem& w = writeWithId(nextWrite_);
        if (pastDeadline(w)) {
            ++nextWrite_;
            endWrite(nextWrite_ - 1, WriteItem::Failed);
            continue;
        }
        QString area = QLatin1String(w.area->name);
        QByteArray data = w.data;
        const int queued = w.bit >= 0
                               ? queueWordBit(w)
                               : api_.SetRegisterData(area, w.start, s_.station, &data, w.units);
        if (queued > 0) {
            w.status = WriteItem::Sent;
            outstanding_ = qint64(nextWrite_);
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
    var.requesterType = qen::kHostWriteRequesterType; // reported like SetRegisterData's writes
    var.requesterId = qen::kHostWriteRequesterId;
    var.operation = qen::OperationWrite;
    var.linkParam1 = info_.linkParam1;
    var.linkParam2 = info_.linkParam2;
    var.areaName = QLatin1String(w.area->name);
    var.startAddr = qen::kRegisterBits * w.start + w.bit;
    var.stationNo = s_.station;
    var.count = 1;
    var.data = w.data.left(1);
    return api_.AddListWordBitWriteVar(&var);
}

void HostLoop::takeFinished()
{
    for (int i = 0; i < g_finishedCount; ++i) {
        const Finished& f = g_finished[i];
        if (outstanding_ >= 0 && f.requesterType == qen::kHostWriteRequesterType &&
            f.requesterId == qen::kHostWriteRequesterId) {
            const quint64 done = quint64(outstanding_);
            outstanding_ = -1;
            endWrite(done, f.status == qen::FinishedWell ? WriteItem::Ok : WriteItem::Failed);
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
    const bool writesDone = !writesPending();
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
    if (counting_ && writesOnly_)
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
        const quint64 lost = quint64(outstanding_);
        outstanding_ = -1;
        endWrite(lost, WriteItem::Failed);
        issueWrites();
        idleCalls_ = 0;
        return false;
    }
    if (blocks_ == 0 && !writesOnly_) {
        // Its reads were taken away: look again for new ones or a write
        // after a while, without spinning.
        idleCalls_ = 0;
        sleepUntil(nowNs() + kPollSliceNs);
        paused_ = true;
        return false;
    }
    if (blocks_ > 0) {
        result_.end = RunEnd::NothingToSend;
        result_.lineError = runEndText(result_.end);
    }
    return true;
}

qint64 HostLoop::timeoutFor(int frameLen, int replyLen) const
{
    return s_.timeoutMs >= 0 ? qint64(s_.timeoutMs) * 1000000
                             : (frameLen + replyLen) * charNs_ + kPlcReactionNs;
}

void HostLoop::endRun(RunEnd end, const QString& why)
{
    result_.end = end;
    result_.lineError = why.isEmpty() ? runEndText(end) : why;
    // Nothing shown can be refreshed any more.
    markAll(Quality::Good, Quality::Stale);
    over_ = true;
}

// The line went away under the loop: the built-in simulator ended (its
// terminal closes as it exits), or the far end closed or failed.
void HostLoop::endLost()
{
    if (sim_ != nullptr && sim_->endsWithin(kSimExitGraceNs))
        endRun(RunEnd::SimulatorEnded, QString());
    else
        endRun(RunEnd::LineLost, ex_.error);
}

// Discards what waits before a request: after a damaged exchange until the
// line has been quiet for three characters. False when the run ends here:
// the line is gone, or it stays busy with bytes that form no reply.
bool HostLoop::clearLine(qint64 timeoutNs, int replyLen)
{
    const qint64 windowNs = waitWindow(timeoutNs, replyLen);
    Input in = line_.clearInput(lastClean_ ? 0 : quietNs(), nowNs() + windowNs, &ex_);
    // More waiting than a reply can hold: look again, now for a quiet line.
    if (in == Input::Busy && lastClean_) {
        ++busyClears_;
        in = line_.clearInput(quietNs(), nowNs() + windowNs, &ex_);
    }
    if (in == Input::Lost) {
        endLost();
        return false;
    }
    return countBusy(in == Input::Busy);
}

qint64 HostLoop::quietNs() const
{
    return std::max<qint64>(3 * charNs_, kMinQuietNs);
}

// Long enough for the longest reply that may still be on its way, so that a
// late reply alone never passes for a flood.
qint64 HostLoop::waitWindow(qint64 timeoutNs, int replyLen) const
{
    int longest = replyLen;
    for (int len : step_.owed())
        longest = std::max(longest, len);
    return std::max(timeoutNs, (longest + kWindowMarginChars) * charNs_);
}

// A line busy with bytes that form no reply, twice in a row, floods: the
// run ends. False then.
bool HostLoop::countBusy(bool busy)
{
    busyClears_ = busy ? busyClears_ + 1 : 0;
    if (busyClears_ < kBusyClearsForFlood)
        return true;
    endRun(RunEnd::Flooded, QString());
    return false;
}

// Looks for the probe's whole reply in what was heard; keeps only the bytes
// that may still begin it.
bool HostLoop::takeProbeReply(Exchange* pex)
{
    const char* p = probeWindow_.constData();
    const int size = probeWindow_.size();
    for (int i = 0; i + probeLen_ <= size; ++i) {
        if (p[i] != kStx || !isDataReply(p + i, probeLen_))
            continue;
        Transport::discard(p, i, pex);
        Transport::discard(p + i + probeLen_, size - i - probeLen_, pex);
        pex->reply = probeWindow_.mid(i, probeLen_);
        probeWindow_.clear();
        return true;
    }
    // In place: on a flooded line this runs for every read.
    const int keep = std::min(size, probeLen_ - 1);
    Transport::discard(p, size - keep, pex);
    probeWindow_.remove(0, size - keep);
    return false;
}

// While a reply is owed, a frame goes out only after a probe's reply has
// come whole: the PLC answers in order, so every late reply is then in. (A
// frame of another length than those owed would be safe from a late reply
// of one length, but not from two late replies that together have its
// length and pass its reply check.) A probe is waited for over as many
// frames' times as it takes: a new one goes out only when the line has been
// silent for kProbePatience of them, for a PLC that is slow answers every
// probe in its turn, and more probes would only lengthen its queue.
bool HostLoop::bringIntoStep(int replyLen)
{
    if (step_.inStep())
        return true;
    Stats& stats = result_.stats;
    Exchange pex;
    if (probe_.isEmpty() || silentProbeWaits_ >= kProbePatience) {
        if (!probe_.isEmpty())
            step_.owe(probeLen_);
        const int bytes = step_.probeBytes(replyLen);
        probeLen_ = dataReplyLen(bytes);
        probe_ = probeFrame(bytes);
        silentProbeWaits_ = 0;
        ++stats.resyncs;
        stats.bytesSent += quint64(probe_.size());
        if (!line_.send(probe_, nowNs() + timeoutFor(probe_.size(), probeLen_), &pex)) {
            ex_.lost = true;
            ex_.error = pex.error;
            return false;
        }
    } else {
        pex.sentNs = nowNs();
    }
    const qint64 deadline = nowNs() + waitWindow(timeoutFor(probe_.size(), probeLen_), probeLen_);
    // What came since the probe went out, less what can no longer start its
    // reply; everything around the probe's reply is discarded. The line is
    // busy when bytes came without a quiet gap, or more than a reply holds.
    bool answered = false;
    qint64 heard = 0;
    qint64 lastByteNs = nowNs();
    bool gap = false;
    char buf[512];
    while (!answered && nowNs() < deadline) {
        const int n = line_.readSome(buf, int(sizeof buf), deadline, &pex.error);
        if (n <= 0) {
            pex.lost = n < 0;
            break;
        }
        const qint64 now = nowNs();
        gap = gap || now - lastByteNs >= quietNs();
        lastByteNs = now;
        heard += n;
        stats.bytesReceived += quint64(n);
        probeWindow_.append(buf, n);
        answered = takeProbeReply(&pex);
    }
    pex.doneNs = nowNs();
    gap = gap || pex.doneNs - lastByteNs >= quietNs();
    const bool busy = !answered && !pex.lost && heard > 0 && (!gap || heard > kBusyBytes);
    stats.staleBytes += quint64(pex.staleCount);
    silentProbeWaits_ = heard > 0 ? 0 : silentProbeWaits_ + 1;
    const QByteArray probe = probe_;
    if (answered) {
        probe_.clear();
        ++stats.resyncsAnswered;
        step_.answered();
        lastClean_ = false; // the probe's reply may have trailing bytes: settle first
    }
    if (observer_ != nullptr) {
        observer_->resynced(*this, probe, answered, pex);
        static const QString kNoError;
        checkLine(answered ? "" : "the line did not answer a probe", kNoError, pex.doneNs);
    }
    if (pex.lost) {
        ex_.lost = true;
        ex_.error = pex.error;
        return false;
    }
    return countBusy(busy) && answered;
}

// The write whose callback is awaited, when the frame serves it.
WriteItem* HostLoop::owedWriteOf(const RW_VAR& var)
{
    const bool write = var.requesterType == qen::kHostWriteRequesterType &&
                       var.requesterId == qen::kHostWriteRequesterId;
    return write && outstanding_ >= 0 ? &writeWithId(quint64(outstanding_)) : nullptr;
}

bool HostLoop::pastDeadline(const WriteItem& w)
{
    return w.deadlineNs > 0 && nowNs() >= w.deadlineNs;
}

void HostLoop::exchange(Protocol* p)
{
    TraceRecord t;
    t.frame = p->frame.left(p->frameLen);
    t.replyLen = p->replyLen;
    t.var = p->var;
    const qint64 timeoutNs = timeoutFor(t.frame.size(), t.replyLen);
    ex_.clear();
    ex_.sentNs = nowNs(); // when the frame would have gone out, if it does not
    // A write past its deadline is no longer asked for: its frames stay
    // off the wire until the driver gives it up.
    WriteItem* owed = owedWriteOf(t.var);
    const bool expired = owed != nullptr && pastDeadline(*owed);
    // Out of step, the probe's wait reads the line: clearing it first could
    // throw away the probe's reply.
    const bool wasInStep = step_.inStep();
    if (!expired && (!wasInStep || clearLine(timeoutNs, t.replyLen)) && bringIntoStep(t.replyLen) &&
        (wasInStep || clearLine(timeoutNs, t.replyLen))) {
        if (line_.send(t.frame, nowNs() + timeoutNs, &ex_))
            line_.collect(t.replyLen, ex_.sentNs + timeoutNs, &ex_);
    }
    ex_.doneNs = nowNs();
    if (ex_.lost && !over_)
        endLost();
    Stats& stats = result_.stats;
    stats.bytesReceived += quint64(ex_.reply.size() + ex_.staleCount);
    stats.staleBytes += quint64(ex_.staleCount);
    if (over_) {
        // The line went with the frame: no word came from the PLC.
        if (owed != nullptr && ex_.sent && t.var.operation == qen::OperationWrite)
            owed->onWire = owed->mayBeCarriedOut = true;
        if (observer_ != nullptr) {
            observer_->exchanged(*this, t, ex_);
            checkLine(t.verdict, ex_.error, ex_.doneNs);
        }
        return;
    }
    if (lastDoneNs_ > 0 && lastClean_ && wasInStep && !paused_ && ex_.sent)
        stats.turnaround.add(ex_.sentNs - lastDoneNs_);
    lastDoneNs_ = ex_.doneNs;
    paused_ = false;
    if (stats.firstNs == 0)
        stats.firstNs = ex_.sentNs;
    stats.lastNs = ex_.doneNs;
    ++stats.exchanges;
    if (ex_.sent)
        stats.bytesSent += quint64(t.frame.size());

    // A frame held back gets no reply: the driver counts it as a silent PLC.
    t.result = api_.DataCom(&ex_.reply);
    account(t, ex_);
    if (expired)
        t.verdict = "held back: the write's deadline passed";
    if (t.result == qen::kCodeGood)
        step_.answered();
    else if (ex_.sent)
        step_.failed(t.replyLen, ex_.reply, wasInStep);
    if (observer_ != nullptr) {
        observer_->exchanged(*this, t, ex_);
        checkLine(t.verdict, ex_.error, ex_.doneNs);
    }
}

void HostLoop::checkLine(const char* verdict, const QString& error, qint64 doneNs)
{
    observer_->lineChecked(*this, LineCheck{lineState(), verdict, error, doneNs});
}

void HostLoop::account(TraceRecord& t, const Exchange& ex)
{
    Stats& stats = result_.stats;
    // The driver's verdict, by the order of its checks: empty, length, content.
    if (t.result == qen::kCodeGood) {
        ++stats.good;
        const qint64 lineNs = qint64(t.frame.size() + ex.reply.size()) * charNs_;
        stats.replyExcess.add(ex.doneNs - ex.sentNs - lineNs);
        stats.lastGoodNs = ex.doneNs;
        t.verdict = "good";
        result_.lineError.clear();
    } else if (!ex.sent) {
        ++stats.noReply;
        ++stats.heldBack;
        t.verdict = "held back: the line is out of step";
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
    const bool refused =
        t.result != qen::kCodeGood && !ex.reply.isEmpty() && ex.reply.at(0) == kNak;
    if (refused)
        ++stats.refused;
    // A write frame that went out and was not refused may have been carried
    // out, whatever came back; only a NAK says that it was not.
    if (outstanding_ >= 0 && ex.sent && t.var.operation == qen::OperationWrite &&
        t.var.requesterType == qen::kHostWriteRequesterType &&
        t.var.requesterId == qen::kHostWriteRequesterId) {
        WriteItem& w = writeWithId(quint64(outstanding_));
        w.onWire = true;
        w.mayBeCarriedOut = w.mayBeCarriedOut || !refused;
    }
    lastGood_ = t.result == qen::kCodeGood;
    lastClean_ = lastGood_ && ex.staleCount == 0;
    const bool jobEnded = t.result != qen::kCodeResend;
    if (jobEnded && t.result != qen::kCodeGood)
        ++stats.givenUp;
    if (isReadBlock(t.var))
        readBlockEnded(t, ex, jobEnded);
}

// Most blocks are of the area of the one before: that one is tried first,
// as the lookup by name costs more than the rest of the block's handling.
const HostArea* HostLoop::blockArea(const QString& name)
{
    if (lastArea_ == nullptr || name != QLatin1String(lastArea_->name))
        lastArea_ = findHostArea(name);
    return lastArea_;
}

void HostLoop::readBlockEnded(const TraceRecord& t, const Exchange& ex, bool jobEnded)
{
    BlockRead b = blockOf(t.var, blockArea(t.var.areaName));
    b.good = t.result == qen::kCodeGood;
    b.givenUp = jobEnded && !b.good;
    b.sentNs = ex.sentNs;
    b.doneNs = ex.doneNs;
    if (b.area != nullptr) {
        mark(b);
        if (observer_ != nullptr)
            observer_->blockRefreshed(*this, b);
    }
    readOpen_ = !jobEnded;
    if (classes_ != nullptr) {
        if (jobEnded && b.area != nullptr)
            classJobEnded(b, ex.doneNs);
        return;
    }
    Stats& stats = result_.stats;
    if (jobEnded && counting_ && blocks_ > 0 && ++cyclicEnds_ % quint64(blocks_) == 0) {
        ++stats.cycles;
        stats.cycleToNs = ex.doneNs;
    }
    if (jobEnded)
        cyclicJobEnded(b.good, ex.doneNs);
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

// A read job of the listed class ended: the class's cycle may be complete,
// and a cycle of the whole is every class's having completed one more.
void HostLoop::classJobEnded(const BlockRead& b, qint64 doneNs)
{
    cycleGood_ = cycleGood_ && b.good;
    if (!classes_->served(listedClass_, b.area, b.first, b.count, doneNs))
        return;
    listStale_ = true;
    if (classes_->fullCycles() <= fullCycles_)
        return;
    fullCycles_ = classes_->fullCycles();
    Stats& stats = result_.stats;
    if (!counting_)
        return;
    ++stats.cycles;
    stats.cycleToNs = doneNs;
    const bool wasGood = cycleGood_;
    cycleGood_ = true;
    if (observer_ != nullptr)
        observer_->cycleEnded(*this, doneNs, wasGood);
}

// With read classes: the driver's list holds the class due first, its
// reads not yet done in this cycle; a faster class that falls due takes
// the list over between two read jobs, never in the middle of one. Writes
// go out at once. True when this step was spent waiting.
bool HostLoop::serveClass(qint64 now)
{
    if (readOpen_)
        return false; // the driver resends that block first
    qint64 wake = 0;
    const int c = classes_->pick(now, &wake);
    if (c < 0) {
        if (writesPending())
            return false;
        qint64 until = std::min(wake, now + kPollSliceNs);
        if (endNs_ > 0)
            until = std::min(until, endNs_);
        sleepUntil(until);
        paused_ = true;
        return true;
    }
    if (c != listedClass_ || listStale_) {
        QList<Keyboard> keys = keysOf(classes_->remaining(c), s_.maxPerFrame);
        api_.ReCreatReadVarList(keys);
        listedClass_ = c;
        listStale_ = false;
    }
    return false;
}

// With --poll the reads wait for the period; writes go out at once. True
// when this step was spent waiting.
bool HostLoop::waitForCycle(qint64 now)
{
    if (classes_ != nullptr)
        return serveClass(now);
    if (s_.pollMs <= 0 || blocks_ <= 0 || writesPending() || now >= cycleStartNs_)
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

// A write the driver still holds when the run ends would go out whenever
// the driver is driven again, on a line that came back: the driver gives it
// up now, its frames handed back unsent, and it ends Failed.
void HostLoop::dropOwedWrite()
{
    constexpr int kJobsAhead = 8; // the job in progress, the write's pieces, a null or two
    const int turns = (s_.retries + 1) * kJobsAhead;
    for (int i = 0; i < turns && outstanding_ >= 0; ++i) {
        if (api_.ComCommunication() != nullptr) {
            QByteArray none;
            api_.DataCom(&none);
        }
        takeFinished();
    }
    if (outstanding_ >= 0) {
        const quint64 lost = quint64(outstanding_);
        outstanding_ = -1;
        endWrite(lost, WriteItem::Failed);
    }
}

const RunResult& HostLoop::finish()
{
    Stats& stats = result_.stats;
    if (result_.end == RunEnd::NoReadBlock)
        return result_;
    dropOwedWrite();
    for (WriteItem& w : writes_) {
        if (w.status == WriteItem::Sent || w.status == WriteItem::Waiting)
            w.status = WriteItem::Unanswered;
    }
    // A watch goes on after a silent first pass; what counts is the whole run.
    result_.unreachable = stats.good == 0 && stats.exchanges > 0;

    result_.allFresh = true;
    for (const ReadItem& item : reads_) {
        for (int i = 0; i < item.count; ++i)
            result_.allFresh = result_.allFresh && quality(item, i) == Quality::Good;
    }
    result_.writesOk = !writeFailed_;
    for (const WriteItem& w : writes_)
        result_.writesOk = result_.writesOk && w.status == WriteItem::Ok;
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

} // namespace hostcore
