// Durations counted into fixed buckets, for percentiles of a run of any
// length in constant memory.
// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <vector>

namespace hostcore
{

class DurationHistogram
{
  public:
    DurationHistogram();

    void add(qint64 ns);
    // Adds the samples of another histogram (a run of several loops).
    void merge(const DurationHistogram& other);
    quint64 count() const { return count_; }
    // The duration below which the share q (0 to 1) of the samples lie, in
    // microseconds, to the bucket's resolution; -1 without samples. Beyond
    // the last bucket it is the largest duration seen.
    double percentileUs(double q) const;

  private:
    std::vector<quint32> buckets_;
    quint64 count_ = 0;
    qint64 maxNs_ = 0;
};

} // namespace hostcore
