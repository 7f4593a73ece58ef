// The loop's writes over a long run against plcsim: each is reported once
// under its own id, and ended writes do not pile up unless they are kept;
// none goes out after its deadline or after its run ended; with a read
// period, cycles keep the period and writes do not wait for it.
// SPDX-License-Identifier: MIT
#include "addresses.h"
#include "driverApi.h"
#include "hostCodes.h"
#include "hostLoop.h"
#include "transport.h"

#include "simulator.h"
#include "testFiles.h"

#include <gtest/gtest.h>

#include <QString>

#include <map>
#include <vector>

using namespace hostcore;

namespace
{

constexpr int kWrites = 2000;
constexpr size_t kInFlight = 4; // writes the test keeps queued at a time
constexpr int kRefusedEvery = 100;
constexpr int kBeyondD = 9000; // past the last "D" register: the driver queues nothing

// Adds writes from between() until kWrites have been added, never more than
// kInFlight queued, and stops the loop once every one has ended.
class Writer : public LoopObserver
{
  public:
    explicit Writer(const DriverApi& api) : api_(api) {}

    HostLoop* loop = nullptr;
    std::vector<quint64> added;                 // ids in the order addWrite returned them
    std::map<quint64, qint64> valueOf;          // id -> the value it was added with
    std::map<quint64, WriteItem::Status> ended; // id -> final status
    std::vector<quint64> endOrder;
    int repeats = 0;     // a second end of an id
    int strangers = 0;   // an end of an id never returned
    int wrongValue = 0;  // an end whose item is not the one added under its id
    size_t mostKept = 0; // the largest writes().size() seen

    void between(const HostLoop& l, qint64) override
    {
        note(l);
        while (int(added.size()) < kWrites && added.size() - endOrder.size() < kInFlight)
            add(int(added.size()));
    }

    void writeEnded(const HostLoop& l, const WriteEnded& e) override
    {
        note(l);
        const WriteItem& w = e.item;
        const auto known = valueOf.find(w.id);
        if (known == valueOf.end())
            ++strangers;
        else if (known->second != w.value)
            ++wrongValue;
        if (!ended.emplace(w.id, w.status).second)
            ++repeats;
        endOrder.push_back(w.id);
        if (int(endOrder.size()) == kWrites)
            loop->requestStop();
    }

  private:
    void note(const HostLoop& l) { mostKept = std::max(mostKept, l.writes().size()); }

    void add(int n)
    {
        WriteItem w;
        QString error;
        const qint64 value = n % 30000;
        ASSERT_TRUE(
            parseWrite(api_, QStringLiteral("D%1=%2").arg(n % 50).arg(value), 1, &w, &error))
            << error.toStdString();
        if (n % kRefusedEvery == kRefusedEvery - 1)
            w.start = kBeyondD;
        const quint64 id = loop->addWrite(w);
        added.push_back(id);
        valueOf[id] = value;
    }

    const DriverApi& api_;
};

class LoopOnPlcsim : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(api_.load(QStringLiteral(QEN_DRIVER_PATH), &error)) << error.toStdString();
        ASSERT_TRUE(sim_.start(simArgs()));
        device_ = sim_.readLine();
        ASSERT_FALSE(device_.empty()) << sim_.err();
        ASSERT_TRUE(line_.openSerial(QString::fromStdString(device_), LineSettings(), &error))
            << error.toStdString();
    }
    virtual std::vector<std::string> simArgs() const { return {"--pty"}; }
    void TearDown() override
    {
        sim_.stop();
        api_.unload();
    }

    DriverApi api_;
    plcsim_test::Simulator sim_;
    std::string device_;
    Transport line_;
};

class LoopWrites : public LoopOnPlcsim, public ::testing::WithParamInterface<bool>
{
};

TEST_P(LoopWrites, EachWriteEndsOnceUnderItsIdAndEndedOnesLeaveUnlessKept)
{
    const bool keep = GetParam();
    ReadItem read;
    QString error;
    ASSERT_TRUE(parseRead(api_, QStringLiteral("D100:1"), 1, &read, &error)) << error.toStdString();
    LoopSettings s;
    s.stopWhenUnreachable = false;
    s.keepEndedWrites = keep;
    HostLoop loop(api_, s, line_, nullptr, {read}, {});
    Writer writer(api_);
    writer.loop = &loop;
    loop.setObserver(&writer);
    const RunResult& r = loop.run();

    ASSERT_EQ(int(writer.added.size()), kWrites);
    EXPECT_EQ(writer.endOrder, writer.added); // one at a time, in their order
    EXPECT_EQ(writer.repeats, 0);
    EXPECT_EQ(writer.strangers, 0);
    EXPECT_EQ(writer.wrongValue, 0);
    for (int n = 0; n < kWrites; ++n) {
        const WriteItem::Status want =
            n % kRefusedEvery == kRefusedEvery - 1 ? WriteItem::NotQueued : WriteItem::Ok;
        ASSERT_EQ(writer.ended[writer.added[size_t(n)]], want) << "write " << n;
    }
    // The refused writes fail the run even when they have left the list.
    EXPECT_EQ(r.end, RunEnd::Normal);
    EXPECT_TRUE(r.allFresh);
    EXPECT_FALSE(r.writesOk);
    if (keep) {
        ASSERT_EQ(int(loop.writes().size()), kWrites);
        for (size_t i = 0; i < loop.writes().size(); ++i)
            ASSERT_EQ(loop.writes()[i].id, writer.added[i]);
    } else {
        EXPECT_LE(writer.mostKept, kInFlight);
        EXPECT_TRUE(loop.writes().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(, LoopWrites, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Kept" : "Retired";
                         });

// Stops the run once the write's frame has gone out and not been
// acknowledged, so that the run ends with the write still in the driver.
class StopAfterUnansweredWrite : public LoopObserver
{
  public:
    HostLoop* loop = nullptr;
    std::vector<WriteItem> ended;

    void exchanged(const HostLoop&, const TraceRecord& t, const Exchange& ex) override
    {
        if (t.var.requesterId != qen::kCyclicRequesterId && ex.sent && t.result != qen::kCodeGood)
            loop->requestStop();
    }
    void writeEnded(const HostLoop&, const WriteEnded& e) override { ended.push_back(e.item); }
};

TEST(LoopWriteEnds, NoWriteGoesOutAfterItsRunEndedOrAfterItsDeadline)
{
    DriverApi api;
    QString error;
    ASSERT_TRUE(api.load(QStringLiteral(QEN_DRIVER_PATH), &error)) << error.toStdString();
    TempDir dir;
    const std::string dump = dir.file("dump.txt");
    plcsim_test::Simulator sim;
    // The first frame, the write's, is refused with a NAK: not carried out.
    ASSERT_TRUE(sim.start({"--pty", "--fail-next", "1", "--fail-kind", "nak", "--dump", dump}));
    const std::string device = sim.readLine();
    Transport line;
    ASSERT_TRUE(line.openSerial(QString::fromStdString(device), LineSettings(), &error))
        << error.toStdString();
    ReadItem read;
    ASSERT_TRUE(parseRead(api, QStringLiteral("D100:1"), 1, &read, &error)) << error.toStdString();
    WriteItem held, late;
    ASSERT_TRUE(parseWrite(api, QStringLiteral("D0=1234"), 1, &held, &error));
    ASSERT_TRUE(parseWrite(api, QStringLiteral("D1=4321"), 1, &late, &error));
    LoopSettings s;
    s.stopWhenUnreachable = false;
    s.retries = 5; // the driver would send it again and again
    {
        HostLoop first(api, s, line, nullptr, {read}, {held});
        StopAfterUnansweredWrite observer;
        observer.loop = &first;
        first.setObserver(&observer);
        first.run();
        ASSERT_EQ(observer.ended.size(), 1u);
        EXPECT_EQ(observer.ended[0].status, WriteItem::Failed);
        EXPECT_TRUE(observer.ended[0].onWire);
        EXPECT_FALSE(observer.ended[0].mayBeCarriedOut); // the PLC refused it
    }
    // The next run on the same driver and line: the first write stays
    // given up, and one past its deadline never goes out.
    late.deadlineNs = nowNs() - 1;
    s.cycles = 3;
    HostLoop second(api, s, line, nullptr, {read}, {late});
    StopAfterUnansweredWrite observer;
    second.setObserver(&observer);
    const RunResult& r = second.run();
    EXPECT_GE(r.stats.good, 3u);
    ASSERT_EQ(observer.ended.size(), 1u);
    EXPECT_EQ(observer.ended[0].status, WriteItem::Failed);
    EXPECT_FALSE(observer.ended[0].onWire);
    EXPECT_EQ(sim.stop(), 0);
    const std::string memory = readFile(dump);
    EXPECT_EQ(memory.find("D0 ="), std::string::npos) << memory;
    EXPECT_EQ(memory.find("D1 ="), std::string::npos) << memory;
    api.unload();
}

// Notes when cycles end and, once, adds a write right after a cycle ended,
// while the loop waits for the next period.
class Poller : public LoopObserver
{
  public:
    Poller(HostLoop& loop, WriteItem w, int writeAfter, int stopAfter)
        : loop_(loop), write_(std::move(w)), writeAfter_(writeAfter), stopAfter_(stopAfter)
    {
    }

    std::vector<qint64> cycleEnds;
    qint64 writeAddedNs = 0;
    qint64 writeEndedNs = 0;
    WriteItem::Status writeStatus = WriteItem::Waiting;

    void cycleEnded(const HostLoop&, qint64 nowNs, bool) override
    {
        cycleEnds.push_back(nowNs);
        if (int(cycleEnds.size()) == writeAfter_) {
            loop_.addWrite(write_);
            writeAddedNs = nowNs;
        }
        if (int(cycleEnds.size()) == stopAfter_)
            loop_.requestStop();
    }

    void writeEnded(const HostLoop&, const WriteEnded& e) override
    {
        writeEndedNs = nowNs();
        writeStatus = e.item.status;
    }

  private:
    HostLoop& loop_;
    WriteItem write_;
    int writeAfter_;
    int stopAfter_;
};

// A PLC that takes its time: a cycle lasts long enough to tell a period
// from a period plus the cycle.
class PolledLoop : public LoopOnPlcsim
{
  protected:
    static constexpr int kTurnaroundMs = 80;
    std::vector<std::string> simArgs() const override
    {
        return {"--pty", "--turnaround", std::to_string(kTurnaroundMs)};
    }
};

TEST_F(PolledLoop, KeepsItsPeriodAndAWriteGoesOutWithoutWaitingForIt)
{
    // Each case: the period, the cycles to watch, the cycle after which a
    // write is added.
    struct Case {
        int pollMs;
        int cycles;
        int writeAfter;
    };
    const Case cases[] = {
        {200, 10, 0}, // the period counts from the last start, not the last end
        {1500, 2, 1}, // a write added mid-period goes out at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("poll " + std::to_string(c.pollMs) + " ms");
        ReadItem read;
        WriteItem write;
        QString error;
        ASSERT_TRUE(parseRead(api_, QStringLiteral("D0:16"), 1, &read, &error))
            << error.toStdString();
        ASSERT_TRUE(parseWrite(api_, QStringLiteral("D200=7"), 1, &write, &error))
            << error.toStdString();
        LoopSettings s;
        s.pollMs = c.pollMs;
        s.timeoutMs = 10 * kTurnaroundMs;
        HostLoop loop(api_, s, line_, nullptr, {read}, {});
        Poller poller(loop, write, c.writeAfter, c.cycles);
        loop.setObserver(&poller);
        const RunResult& r = loop.run();
        EXPECT_EQ(r.end, RunEnd::Normal);
        ASSERT_EQ(int(poller.cycleEnds.size()), c.cycles);
        if (c.writeAfter == 0) {
            // Drifting by the cycle time would make each gap 280 ms or more.
            const double meanGapMs =
                (poller.cycleEnds.back() - poller.cycleEnds.front()) / 1e6 / (c.cycles - 1);
            EXPECT_GT(meanGapMs, c.pollMs * 0.9);
            EXPECT_LT(meanGapMs, c.pollMs * 1.2);
            continue;
        }
        EXPECT_EQ(poller.writeStatus, WriteItem::Ok);
        ASSERT_GT(poller.writeEndedNs, poller.writeAddedNs);
        EXPECT_LT((poller.writeEndedNs - poller.writeAddedNs) / 1e6, c.pollMs / 3.0);
    }
}

// A PLC that takes 10 ms per reply: a slow class of twelve blocks takes
// far longer to read than the fast class's period.
class ClassedLoop : public LoopOnPlcsim
{
  protected:
    static constexpr int kTurnaroundMs = 10;
    std::vector<std::string> simArgs() const override
    {
        return {"--pty", "--turnaround", std::to_string(kTurnaroundMs)};
    }
};

TEST_F(ClassedLoop, AFastClassKeepsItsPeriodWhileASlowOneIsReadBetween)
{
    constexpr int kFastMs = 60;
    constexpr int kSlowBlocks = 12;
    std::vector<ReadItem> reads;
    QString error;
    for (int b = 1; b <= kSlowBlocks; ++b) {
        ReadItem r;
        ASSERT_TRUE(parseRead(api_, QStringLiteral("D%1").arg(100 * b), 1, &r, &error))
            << error.toStdString();
        reads.push_back(r); // back to back, the loop's period
    }
    ReadItem fast;
    ASSERT_TRUE(parseRead(api_, QStringLiteral("D0"), 1, &fast, &error)) << error.toStdString();
    fast.pollMs = kFastMs;
    reads.push_back(fast);
    LoopSettings s;
    s.cycles = 4;
    s.timeoutMs = 20 * kTurnaroundMs;
    HostLoop loop(api_, s, line_, nullptr, reads, {});
    const RunResult& r = loop.run();
    EXPECT_EQ(r.end, RunEnd::Normal);
    ASSERT_NE(loop.pollClasses(), nullptr);
    ASSERT_EQ(loop.pollClasses()->size(), 2);
    const PollClassStats& f = loop.pollClasses()->stats(0);
    const PollClassStats& slow = loop.pollClasses()->stats(1);
    EXPECT_EQ(f.pollMs, kFastMs);
    EXPECT_GE(slow.cycles, 4u);
    // In one list the fast read would come round once per 13 reads, about
    // 150 ms; here it waits at most for one slow read to end.
    EXPECT_GT(f.meanCycleMs(), kFastMs * 0.9);
    EXPECT_LT(f.meanCycleMs(), kFastMs + qen_test::scaledMs(kFastMs * 3 / 10));
    EXPECT_LT(f.longestNs / 1e6, kFastMs + qen_test::scaledMs(4 * kTurnaroundMs));
    EXPECT_GT(slow.meanCycleMs(), kSlowBlocks * kTurnaroundMs);
}

} // namespace
