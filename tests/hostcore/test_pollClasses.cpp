// Read classes: the fastest due class is read first, a preempted class
// resumes where it stopped, and a class kept waiting too long goes first.
// SPDX-License-Identifier: MIT
#include "pollClasses.h"

#include <gtest/gtest.h>

using namespace hostcore;

namespace
{

constexpr qint64 kMs = 1000000;

ReadItem read(const char* area, int start, int count, int pollMs)
{
    ReadItem r;
    r.area = findHostArea(QLatin1String(area));
    r.start = start;
    r.count = count;
    r.pollMs = pollMs;
    return r;
}

const HostArea* D()
{
    return findHostArea(QStringLiteral("D"));
}

} // namespace

TEST(PollClasses, OnePeriodNeedsNoClasses)
{
    EXPECT_FALSE(PollClasses::needed({read("D", 0, 1, -1), read("D", 5, 1, 100)}, 100));
    EXPECT_TRUE(PollClasses::needed({read("D", 0, 1, -1), read("D", 5, 1, 100)}, 0));
}

TEST(PollClasses, TheFastestDueClassGoesFirstAndBackToBackTakesWhatIsLeft)
{
    // Defaults to back to back; 1000 ms and 50 ms of their own.
    PollClasses p({read("D", 0, 1, -1), read("D", 100, 1, 1000), read("D", 200, 1, 50)}, 0, 0);
    ASSERT_EQ(p.size(), 3);
    EXPECT_EQ(p.stats(0).pollMs, 50);
    EXPECT_EQ(p.stats(1).pollMs, 1000);
    EXPECT_EQ(p.stats(2).pollMs, 0);
    qint64 wake = 0;
    EXPECT_EQ(p.pick(0, &wake), 0);
    EXPECT_TRUE(p.served(0, D(), 200, 1, 2 * kMs));
    EXPECT_EQ(p.pick(2 * kMs, &wake), 1);
    EXPECT_TRUE(p.served(1, D(), 100, 1, 4 * kMs));
    EXPECT_EQ(p.pick(4 * kMs, &wake), 2);
    EXPECT_TRUE(p.served(2, D(), 0, 1, 6 * kMs));
    EXPECT_EQ(p.pick(6 * kMs, &wake), 2);  // back to back: due again at once
    EXPECT_EQ(p.pick(50 * kMs, &wake), 0); // the fast one's period came round
    // Nothing but timed classes: none due until the earliest period ends.
    PollClasses timed({read("D", 0, 1, 100), read("D", 100, 1, 30)}, 0, 0);
    EXPECT_TRUE(timed.served(0, D(), 100, 1, 1 * kMs));
    EXPECT_TRUE(timed.served(1, D(), 0, 1, 2 * kMs));
    EXPECT_EQ(timed.pick(10 * kMs, &wake), -1);
    EXPECT_EQ(wake, 30 * kMs);
}

TEST(PollClasses, APreemptedClassResumesWithWhatItHasNotRead)
{
    PollClasses p({read("D", 0, 100, 1000), read("D", 500, 1, 50), read("M", 0, 16, 1000)}, 0, 0);
    ASSERT_EQ(p.stats(1).pollMs, 1000);
    EXPECT_FALSE(p.served(1, D(), 0, 32, kMs));
    EXPECT_FALSE(p.served(1, D(), 64, 32, 2 * kMs));
    const std::vector<ReadItem> left = p.remaining(1);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].start, 32);
    EXPECT_EQ(left[0].count, 32);
    EXPECT_EQ(left[0].pollMs, 1000);
    EXPECT_EQ(left[1].start, 96);
    EXPECT_EQ(left[1].count, 4);
    EXPECT_EQ(left[2].area, findHostArea(QStringLiteral("M")));
    // A block that reads more than the class asks for ends its cycle all the same.
    EXPECT_FALSE(p.served(1, D(), 20, 100, 3 * kMs));
    EXPECT_TRUE(p.served(1, findHostArea(QStringLiteral("M")), 0, 32, 4 * kMs));
    EXPECT_EQ(p.stats(1).cycles, 1u);
    EXPECT_EQ(p.remaining(1).size(), 2u); // all of it again in the next cycle
    // A job of another area or of elements outside the class counts for nothing.
    EXPECT_FALSE(p.served(0, D(), 0, 100, 5 * kMs));
    EXPECT_EQ(p.stats(0).cycles, 0u);
}

TEST(PollClasses, AClassWaitingLongerThanItsPeriodGoesFirst)
{
    PollClasses p({read("D", 0, 1, 20), read("D", 100, 1, 0)}, 0, 0);
    qint64 wake = 0;
    qint64 now = 0;
    // Each fast cycle takes longer than its period: it is always due.
    constexpr qint64 kCycle = 25 * kMs;
    for (; now < PollClasses::kLateMs * kMs; now += kCycle) {
        ASSERT_EQ(p.pick(now, &wake), 0) << now / kMs;
        p.served(0, D(), 0, 1, now + kCycle);
    }
    EXPECT_EQ(p.pick(now, &wake), 1);
    EXPECT_TRUE(p.served(1, D(), 100, 1, now));
    EXPECT_EQ(p.pick(now, &wake), 0); // and then the fast one again
    // Cycles that run late start the next at once, without a catching-up burst.
    const PollClassStats& fast = p.stats(0);
    EXPECT_GT(fast.cycles, 30u);
    EXPECT_EQ(p.fullCycles(), 1u);
}
