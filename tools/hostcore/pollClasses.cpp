// Read classes by period: priorities, due times and what each still owes.
// SPDX-License-Identifier: MIT
#include "pollClasses.h"

#include <algorithm>

namespace hostcore
{

namespace
{

// Schedules reads by period. The constructor groups the reads into classes, each with a due time
// and one flag per element. A caller asks pick for a class, takes its unread pieces from remaining
// and reports each ended job to served, which sets the flags it covers. Once a class's flags are
// all set, served clears them, counts the cycle and moves the due time. pick and remaining change
// nothing, so for the same time pick gives the same class until served ends a cycle.
constexpr qint64 kNsPerMs = 1000000;

int periodOf(const ReadItem& r, int defaultPollMs)
{
    // 0 is a period of its own (back to back), so only a negative value falls back to the default.
    return r.pollMs >= 0 ? r.pollMs : defaultPollMs;
}

// Shorter periods first; back to back takes what time is left.
bool before(int a, int b)
{
    // A plain a < b would put 0 first; periods 0, 500 and 100 must sort as 100, 500, 0.
    if ((a == 0) != (b == 0))
        return b == 0;
    return a < b;
}

} // namespace

bool PollClasses::needed(const std::vector<ReadItem>& reads, int defaultPollMs)
{
    for (const ReadItem& r : reads) {
        // With no reads the loop body never runs, so front() is not called on an empty vector.
        if (periodOf(r, defaultPollMs) != periodOf(reads.front(), defaultPollMs))
            return true;
    }
    return false;
}

PollClasses::PollClasses(const std::vector<ReadItem>& reads, int defaultPollMs, qint64 startNs)
{
    std::vector<int> periods;
    for (const ReadItem& r : reads) {
        const int p = periodOf(r, defaultPollMs);
        if (std::find(periods.begin(), periods.end(), p) == periods.end())
            periods.push_back(p);
    }
    // pick relies on this order: it takes the first due class it meets.
    std::sort(periods.begin(), periods.end(), before);
    for (int p : periods) {
        Class k;
        k.pollMs = p;
        k.stats.pollMs = p;
        k.dueNs = startNs;
        for (const ReadItem& r : reads) {
            if (periodOf(r, defaultPollMs) == p) {
                k.reads.push_back(r);
                // A read with a count of 0 or less gets no flags, so it never holds up its class's
                // cycle.
                k.done.emplace_back(size_t(std::max(0, r.count)), false);
            }
        }
        classes_.push_back(std::move(k));
    }
}

quint64 PollClasses::fullCycles() const
{
    quint64 n = classes_.empty() ? 0 : classes_.front().stats.cycles;
    for (const Class& k : classes_)
        n = std::min(n, k.stats.cycles);
    return n;
}

bool PollClasses::late(const Class& k, qint64 nowNs) const
{
    // A 200 ms class is late 1000 ms after its due time, a 5000 ms class only after 5000 ms.
    return nowNs - k.dueNs >= qint64(std::max(k.pollMs, kLateMs)) * kNsPerMs;
}

int PollClasses::pick(qint64 nowNs, qint64* wakeNs) const
{
    int overdue = -1;
    for (int c = 0; c < size(); ++c) {
        const Class& k = classes_[size_t(c)];
        // Among late classes the earliest due time wins; on a tie the strict comparison keeps the
        // shorter period.
        if (late(k, nowNs) && (overdue < 0 || k.dueNs < classes_[size_t(overdue)].dueNs))
            overdue = c;
    }
    if (overdue >= 0)
        return overdue;
    qint64 wake = 0;
    for (int c = 0; c < size(); ++c) {
        const Class& k = classes_[size_t(c)];
        if (nowNs >= k.dueNs)
            return c;
        // 0 stands for no due time seen yet. *wakeNs is written only when -1 is returned.
        wake = wake == 0 ? k.dueNs : std::min(wake, k.dueNs);
    }
    *wakeNs = wake;
    return -1;
}

std::vector<ReadItem> PollClasses::remaining(int c) const
{
    const Class& k = classes_[size_t(c)];
    std::vector<ReadItem> out;
    for (size_t i = 0; i < k.reads.size(); ++i) {
        const std::vector<bool>& done = k.done[i];
        for (int e = 0; e < int(done.size());) {
            if (done[size_t(e)]) {
                ++e;
                continue;
            }
            // Each run of unread elements becomes one piece: of 6 elements with 2 and 3 done, the
            // pieces are offsets 0 to 1 and 4 to 5.
            int end = e;
            while (end < int(done.size()) && !done[size_t(end)])
                ++end;
            ReadItem piece = k.reads[i];
            piece.start += e;
            piece.count = end - e;
            out.push_back(piece);
            e = end;
        }
    }
    return out;
}

bool PollClasses::served(int c, const HostArea* area, int start, int count, qint64 nowNs)
{
    if (c < 0 || c >= size())
        return false;
    Class& k = classes_[size_t(c)];
    bool all = true;
    for (size_t i = 0; i < k.reads.size(); ++i) {
        const ReadItem& r = k.reads[i];
        std::vector<bool>& done = k.done[i];
        if (r.area == area) {
            // Clips the job to this read, so the flag index stays in range: a job over 10 to 14
            // and a read from 12 set flags 0 to 2.
            const int from = std::max(start, r.start);
            const int to = std::min(start + count, r.start + r.count);
            for (int e = from; e < to; ++e)
                done[size_t(e - r.start)] = true;
        }
        all = all && std::all_of(done.begin(), done.end(), [](bool d) { return d; });
    }
    if (!all)
        return false;
    for (std::vector<bool>& done : k.done)
        std::fill(done.begin(), done.end(), false);
    PollClassStats& s = k.stats;
    // The gap between ends needs an earlier end, so longestNs stays 0 until the second cycle.
    if (s.cycles > 0)
        s.longestNs = std::max(s.longestNs, nowNs - s.lastEndNs);
    else
        s.firstEndNs = nowNs;
    s.lastEndNs = nowNs;
    ++s.cycles;
    // A fixed period; a cycle that ran late starts the next at once rather
    // than a burst that catches up.
    k.dueNs = std::max(k.dueNs + qint64(k.pollMs) * kNsPerMs, nowNs);
    return true;
}

} // namespace hostcore
