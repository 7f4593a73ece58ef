// What the loop tells its observer against plcsim: each read block with the
// elements it covers and whether they came, how each write ended, and one
// quality per element that follows the replies and the read list.
// SPDX-License-Identifier: MIT
#include "addresses.h"
#include "driverApi.h"
#include "hostLoop.h"
#include "transport.h"

#include "simulator.h"

#include <gtest/gtest.h>

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace hostcore;

namespace
{

ReadItem readOf(const DriverApi& api, const char* text)
{
    ReadItem r;
    QString error;
    EXPECT_TRUE(parseRead(api, QLatin1String(text), 1, &r, &error)) << error.toStdString();
    return r;
}

WriteItem writeOf(const DriverApi& api, const char* text)
{
    WriteItem w;
    QString error;
    EXPECT_TRUE(parseWrite(api, QLatin1String(text), 1, &w, &error)) << error.toStdString();
    return w;
}

// Notes every event; onBetween and onCycle let a test act on the run.
class Recorder : public LoopObserver
{
  public:
    struct Seen {
        BlockRead block;
        Quality before = Quality::Never; // of its first element, before this reply
        Quality after = Quality::Never;  // after it, as the loop tells
        GoodRead good;                   // its first element's, after it
        int blocksNow = 0;
    };
    std::vector<Seen> blocks;
    std::vector<WriteEnd> outcomes;
    std::vector<std::string> reasons;
    std::vector<LineState> lines;
    int cycles = 0;
    std::function<void(HostLoop&)> onBetween;
    std::function<void(HostLoop&)> onCycle;
    HostLoop* loop = nullptr;
    std::map<const HostArea*, std::map<int, Quality>> last; // as the events left each element

    void between(const HostLoop&, qint64) override
    {
        if (onBetween)
            onBetween(*loop);
    }
    void blockRefreshed(const HostLoop& l, const BlockRead& b) override
    {
        ReadItem first;
        first.area = b.area;
        first.start = b.first;
        Seen s;
        s.block = b;
        s.before = last[b.area].count(b.first) != 0 ? last[b.area][b.first] : Quality::Never;
        s.after = l.quality(first, 0);
        s.good = l.lastGoodRead(first, 0);
        s.blocksNow = l.blocks();
        last[b.area][b.first] = s.after;
        blocks.push_back(s);
    }
    void lineChecked(const HostLoop&, const LineCheck& c) override { lines.push_back(c.state); }
    void writeEnded(const HostLoop&, const WriteEnded& e) override
    {
        outcomes.push_back(e.outcome);
        reasons.push_back(e.reason);
    }
    void cycleEnded(const HostLoop&, qint64, bool) override
    {
        ++cycles;
        if (onCycle)
            onCycle(*loop);
    }
};

class LoopEvents : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(api_.load(QStringLiteral(QEN_DRIVER_PATH), &error)) << error.toStdString();
    }
    void TearDown() override
    {
        close();
        api_.unload();
    }
    // A simulator of its own with these options, and the line to it.
    void open(const std::vector<std::string>& simArgs)
    {
        close();
        sim_ = std::make_unique<plcsim_test::Simulator>();
        line_ = std::make_unique<Transport>();
        std::vector<std::string> args{"--pty"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        ASSERT_TRUE(sim_->start(args));
        const std::string device = sim_->readLine();
        ASSERT_FALSE(device.empty()) << sim_->err();
        QString error;
        ASSERT_TRUE(line_->openSerial(QString::fromStdString(device), LineSettings(), &error))
            << error.toStdString();
    }
    void close()
    {
        line_.reset();
        if (sim_)
            sim_->stop();
        sim_.reset();
    }

    DriverApi api_;
    std::unique_ptr<plcsim_test::Simulator> sim_;
    std::unique_ptr<Transport> line_;
};

TEST_F(LoopEvents, EachBlockNamesTheElementsOfItsAreaThatItCovers)
{
    ASSERT_NO_FATAL_FAILURE(open({}));
    // A bit read comes in whole bytes, counters as one unit more than asked.
    struct Case {
        const char* read;
        const char* area;
        int first;
        int count;
    };
    const Case cases[] = {
        {"D100:4", "D", 100, 4},
        {"X0:12", "X", 0, 16},
        {"32CV200:3", "32CV", 0, 3},
    };
    std::vector<ReadItem> reads;
    for (const Case& c : cases)
        reads.push_back(readOf(api_, c.read));
    LoopSettings s;
    s.cycles = 2;
    HostLoop loop(api_, s, *line_, nullptr, reads, {});
    Recorder rec;
    rec.loop = &loop;
    loop.setObserver(&rec);
    const RunResult& r = loop.run();
    ASSERT_EQ(r.end, RunEnd::Normal);
    EXPECT_TRUE(r.allFresh);
    ASSERT_EQ(loop.blocks(), 3);
    ASSERT_EQ(rec.blocks.size(), 6u); // every block in each of the two cycles
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        int seen = 0;
        for (const Recorder::Seen& b : rec.blocks) {
            if (QLatin1String(b.block.area->name) != QLatin1String(c.area))
                continue;
            ++seen;
            EXPECT_EQ(b.block.first, c.first);
            EXPECT_EQ(b.block.count, c.count);
            EXPECT_TRUE(b.block.good);
            EXPECT_FALSE(b.block.givenUp);
            EXPECT_EQ(b.after, Quality::Good);
            EXPECT_EQ(b.good.sentNs, b.block.sentNs);
            EXPECT_EQ(b.good.doneNs, b.block.doneNs);
            EXPECT_LT(b.block.sentNs, b.block.doneNs);
        }
        EXPECT_EQ(seen, 2);
    }
    EXPECT_EQ(rec.lines.size(), r.stats.exchanges);
    for (LineState l : rec.lines)
        EXPECT_EQ(l, LineState::Up);
}

// Faults drawn with a fixed seed: good and failed replies in turn, with and
// without retries.
TEST_F(LoopEvents, QualityIsGoodAfterAGoodReplyStaleAfterAFailedOneAndNeverUntilRead)
{
    for (const int retries : {0, 2}) {
        SCOPED_TRACE("retries " + std::to_string(retries));
        ASSERT_NO_FATAL_FAILURE(open({"--fault", "nak=0.5", "--seed", "7"}));
        LoopSettings s;
        s.cycles = 40;
        s.retries = retries;
        s.stopWhenUnreachable = false;
        const ReadItem read = readOf(api_, "D10:2");
        HostLoop loop(api_, s, *line_, nullptr, {read}, {});
        Recorder rec;
        rec.loop = &loop;
        loop.setObserver(&rec);
        loop.run();
        ASSERT_GE(rec.blocks.size(), 40u);
        int good = 0, failedAfterGood = 0, givenUp = 0;
        qint64 lastGoodNs = 0;
        for (const Recorder::Seen& b : rec.blocks) {
            const Quality want = b.block.good                 ? Quality::Good
                                 : b.before == Quality::Never ? Quality::Never
                                                              : Quality::Stale;
            EXPECT_EQ(b.after, want);
            if (b.block.good)
                lastGoodNs = b.block.doneNs;
            EXPECT_EQ(b.good.doneNs, lastGoodNs); // a failed reply leaves the last good time
            good += b.block.good ? 1 : 0;
            failedAfterGood += !b.block.good && b.before != Quality::Never ? 1 : 0;
            givenUp += b.block.givenUp ? 1 : 0;
            EXPECT_FALSE(b.block.good && b.block.givenUp);
        }
        EXPECT_GT(good, 0);
        EXPECT_GT(failedAfterGood, 0);
        EXPECT_GT(givenUp, 0);
        const int failed = int(rec.blocks.size()) - good;
        if (retries == 0) {
            EXPECT_EQ(givenUp, failed); // no retry: every failure ends it
        } else {
            EXPECT_LT(givenUp, failed);
        }
        EXPECT_EQ(loop.quality(read, 0), rec.blocks.back().after);
    }
}

TEST_F(LoopEvents, EachWriteEndsWithWhatThePlcIsKnownToHaveDone)
{
    enum class Change { None, PastDeadline, PastTheArea };
    struct Case {
        const char* name;
        std::vector<std::string> fault; // of the first frame, the write's
        Change change;
        WriteEnd outcome;
        const char* reason;
    };
    const std::vector<std::string> none;
    const Case cases[] = {
        {"acknowledged", none, Change::None, WriteEnd::Acknowledged, "ok"},
        {"refused",
         {"--fail-next", "1", "--fail-kind", "nak"},
         Change::None,
         WriteEnd::PlcRefused,
         "failed"},
        {"acknowledgement garbled",
         {"--fail-next", "1", "--fail-kind", "checksum"},
         Change::None,
         WriteEnd::Unacknowledged,
         "failed"},
        {"past its deadline", none, Change::PastDeadline, WriteEnd::NotSent, "failed"},
        {"not queued", none, Change::PastTheArea, WriteEnd::NotSent, "not queued"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(open(c.fault));
        WriteItem w = writeOf(api_, "D0=5");
        if (c.change == Change::PastTheArea)
            w.start = 9000; // past the last register: the driver queues nothing
        if (c.change == Change::PastDeadline)
            w.deadlineNs = nowNs() - 1;
        LoopSettings s;
        s.retries = 0;
        s.cycles = 1;
        s.stopWhenUnreachable = false;
        HostLoop loop(api_, s, *line_, nullptr, {readOf(api_, "D100:1")}, {w});
        Recorder rec;
        rec.loop = &loop;
        loop.setObserver(&rec);
        loop.run();
        ASSERT_EQ(rec.outcomes.size(), 1u);
        EXPECT_EQ(int(rec.outcomes[0]), int(c.outcome));
        EXPECT_EQ(rec.reasons[0], c.reason);
    }
}

TEST_F(LoopEvents, BlocksAndQualityFollowAChangeOfTheReadList)
{
    ASSERT_NO_FATAL_FAILURE(open({}));
    const ReadItem d0 = readOf(api_, "D0:4");
    const ReadItem m0 = readOf(api_, "M0:8");
    const ReadItem d500 = readOf(api_, "D500:2");
    LoopSettings s;
    s.stopWhenUnreachable = false;
    HostLoop loop(api_, s, *line_, nullptr, {d0}, {});
    Recorder rec;
    rec.loop = &loop;
    std::vector<int> blocksAt; // blocks() when each cycle ended
    std::vector<ReadItem> next;
    bool change = false;
    rec.onBetween = [&](HostLoop& l) {
        if (change) {
            EXPECT_TRUE(l.setReads(next));
        }
        change = false;
    };
    rec.onCycle = [&](HostLoop& l) {
        blocksAt.push_back(l.blocks());
        if (rec.cycles == 2) {
            next = {d0, m0, d500};
            change = true;
        } else if (rec.cycles == 4) {
            next = {d500};
            change = true;
        } else if (rec.cycles == 6) {
            EXPECT_EQ(l.quality(d0, 0), Quality::Stale); // no longer read: not current
            EXPECT_EQ(l.quality(m0, 7), Quality::Stale);
            EXPECT_EQ(l.quality(d500, 1), Quality::Good);
            l.requestStop();
        }
    };
    loop.setObserver(&rec);
    const RunResult& r = loop.run();
    EXPECT_EQ(r.end, RunEnd::Normal);
    ASSERT_EQ(blocksAt.size(), 6u);
    EXPECT_EQ(blocksAt[0], 1);
    EXPECT_EQ(blocksAt[2], 3); // each cycle after a change serves the new blocks, once each
    EXPECT_EQ(blocksAt[3], 3);
    EXPECT_EQ(blocksAt[4], 1);
    // A cycle is the new list's blocks: a block event of the new list at
    // each place, none of the old one after the last change.
    std::map<QString, int> afterLast;
    bool changed = false;
    for (const Recorder::Seen& b : rec.blocks) {
        changed = changed || (b.blocksNow == 1 && b.block.first == 500);
        if (changed)
            ++afterLast[QLatin1String(b.block.area->name) + QString::number(b.block.first)];
    }
    EXPECT_EQ(afterLast.size(), 1u);
    EXPECT_EQ(afterLast[QStringLiteral("D500")], 2);
    // Only what finish() counts: the reads now, all of them current.
    EXPECT_TRUE(r.allFresh);
}

TEST_F(LoopEvents, ALoopWithItsReadsTakenAwayGoesOnForItsWrites)
{
    ASSERT_NO_FATAL_FAILURE(open({}));
    LoopSettings s;
    s.stopWhenUnreachable = false;
    HostLoop loop(api_, s, *line_, nullptr, {readOf(api_, "D0:1")}, {});
    Recorder rec;
    rec.loop = &loop;
    size_t blocksBefore = 0;
    int turns = 0;
    rec.onBetween = [&](HostLoop& l) {
        if (rec.cycles == 1 && blocksBefore == 0) {
            EXPECT_TRUE(l.setReads({}));
            blocksBefore = rec.blocks.size();
        }
        // A few idle turns with nothing to read, then a write.
        if (blocksBefore > 0 && ++turns == 5)
            l.addWrite(writeOf(api_, "D3=9"));
        if (!rec.outcomes.empty())
            l.requestStop();
    };
    loop.setObserver(&rec);
    const RunResult& r = loop.run();
    EXPECT_EQ(r.end, RunEnd::Normal);
    EXPECT_TRUE(r.interrupted); // ended by the stop, not for want of reads
    EXPECT_EQ(loop.blocks(), 0);
    EXPECT_EQ(rec.blocks.size(), blocksBefore); // nothing read after the list was emptied
    ASSERT_EQ(rec.outcomes.size(), 1u);
    EXPECT_EQ(rec.outcomes[0], WriteEnd::Acknowledged);
}

} // namespace
