// The board between the poll loop and the clients: a value is good only
// once every register of it was read, stale after a failed read or a lost
// line, and every write gets exactly one end, also when the queue is full
// or the loop has stopped.
// SPDX-License-Identifier: MIT
#include "board.h"
#include "transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vector>

using namespace qengate;

namespace
{

Tag tag(const char* name, const char* address, ValueType type, bool writable = true)
{
    Tag t;
    t.name = QLatin1String(name);
    t.address = QLatin1String(address);
    QString why;
    EXPECT_TRUE(parseAddress(t.address, &t.area, &t.start, &why));
    t.type = type;
    t.writable = writable;
    return t;
}

QByteArray words(std::initializer_list<int> w)
{
    QByteArray out;
    for (int x : w)
        out.append(char(x & 0xFF)).append(char((x >> 8) & 0xFF));
    return out;
}

const Area* d()
{
    return findHostArea(QStringLiteral("D"));
}

} // namespace

TEST(GatewayBoard, A32BitValueIsGoodOnlyWhenBothRegistersCame)
{
    Board b({tag("total", "D10", ValueType::Int32), tag("speed", "D20", ValueType::Int16)});
    const std::vector<PollBlock> blocks = b.pollBlocks();
    ASSERT_EQ(blocks.size(), 2u); // D10-D11 and D20: runs of consecutive registers
    EXPECT_EQ(blocks[0].start, 10);
    EXPECT_EQ(blocks[0].count, 2);

    b.blockRead({d(), 10, 1}, words({0x5678}), 1);
    EXPECT_EQ(b.state(0).quality, Quality::Never);
    b.blockRead({d(), 11, 1}, words({0x1234}), 2);
    EXPECT_EQ(b.state(0).quality, Quality::Good);
    EXPECT_EQ(b.state(0).value.i, 0x12345678);
    EXPECT_EQ(b.state(0).readUs, 2);

    // A failed read of one register makes the whole value stale.
    b.blockRead({d(), 11, 1}, QByteArray(), {Quality::Stale}, 3);
    EXPECT_EQ(b.state(0).quality, Quality::Stale);
    EXPECT_EQ(b.state(0).value.i, 0x12345678); // the last good value stays
    std::vector<quint32> out;
    EXPECT_EQ(b.readElements(*d(), 10, 2, &out), Board::Read::NotFresh);
    EXPECT_EQ(b.readElements(*d(), 12, 1, &out), Board::Read::NotPolled);
}

TEST(GatewayBoard, LineLostMakesEveryKnownValueStaleUntilReadAgain)
{
    Board b({tag("a", "D0", ValueType::Int16), tag("b", "D1", ValueType::Int16)});
    b.blockRead({d(), 0, 1}, words({7}), 1);
    const quint64 before = b.sequence();
    b.setLineUp(false);
    EXPECT_GT(b.sequence(), before); // the clients are woken
    EXPECT_EQ(b.state(0).quality, Quality::Stale);
    EXPECT_EQ(b.state(1).quality, Quality::Never); // never read: nothing to call stale
    b.setLineUp(true);
    EXPECT_EQ(b.state(0).quality, Quality::Stale);
    b.blockRead({d(), 0, 2}, words({7, 8}), 2);
    EXPECT_EQ(b.state(0).quality, Quality::Good);
    EXPECT_EQ(b.state(1).value.i, 8);
}

TEST(GatewayBoard, EveryWriteEndsExactlyOnce)
{
    Board b({tag("a", "D0", ValueType::Int16)}, 2);
    std::vector<std::pair<WriteOutcome, QString>> ends;
    const auto submit = [&] {
        WriteJob j;
        j.area = d();
        j.units = 1;
        j.data = words({1});
        b.submitWrite(j, [&](WriteOutcome o, const QString& why) { ends.push_back({o, why}); });
    };
    submit();
    submit();
    submit(); // the queue holds two
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].first, WriteOutcome::Refused);
    EXPECT_EQ(ends[0].second, QStringLiteral("too many writes are waiting for the PLC"));

    WriteJob first, second;
    ASSERT_TRUE(b.takeWrite(&first));
    b.writeEnded(first.id, WriteEnd::Acknowledged);
    b.writeEnded(first.id, WriteEnd::Acknowledged); // a second end of the same write is no end
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].first, WriteOutcome::Ok);

    ASSERT_TRUE(b.takeWrite(&second));
    b.failAllWrites(); // running, not yet answered: it may have gone out
    submit();          // after the loop stopped
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_EQ(ends[2].first, WriteOutcome::Failed);
    EXPECT_EQ(ends[2].second, QLatin1String(kUnacknowledgedReason));
    EXPECT_EQ(ends[3].first, WriteOutcome::NotSent);
    EXPECT_EQ(ends[3].second, QStringLiteral("not sent"));
    b.writeEnded(second.id, WriteEnd::Acknowledged); // too late: already ended
    EXPECT_EQ(ends.size(), 4u);
    EXPECT_FALSE(b.takeWrite(&first));
}

TEST(GatewayBoard, NoWriteOutlivesItsDeadlineOrWaitsForALostLine)
{
    constexpr int kTimeoutMs = 30;
    Board b({tag("a", "D0", ValueType::Int16)}, 8, kTimeoutMs);
    std::vector<WriteOutcome> ends;
    const auto submit = [&] {
        WriteJob j;
        j.area = d();
        j.units = 1;
        j.data = words({1});
        b.submitWrite(j, [&](WriteOutcome o, const QString&) { ends.push_back(o); });
    };
    submit();
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTimeoutMs));
    WriteJob job;
    EXPECT_FALSE(b.takeWrite(&job)); // past its deadline: never handed out
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], WriteOutcome::NotSent);

    submit();
    submit();
    b.setLineUp(false); // both end at once, neither waits for the line
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[1], WriteOutcome::NotSent);
    EXPECT_EQ(ends[2], WriteOutcome::NotSent);
    submit(); // while it is lost
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_EQ(ends[3], WriteOutcome::NotSent);
    b.setLineUp(true);
    EXPECT_FALSE(b.takeWrite(&job));
}

// A request may bring a deadline of its own (an MQTT 5 set's expiry): the
// earlier of it and the write timeout holds, and one already past ends the
// write at once, never handed out.
TEST(GatewayBoard, ARequestsOwnDeadlineHoldsWhenItIsTheEarlier)
{
    constexpr qint64 kNsPerMs = 1000000;
    constexpr int kTimeoutMs = 5000;
    Board b({tag("a", "D0", ValueType::Int16)}, 8, kTimeoutMs);
    const struct {
        const char* what;
        qint64 ownMs; // from now; 0: none
        bool endsAtOnce;
        qint64 deadlineMs; // from now, as handed out
    } cases[] = {
        {"none", 0, false, kTimeoutMs},
        {"earlier", 1000, false, 1000},
        {"later", 60000, false, kTimeoutMs},
        {"already past", -1, true, 0},
    };
    for (const auto& k : cases) {
        std::vector<WriteOutcome> ends;
        WriteJob j;
        j.area = d();
        j.units = 1;
        j.data = words({1});
        const qint64 now = nowNs();
        j.deadlineNs = k.ownMs == 0 ? 0 : now + k.ownMs * kNsPerMs;
        b.submitWrite(j, [&](WriteOutcome o, const QString&) { ends.push_back(o); });
        WriteJob job;
        if (k.endsAtOnce) {
            ASSERT_EQ(ends.size(), 1u) << k.what;
            EXPECT_EQ(ends[0], WriteOutcome::NotSent) << k.what;
            EXPECT_FALSE(b.takeWrite(&job)) << k.what;
            continue;
        }
        EXPECT_TRUE(ends.empty()) << k.what;
        ASSERT_TRUE(b.takeWrite(&job)) << k.what;
        // Within the time this test took since now.
        EXPECT_NEAR(double(job.deadlineNs - now) / kNsPerMs, double(k.deadlineMs), 100.0) << k.what;
        b.writeEnded(job.id, WriteEnd::Acknowledged);
    }
}
