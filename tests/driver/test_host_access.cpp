// The host's reads and writes of the register image: GetRegisterData and
// SetRegisterData, the write variables they queue and when written values
// enter the image.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"
#include "scriptedPlc.h"

#include "Func_GetOrSetData.h"
#include "Func_Initi.h"

#include <climits>
#include <tuple>

namespace
{

// Consecutive bytes differ, so a chunk taken from the wrong offset shows up. Short arrays contain
// no zero and cannot be mistaken for padding. The cast wraps after 256 bytes: in counting(260) the
// last four repeat 0x10 to 0x13.
QByteArray counting(int n)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(static_cast<char>(0x10 + i));
    return out;
}

using Queued = std::vector<std::tuple<int, int, QByteArray>>; // (startAddr, count, data)

// Reduces the queue to the three fields that cutting decides, in queue order, so a case can
// compare it with a single ==. The fields shared by all variables are checked separately.
Queued writeList()
{
    Queued out;
    for (const RW_VAR& v : PLC_driver.writeList)
        out.emplace_back(v.startAddr, v.count, v.data);
    return out;
}

class HostAccessTest : public RecordingTest
{
  protected:
    void SetUp() override
    {
        // The base class sets up first and the values below go on top. Tests that call SetUp again
        // inside a loop get them back as well, but must then repeat their own settings.
        RecordingTest::SetUp();
        // Differs from the stations the tests pass as argument, so the source of a queued
        // variable's station can be told.
        info.defaultStationNo = 5;
        info.linkParam1 = 21;
        info.linkParam2 = 22;
    }
    // The argument order differs from SetRegisterData, which takes the station before the data.
    // The copy is needed because the function wants a non-const pointer. The result is passed on
    // unchanged: the length of the write list after queuing, 0 when nothing could be queued, or 1
    // for an image-only write.
    static int set(const char* area, int start, const QByteArray& data, int count, int station = 0)
    {
        QString name = QString::fromLatin1(area);
        QByteArray copy = data;
        return SetRegisterData(name, start, station, &copy, count);
    }
    // The array is taken by value, so the caller's original stays as it was and the filled copy is
    // returned. The result must be 1 even for an unknown area or a count of 0. EXPECT is used
    // because ASSERT works only in functions returning void.
    static QByteArray get(const char* area, int start, int count, QByteArray into = QByteArray())
    {
        QString name = QString::fromLatin1(area);
        EXPECT_EQ(GetRegisterData(name, start, 0, &into, count), 1);
        return into;
    }
};

TEST_F(HostAccessTest, GetCopiesImageValuesInHostEncoding)
{
    PLC_driver.image.imageM[0] = 0xA0; // M5 and M7 set
    // The last register of D, so a read of three from here may deliver only one value.
    PLC_driver.image.imageD[7999] = 0xBEEF;
    PLC_driver.image.imageTV[3] = 0x0102;
    // Host access counts 32CV in 16-bit units, two per counter, unlike the read blocks, where k
    // counters are k + 1 units. Four units from counter 1 are therefore counters 1 and 2, 8 bytes,
    // and three units give just counter 1.
    PLC_driver.image.image32CV[1] = 0x12345678;
    PLC_driver.image.imageX[1] = 0x80; // X17 (octal): bit 15
    struct Case {
        const char* what;
        const char* area;
        int start, count;
        // The array is overwritten from its front and grows when too short, but is never
        // shortened: three bits read into ten bytes leave seven old bytes behind.
        QByteArray before, after;
    } cases[] = {
        {"bits into a longer array keep its tail", "M", 5, 3, QByteArray(10, 0x55),
         bytes({1, 0, 1, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55})},
        {"bit of X", "X", 15, 2, QByteArray(), bytes({1, 0})},
        {"16-bit value, low byte first", "TV", 3, 1, QByteArray(), bytes({0x02, 0x01})},
        {"32-bit counters count 16-bit units", "32CV", 1, 4, QByteArray(),
         bytes({0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0})},
        {"odd 32CV count loses its last half", "32CV", 1, 3, QByteArray(),
         bytes({0x78, 0x56, 0x34, 0x12})},
        {"unknown area leaves the array", "d", 0, 4, bytes({9, 9}), bytes({9, 9})},
        {"count 0 leaves the array", "D", 0, 0, bytes({9}), bytes({9})},
        {"only elements inside the area are read", "D", 7999, 3, QByteArray(), bytes({0xEF, 0xBE})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(get(c.area, c.start, c.count, c.before), c.after);
    }
    // Each bit takes a whole byte in the host's encoding, so the 8000 bits of M give 8000 bytes.
    EXPECT_EQ(get("M", 0, 2000000000).size(), 8000);
    // INT_MIN + INT_MAX is -1, so the range ends before element 0 and nothing is read.
    EXPECT_EQ(get("SD", INT_MIN, INT_MAX).size(), 0);
}

TEST_F(HostAccessTest, GetSeesWhatAReplyStored)
{
    RW_VAR v = makeVar("D", 100, 1);
    AddListReadVar(&v);
    ScriptedPlc plc;
    // The PLC is addressed in bytes here, two per register, so D100 lies 200 above the base.
    plc.setWord(0x4000 + 200, 0x1234);
    EXPECT_EQ(hostTurn(plc).result, 1);
    EXPECT_EQ(get("D", 100, 1), bytes({0x34, 0x12}));
}

TEST_F(HostAccessTest, ImageOnlyWriteWhenLinkModeIsNot2)
{
    for (int linkMode : {0, 1, 3, 100, -1}) {
        SCOPED_TRACE(linkMode);
        SetUp();
        // Set after SetUp so that the case's mode is the one in force. In these modes a write
        // changes the image at once, gives 1 even for an unknown area, and queues nothing.
        info.linkMode = linkMode;
        // Bit 1 is set and bit 0 clear, the opposite of the data {1, 0}, so both setting and
        // clearing must work. X can be written here, although with queued writes it is refused.
        PLC_driver.image.imageX[0] = 0x02;
        PLC_driver.image.imageD[11] = 0x7777;
        EXPECT_EQ(set("X", 0, bytes({1, 0}), 2), 1);
        EXPECT_EQ(PLC_driver.image.imageX[0], 0x01);
        // Short data: the missing element keeps its value.
        EXPECT_EQ(set("D", 10, bytes({0x34, 0x12}), 2), 1);
        EXPECT_EQ(PLC_driver.image.imageD[10], 0x1234);
        EXPECT_EQ(PLC_driver.image.imageD[11], 0x7777);
        EXPECT_EQ(set("Z", 0, bytes({1}), 1), 1);
        EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    }
}

TEST_F(HostAccessTest, WritesAreQueuedOneBitOrOneChunkPerVariable)
{
    struct Case {
        const char* what;
        int maxPerFrame;
        const char* area;
        // The start counts elements, but for 32CV the count is in 16-bit units. With R 4 a chunk
        // holds two counters, so ten units from counter 1 become starts 1, 3 and 5 with counts 4,
        // 4 and 2.
        int start, count;
        // Bytes belong to elements counted from the requested start, even if that lies outside the
        // area. From -2000000000, element 0 would be at byte offset 4000000000, far past the four
        // bytes given, so D0 and D1 are queued as zeros.
        QByteArray data;
        Queued queued;
    } cases[] = {
        {"one variable per bit, missing bytes are 0",
         32,
         "M",
         10,
         3,
         bytes({1, 0}),
         {{10, 1, bytes({1})}, {11, 1, bytes({0})}, {12, 1, bytes({0})}}},
        {"words in chunks of maxPerFrame",
         2,
         "D",
         0,
         5,
         counting(10),
         {{0, 2, counting(10).mid(0, 4)},
          {2, 2, counting(10).mid(4, 4)},
          {4, 1, counting(10).mid(8, 2)}}},
        {"short word data padded with zero bytes",
         32,
         "SD",
         3,
         2,
         bytes({0x34}),
         {{3, 2, bytes({0x34, 0, 0, 0})}}},
        {"32CV in chunks of whole counters",
         4,
         "32CV",
         1,
         10,
         counting(20),
         {{1, 4, counting(20).mid(0, 8)},
          {3, 4, counting(20).mid(8, 8)},
          {5, 2, counting(20).mid(16, 4)}}},
        {"32CV odd count drops its last half",
         32,
         "32CV",
         0,
         5,
         counting(12),
         {{0, 4, counting(12).mid(0, 8)}}},
        {"32CV with maxPerFrame 1 still sends whole counters",
         1,
         "32CV",
         0,
         4,
         counting(8),
         {{0, 2, counting(8).mid(0, 4)}, {1, 2, counting(8).mid(4, 4)}}},
        {"a frame names at most 255 bytes: 127 registers",
         200,
         "D",
         0,
         130,
         counting(260),
         {{0, 127, counting(260).mid(0, 254)}, {127, 3, counting(260).mid(254, 6)}}},
        {"maxPerFrame 0 is taken as 1",
         0,
         "CV",
         7,
         2,
         counting(4),
         {{7, 1, counting(4).mid(0, 2)}, {8, 1, counting(4).mid(2, 2)}}},
        {"only elements inside the area are queued",
         32,
         "TV",
         254,
         4,
         counting(8),
         {{254, 2, counting(8).mid(0, 4)}}},
        {"start far below zero",
         1,
         "D",
         -2000000000,
         2000000002,
         counting(4),
         {{0, 1, bytes({0, 0})}, {1, 1, bytes({0, 0})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        info.maxPerFrame = c.maxPerFrame;
        // One variable already in the list shows that the result is the list's length and not the
        // number just added. It is removed again before the comparison.
        RW_VAR earlier = makeVar("D", 0, 1, bytes({0, 0}));
        AddListWriteVar(&earlier);
        EXPECT_EQ(set(c.area, c.start, c.data, c.count, 8), 1 + static_cast<int>(c.queued.size()));
        PLC_driver.writeList.removeFirst();
        EXPECT_EQ(writeList(), c.queued);
        for (const RW_VAR& v : PLC_driver.writeList) {
            EXPECT_EQ(v.areaName, QString::fromLatin1(c.area));
            EXPECT_EQ(v.operation, 1);
            EXPECT_EQ(v.requesterType, 0);
            EXPECT_EQ(v.requesterId, 0);
            EXPECT_EQ(v.hostInt1, 0);
            EXPECT_EQ(v.hostInt2, 0);
            EXPECT_EQ(v.linkParam1, 21);
            EXPECT_EQ(v.linkParam2, 22);
            // Station 8 was passed, but without useVarStationNo the default 5 is used.
            EXPECT_EQ(v.stationNo, 5);
            EXPECT_EQ(v.bitWriteMark, 0);
            EXPECT_EQ(v.auxInt, 0);
        }
    }
}

// Every case leaves the write list empty, so the loop needs no SetUp between them.
TEST_F(HostAccessTest, NothingQueuedGivesZero)
{
    struct Case {
        const char* what;
        const char* area;
        int start, count;
    } cases[] = {
        {"X is never written to the PLC", "X", 0, 2},
        {"unknown area", "d", 0, 1},
        {"bit count 0", "M", 0, 0},
        {"negative bit count", "Y", 0, -2},
        {"word count 0", "D", 0, 0},
        {"negative word count", "D", 0, -3},
        {"one 16-bit unit of 32CV is no counter", "32CV", 0, 1},
    };
    // While the flag is set, queued values enter the image at once. Setting it here shows that a
    // write which queues nothing leaves the image alone too.
    PLC_driver.commFailed.store(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(set(c.area, c.start, bytes({1, 1, 1, 1}), c.count), 0);
        EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    }
    EXPECT_EQ(PLC_driver.image.imageX[0], 0);
    EXPECT_EQ(PLC_driver.image.imageD[0], 0);
}

TEST_F(HostAccessTest, StationComesFromTheArgumentWhenTheHostAllowsIt)
{
    info.useVarStationNo = 1;
    // The results 1 and 2 are list lengths: the second variable joins the first, and each keeps
    // the station of its own call.
    EXPECT_EQ(set("D", 0, bytes({1, 0}), 1, 8), 1);
    EXPECT_EQ(set("M", 0, bytes({1}), 1, 9), 2);
    EXPECT_EQ(PLC_driver.writeList[0].stationNo, 8);
    EXPECT_EQ(PLC_driver.writeList[1].stationNo, 9);
}

// The flag matters only at the moment of queuing, where it decides whether the image changes
// immediately. Building the frame stores the value whatever the flag says by then.
TEST_F(HostAccessTest, WrittenValueEntersTheImageByTheFailedFlag)
{
    struct Case {
        const char* what;
        bool failedWhenQueued;
        bool failedWhenBuilt;
    } cases[] = {
        {"PLC answering: when the frame is built", false, false},
        {"PLC failing: at once", true, false},
        {"a job given up after queueing: still when the frame is built", false, true},
        {"PLC failing throughout: at once, and again when built", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        PLC_driver.image.imageD[10] = 0x1111;
        // Only one register's data is given for two, so D11 ends as 0x0000 here. In the image-only
        // modes the same short write would leave 0x7777 in place.
        PLC_driver.image.imageD[11] = 0x7777;
        // Bits 2 and 3 of byte 1. Writing {1, 0} to M10 and M11 keeps the first and clears the
        // second, which turns 0x0C into 0x04.
        PLC_driver.image.imageM[1] = 0x0C; // M10, M11 set
        PLC_driver.commFailed.store(c.failedWhenQueued);
        EXPECT_EQ(set("D", 10, bytes({0x34, 0x12}), 2), 1);
        // Both registers fit one variable, but each bit gets its own: 1 + 2 = 3.
        EXPECT_EQ(set("M", 10, bytes({1, 0}), 2), 3);
        // Missing bytes were padded with zeros before the image saw them.
        const bool atOnce = c.failedWhenQueued;
        EXPECT_EQ(PLC_driver.image.imageD[10], atOnce ? 0x1234 : 0x1111);
        EXPECT_EQ(PLC_driver.image.imageD[11], atOnce ? 0x0000 : 0x7777);
        EXPECT_EQ(PLC_driver.image.imageM[1], atOnce ? 0x04 : 0x0C);

        PLC_driver.commFailed.store(c.failedWhenBuilt);
        // The D variable was queued first, so it is the one in this frame. That is why only D is
        // checked afterwards.
        ASSERT_NE(ComCommunication(), nullptr);
        EXPECT_EQ(PLC_driver.image.imageD[10], 0x1234);
        EXPECT_EQ(PLC_driver.image.imageD[11], 0x0000);
    }
}

TEST_F(HostAccessTest, FullWriteListDropsTheVariableButTheImageIsStillWritten)
{
    // Fills the list to its limit of 1024, so that the writes below find no room.
    for (int i = 0; i < 1024; ++i) {
        RW_VAR v = makeVar("D", 0, 1, bytes({0, 0}));
        AddListWriteVar(&v);
    }
    // Without the flag the values would enter the image only when their frame is built, which
    // never happens for a dropped variable.
    PLC_driver.commFailed.store(true);
    // A full list still gives its length, so this result alone does not tell the caller that the
    // variable was dropped.
    EXPECT_EQ(set("D", 5, bytes({0x34, 0x12}), 1), 1024);
    EXPECT_EQ(set("Y", 3, bytes({1}), 1), 1024);
    EXPECT_EQ(PLC_driver.writeList.size(), 1024);
    EXPECT_EQ(PLC_driver.image.imageD[5], 0x1234);
    EXPECT_EQ(PLC_driver.image.imageY[0], 0x08);
}

TEST_F(HostAccessTest, HugeCountsStayWithinTheListAndTheArea)
{
    struct Case {
        const char* what;
        const char* area;
        int start;
        // With maxPerFrame 1 the 8000 registers or bits would need 8000 variables, so the list's
        // limit of 1024 decides. The 56 counters fit, one variable each, and from counter 55 only
        // one is left.
        int queued;
    } cases[] = {
        {"words", "D", 0, 1024},
        {"bits", "M", 0, 1024},
        {"32-bit counters", "32CV", 0, 56},
        {"from the last counter", "32CV", 55, 1},
    };
    // Both flag values are tried because the failing path also writes the image during the call,
    // and the huge count must be clipped there as well.
    for (bool failed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(failed ? "failing" : "answering");
            SetUp();
            info.maxPerFrame = 1;
            PLC_driver.commFailed.store(failed);
            EXPECT_EQ(set(c.area, c.start, counting(4), 2000000000), c.queued);
            EXPECT_EQ(PLC_driver.writeList.size(), c.queued);
        }
    }
}

TEST_F(HostAccessTest, QueuedWritesReachThePlcAndReportOnce)
{
    // Four units are two counters a frame, so the ten units below, five counters, go out in three
    // frames of 2, 2 and 1.
    info.maxPerFrame = 4;
    ScriptedPlc plc;
    plc.setWord(0x0C00 + 4 * 6, 0xAAAA); // counter 206, beyond the write
    const QByteArray values = counting(20);
    EXPECT_EQ(set("32CV", 1, values, 10), 3);
    EXPECT_EQ(runUntilIdle(plc), (std::vector<int>{1, 1, 1}));
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(values.constData()) + 4 * k;
        // The host's bytes are low byte first. The cast keeps the shift by 24 out of the sign bit
        // of an int.
        const uint32_t expected = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        EXPECT_EQ(plc.dword(0x0C00 + 4 * (1 + k)), expected);
        EXPECT_EQ(PLC_driver.image.image32CV[1 + k], expected);
    }
    // Counters 0 and 6 enclose the written range 1 to 5 and must stay untouched, which shows that
    // no frame reached too far on either side.
    EXPECT_EQ(plc.dword(0x0C00), 0u);
    EXPECT_EQ(plc.word(0x0C00 + 4 * 6), 0xAAAA);
    // All three chunks are one request (0, 0): one call, after the last.
    EXPECT_EQ(describe(takeFinishCalls()), "(99,0,0,1)");

    EXPECT_EQ(set("Y", 8, bytes({1, 0}), 2), 2);
    EXPECT_EQ(runUntilIdle(plc), (std::vector<int>{1, 1}));
    // These are bit addresses, Y8 being 0x0C08, and not the byte addresses used for the counters
    // above. Each bit travels in a frame of its own, yet the pair is reported to the host once.
    EXPECT_EQ(plc.forced, (std::map<int, bool>{{0x0C08, true}, {0x0C09, false}}));
    EXPECT_EQ(describe(takeFinishCalls()), "(99,0,0,1)");
    EXPECT_EQ(plc.badFrames, 0);
}

TEST_F(HostAccessTest, SetBeforeSetComInfoDoesNothing)
{
    // Without the host's settings the write is refused entirely: the result is 0, nothing is
    // queued and the image keeps its value.
    PLC_driver.comInfo = nullptr;
    EXPECT_EQ(set("D", 0, bytes({1, 0}), 1), 0);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_EQ(PLC_driver.image.imageD[0], 0);
}

} // namespace
