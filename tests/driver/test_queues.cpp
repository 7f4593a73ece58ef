// The write, once-read and cyclic queues, and the piece-cutting rule.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"

#include "Func_Initi.h"

#include <climits>
#include <utility>

namespace
{

using Pieces = std::vector<std::pair<int, int>>; // (startAddr, count)

// Reduces a queue to start and count in list order, so that one comparison covers the number of
// pieces, their order and their ranges.
Pieces piecesOf(const QList<RW_VAR>& list)
{
    Pieces out;
    for (const RW_VAR& v : list)
        out.emplace_back(v.startAddr, v.count);
    return out;
}

class QueueTest : public DriverTest
{
  protected:
    // Table tests also call this directly, once a row, so that each row starts with empty queues.
    void SetUp() override
    {
        DriverTest::SetUp();
        // Set after the base class has done its part. 5 differs from every station number the
        // tests put into records, so a replaced station can be told from a kept one.
        info.defaultStationNo = 5;
    }
};

// Bit requests are widened to whole bytes: the start is rounded down to a multiple of 8 and the
// count becomes bytes. M5 with 100 bits covers bits 5 to 104, which is 14 bytes; with a limit of
// 10 that gives 10 bytes from bit 0 and 4 from bit 80. Word requests keep their start and count
// and are only cut.
TEST_F(QueueTest, OnceReadIsConvertedAndCutIntoPieces)
{
    struct Case {
        const char* what;
        // The R of the row names. Values below 1 act as 1, and words are cut at 127 even when 500
        // is allowed.
        int maxPerFrame;
        const char* area;
        int start, count;
        Pieces queued; // the record ends holding the last one
        // Start and count of the caller's record afterwards. Where nothing is queued, they are the
        // ones handed in.
        std::pair<int, int> record;
    } cases[] = {
        {"bits inside one byte", 10, "M", 5, 3, {{0, 1}}, {0, 1}},
        {"bits over 14 bytes", 10, "M", 5, 100, {{0, 10}, {80, 4}}, {80, 4}},
        {"words", 10, "D", 100, 25, {{100, 10}, {110, 10}, {120, 5}}, {120, 5}},
        {"words, exactly R", 10, "D", 0, 10, {{0, 10}}, {0, 10}},
        {"aligned byte of X", 10, "X", 8, 8, {{8, 1}}, {8, 1}},
        {"two bits across a byte boundary", 10, "X", 7, 2, {{0, 2}}, {0, 2}},
        {"8R bits from inside a byte need one more piece",
         10,
         "M",
         4,
         80,
         {{0, 10}, {80, 1}},
         {80, 1}},
        {"word count 0 asks for nothing", 10, "D", 100, 0, {}, {100, 0}},
        {"negative word count asks for nothing", 10, "D", 100, -4, {}, {100, -4}},
        {"unknown area is cut like a word area",
         10,
         "Z",
         3,
         25,
         {{3, 10}, {13, 10}, {23, 5}},
         {23, 5}},
        {"maxPerFrame 0 is taken as 1 (words)", 0, "D", 0, 3, {{0, 1}, {1, 1}, {2, 1}}, {2, 1}},
        {"maxPerFrame -3 is taken as 1 (bits)", -3, "M", 3, 10, {{0, 1}, {8, 1}}, {8, 1}},
        {"counters are cut by counters: 5 counters, R 3",
         3,
         "32CV",
         0,
         6,
         {{0, 3}, {2, 3}, {4, 2}},
         {4, 2}},
        {"a count of 1 unit holds no counter: queued as it is, to fail when picked",
         3,
         "32CV",
         0,
         1,
         {{0, 1}},
         {0, 1}},
        {"words are cut at 127 registers", 500, "D", 0, 130, {{0, 127}, {127, 3}}, {127, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        info.maxPerFrame = c.maxPerFrame;
        RW_VAR v = makeVar(c.area, c.start, c.count, QByteArray(), 3, 9);
        // Values the call must replace: both marks become 0 and the station becomes the default 5.
        // This holds even for the rows with a count of 0 or less, which queue nothing.
        v.bitWriteMark = 7;
        v.auxInt = 8;
        v.stationNo = 1;
        EXPECT_EQ(AddListOnceReadVar(&v), static_cast<int>(c.queued.size()));
        EXPECT_EQ(piecesOf(PLC_driver.onceReadList), c.queued);
        EXPECT_EQ(std::make_pair(v.startAddr, v.count), c.record);
        EXPECT_EQ(v.bitWriteMark, 0);
        EXPECT_EQ(v.auxInt, 0);
        EXPECT_EQ(v.stationNo, 5);
        for (const RW_VAR& e : PLC_driver.onceReadList) {
            EXPECT_EQ(e.areaName, QString::fromLatin1(c.area));
            EXPECT_EQ(e.requesterType, 3);
            EXPECT_EQ(e.requesterId, 9);
            EXPECT_EQ(e.stationNo, 5);
            EXPECT_EQ(e.bitWriteMark, 0);
            EXPECT_EQ(e.auxInt, 0);
        }
    }
}

// A negative start is refused before the record is touched, unlike a word count of 0, which still
// resets the marks and the station. The return value is then 0, although one entry is already
// queued, so it is not the list size in this case.
TEST_F(QueueTest, OnceReadWithNegativeStartQueuesNothingAndLeavesTheRecord)
{
    RW_VAR queued = makeVar("D", 0, 1);
    AddListOnceReadVar(&queued);
    RW_VAR v = makeVar("M", -1, 3);
    v.bitWriteMark = 7;
    v.auxInt = 8;
    v.stationNo = 1;
    EXPECT_EQ(AddListOnceReadVar(&v), 0);
    EXPECT_EQ(PLC_driver.onceReadList.size(), 1);
    EXPECT_EQ(v.startAddr, -1);
    EXPECT_EQ(v.count, 3);
    EXPECT_EQ(v.bitWriteMark, 7);
    EXPECT_EQ(v.auxInt, 8);
    EXPECT_EQ(v.stationNo, 1);
}

// Duplicates are found piece by piece, not request by request: D110 with 10 words matches the
// middle piece of D100 with 25. Area, requester type, requester id and station must all agree as
// well.
TEST_F(QueueTest, OnceReadSkipsPiecesAlreadyQueued)
{
    struct Case {
        const char* what;
        int useVarStationNo;
        const char* area;
        int start, count, type, id, station;
        // Pieces the second request adds to the three already queued.
        int added;
    } cases[] = {
        {"the same request again", 0, "D", 100, 25, 3, 9, 1, 0},
        {"one of its pieces again", 0, "D", 110, 10, 3, 9, 1, 0},
        {"another requester id", 0, "D", 100, 25, 3, 8, 1, 3},
        {"another requester type", 0, "D", 100, 25, 4, 9, 1, 3},
        {"another area", 0, "TV", 100, 25, 3, 9, 1, 3},
        {"another station, replaced by the default", 0, "D", 100, 25, 3, 9, 2, 0},
        {"another station that the record keeps", 1, "D", 100, 25, 3, 9, 2, 3},
        {"the same station that the record keeps", 1, "D", 100, 25, 3, 9, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        info.maxPerFrame = 10;
        // With 0, both records get station 5 before they are compared, so stations 1 and 2 count
        // as the same. With 1 each keeps its own, and they differ.
        info.useVarStationNo = c.useVarStationNo;
        RW_VAR first = makeVar("D", 100, 25, QByteArray(), 3, 9);
        first.stationNo = 1;
        const int size = AddListOnceReadVar(&first);
        EXPECT_EQ(size, 3);
        RW_VAR second = makeVar(c.area, c.start, c.count, QByteArray(), c.type, c.id);
        second.stationNo = c.station;
        EXPECT_EQ(AddListOnceReadVar(&second), size + c.added);
    }
}

TEST_F(QueueTest, QueuesHoldAtMost1024Entries)
{
    for (int i = 1; i <= 1024; ++i) {
        RW_VAR w = makeVar("D", i, 1, QByteArray(2, 0));
        // The return value is the new list size. ASSERT ends the test at the first wrong one
        // instead of repeating the failure up to 1024 times.
        ASSERT_EQ(AddListWriteVar(&w), i);
    }
    RW_VAR extra = makeVar("D", 5000, 1, QByteArray(2, 0));
    // A full list drops the new entry and still returns its size, so the return value alone does
    // not tell the caller of the loss.
    EXPECT_EQ(AddListWriteVar(&extra), 1024);
    EXPECT_EQ(PLC_driver.writeList.size(), 1024);
    EXPECT_EQ(PLC_driver.writeList.last().startAddr, 1024);

    info.maxPerFrame = 10;
    // Every start differs, so none of these is skipped as a duplicate and four places stay free.
    for (int i = 0; i < 1020; ++i) {
        RW_VAR r = makeVar("D", i, 1);
        ASSERT_EQ(AddListOnceReadVar(&r), i + 1);
    }
    // Ten pieces offered, four taken; the record still ends on the last piece.
    RW_VAR r = makeVar("TV", 0, 100);
    // The pieces start at 0, 10, 20 and so on up to 90. The four that fit end with the one at 30,
    // while the record moves on to the tenth.
    EXPECT_EQ(AddListOnceReadVar(&r), 1024);
    EXPECT_EQ(PLC_driver.onceReadList.size(), 1024);
    EXPECT_EQ(PLC_driver.onceReadList.last().startAddr, 30);
    EXPECT_EQ(std::make_pair(r.startAddr, r.count), std::make_pair(90, 10));
    RW_VAR more = makeVar("TV", 200, 1);
    EXPECT_EQ(AddListOnceReadVar(&more), 1024);
    EXPECT_EQ(PLC_driver.onceReadList.size(), 1024);
}

// These two queues do none of the once-read work. M5 with 3 bits stays as it is and is not turned
// into a byte, station 9 is not replaced, and the same cyclic read may be queued twice.
TEST_F(QueueTest, WriteAndCyclicEntriesAreQueuedAsHandedIn)
{
    RW_VAR w = makeVar("M", 5, 3, QByteArray(1, 1), 2, 3);
    w.stationNo = 9;
    w.bitWriteMark = 4;
    EXPECT_EQ(AddListWriteVar(&w), 1);
    RW_VAR r = makeVar("M", 5, 3, QByteArray(), 0, -1);
    r.stationNo = 9;
    EXPECT_EQ(AddListReadVar(&r), 1);
    EXPECT_EQ(AddListReadVar(&r), 2);
    for (const RW_VAR* e : {&PLC_driver.writeList[0], &PLC_driver.readList[1]}) {
        EXPECT_EQ(e->startAddr, 5);
        EXPECT_EQ(e->count, 3);
        EXPECT_EQ(e->stationNo, 9);
    }
    EXPECT_EQ(PLC_driver.writeList[0].bitWriteMark, 4);
    EXPECT_EQ(PLC_driver.writeList[0].data, QByteArray(1, 1));
}

TEST_F(QueueTest, HugeOnceReadStaysWithinTheListLimit)
{
    struct Case {
        const char* what;
        const char* area;
        int start, count;
        // Distance between the starts of neighbouring pieces at a limit of 1: one word, or one
        // byte of 8 bits.
        int pieceStride;
    } cases[] = {
        {"words", "D", 0, 2000000000, 1},
        {"bits", "M", 0, 2000000000, 8},
        {"words near the largest start", "D", INT_MAX - 10, INT_MAX, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        info.maxPerFrame = 1;
        RW_VAR v = makeVar(c.area, c.start, c.count);
        const int size = AddListOnceReadVar(&v);
        // The exact size is left open, because only 11 start addresses remain from INT_MAX - 10
        // upwards.
        EXPECT_LE(size, 1024);
        EXPECT_EQ(size, PLC_driver.onceReadList.size());
        // ASSERT, because the next line reads element 0.
        ASSERT_GE(size, 1);
        EXPECT_EQ(PLC_driver.onceReadList[0].startAddr, c.start);
        for (const RW_VAR& e : PLC_driver.onceReadList) {
            EXPECT_EQ(e.count, 1);
            // A start that had overflowed would turn negative and fail here.
            EXPECT_GE(e.startAddr, c.start);
        }
        if (size > 1) {
            EXPECT_EQ(PLC_driver.onceReadList[1].startAddr, c.start + c.pieceStride);
        }
        // Offered again to the full list: still bounded, nothing added.
        RW_VAR again = makeVar(c.area, c.start, c.count);
        EXPECT_EQ(AddListOnceReadVar(&again), size);
    }
}

// Without comInfo the call must return 0 before it uses any setting.
TEST_F(QueueTest, OnceReadBeforeSetComInfoQueuesNothing)
{
    PLC_driver.comInfo = nullptr;
    RW_VAR v = makeVar("D", 0, 5);
    EXPECT_EQ(AddListOnceReadVar(&v), 0);
    EXPECT_TRUE(PLC_driver.onceReadList.isEmpty());
}

// The total decides whether to cut. Above the limit, the record is rewritten for each piece, its
// start moving on by the limit, and a copy is appended; otherwise it is appended once as it
// stands. That holds for a total of 0 too, so a caller that wants nothing queued must check first.
TEST(WhetherGroup, CutsIntoPiecesOfAtMostLimit)
{
    struct Case {
        const char* what;
        // recordCount is separate from total: the row with total 10 and count 7 shows that an
        // uncut record keeps its own count.
        int total, limit, recordCount;
        Pieces appended;
    } cases[] = {
        {"25 by 10", 25, 10, 25, {{100, 10}, {110, 10}, {120, 5}}},
        {"20 by 10: the last piece is full", 20, 10, 20, {{100, 10}, {110, 10}}},
        {"total within the limit: the record unchanged", 10, 10, 7, {{100, 7}}},
        {"total 0: the record unchanged", 0, 10, 0, {{100, 0}}},
        {"negative total: the record unchanged", -5, 10, -5, {{100, -5}}},
        {"limit 0 is taken as 1", 3, 0, 3, {{100, 1}, {101, 1}, {102, 1}}},
        {"negative limit is taken as 1", 2, -4, 2, {{100, 1}, {101, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RW_VAR record = makeVar("D", 100, c.recordCount);
        QList<RW_VAR> out;
        // An entry already in the list, to show that pieces are added after it and nothing is
        // cleared.
        out.append(makeVar("D", 7, 7));
        WhetherGroup(c.total, c.limit, record, out);
        Pieces expected{{7, 7}};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(piecesOf(out), expected);
        // The record ends as the last piece. Each row appends at least one, so back() is valid.
        EXPECT_EQ(std::make_pair(record.startAddr, record.count), c.appended.back());
    }
}

TEST(WhetherGroup, HugeTotalIsCutNoFurtherThanTheLargestArea)
{
    RW_VAR record = makeVar("D", 0, 2000000000);
    QList<RW_VAR> out;
    WhetherGroup(2000000000, 1, record, out);
    // Cutting stops at 64000 pieces; without that bound this call would append 2000000000 records.
    ASSERT_EQ(out.size(), 64000);
    EXPECT_EQ(out.first().startAddr, 0);
    EXPECT_EQ(out.last().startAddr, 63999);
    EXPECT_EQ(out.last().count, 1);
}

} // namespace
