// The rebuild of the cyclic read list: cutting, stable sorting and merging
// of the host's variables into read blocks.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"

#include "Func_Initi.h"

#include <climits>
#include <string>

namespace
{

// The pointers refer to string literals in the case tables, so a Var owns nothing and is free to
// copy. For areas M and X start and count are in bits, while for the others they are in the area's
// own units.
struct Var {
    const char* area;
    int start, count;
    const char* aux;
};

// Only the four fields taken from Var differ between variables. hostText1 and hostInt get the same
// filler for each one, and no expectation here reads them back.
Keyboard key(const Var& v)
{
    Keyboard k{};
    k.hostText1 = QStringLiteral("host");
    k.areaName = QString::fromLatin1(v.area);
    k.startAddr = v.start;
    k.count = v.count;
    k.auxText = QString::fromLatin1(v.aux);
    k.hostInt = 77;
    return k;
}

QList<Keyboard> keys(const std::vector<Var>& vars)
{
    QList<Keyboard> out;
    for (const Var& v : vars)
        out.append(key(v));
    return out;
}

// "D0x10 D40x1": area, start and count of each block, in list order.
std::string blocks()
{
    // Area names may begin with digits: "32CV0x3" is area 32CV, start 0, count 3.
    std::string out;
    for (const RW_VAR& b : PLC_driver.readList) {
        if (!out.empty())
            out += " ";
        out +=
            b.areaName.toStdString() + std::to_string(b.startAddr) + "x" + std::to_string(b.count);
    }
    return out;
}

class GroupingTest : public DriverTest
{
};

TEST_F(GroupingTest, MergesNeighboursIntoReadBlocks)
{
    // For bit areas a block's start is a bit number rounded down to a multiple of 8 and its count
    // is in bytes. M20 with 16 bits covers bits 20 to 35, which lie in bytes 2 to 4, giving M16x3.
    // A variable is cut at 8 * maxPerFrame bits before this widening, so with R 2 a block can
    // still span 3 bytes.
    struct Case {
        const char* what;
        int maxPerFrame;
        // Merging looks at the whole span, gaps included. With R 32, D100 and D120 span 100 to 120
        // and become D100x21, but D0 to D40 would be 41 registers, so D40 stays alone.
        std::vector<Var> vars;
        // List order is part of the expectation: areas follow a fixed order whatever the host's
        // order, and starts rise within an area.
        std::string blocks;
    } cases[] = {
        {"words, R 32",
         32,
         {{"D", 100, 1, ""},
          {"D", 0, 10, ""},
          {"D", 5, 2, ""},
          {"D", 40, 1, ""},
          {"D", 120, 1, ""}},
         "D0x10 D40x1 D100x21"},
        {"bits, R 2", 2, {{"M", 20, 16, ""}, {"M", 5, 1, ""}, {"M", 3, 1, ""}}, "M0x1 M16x3"},
        {"nested bits, R 4", 4, {{"M", 0, 16, ""}, {"M", 3, 1, ""}}, "M0x2"},
        {"the same variable twice", 32, {{"TV", 7, 3, ""}, {"TV", 7, 3, ""}}, "TV7x3"},
        {"D0 and D31 fit one block of 32", 32, {{"D", 0, 1, ""}, {"D", 31, 1, ""}}, "D0x32"},
        {"D0 and D32 do not", 32, {{"D", 0, 1, ""}, {"D", 32, 1, ""}}, "D0x1 D32x1"},
        {"a long variable becomes pieces that stay apart",
         32,
         {{"D", 0, 70, ""}},
         "D0x32 D32x32 D64x6"},
        {"bits starting inside a byte", 2, {{"X", 3, 16, ""}}, "X0x3"},
        {"bit block followed by a bit inside it", 2, {{"M", 0, 16, ""}, {"M", 3, 1, ""}}, "M0x2"},
        {"a piece ending where an over-long bit block ends lies inside it",
         2,
         {{"M", 3, 16, ""}, {"M", 8, 16, ""}},
         "M0x3"},
        {"unknown or lower-case areas give nothing", 32, {{"d", 0, 1, ""}, {"Z", 0, 1, ""}}, ""},
        {"areas come out in the fixed order",
         32,
         {{"32CV", 0, 2, ""},
          {"CV", 1, 1, ""},
          {"TV", 2, 1, ""},
          {"SD", 3, 1, ""},
          {"D", 4, 1, ""},
          {"C", 5, 1, ""},
          {"T", 6, 1, ""},
          {"S", 7, 1, ""},
          {"SM", 8, 1, ""},
          {"M", 9, 1, ""},
          {"Y", 10, 1, ""},
          {"X", 11, 1, ""}},
         "X8x1 Y8x1 M8x1 SM8x1 S0x1 T0x1 C0x1 D4x1 SD3x1 TV2x1 CV1x1 32CV0x2"},
        {"neighbouring 32-bit counters share a block",
         32,
         {{"32CV", 1, 2, ""}, {"32CV", 0, 2, ""}},
         "32CV0x3"},
        {"a word piece reaching too far opens an overlapping block",
         4,
         {{"D", 0, 4, ""}, {"D", 2, 4, ""}},
         "D0x4 D2x4"},
        {"a bit piece reaching too far opens a block at its own byte",
         1,
         {{"M", 0, 8, ""}, {"M", 4, 8, ""}},
         "M0x1 M0x2"},
        {"maxPerFrame 0 is taken as 1",
         0,
         {{"D", 0, 3, ""}, {"M", 0, 16, ""}},
         "M0x1 M8x1 D0x1 D1x1 D2x1"},
        {"negative maxPerFrame is taken as 1", -7, {{"TV", 0, 2, ""}}, "TV0x1 TV1x1"},
        // k counters are k + 1 units; a long record is cut by counters, so
        // that every counter lies in some block.
        {"ten counters with R 4 are cut three counters a block",
         4,
         {{"32CV", 0, 11, ""}},
         "32CV0x4 32CV3x4 32CV6x4 32CV9x2"},
        {"a counter per block when R leaves room for none",
         1,
         {{"32CV", 5, 3, ""}},
         "32CV5x2 32CV6x2"},
        // A frame names at most 255 bytes, whatever maxPerFrame says.
        {"words are cut at 127 registers", 200, {{"D", 0, 300, ""}}, "D0x127 D127x127 D254x46"},
        {"bits are cut at 254 bytes", 1000, {{"M", 0, 2100, ""}}, "M0x254 M2032x9"},
        {"all 56 counters fit one frame of 224 bytes", 100, {{"32CV", 0, 57, ""}}, "32CV0x57"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // gtest has run SetUp once for the whole test, so this call gives each further case a
        // fresh start. The case's limit is set after it.
        SetUp();
        info.maxPerFrame = c.maxPerFrame;
        QList<Keyboard> host = keys(c.vars);
        // The return value is the length of the new list, not the number of host variables that
        // were used.
        const int built = ReCreatReadVarList(host);
        EXPECT_EQ(built, PLC_driver.readList.size());
        EXPECT_EQ(blocks(), c.blocks);
    }
}

// No SetUp runs between these cases, because each rebuild replaces the previous list. The last
// case needs a limit of at least 8 from the fixture: D2 to D9 is 9 - 2 + 1 = 8 registers.
TEST_F(GroupingTest, BlockTakesItsFieldsFromItsFirstPieceInStableOrder)
{
    struct Case {
        const char* what;
        std::vector<Var> vars;
        std::string blocks;
        // The aux text is the only field that tells which of two merged variables opened the
        // block.
        const char* aux;
    } cases[] = {
        // Equal starts keep host order: the short piece opens the block.
        {"short first", {{"D", 5, 1, "a"}, {"D", 5, 3, "b"}}, "D5x3", "a"},
        {"long first", {{"D", 5, 3, "b"}, {"D", 5, 1, "a"}}, "D5x3", "b"},
        {"sorting decides, not host order",
         {{"D", 9, 1, "late"}, {"D", 2, 1, "early"}},
         "D2x8",
         "early"},
    };
    info.linkParam1 = 11;
    info.linkParam2 = 12;
    info.defaultStationNo = 4;
    // Even with this flag on, read blocks carry the default station 4. Queued writes differ: there
    // the flag makes the station argument count.
    info.useVarStationNo = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QList<Keyboard> host = keys(c.vars);
        ReCreatReadVarList(host);
        EXPECT_EQ(blocks(), c.blocks);
        // The ASSERT ends the test on a wrong size, so the index 0 below is not reached with an
        // empty list.
        ASSERT_EQ(PLC_driver.readList.size(), 1);
        const RW_VAR& b = PLC_driver.readList[0];
        EXPECT_EQ(b.auxText, QString::fromLatin1(c.aux));
        EXPECT_EQ(b.requesterType, 0);
        EXPECT_EQ(b.requesterId, -1);
        EXPECT_EQ(b.operation, 0);
        EXPECT_EQ(b.linkParam1, 11);
        EXPECT_EQ(b.linkParam2, 12);
        EXPECT_EQ(b.stationNo, 4);
        EXPECT_EQ(b.bitWriteMark, 0);
        EXPECT_EQ(b.auxInt, 0);
        EXPECT_TRUE(b.data.isEmpty());
    }
}

// An empty host list and a list of unknown areas both leave no blocks, but only the second
// restarts the cycle.
TEST_F(GroupingTest, RebuildReplacesTheListAndRestartsTheReadCycle)
{
    RW_VAR old = makeVar("D", 1, 1);
    AddListReadVar(&old);
    // Non-zero marks make a reset visible: both must survive the empty rebuild and drop to 0 after
    // the next one.
    info.readCycleDone = 1;
    PLC_driver.cycleProgress = 3;

    QList<Keyboard> empty;
    EXPECT_EQ(ReCreatReadVarList(empty), 0);
    EXPECT_TRUE(PLC_driver.readList.isEmpty());
    EXPECT_EQ(info.readCycleDone, 1);
    EXPECT_EQ(PLC_driver.cycleProgress, 3);

    // The empty rebuild has removed the old block, so it is added again to show that TV0x1
    // replaces it instead of joining it.
    AddListReadVar(&old);
    QList<Keyboard> host = keys({{"TV", 0, 1, ""}, {"Z", 0, 1, ""}});
    EXPECT_EQ(ReCreatReadVarList(host), 1);
    EXPECT_EQ(blocks(), "TV0x1");
    EXPECT_EQ(info.readCycleDone, 0);
    EXPECT_EQ(PLC_driver.cycleProgress, 0);

    // Only unknown areas: the list is emptied, the cycle still restarts.
    info.readCycleDone = 1;
    QList<Keyboard> unknown = keys({{"Z", 0, 1, ""}});
    EXPECT_EQ(ReCreatReadVarList(unknown), 0);
    EXPECT_TRUE(PLC_driver.readList.isEmpty());
    EXPECT_EQ(info.readCycleDone, 0);
}

TEST_F(GroupingTest, RebuildBeforeSetComInfoChangesNothing)
{
    RW_VAR old = makeVar("D", 1, 1);
    AddListReadVar(&old);
    // Cleared only after the old block is in the list. The rebuild then returns 0 although one
    // block remains, and start 1 instead of the host's 0 proves it is the old one.
    PLC_driver.comInfo = nullptr;
    QList<Keyboard> host = keys({{"D", 0, 1, ""}});
    EXPECT_EQ(ReCreatReadVarList(host), 0);
    ASSERT_EQ(PLC_driver.readList.size(), 1);
    EXPECT_EQ(PLC_driver.readList[0].startAddr, 1);
}

TEST_F(GroupingTest, HugeOrNegativeVariablesStayWithinTheirArea)
{
    // Blocks never reach past what the area's image holds, however large
    // the host's count or start.
    struct Case {
        const char* what;
        Var var;
        // With one byte per block the 8000 bits of M give 1000 blocks, the last at 999 * 8 = 7992.
        // For CV the range ends at -2000000000 + 2000000005 = 5, so only 0 to 4 remain. TV 200
        // plus INT_MAX does not fit an int, yet must still end at 255.
        int blocks; // with maxPerFrame 1
        int lastStart;
    } cases[] = {
        {"words", {"D", 0, 2000000000, ""}, 8000, 7999},
        {"bits", {"M", 0, 2000000000, ""}, 1000, 7992},
        // "32CV" counts k counters as k + 1: room for 56 counters is 57 units.
        {"32-bit counters", {"32CV", 0, 2000000000, ""}, 56, 55},
        {"largest count from a large start", {"TV", 200, INT_MAX, ""}, 56, 255},
        {"negative start", {"CV", -2000000000, 2000000005, ""}, 5, 4},
        {"start beyond the area", {"D", 2000000000, 2000000000, ""}, 0, 0},
        {"negative count", {"D", 10, -5, ""}, 0, 0},
    };
    info.maxPerFrame = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QList<Keyboard> host = keys({c.var});
        EXPECT_EQ(ReCreatReadVarList(host), c.blocks);
        ASSERT_EQ(PLC_driver.readList.size(), c.blocks);
        // QList::last() must not be called on an empty list, and two cases expect no blocks.
        if (c.blocks > 0) {
            EXPECT_EQ(PLC_driver.readList.last().startAddr, c.lastStart);
        }
    }
}

} // namespace
