// Fine buckets where a host's turnaround lies, coarse ones for the stragglers.
// SPDX-License-Identifier: MIT
#include "histogram.h"

#include <algorithm>

namespace hostcore
{

namespace
{

constexpr qint64 kFineNs = 250;            // resolution up to kFineEndNs
constexpr qint64 kFineEndNs = 1000000;     // 1 ms
constexpr qint64 kCoarseNs = 50000;        // resolution up to kCoarseEndNs
constexpr qint64 kCoarseEndNs = 100000000; // 100 ms
constexpr size_t kFine = size_t(kFineEndNs / kFineNs);
// 4000 fine buckets, 1980 coarse ones and a last one for everything from 100 ms up: 5981 in all.
constexpr size_t kBuckets = kFine + size_t((kCoarseEndNs - kFineEndNs) / kCoarseNs) + 1;

size_t bucketOf(qint64 ns)
{
    if (ns < kFineEndNs)
        return size_t(ns / kFineNs);
    // 1000000 ns falls in bucket 4000 and 1050000 ns in 4001.
    if (ns < kCoarseEndNs)
        return kFine + size_t((ns - kFineEndNs) / kCoarseNs);
    return kBuckets - 1;
}

// Upper edge of a bucket.
qint64 edgeOf(size_t b)
{
    if (b < kFine)
        return qint64(b + 1) * kFineNs;
    return kFineEndNs + qint64(b - kFine + 1) * kCoarseNs;
}

} // namespace

DurationHistogram::DurationHistogram() : buckets_(kBuckets, 0) {}

void DurationHistogram::add(qint64 ns)
{
    // A negative duration counts as 0; cast to size_t it would index far outside the buckets.
    ns = std::max<qint64>(0, ns);
    ++buckets_[bucketOf(ns)];
    ++count_;
    maxNs_ = std::max(maxNs_, ns);
}

double DurationHistogram::percentileUs(double q) const
{
    if (count_ == 0)
        return -1;
    // The rank is rounded up and is at least 1: the median of 5 samples gives 2.5 + 0.999999, cut
    // to rank 3.
    const quint64 rank = std::max<quint64>(1, quint64(q * double(count_) + 0.999999));
    quint64 seen = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
        seen += buckets_[b];
        // The last bucket has no upper edge, so the maximum stands for it; elsewhere the edge is
        // capped so that no percentile exceeds the largest sample.
        if (seen >= rank)
            return double(b == kBuckets - 1 ? maxNs_ : std::min(edgeOf(b), maxNs_)) / 1000.0;
    }
    return double(maxNs_) / 1000.0;
}

void DurationHistogram::merge(const DurationHistogram& other)
{
    for (size_t b = 0; b < buckets_.size() && b < other.buckets_.size(); ++b)
        buckets_[b] += other.buckets_[b];
    count_ += other.count_;
    maxNs_ = std::max(maxNs_, other.maxNs_);
}

} // namespace hostcore
