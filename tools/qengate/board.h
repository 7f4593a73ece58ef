// What the poll loop and the gateway's clients share: each tag's value with
// its quality and time, the register image served over Modbus, and the
// queue of writes with their results. Every member is thread-safe.
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"
#include "hostLoop.h"
#include "tags.h"

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace qengate
{

using namespace hostcore;

// The loop's: a tag is good only while the loop says so of every element.
using hostcore::Quality;
using hostcore::qualityName;

// The PLC line as the clients see it: up, lost (gone, flooded, or the PLC
// does not answer), or out of step (replies owed: none is trusted).
enum class LineStatus { Up, Lost, OutOfStep };
const char* lineStatusName(LineStatus s);

// Failed: a frame of it went out and was not acknowledged, so it may have
// been carried out; NotSent: it never went out and never will; PlcRefused:
// it went out and the PLC refused it (NAK) each time: not carried out.
// Refused: the gateway refused it before it went anywhere.
enum class WriteOutcome { Ok, Failed, NotSent, PlcRefused, Refused };

// The reasons a client is told for the kinds of failure.
extern const char kNotSentReason[];
extern const char kUnacknowledgedReason[];
extern const char kPlcRefusedReason[];

using hostcore::WriteEnd; // how the loop saw a write end

constexpr int kDefaultMaxPendingWrites = 256;

// One write for the driver: a SetRegisterData of units from start.
struct WriteJob {
    quint64 id = 0;
    const Area* area = nullptr;
    int start = 0;
    QByteArray data; // host value encoding
    int units = 0;
    // nowNs(): no frame of it goes out after this. A client may set an
    // earlier one of the request's own (an MQTT message's expiry); the
    // board keeps the earlier of it and its write timeout.
    qint64 deadlineNs = 0;
};

// A run of elements of one area that the loop reads over and over.
struct PollBlock {
    const Area* area;
    int start;
    int count;       // elements
    int pollMs = -1; // the read period of its tags; -1: the line's
    // GetRegisterData's count for the block: 16-bit units for "32CV".
    int units() const { return area->kind == ElementKind::Word32 ? 2 * count : count; }
};

struct TagState {
    Value value;
    Quality quality = Quality::Never;
    qint64 readUs = 0; // wall-clock time of the last good reply (us since the epoch)
    quint64 seq = 0;   // board sequence number of the last change of value or quality
};

class Board
{
  public:
    using Done = std::function<void(WriteOutcome, const QString& why)>;

    // Every write must be on the wire within writeTimeoutMs of its
    // submission, or it ends NotSent.
    explicit Board(std::vector<Tag> tags, int maxPendingWrites = kDefaultMaxPendingWrites,
                   int writeTimeoutMs = kDefaultWriteTimeoutMs);

    const std::vector<Tag>& tags() const { return tags_; }
    qint64 writeTimeoutNs() const { return writeTimeoutNs_; }
    int tagIndex(const QString& name) const; // -1 when none

    // ---- fed by the poll loop ----
    // The tags' elements, as runs of consecutive elements per area of
    // tags with the same read period.
    std::vector<PollBlock> pollBlocks() const;
    // A read of these elements ended; quality is the loop's for each of
    // them, host holds those that are good in the host value encoding
    // (GetRegisterData's form; it may be empty when none is good).
    void blockRead(const PollBlock& block, const QByteArray& host,
                   const std::vector<Quality>& quality, qint64 nowUs);
    // The PLC gave these values (a good read, an acknowledged write).
    void blockRead(const PollBlock& block, const QByteArray& host, qint64 nowUs);
    // The line as a whole: lost marks everything stale and ends every
    // queued write NotSent; back lets the next good reads make the values
    // good again.
    void setLine(LineStatus status);
    void setLineUp(bool up); // Up or Lost
    LineStatus line() const;
    bool lineUp() const;
    // The oldest queued write whose deadline has not passed, if any; those
    // whose deadline passed end NotSent.
    bool takeWrite(WriteJob* job);
    // Queued writes whose deadline passed end NotSent now.
    void expireWrites();
    // How a taken write ended.
    void writeEnded(quint64 id, WriteEnd end);
    // Every queued or running write ends, and so does every later one (the
    // loop is stopping): queued ones NotSent, running ones Failed.
    void failAllWrites();

    // ---- used by the clients ----
    // Queues a write; done is called once, on the loop's thread (keep it
    // short), or at once when the queue is full (Refused) or the line is
    // lost or its deadline has passed already (NotSent).
    void submitWrite(WriteJob job, Done done);
    TagState state(int tag) const;
    // Sequence number of the latest change; waitChange returns when it
    // passes seen, when poke() is called, or at the deadline.
    quint64 sequence() const;
    void waitChange(quint64 seen, std::chrono::steady_clock::time_point deadline);
    void poke();

    // The Modbus view of the image. Element values: bits 0/1, 16-bit
    // registers, 32-bit counters.
    enum class Read { Ok, NotPolled, NotFresh };
    Read readElements(const Area& area, int start, int count, std::vector<quint32>* out) const;
    // Whether every element belongs to a writable tag that lies wholly
    // within them.
    bool writableElements(const Area& area, int start, int count) const;

  private:
    struct AreaImage {
        std::vector<quint32> value;
        std::vector<int> owner; // tag index or -1
        // The loop's quality of each element, Good only while the line has
        // been trusted since it was read: the clients do not count on a
        // value read before the line was lost or out of step.
        std::vector<Quality> quality;
    };
    struct Pending {
        WriteJob job;
        Done done;
    };
    struct Ended {
        Pending p;
        WriteOutcome outcome;
    };
    // Under the lock: the queued writes that match leave the queue.
    template <typename F> void takeQueued(F match, std::vector<Ended>* out, WriteOutcome outcome);
    static void tell(std::vector<Ended>& ended);

    void changed(int tag, const Value& v, Quality q, qint64 nowUs);
    void refreshTag(int tag, qint64 nowUs);
    AreaImage& image(const Area& a) { return images_.at(&a); }
    const AreaImage* imageOf(const Area& a) const;

    std::vector<Tag> tags_;
    const int maxPending_;
    const qint64 writeTimeoutNs_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<TagState> states_;
    std::map<const Area*, AreaImage> images_;
    bool lineUp_ = true;
    LineStatus line_ = LineStatus::Up;
    quint64 seq_ = 0;
    quint64 nextWriteId_ = 1;
    bool closed_ = false; // failAllWrites was called
    std::deque<Pending> queued_;
    std::map<quint64, Pending> running_;
};

} // namespace qengate
