// The shared state between the poll loop and the MQTT and Modbus sides.
// SPDX-License-Identifier: MIT
#include "board.h"

#include "log.h"
#include "transport.h"

#include <algorithm>

namespace qengate
{

using namespace hostcore;

namespace
{

// Decodes element i of a block's bytes: one byte per bit element, two per 16-bit and four per
// 32-bit element, low byte first, so 34 12 gives 0x1234. Bytes past the end of host count as 0.
quint32 elementAt(const Area& area, const QByteArray& host, int i)
{
    const auto byte = [&](int at) { return at < host.size() ? quint8(host.at(at)) : quint8(0); };
    switch (area.kind) {
    case ElementKind::Bit:
        return byte(i) != 0 ? 1 : 0;
    case ElementKind::Word16:
        return quint32(byte(2 * i) | (byte(2 * i + 1) << 8));
    case ElementKind::Word32:
        break;
    }
    // Each byte is widened to quint32 before the shift; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return quint32(byte(4 * i)) | (quint32(byte(4 * i + 1)) << 8) |
           (quint32(byte(4 * i + 2)) << 16) | (quint32(byte(4 * i + 3)) << 24);
}

// The host value encoding of a tag's elements, rebuilt from the image.
QByteArray hostBytes(const Area& area, const std::vector<quint32>& values, int start, int n)
{
    // Writes the layout that elementAt() reads, so 0x1234 goes out as 34 12; refreshTag() hands
    // the result to decodeValue().
    QByteArray out;
    for (int i = 0; i < n; ++i) {
        const quint32 v = values[size_t(start + i)];
        switch (area.kind) {
        case ElementKind::Bit:
            out.append(char(v != 0 ? 1 : 0));
            break;
        case ElementKind::Word16:
            out.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
            break;
        case ElementKind::Word32:
            for (int b = 0; b < 4; ++b)
                out.append(char((v >> (8 * b)) & 0xFF));
            break;
        }
    }
    return out;
}

} // namespace

const char kNotSentReason[] = "not sent";
const char kUnacknowledgedReason[] = "sent, not acknowledged: it may have been carried out";
const char kPlcRefusedReason[] = "sent, refused by the PLC: not carried out";

namespace
{

// Ok needs no reason, and submitWrite() words its own for Refused, so both give an empty text
// here.
const char* reasonOf(WriteOutcome outcome)
{
    switch (outcome) {
    case WriteOutcome::NotSent:
        return kNotSentReason;
    case WriteOutcome::Failed:
        return kUnacknowledgedReason;
    case WriteOutcome::PlcRefused:
        return kPlcRefusedReason;
    case WriteOutcome::Ok:
    case WriteOutcome::Refused:
        break;
    }
    return "";
}

} // namespace

const char* lineStatusName(LineStatus s)
{
    switch (s) {
    case LineStatus::Up:
        return "up";
    case LineStatus::OutOfStep:
        return "out of step";
    case LineStatus::Lost:
        break;
    }
    return "lost";
}

// Builds one image per area that has tags, keyed by the area's address, and records which tag owns
// each element. A tag at 10 with two elements sets owner[10] and owner[11] to its index; elements
// without a tag keep -1, which the other methods take as not polled. The states are sized from
// tags_, as the parameter has been moved from.
Board::Board(std::vector<Tag> tags, int maxPendingWrites, int writeTimeoutMs)
    : tags_(std::move(tags)), maxPending_(maxPendingWrites),
      writeTimeoutNs_(qint64(writeTimeoutMs) * 1000000), states_(tags_.size())
{
    for (int i = 0; i < int(tags_.size()); ++i) {
        const Tag& t = tags_[size_t(i)];
        AreaImage& img = images_[t.area];
        if (img.value.empty()) {
            img.value.assign(size_t(t.area->limit), 0);
            img.owner.assign(size_t(t.area->limit), -1);
            img.quality.assign(size_t(t.area->limit), Quality::Never);
        }
        for (int e = 0; e < t.elements(); ++e)
            img.owner[size_t(t.start + e)] = i;
    }
}

int Board::tagIndex(const QString& name) const
{
    for (int i = 0; i < int(tags_.size()); ++i) {
        if (tags_[size_t(i)].name == name)
            return i;
    }
    return -1;
}

// Merges neighbouring owned elements into one block while area and poll period agree, even across
// tags. With tags on 10..11 and 12, all at 100 ms, the result is one block of 3 from 10; if 12 is
// polled at 500 ms it gets its own block. An element without an owner ends the run.
std::vector<PollBlock> Board::pollBlocks() const
{
    std::vector<PollBlock> blocks;
    for (const Area& a : hostAreas()) {
        const AreaImage* img = imageOf(a);
        if (img == nullptr)
            continue;
        for (int e = 0; e < a.limit; ++e) {
            const int owner = img->owner[size_t(e)];
            if (owner < 0)
                continue;
            const int pollMs = tags_[size_t(owner)].pollMs;
            if (!blocks.empty() && blocks.back().area == &a &&
                blocks.back().start + blocks.back().count == e && blocks.back().pollMs == pollMs)
                ++blocks.back().count;
            else
                blocks.push_back({&a, e, 1, pollMs});
        }
    }
    return blocks;
}

const Board::AreaImage* Board::imageOf(const Area& a) const
{
    const auto it = images_.find(&a);
    return it == images_.end() ? nullptr : &it->second;
}

// Call with mutex_ held; the caller notifies cv_ after releasing it. A repeated good read renews
// readUs but leaves seq_ alone, so waiters see only a new value or quality.
void Board::changed(int tag, const Value& v, Quality q, qint64 nowUs)
{
    TagState& s = states_[size_t(tag)];
    if (q == Quality::Good)
        s.readUs = nowUs;
    if (s.value == v && s.quality == q)
        return;
    s.value = v;
    s.quality = q;
    s.seq = ++seq_;
}

// A tag is good when every element of it is (half of a 32-bit tag is not a
// value); once good, it is stale when one is not.
void Board::refreshTag(int tag, qint64 nowUs)
{
    const Tag& t = tags_[size_t(tag)];
    const AreaImage& img = image(*t.area);
    bool good = true;
    for (int e = 0; e < t.elements(); ++e)
        good = good && img.quality[size_t(t.start + e)] == Quality::Good;
    const TagState& s = states_[size_t(tag)];
    // A tag that has not been good yet is left untouched until all its elements are. A good one
    // that loses an element keeps its last value as Stale, and its readUs too, since changed()
    // stores the time for Good only.
    if (good)
        changed(tag, decodeValue(t, hostBytes(*t.area, img.value, t.start, t.elements())),
                Quality::Good, nowUs);
    else if (s.quality == Quality::Good)
        changed(tag, s.value, Quality::Stale, 0);
}

void Board::blockRead(const PollBlock& block, const QByteArray& host,
                      const std::vector<Quality>& quality, qint64 nowUs)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        AreaImage& img = image(*block.area);
        for (int i = 0; i < block.count; ++i) {
            const size_t e = size_t(block.start + i);
            // Elements beyond the end of a short quality list count as Never.
            const Quality q = i < int(quality.size()) ? quality[size_t(i)] : Quality::Never;
            if (q == Quality::Good)
                img.value[e] = elementAt(*block.area, host, i);
            // A read that finishes after the line went down still stores its value, but as Stale,
            // so it cannot undo what setLine() marked.
            img.quality[e] = q == Quality::Good && !lineUp_ ? Quality::Stale : q;
        }
        // Tags are refreshed in a second pass, once the whole block is stored, so a 32-bit tag is
        // not judged on one new and one old half. Owners 3, 3, 4 refresh tag 3 once and then tag
        // 4.
        int lastTag = -1;
        for (int i = 0; i < block.count; ++i) {
            const int tag = img.owner[size_t(block.start + i)];
            if (tag >= 0 && tag != lastTag)
                refreshTag(tag, nowUs);
            lastTag = tag;
        }
    }
    cv_.notify_all();
}

void Board::blockRead(const PollBlock& block, const QByteArray& host, qint64 nowUs)
{
    blockRead(block, host, std::vector<Quality>(size_t(block.count), Quality::Good), nowUs);
}

void Board::setLineUp(bool up)
{
    setLine(up ? LineStatus::Up : LineStatus::Lost);
}

void Board::setLine(LineStatus status)
{
    std::vector<Ended> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (line_ == status)
            return;
        const bool wasUp = lineUp_;
        line_ = status;
        lineUp_ = status == LineStatus::Up;
        ++seq_;
        // Only leaving Up does this work; going from OutOfStep to Lost just advances seq_. Writes
        // in running_ stay there for writeEnded() to settle. When the line returns, values stay
        // Stale until blockRead() brings new ones.
        if (wasUp && !lineUp_) {
            for (auto& entry : images_)
                std::replace(entry.second.quality.begin(), entry.second.quality.end(),
                             Quality::Good, Quality::Stale);
            for (int i = 0; i < int(states_.size()); ++i) {
                if (states_[size_t(i)].quality == Quality::Good)
                    changed(i, states_[size_t(i)].value, Quality::Stale, 0);
            }
            // No write waits for the line to come back.
            takeQueued([](const Pending&) { return true; }, &ended, WriteOutcome::NotSent);
        }
    }
    cv_.notify_all();
    tell(ended);
}

LineStatus Board::line() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line_;
}

bool Board::lineUp() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lineUp_;
}

// Call with mutex_ held. Matching writes move to out in queue order, and the caller passes them to
// tell() after unlocking. As each entry leaves the queue under the lock, no other thread can end
// the same write again.
template <typename F> void Board::takeQueued(F match, std::vector<Ended>* out, WriteOutcome outcome)
{
    for (auto it = queued_.begin(); it != queued_.end();) {
        if (match(*it)) {
            out->push_back({std::move(*it), outcome});
            it = queued_.erase(it);
        } else {
            ++it;
        }
    }
}

// Outside the lock: a client's answer may take its own locks.
void Board::tell(std::vector<Ended>& ended)
{
    for (Ended& e : ended) {
        const QString why = QLatin1String(reasonOf(e.outcome));
        if (e.outcome != WriteOutcome::Ok && e.outcome != WriteOutcome::Refused)
            logLine(LogLevel::Warning, QStringLiteral("write of %1 failed: %2")
                                           .arg(typedAddress(*e.p.job.area, e.p.job.start), why));
        e.p.done(e.outcome, why);
    }
}

// Ends only writes still in the queue, which is why NotSent is certain; one already in running_
// may be on the line and is left to writeEnded().
void Board::expireWrites()
{
    std::vector<Ended> ended;
    {
        const qint64 now = nowNs();
        std::lock_guard<std::mutex> lock(mutex_);
        takeQueued([now](const Pending& p) { return now >= p.job.deadlineNs; }, &ended,
                   WriteOutcome::NotSent);
    }
    tell(ended);
}

bool Board::takeWrite(WriteJob* job)
{
    // Expired writes go first, so that the loop is not handed one whose deadline had already
    // passed. This must precede the lock below, because expireWrites() locks mutex_ itself.
    expireWrites();
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_.empty())
        return false;
    Pending p = std::move(queued_.front());
    queued_.pop_front();
    *job = p.job;
    // The caller gets a copy of the job; the original waits here with its callback, under its id,
    // until writeEnded() or failAllWrites() ends it.
    running_.emplace(job->id, std::move(p));
    return true;
}

void Board::writeEnded(quint64 id, WriteEnd end)
{
    std::vector<Ended> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An id that is no longer running, for instance after failAllWrites(), is ignored, so its
        // callback does not run twice.
        const auto it = running_.find(id);
        if (it == running_.end())
            return;
        const WriteOutcome outcome = end == WriteEnd::Acknowledged ? WriteOutcome::Ok
                                     : end == WriteEnd::NotSent    ? WriteOutcome::NotSent
                                     : end == WriteEnd::PlcRefused ? WriteOutcome::PlcRefused
                                                                   : WriteOutcome::Failed;
        ended.push_back({std::move(it->second), outcome});
        running_.erase(it);
    }
    tell(ended);
}

void Board::failAllWrites()
{
    std::vector<Ended> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        takeQueued([](const Pending&) { return true; }, &ended, WriteOutcome::NotSent);
        // The loop reports every write it took; one left here may have gone out.
        for (auto& entry : running_)
            ended.push_back({std::move(entry.second), WriteOutcome::Failed});
        running_.clear();
        // Set under the same lock that empties the lists, so a later submitWrite() ends as NotSent
        // instead of queueing a write that nobody would end.
        closed_ = true;
    }
    tell(ended);
}

void Board::submitWrite(WriteJob job, Done done)
{
    WriteOutcome outcome = WriteOutcome::Refused;
    {
        const qint64 now = nowNs();
        const qint64 own = now + writeTimeoutNs_;
        // A caller can shorten the board's timeout but not extend it: with 2000 ms here, a
        // deadline 500 ms away stands and one 5000 ms away becomes 2000. Zero or less means none
        // was given.
        job.deadlineNs = job.deadlineNs > 0 ? std::min(job.deadlineNs, own) : own;
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || !lineUp_ || job.deadlineNs <= now) {
            outcome = WriteOutcome::NotSent; // nobody will take it in time
        } else if (int(queued_.size() + running_.size()) < maxPending_) {
            // Writes already taken count towards the limit too: with a limit of 8, 6 queued and 2
            // running leave no room for another.
            job.id = nextWriteId_++;
            queued_.push_back({std::move(job), std::move(done)});
            return;
        }
    }
    std::vector<Ended> ended;
    // A write that was not queued is answered here, on the caller's thread before submitWrite()
    // returns, with mutex_ released.
    ended.push_back({{std::move(job), std::move(done)}, outcome});
    if (outcome == WriteOutcome::Refused)
        ended.back().p.done(outcome, QStringLiteral("too many writes are waiting for the PLC"));
    else
        tell(ended);
}

TagState Board::state(int tag) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return states_.at(size_t(tag));
}

quint64 Board::sequence() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_;
}

void Board::waitChange(quint64 seen, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once if seq_ has already moved past the number the caller saw, so a change made
    // before the wait began is not missed.
    cv_.wait_until(lock, deadline, [&] { return seq_ != seen; });
}

void Board::poke()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without a new number, waitChange() would wake, find seq_ unchanged and go back to sleep.
        ++seq_;
    }
    cv_.notify_all();
}

Board::Read Board::readElements(const Area& area, int start, int count,
                                std::vector<quint32>* out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const AreaImage* img = imageOf(area);
    // The range must end within the area: with a limit of 100, start 98 and count 4 reach 102 and
    // give NotPolled.
    if (img == nullptr || start < 0 || count < 1 || start + count > area.limit)
        return Read::NotPolled;
    out->resize(size_t(count));
    bool fresh = lineUp_;
    for (int i = 0; i < count; ++i) {
        const size_t e = size_t(start + i);
        if (img->owner[e] < 0)
            return Read::NotPolled;
        fresh = fresh && img->quality[e] == Quality::Good;
        (*out)[size_t(i)] = img->value[e];
    }
    // On NotFresh the values are filled in all the same, and the caller decides whether old ones
    // will do. One stale element, or a line that is not up, makes the whole range NotFresh.
    return fresh ? Read::Ok : Read::NotFresh;
}

// Takes no lock, as it reads only owners and tags, which the constructor sets and no method here
// changes.
bool Board::writableElements(const Area& area, int start, int count) const
{
    const AreaImage* img = imageOf(area);
    if (img == nullptr || start < 0 || count < 1 || start + count > area.limit)
        return false;
    for (int i = 0; i < count; ++i) {
        const int tag = img->owner[size_t(start + i)];
        if (tag < 0 || !tags_[size_t(tag)].writable)
            return false;
        // Half of a 32-bit tag would tear its value.
        const Tag& t = tags_[size_t(tag)];
        // For a tag on 10..11, a write of 11 alone or of 9..10 is turned down, while 10..11
        // passes.
        if (t.start < start || t.start + t.elements() > start + count)
            return false;
    }
    return true;
}

} // namespace qengate
