// The runtime's communication loop around the driver, on one thread: issue
// writes, send the driver's next frame, hand the reply back, take finished
// requests, decide whether to stop, account. Tools see it through LoopObserver.
// SPDX-License-Identifier: MIT
#pragma once

#include "addresses.h"
#include "histogram.h"
#include "hostTypes.h"
#include "lineOptions.h"
#include "pollClasses.h"
#include "resync.h"
#include "transport.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace hostcore
{

struct DriverApi;
class SimChild;

struct Stats {
    quint64 exchanges = 0;
    quint64 good = 0;
    quint64 badReply = 0;    // right length, wrong content (envelope, checksum, NAK)
    quint64 noReply = 0;     // nothing came (held-back frames included)
    quint64 wrongLength = 0; // something else than the expected number of bytes
    quint64 refused = 0;     // of the bad replies and wrong lengths: a NAK
    quint64 givenUp = 0;     // jobs the driver gave up after too many bad replies
    quint64 heldBack = 0;    // frames not sent because the line was out of step
    quint64 resyncs = 0;     // probes sent to bring the line back into step
    quint64 resyncsAnswered = 0;
    quint64 staleBytes = 0; // discarded before requests and while resynchronising
    quint64 bytesSent = 0;
    quint64 bytesReceived = 0; // every byte that came, stale ones included
    quint64 cycles = 0;        // complete read cycles counted
    qint64 firstNs = 0;        // first request sent
    qint64 lastNs = 0;         // last exchange finished
    qint64 cycleFromNs = 0;    // cycle counting started
    qint64 cycleToNs = 0;      // last cycle completed
    // Last reply byte to the first byte of the next frame, between clean
    // exchanges that follow each other without a pause.
    DurationHistogram turnaround;
    // Of good exchanges: the time from sending a frame to the last byte of
    // its reply beyond the line time of both at the baud; the share of the
    // gap to the line's limit that lies outside the host.
    DurationHistogram replyExcess;
    qint64 lastGoodNs = 0; // last good reply

    // Replies that came but were not good.
    quint64 garbled() const { return badReply + wrongLength - refused; }

    double elapsedSeconds() const { return lastNs > firstNs ? (lastNs - firstNs) / 1e9 : 0.0; }
    double rate() const { return elapsedSeconds() > 0 ? exchanges / elapsedSeconds() : 0.0; }
    // Exchanges per second that the line could carry at this baud with the
    // bytes that these exchanges moved.
    double wireLimit(int baud, int bitsPerChar) const
    {
        const double bytes = double(bytesSent + bytesReceived);
        return bytes > 0 ? exchanges * double(baud) / (bitsPerChar * bytes) : 0.0;
    }
    double meanCycleMs() const
    {
        return cycles > 0 ? (cycleToNs - cycleFromNs) / 1e6 / double(cycles) : 0.0;
    }
};

// Why the run could not go on as asked.
enum class RunEnd {
    Normal,         // the asked cycles, duration or work were done, or a stop was requested
    NoReadBlock,    // the driver built no read block from the reads
    NothingToSend,  // the driver stopped handing out frames with reads listed
    SimulatorEnded, // the built-in simulator's process ended
    LineLost,       // the other side closed the line, or the line failed
    Flooded,        // bytes kept coming that formed no reply
};

// How much a value shown can be trusted.
enum class Quality : quint8 {
    Never, // no good reply has covered it
    Good,  // its last refresh was a good reply
    Stale, // read before, but its last refresh failed or the line is gone
};
const char* qualityName(Quality q);

// When the last good reply that covered an element was asked for and came;
// both 0 while none has.
struct GoodRead {
    qint64 sentNs = 0;
    qint64 doneNs = 0;
};

// The line as the loop sees it now.
enum class LineState {
    Up,        // the last exchange was good
    Failing,   // the last exchange was not good
    OutOfStep, // a reply is still owed; frames wait for a probe's answer
    Lost,
    Flooded,
};

struct RunResult {
    Stats stats;
    RunEnd end = RunEnd::Normal;
    bool unreachable = false; // no good reply at all in the whole run
    bool allFresh = true;     // every value read shows its last refresh
    bool interrupted = false; // stopped by requestStop or the stop flag
    QString lineError; // last line failure (why it was lost), for the report; empty when none
    bool writesOk = true; // every write asked for was acknowledged, those that left the list too
};

// What the line failure of a run says to the user.
QString runEndText(RunEnd end);

// One exchange as the loop saw it.
struct TraceRecord {
    RW_VAR var;       // the variable the frame served
    QByteArray frame; // as sent
    int replyLen = 0;
    int result = 0; // DataCom's result
    const char* verdict = "";
};

// A read block of the driver ended an exchange: the elements of the area
// it covers (bits of a bit area, counters of "32CV", not the driver's units).
struct BlockRead {
    const HostArea* area = nullptr;
    int first = 0;
    int count = 0;
    bool good = false;    // a good reply: the image holds these elements now
    bool givenUp = false; // not good, and the driver gave the job up
    qint64 sentNs = 0;
    qint64 doneNs = 0;
};
// The elements of the area (var's) that a read variable of the driver covers.
BlockRead blockOf(const RW_VAR& var, const HostArea* area);

// How a write ended, as far as the PLC's side is known.
enum class WriteEnd {
    Acknowledged,   // the PLC acknowledged it
    NotSent,        // no frame of it went out
    PlcRefused,     // its frames went out and the PLC refused them: not carried out
    Unacknowledged, // a frame went out unrefused, no acknowledgement: it may have been carried out
};

struct WriteEnded {
    quint64 id = 0; // HostLoop::addWrite's
    WriteEnd outcome = WriteEnd::NotSent;
    const char* reason = ""; // the write's final status in words ("ok", "failed", "not queued")
    const WriteItem& item;
};

// The line after an exchange or a probe; error refers to the loop's own,
// valid during lineChecked() only.
struct LineCheck {
    LineState state;
    const char* verdict;  // the exchange's (TraceRecord::verdict) or the probe's; may be ""
    const QString& error; // the line's own error; empty when none
    qint64 doneNs;
    // What went wrong in words: the line's error, else the verdict. Built
    // only when asked for: this comes after every exchange.
    QString why() const { return error.isEmpty() ? QLatin1String(verdict) : error; }
};

// How the loop drives the driver and when it ends; filled from a tool's options.
struct LoopSettings {
    int maxPerFrame = kDefaultMaxPerFrame;
    int retries = kDefaultRetries;
    int station = kDefaultStation;
    int timeoutMs = -1;    // -1: the line time of the frame and its reply plus the PLC's reaction
    LineSettings line;     // for the line time of a frame
    int cycles = 0;        // stop after that many read cycles; 0: no limit
    double duration = 0.0; // stop after that many seconds; 0: no limit
    int pollMs = 0;        // read-cycle period; 0: cycles back to back
    bool stopWhenUnreachable = true; // end after a first pass with no good reply
    // Every write stays in writes() with its final status (a report at the
    // end); otherwise a write leaves once writeEnded has seen it, so a run
    // that never ends does not grow with its writes.
    bool keepEndedWrites = false;
    const volatile sig_atomic_t* stopFlag = nullptr; // set by a signal handler
};

class HostLoop;

// Called on the loop's thread; each does nothing unless overridden. What an
// exchange meant comes worked out (the block and its elements, how a write
// ended, the line), so that no tool reads it out of the trace again. The
// values are in the driver's image: read them with HostLoop::value, and
// HostLoop::quality says whether they can be trusted.
class LoopObserver
{
  public:
    virtual ~LoopObserver() = default;
    // Before each request, also while writes are still going out.
    virtual void between(const HostLoop&, qint64 /*nowNs*/) {}
    // A read block's exchange ended, before exchanged(); the loop's quality
    // of its elements already counts it.
    virtual void blockRefreshed(const HostLoop&, const BlockRead&) {}
    // After each exchange, with what was sent and what came back.
    virtual void exchanged(const HostLoop&, const TraceRecord&, const Exchange&) {}
    // After each exchange and each probe, after exchanged() or resynced().
    virtual void lineChecked(const HostLoop&, const LineCheck&) {}
    // A write's status became final (ok or failed) or it was not queued.
    // Unless keepEndedWrites, the item leaves writes() when this returns.
    virtual void writeEnded(const HostLoop&, const WriteEnded&) {}
    // Every read block was served once more; good when each of them ended
    // with a good reply.
    virtual void cycleEnded(const HostLoop&, qint64 /*nowNs*/, bool /*good*/) {}
    // A probe went out (or was waited for again) to bring the line back into
    // step; answered says whether its reply was seen whole.
    virtual void resynced(const HostLoop&, const QByteArray& /*probe*/, bool /*answered*/,
                          const Exchange&)
    {
    }
};

// One per process, as the driver it drives is one object per process.
class HostLoop
{
  public:
    HostLoop(const DriverApi& api, const LoopSettings& s, Transport& line, SimChild* sim,
             std::vector<ReadItem> reads, std::vector<WriteItem> writes);
    HostLoop(const HostLoop&) = delete;
    HostLoop& operator=(const HostLoop&) = delete;

    void setObserver(LoopObserver* observer) { observer_ = observer; }

    // Hands the settings, the callback and the read list to the driver;
    // false when there is nothing the loop can do (result() says why).
    bool start();
    // One turn: stop check, one request and its reply; false once the run is over.
    bool step();
    // Closes the run: the write the driver holds is given up unsent (it
    // ends Failed), the others still open become unanswered, the exit
    // status is set.
    const RunResult& finish();
    // start, step until the end, finish.
    const RunResult& run();

    // From another thread or a signal handler: end the run after the current exchange.
    void requestStop() { stop_.store(true); }
    // Queues one more write behind those given; returns its id. The
    // writes given to the constructor have the ids 0, 1, 2 … in order.
    quint64 addWrite(const WriteItem& w);

    // The only way to change what the driver reads while the loop runs:
    // rebuilds its read list, and the cycle starts over with the new blocks.
    // Elements no longer read keep their last value, stale once good. Call
    // it between steps or from between(). False when the driver built no
    // block from a list that is not empty (it then reads nothing).
    bool setReads(std::vector<ReadItem> reads);

    const std::vector<ReadItem>& reads() const { return reads_; }
    int blocks() const { return blocks_; } // read blocks the driver built from reads()
    // The writes not ended yet, in their order; with keepEndedWrites every
    // write, the one with id i at index i.
    const std::deque<WriteItem>& writes() const { return writes_; }
    const Stats& stats() const { return result_.stats; }
    const RunResult& result() const { return result_; }
    // Whether element i of the item has been read at least once.
    bool elementRead(const ReadItem& item, int i) const;
    Quality quality(const ReadItem& item, int i) const;
    GoodRead lastGoodRead(const ReadItem& item, int i) const;
    LineState lineState() const;
    // Element i of the item from the driver's image.
    qint64 value(const ReadItem& item, int i) const;
    // The read classes when the reads have periods of their own (null
    // when one period serves them all): what cycle each of them reaches.
    const PollClasses* pollClasses() const { return classes_.get(); }

  private:
    struct ElementMark {
        Quality quality = Quality::Never;
        GoodRead good;
    };

    bool stopRequested() const;
    void issueWrites();
    void takeFinished();
    bool decideToStop(qint64 now);
    bool handleNoFrame();
    void exchange(Protocol* p);
    bool clearLine(qint64 timeoutNs, int replyLen);
    qint64 quietNs() const;
    qint64 waitWindow(qint64 timeoutNs, int replyLen) const;
    bool countBusy(bool busy);
    bool bringIntoStep(int replyLen);
    bool takeProbeReply(Exchange* pex);
    void endRun(RunEnd end, const QString& why);
    void endLost();
    void account(TraceRecord& t, const Exchange& ex);
    int buildReadList();
    void readBlockEnded(const TraceRecord& t, const Exchange& ex, bool jobEnded);
    const HostArea* blockArea(const QString& name);
    void checkLine(const char* verdict, const QString& error, qint64 doneNs);
    void cyclicJobEnded(bool good, qint64 doneNs);
    bool waitForCycle(qint64 now);
    bool serveClass(qint64 now);
    void classJobEnded(const BlockRead& b, qint64 doneNs);
    int queueWordBit(const WriteItem& w);
    void mark(const BlockRead& b);
    void markAll(Quality from, Quality to);
    void markUnread(Quality from, Quality to);
    const ElementMark* markOf(const ReadItem& item, int i) const;
    qint64 timeoutFor(int frameLen, int replyLen) const;
    void endWrite(quint64 id, WriteItem::Status status);
    WriteItem* owedWriteOf(const RW_VAR& var);
    static bool pastDeadline(const WriteItem& w);
    void dropOwedWrite();
    WriteItem& writeWithId(quint64 id) { return writes_[size_t(id - firstWrite_)]; }
    quint64 endOfWrites() const { return firstWrite_ + writes_.size(); }
    bool writesPending() const { return outstanding_ >= 0 || nextWrite_ < endOfWrites(); }

    const DriverApi& api_;
    LoopSettings s_;
    Transport& line_;
    SimChild* sim_;
    std::vector<ReadItem> reads_;
    std::deque<WriteItem> writes_;
    LoopObserver* observer_ = nullptr;
    std::atomic<bool> stop_{false};

    ComInfo info_{}; // stays in place while the driver is loaded
    RunResult result_;
    std::map<const HostArea*, std::vector<ElementMark>> marks_; // per element of each area read
    int blocks_ = 0;                                            // read blocks the driver built
    const HostArea* lastArea_ = nullptr;                        // of the last read block
    bool writesOnly_ = false;  // started with no reads: the run ends once the writes are done
    quint64 firstWrite_ = 0;   // id of writes_.front()
    quint64 nextWrite_ = 0;    // id of the next write to hand to the driver
    qint64 outstanding_ = -1;  // id of the write whose callback is awaited, -1: none
    bool writeFailed_ = false; // a write that left writes() did not end ok
    qint64 endNs_ = 0;         // end of --duration, 0: none
    qint64 charNs_ = 0;        // one character on the line
    bool counting_ = false;    // read cycles are counted once every write is reported
    bool passChecked_ = false;
    bool over_ = false;
    quint64 cyclicEnds_ = 0;
    int idleCalls_ = 0;
    bool lastClean_ = true;
    bool lastGood_ = true;
    int busyClears_ = 0; // clears in a row that found the line busy
    StepGuard step_;
    QByteArray probe_;       // the probe waited for, empty when none
    int probeLen_ = 0;       // its reply's length
    QByteArray probeWindow_; // the last bytes heard while waiting for it
    int silentProbeWaits_ = 0;
    Exchange ex_;
    int cyclePos_ = 0;        // cyclic jobs ended in the cycle under way
    bool cycleGood_ = true;   // every one of them good so far
    qint64 cycleStartNs_ = 0; // when the next cycle may start (--poll)
    qint64 lastDoneNs_ = 0;   // end of the last exchange, for the turnaround
    bool paused_ = false;     // the loop waited since the last exchange
    // With read classes, the driver's read list holds one class at a time:
    // what the class listed still has to read in its cycle.
    std::unique_ptr<PollClasses> classes_;
    int listedClass_ = -1;
    bool listStale_ = true;  // the listed class's cycle ended: list it afresh
    bool readOpen_ = false;  // a cyclic read is being retried: its block stays
    quint64 fullCycles_ = 0; // cycles every class has completed, as last counted
};

} // namespace hostcore
