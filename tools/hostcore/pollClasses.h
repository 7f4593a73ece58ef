// Reads with read periods of their own, grouped into classes by period:
// which class the driver's read list holds next, so that a fast class never
// waits for a slow one to finish its cycle.
// SPDX-License-Identifier: MIT
#pragma once

#include "addresses.h"

#include <QtGlobal>

#include <vector>

namespace hostcore
{

struct PollClassStats {
    int pollMs = 0;
    quint64 cycles = 0;    // cycles completed
    qint64 firstEndNs = 0; // end of the first one
    qint64 lastEndNs = 0;  // end of the last one
    qint64 longestNs = 0;  // longest time from one end to the next
    double meanCycleMs() const
    {
        return cycles > 1 ? double(lastEndNs - firstEndNs) / 1e6 / double(cycles - 1) : 0.0;
    }
};

class PollClasses
{
  public:
    // ReadItem::pollMs -1 takes defaultPollMs. The classes are ordered by
    // priority: the shortest period first, back to back (0) last.
    PollClasses(const std::vector<ReadItem>& reads, int defaultPollMs, qint64 startNs);

    // Whether the reads have more than one period between them.
    static bool needed(const std::vector<ReadItem>& reads, int defaultPollMs);

    int size() const { return int(classes_.size()); }
    const std::vector<ReadItem>& reads(int c) const { return classes_[size_t(c)].reads; }
    const PollClassStats& stats(int c) const { return classes_[size_t(c)].stats; }
    // Cycles that every class has completed.
    quint64 fullCycles() const;

    // The class to read now; -1 when none is due, with *wakeNs when the
    // first one will be. A class whose cycle is overdue by its own period
    // (at least kLateMs) goes first, so that no class starves when the
    // faster ones keep the line busy.
    int pick(qint64 nowNs, qint64* wakeNs) const;
    // What the class has still to read in its cycle under way.
    std::vector<ReadItem> remaining(int c) const;
    // A read job of class c ended, good or given up, over count elements
    // of area from start. True when that ended the class's cycle.
    bool served(int c, const HostArea* area, int start, int count, qint64 nowNs);

    static constexpr int kLateMs = 1000;

  private:
    struct Class {
        int pollMs = 0;
        std::vector<ReadItem> reads;
        std::vector<std::vector<bool>> done; // per read, per element: read in this cycle
        qint64 dueNs = 0;                    // when its cycle under way was due
        PollClassStats stats;
    };
    bool late(const Class& k, qint64 nowNs) const;

    std::vector<Class> classes_;
};

} // namespace hostcore
