#include "host.h"

#include "driverApi.h"
#include "options.h"
#include "report.h"
#include "simChild.h"
#include "transport.h"

#include <algorithm>

volatile sig_atomic_t g_stopRequested = 0;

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

} // namespace

Host::Host(const DriverApi& api, const Options& o, Transport& line, SimChild* sim,
           std::vector<ReadItem>& reads, std::vector<WriteItem>& writes)
    : api_(api), o_(o), line_(line), sim_(sim), reads_(reads), writes_(writes)
{
}

bool Host::elementRead(const ReadItem& item, int i) const
{
    const auto it = seen_.find(item.area);
    const int e = item.start + i;
    return it != seen_.end() && e >= 0 && e < int(it->second.size()) && it->second[size_t(e)];
}

void Host::markRead(const RW_VAR& block)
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
        seen.resize(8192);
    for (int e = std::max(0, block.startAddr); e < block.startAddr + n && e < int(seen.size()); ++e)
        seen[size_t(e)] = true;
}

RunResult Host::run(Report& report)
{
    RunResult result;
    Stats& stats = result.stats;

    info_ = ComInfo{};
    info_.maxPerFrame = o_.maxPerFrame;
    info_.retryLimit = o_.retries;
    info_.defaultStationNo = o_.station;
    info_.useVarStationNo = 0;
    info_.linkMode = 2; // writes go to the PLC
    info_.callbackArg = 1;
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
        const int chunk = std::max(1, o_.maxPerFrame - 1);
        for (int c = 0; c < item.count; c += chunk) {
            k.startAddr = item.start + c;
            k.count = std::min(chunk, item.count - c) + 1;
            keys << k;
        }
    }
    const int blocks = keys.isEmpty() ? 0 : api_.ReCreatReadVarList(keys);
    if (!reads_.empty() && blocks <= 0) {
        result.lineError = QStringLiteral("the driver built no read block");
        result.exitStatus = 1;
        return result;
    }

    size_t nextWrite = 0;
    int outstanding = -1; // index of the write whose callback is awaited
    const auto writesDone = [&] { return outstanding < 0 && nextWrite >= writes_.size(); };
    // SetRegisterData reports consecutive writes of one requester once, so
    // each write goes out alone and the next follows its callback.
    const auto issueWrites = [&] {
        while (outstanding < 0 && nextWrite < writes_.size()) {
            WriteItem& w = writes_[nextWrite];
            QString area = QLatin1String(w.area->name);
            QByteArray data = w.data;
            if (api_.SetRegisterData(area, w.start, o_.station, &data, w.units) > 0) {
                w.status = WriteItem::Sent;
                outstanding = int(nextWrite);
            } else {
                w.status = WriteItem::NotQueued;
            }
            ++nextWrite;
        }
    };
    const auto takeFinished = [&] {
        for (int i = 0; i < g_finishedCount; ++i) {
            const Finished& f = g_finished[i];
            if (outstanding >= 0 && f.requesterType == 0 && f.requesterId == 0) {
                writes_[size_t(outstanding)].status =
                    f.status == 1 ? WriteItem::Ok : WriteItem::Failed;
                outstanding = -1;
            }
        }
        g_finishedCount = 0;
    };

    const qint64 startNs = nowNs();
    const qint64 endNs = o_.duration > 0 ? startNs + qint64(o_.duration * 1e9) : 0;
    const qint64 charNs = qint64(o_.bitsPerChar()) * 1000000000 / o_.baud;
    bool counting = false; // read cycles are counted once every write is reported
    bool passChecked = false;
    quint64 cyclicEnds = 0;
    int idleCalls = 0;
    bool lastClean = true;
    Exchange ex;

    issueWrites();
    for (;;) {
        const qint64 now = nowNs();
        if (g_stopRequested) {
            result.interrupted = true;
            break;
        }
        if (endNs > 0 && now >= endNs)
            break;
        if (!counting && writesDone()) {
            counting = true;
            stats.cycleFromNs = stats.cycleToNs = now;
            cyclicEnds = 0;
        }
        if (counting && !passChecked && (blocks == 0 || stats.cycles >= 1)) {
            // One pass over every write and every read block is done.
            passChecked = true;
            if (stats.good == 0 && stats.exchanges > 0 && !o_.watch)
                break;
        }
        if (counting && blocks == 0)
            break; // writes only: all reported
        if (counting && o_.cycles > 0 && stats.cycles >= quint64(o_.cycles))
            break;
        report.live(*this, stats, now);

        Protocol* p = api_.ComCommunication();
        if (p == nullptr) {
            // Null with work queued happens once after a run of writes; more
            // in a row means the driver has nothing left to send.
            if (++idleCalls >= 3) {
                if (outstanding >= 0) {
                    writes_[size_t(outstanding)].status = WriteItem::Failed;
                    outstanding = -1;
                    issueWrites();
                    idleCalls = 0;
                    continue;
                }
                if (blocks > 0)
                    result.lineError = QStringLiteral("the driver has nothing to send");
                break;
            }
            continue;
        }
        idleCalls = 0;

        TraceRecord t;
        t.frame = p->frame.left(p->frameLen);
        t.replyLen = p->replyLen;
        t.var = p->var;
        const qint64 timeoutNs = o_.timeoutMs >= 0
                                     ? qint64(o_.timeoutMs) * 1000000
                                     : (t.frame.size() + t.replyLen) * charNs + kPlcReactionNs;
        // After a damaged exchange, wait for a quiet line before the next
        // request; a clean line is never held up.
        const qint64 settleNs = lastClean ? 0 : std::max<qint64>(3 * charNs, kMinQuietNs);
        line_.exchange(t.frame, t.replyLen, timeoutNs, settleNs, &ex);
        if (stats.firstNs == 0)
            stats.firstNs = ex.sentNs;
        stats.lastNs = ex.doneNs;
        ++stats.exchanges;
        stats.bytesSent += quint64(t.frame.size());
        stats.bytesReceived += quint64(ex.reply.size() + ex.stale.size());
        stats.staleBytes += quint64(ex.stale.size());
        if (!ex.error.isEmpty()) {
            result.lineError = ex.error;
            if (sim_ != nullptr && !sim_->alive()) {
                result.lineError = QStringLiteral("the simulator ended");
                report.trace(t, ex);
                break;
            }
        }

        t.result = api_.DataCom(&ex.reply);
        // The driver's verdict, by the order of its checks: empty, length, content.
        if (t.result == 1) {
            ++stats.good;
            t.verdict = "good";
            result.lineError.clear();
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
        lastClean = t.result == 1 && ex.stale.isEmpty();
        const bool jobEnded = t.result != 0;
        if (jobEnded && t.result != 1)
            ++stats.givenUp;
        const bool cyclic = t.var.requesterType == 0 && t.var.requesterId == -1;
        if (cyclic && t.result == 1)
            markRead(t.var);
        if (cyclic && jobEnded && counting && blocks > 0 && ++cyclicEnds % quint64(blocks) == 0) {
            ++stats.cycles;
            stats.cycleToNs = ex.doneNs;
        }
        report.trace(t, ex);
        takeFinished();
        issueWrites();
    }

    for (WriteItem& w : writes_) {
        if (w.status == WriteItem::Sent || w.status == WriteItem::Waiting)
            w.status = WriteItem::Unanswered;
    }
    // A watch goes on after a silent first pass; what counts is the whole run.
    result.unreachable = stats.good == 0 && stats.exchanges > 0;

    bool allRead = true;
    for (const ReadItem& item : reads_) {
        for (int i = 0; i < item.count; ++i)
            allRead = allRead && elementRead(item, i);
    }
    bool writesOk = true;
    for (const WriteItem& w : writes_)
        writesOk = writesOk && w.status == WriteItem::Ok;
    const bool lineDead = result.lineError == QLatin1String("the simulator ended");
    result.exitStatus = result.unreachable || !allRead || !writesOk || lineDead ? 1 : 0;
    return result;
}
