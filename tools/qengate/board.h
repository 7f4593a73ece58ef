// What the poll loop and the gateway's clients share: each tag's value with
// its quality and time, the register image served over Modbus, and the
// queue of writes with their results. Every member is thread-safe.
#pragma once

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

enum class Quality { Unknown, Good, Stale };
const char* qualityName(Quality q);

enum class WriteOutcome { Ok, Failed, Refused };

// One write for the driver: a SetRegisterData of units from start.
struct WriteJob {
    quint64 id = 0;
    const Area* area = nullptr;
    int start = 0;
    QByteArray data; // host value encoding
    int units = 0;
};

// A run of elements of one area that the loop reads over and over.
struct PollBlock {
    const Area* area;
    int start;
    int count; // elements
    // GetRegisterData's count for the block: 16-bit units for "32CV".
    int units() const { return area->kind == ElementKind::Word32 ? 2 * count : count; }
};

struct TagState {
    Value value;
    Quality quality = Quality::Unknown;
    qint64 readUs = 0; // wall-clock time of the last good reply (us since the epoch)
    quint64 seq = 0;   // board sequence number of the last change of value or quality
};

class Board
{
  public:
    using Done = std::function<void(WriteOutcome, const QString& why)>;

    explicit Board(std::vector<Tag> tags, int maxPendingWrites = 256);

    const std::vector<Tag>& tags() const { return tags_; }
    int tagIndex(const QString& name) const; // -1 when none

    // ---- fed by the poll loop ----
    // The tags' elements, as runs of consecutive elements per area.
    std::vector<PollBlock> pollBlocks() const;
    // A read of these elements ended well; host holds them in the host value
    // encoding (GetRegisterData's form).
    void blockRead(const PollBlock& block, const QByteArray& host, qint64 nowUs);
    // A read of these elements failed (given up): they are stale now.
    void blockFailed(const PollBlock& block);
    // The line as a whole: lost marks everything stale; back lets the next
    // good reads make the values good again.
    void setLineUp(bool up);
    bool lineUp() const;
    // The oldest queued write, if any.
    bool takeWrite(WriteJob* job);
    // The PLC acknowledged the write, or the driver gave it up; why says
    // what a client is told when it was not acknowledged.
    void writeEnded(quint64 id, bool acknowledged,
                    const QString& why = QStringLiteral("the PLC did not acknowledge the write"));
    // Every queued or running write fails, and so does every later one
    // (the loop is stopping).
    void failAllWrites(const QString& why);

    // ---- used by the clients ----
    // Queues a write; done is called once, on the loop's thread (keep it
    // short), or at once when the queue is full.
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
    // Whether every element belongs to a writable tag.
    bool writableElements(const Area& area, int start, int count) const;

  private:
    struct AreaImage {
        std::vector<quint32> value;
        std::vector<int> owner;  // tag index or -1
        std::vector<bool> fresh; // read good since the line was last lost or the read failed
    };
    struct Pending {
        WriteJob job;
        Done done;
    };

    void changed(int tag, const Value& v, Quality q, qint64 nowUs);
    void refreshFromImage(int tag, qint64 nowUs);
    AreaImage& image(const Area& a) { return images_.at(&a); }
    const AreaImage* imageOf(const Area& a) const;

    std::vector<Tag> tags_;
    const int maxPending_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<TagState> states_;
    std::map<const Area*, AreaImage> images_;
    bool lineUp_ = true;
    quint64 seq_ = 0;
    quint64 nextWriteId_ = 1;
    bool closed_ = false; // failAllWrites was called
    QString closedWhy_;
    std::deque<Pending> queued_;
    std::map<quint64, Pending> running_;
};

} // namespace qengate
