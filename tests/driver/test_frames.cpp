// Request frames byte for byte: block reads, block writes and force frames,
// their bookkeeping, and the image update that starts a write job.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"

#include "Func_Read.h"
#include "Func_Write.h"
#include "wireCodec.h"

#include <climits>

namespace
{

using Builder = void (*)(RW_VAR*);

// A variable whose every field carries a distinct value, so that a copy
// that drops or alters one shows.
RW_VAR richVar(const char* area, int start, int count, const QByteArray& data)
{
    RW_VAR v = makeVar(area, start, count, data, 3, 44);
    v.operation = 1;
    v.linkParam1 = 5;
    v.linkParam2 = 6;
    v.hostInt1 = 7;
    v.auxText = QStringLiteral("aux");
    v.hostInt2 = 9;
    v.stationNo = 10;
    v.bitWriteMark = 12;
    v.auxInt = 13;
    return v;
}

class FrameTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // Values a builder must overwrite, or keep when it builds nothing.
        info.framesExpected = 7;
        info.framesAnswered = 5;
    }

    // Runs build on a copy of var and checks the one record it appended.
    void expectFrame(Builder build, const RW_VAR& var, const char* frame, int frameLen,
                     int replyLen, int replyDataOffset, int replyDataLen)
    {
        // Builders take a non-const pointer, so the test hands over a copy and compares it with
        // the original to show that the caller's variable stays unaltered.
        RW_VAR given = var;
        build(&given);
        expectSameVar(given, var);
        // This has to be fatal, since first() below must not be called on an empty queue.
        ASSERT_EQ(PLC_driver.frameQueue.size(), 1);
        const Protocol& p = PLC_driver.frameQueue.first();
        EXPECT_EQ(readable(p.frame), readable(wire(frame)));
        EXPECT_EQ(p.frameLen, frameLen);
        EXPECT_EQ(p.frame.size(), frameLen);
        EXPECT_EQ(p.replyLen, replyLen);
        EXPECT_EQ(p.replyDataOffset, replyDataOffset);
        EXPECT_EQ(p.replyDataLen, replyDataLen);
        expectSameVar(p.var, var);
        // A successful build starts the count afresh: 7 expected and 5 answered become 1 and 0,
        // whatever an earlier job left there.
        EXPECT_EQ(info.framesExpected, 1);
        EXPECT_EQ(info.framesAnswered, 0);
    }

    // The counterpart of expectFrame: a builder that refuses must leave the queue empty and the
    // counters at the 7 and 5 set beforehand, so a refused job cannot disturb the bookkeeping.
    void expectNoFrame(Builder build, const RW_VAR& var)
    {
        RW_VAR given = var;
        build(&given);
        expectSameVar(given, var);
        EXPECT_TRUE(PLC_driver.frameQueue.isEmpty());
        EXPECT_EQ(info.framesExpected, 7);
        EXPECT_EQ(info.framesAnswered, 5);
    }
};

struct ReadCase {
    const char* behaviour;
    Builder build;
    const char* area;
    int start;
    int count;
    const char* frame;
    // A read reply is STX, two hex characters per byte, ETX and two checksum characters. With n
    // bytes read, replyDataLen is 2n and replyLen is 2n + 4: one D word gives 4 and 8, 400 bytes
    // give 800 and 804.
    int replyLen;
    int replyDataLen;
};

TEST_F(FrameTest, BlockReadsAreBuiltByteForByteWithTheirReplyBookkeeping)
{
    // Word areas add two bytes per address to their base, so D100 is 0x4000 + 2 * 100 = 0x40C8.
    // Bit areas add start / 8, and their count is already in bytes, so M13 with count 2 reads
    // bytes 1 and 2. The checksum is the low byte of the sum of all characters after STX up to and
    // including ETX: for D100 the sum is 0x1E9, sent as E9. The three 32CV lengths follow 4 *
    // (count - 1): 0, 4 and 8 bytes.
    const std::vector<ReadCase> cases = {
        {"D100, one word: the worked example", ReadRegister, "D", 100, 1, "<STX>E00 40C8 02<ETX>E9",
         8, 4},
        {"SM8000 reads from the SM base", ReadRegister, "SM", 0, 1, "<STX>E00 01C0 01<ETX>DD", 6,
         2},
        {"SD8255 is the last SD word", ReadRegister, "SD", 255, 1, "<STX>E00 0FFE 02<ETX>0B", 8, 4},
        {"X20 octal, two bytes", ReadRegister, "X", 16, 2, "<STX>E00 0242 02<ETX>D2", 8, 4},
        {"Y0 reads from the Y base", ReadRegister, "Y", 0, 2, "<STX>E00 0180 02<ETX>D3", 8, 4},
        {"S0 reads from the S base", ReadRegister, "S", 0, 1, "<STX>E00 0280 01<ETX>D3", 6, 2},
        {"T0 reads from the T base", ReadRegister, "T", 0, 1, "<STX>E00 0200 01<ETX>CB", 6, 2},
        {"C0 reads from the C base", ReadRegister, "C", 0, 1, "<STX>E00 01E0 01<ETX>DF", 6, 2},
        {"a bit start off a byte boundary reads the byte holding it", ReadBool, "M", 13, 2,
         "<STX>E00 0001 02<ETX>CB", 8, 4},
        {"TV1 is two bytes above the TV base", ReadRegister, "TV", 1, 1, "<STX>E00 1002 02<ETX>CD",
         8, 4},
        {"CV199 is the last CV word", ReadRegister, "CV", 199, 1, "<STX>E00 0B8E 02<ETX>F9", 8, 4},
        {"D7999 is the highest address, 0x7E7E", ReadRegister, "D", 7999, 1,
         "<STX>E00 7E7E 02<ETX>02", 8, 4},
        {"32CV200, one counter (count 2), four bytes", ReadRegister, "32CV", 0, 2,
         "<STX>E00 0C00 04<ETX>DF", 12, 8},
        {"32CV201 is four bytes above the base", ReadRegister, "32CV", 1, 2,
         "<STX>E00 0C04 04<ETX>E3", 12, 8},
        {"32CV count 3 (two counters) reads 8 bytes", ReadRegister, "32CV", 0, 3,
         "<STX>E00 0C00 08<ETX>E3", 20, 16},
        {"32CV count 1 reads 0 bytes", ReadRegister, "32CV", 0, 1, "<STX>E00 0C00 00<ETX>DB", 4, 0},
        {"a byte count above 255 sends its low 8 bits, bookkeeping keeps all", ReadRegister, "D", 0,
         200, "<STX>E00 4000 90<ETX>D5", 804, 800},
        {"an address above 0xFFFF sends its low 16 bits", ReadRegister, "D", 30000, 1,
         "<STX>E00 2A60 02<ETX>E3", 8, 4},
        {"ReadBool with a word-area name uses base 0", ReadBool, "D", 16, 2,
         "<STX>E00 0002 02<ETX>CC", 8, 4},
        {"ReadAnalog with a bit-area name uses base 0", ReadAnalog, "M", 5, 2,
         "<STX>E00 000A 04<ETX>DD", 12, 8},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Each case needs an empty queue, because expectFrame accepts exactly one record, and
        // counters that differ from 1 and 0, or an untouched counter would pass.
        PLC_driver.frameQueue.clear();
        info.framesExpected = 7;
        info.framesAnswered = 5;
        // A read frame has 13 characters whatever it asks for: STX, 3 of command, 4 of address, 2
        // of count, ETX and 2 of checksum. Reply data starts at offset 1, just behind STX.
        expectFrame(c.build, richVar(c.area, c.start, c.count, QByteArray()), c.frame, 13,
                    c.replyLen, 1, c.replyDataLen);
    }
}

TEST_F(FrameTest, ReadsOfNamesOutsideTheTwelveBuildNothingAndKeepTheCounters)
{
    for (const char* name : {"d", "x", "sm", "Sm", "32cv", "D1", "M0", "DD", "X ", " X", "", "R"}) {
        SCOPED_TRACE(name);
        // Neither queue nor counters are reset between the names, so one wrongly built frame makes
        // the names after it fail too; look at the first failing name.
        expectNoFrame(ReadRegister, makeVar(name, 0, 1));
    }
}

TEST_F(FrameTest, EachBuildAppendsOneRecordAtTheEndOfTheQueue)
{
    // A read and a force frame are queued in turn, so the test covers both kinds of builder. A
    // builder that cleared the queue or put its record in front would fail the size or the order
    // check.
    RW_VAR first = makeVar("D", 100, 1);
    RW_VAR second = makeVar("Y", 8, 1, bytes({1}));
    ReadRegister(&first);
    WriteRegister(&second);
    ASSERT_EQ(PLC_driver.frameQueue.size(), 2);
    EXPECT_EQ(readable(PLC_driver.frameQueue.at(0).frame),
              readable(wire("<STX>E00 40C8 02<ETX>E9")));
    EXPECT_EQ(readable(PLC_driver.frameQueue.at(1).frame), readable(wire("<STX>E7 080C<ETX>5A")));
}

struct WriteCase {
    const char* behaviour;
    Builder build;
    const char* area;
    int start;
    int count;
    QByteArray data;
    const char* frame;
    // A force frame is 10 characters long: STX, 2 of command, 4 of address, ETX and 2 of checksum.
    // A block write has 13 plus two per data byte, so 2 bytes give 17 and 6 bytes give 25.
    int frameLen;
};

TEST_F(FrameTest, WriteFramesAreBuiltByteForByteAndExpectTheAcknowledgement)
{
    // Force addresses count bits and go out low byte first: Y at 8 is 0x0C00 + 8 = 0x0C08, sent as
    // 080C. Block writes count bytes and send the high byte first. Only a first data byte of
    // exactly 1 forces on; 2, 0x31 and empty data all force off. A block write carries 2 * count
    // bytes in each word area, 32CV included, so count 3 writes 6 bytes there.
    const std::vector<WriteCase> cases = {
        {"Y10 octal on: the worked force example", WriteRegister, "Y", 8, 1, bytes({1}),
         "<STX>E7 080C<ETX>5A", 10},
        {"a first data byte 0 forces off", WriteRegister, "Y", 8, 1, bytes({0}),
         "<STX>E8 080C<ETX>5B", 10},
        {"a first data byte 2 forces off", WriteRegister, "Y", 8, 1, bytes({2}),
         "<STX>E8 080C<ETX>5B", 10},
        {"a first data byte 0x31 forces off", WriteRegister, "Y", 8, 1, bytes({0x31}),
         "<STX>E8 080C<ETX>5B", 10},
        {"empty data forces off", WriteRegister, "Y", 8, 1, QByteArray(), "<STX>E8 080C<ETX>5B",
         10},
        {"M0 on is bit address 0", WriteRegister, "M", 0, 1, bytes({1}), "<STX>E7 0000<ETX>3F", 10},
        {"S999 is force bit 0x17E7", WriteRegister, "S", 999, 1, bytes({1}), "<STX>E7 E717<ETX>63",
         10},
        {"T0 is force bit 0x1000", WriteRegister, "T", 0, 1, bytes({1}), "<STX>E7 0010<ETX>40", 10},
        {"C255 is force bit 0x0FFF", WriteRegister, "C", 255, 1, bytes({1}), "<STX>E7 FF0F<ETX>81",
         10},
        {"a force frame sends the address low byte first: 0x40C8 as C840", WriteBool, "M", 0x40C8,
         1, bytes({1}), "<STX>E7 C840<ETX>5E", 10},
        {"a bit write with count 3 still sends one force frame", WriteRegister, "Y", 8, 3,
         bytes({1, 0, 1}), "<STX>E7 080C<ETX>5A", 10},
        {"WriteBool with a name outside the six uses base 0", WriteBool, "X", 8, 1, bytes({1}),
         "<STX>E7 0800<ETX>47", 10},
        {"D0 0x1234: the worked block write, bytes unswapped", WriteRegister, "D", 0, 1,
         bytes({0x34, 0x12}), "<STX>E10 4000 02 3412<ETX>99", 17},
        {"32CV201, one counter: 4 bytes at 0x0C04", WriteRegister, "32CV", 1, 2,
         bytes({0x78, 0x56, 0x34, 0x12}), "<STX>E10 0C04 04 78563412<ETX>88", 21},
        {"32CV count 3 writes 2 x count bytes", WriteRegister, "32CV", 0, 3,
         bytes({1, 2, 3, 4, 5, 6}), "<STX>E10 0C00 06 010203040506<ETX>37", 25},
        {"SD8255 block write, upper-case data", WriteRegister, "SD", 255, 1, bytes({0xEF, 0xBE}),
         "<STX>E10 0FFE 02 EFBE<ETX>1E", 17},
        {"TV0 block write", WriteRegister, "TV", 0, 1, bytes({0xAB, 0xCD}),
         "<STX>E10 1000 02 ABCD<ETX>D6", 17},
        {"CV1 block write", WriteRegister, "CV", 1, 1, bytes({0x34, 0x12}),
         "<STX>E10 0A02 02 3412<ETX>A8", 17},
        {"only the first 2 x count data bytes are sent", WriteRegister, "D", 0, 3,
         bytes({0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}),
         "<STX>E10 4000 06 ABCDEF012345<ETX>97", 25},
        {"WriteAnalog with a name outside the five uses base 0", WriteAnalog, "M", 5, 1,
         bytes({0x00, 0xFF}), "<STX>E10 000A 02 00FF<ETX>C8", 17},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        PLC_driver.frameQueue.clear();
        info.framesExpected = 7;
        info.framesAnswered = 5;
        // The reply to a write is the single acknowledgement character, hence a reply length of 1
        // with no data in it.
        expectFrame(c.build, richVar(c.area, c.start, c.count, c.data), c.frame, c.frameLen, 1, 0,
                    0);
    }
}

struct RefusedCase {
    const char* behaviour;
    Builder build;
    const char* area;
    int start;
    int count;
    QByteArray data;
};

TEST_F(FrameTest, WritesThatCannotBeFilledFromTheirDataBuildNothing)
{
    // A block write needs at least 2 * count data bytes: D with count 2 needs 4 and gets 3. The
    // negative count is refused although its data would be long enough for one word. Surplus data,
    // in contrast, is accepted and cut, as the write cases above show.
    const std::vector<RefusedCase> cases = {
        {"X is never written", WriteRegister, "X", 8, 1, bytes({1})},
        {"a lower-case name", WriteRegister, "y", 8, 1, bytes({1})},
        {"a name outside the twelve", WriteRegister, "Q", 0, 1, bytes({1, 2})},
        {"a block write with one byte short", WriteRegister, "D", 0, 2, bytes({1, 2, 3})},
        {"a block write with no data", WriteRegister, "D", 0, 1, QByteArray()},
        {"a 32CV counter with two of its four bytes", WriteRegister, "32CV", 0, 2, bytes({1, 2})},
        {"a block write with a negative count", WriteRegister, "D", 0, -1, bytes({1, 2})},
        {"WriteAnalog itself refuses short data", WriteAnalog, "CV", 0, 2, bytes({1, 2})},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        expectNoFrame(c.build, richVar(c.area, c.start, c.count, c.data));
    }
}

struct Ended {
    int type, id, status;
};
// Filled by recordEnd, which as a plain function pointer can only reach a global; each case clears
// it before it registers the callback.
std::vector<Ended> ended;
void recordEnd(int, int type, int id, int status)
{
    ended.push_back({type, id, status});
}

// A write for which no frame can be built ends at once as a failed request,
// whatever the reason, and the write behind it is served next.
TEST_F(FrameTest, AWriteWithNoFrameEndsAsFailedAndTheNextWriteIsServed)
{
    // The short write goes to D5 with count 2, which is why D5 and D6 are checked below for
    // staying 0.
    const std::vector<RefusedCase> cases = {
        {"X", WriteRegister, "X", 8, 1, bytes({1})},
        {"a name outside the twelve", WriteRegister, "Q", 0, 1, bytes({1, 2})},
        {"a block write with one byte short", WriteRegister, "D", 5, 2, bytes({1, 2, 3})},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        resetDriver();
        SetComInfo(&info);
        ended.clear();
        RegistCallBackFuncIntf(recordEnd, 0);
        // Both writes share type 4 and differ in their id, so the id alone tells which of them
        // ended and which is still queued.
        RW_VAR refused = makeVar(c.area, c.start, c.count, c.data, 4, 1);
        RW_VAR next = makeVar("D", 0, 1, bytes({0x34, 0x12}), 4, 2);
        AddListWriteVar(&refused);
        AddListWriteVar(&next);

        // The refused write uses up this call: its callback has fired and its entry is gone, yet
        // no frame is returned. A null result therefore does not mean that the lists are empty,
        // and a caller has to ask again to get the next write.
        EXPECT_EQ(ComCommunication(), nullptr);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].type, 4);
        EXPECT_EQ(ended[0].id, 1);
        // Status 2 reports failure; an acknowledged write reports 1.
        EXPECT_EQ(ended[0].status, 2);
        ASSERT_EQ(PLC_driver.writeList.size(), 1);
        EXPECT_EQ(PLC_driver.writeList.first().requesterId, 2);
        EXPECT_EQ(PLC_driver.image.imageD[5], 0);
        EXPECT_EQ(PLC_driver.image.imageD[6], 0);

        // The second call serves the write that was waiting, so one unusable entry does not block
        // the list.
        const Protocol* p = ComCommunication();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(readable(p->frame), readable(wire("<STX>E10 4000 02 3412<ETX>99")));
    }
}

struct ImageCase {
    const char* behaviour;
    const char* area;
    int start;
    int count;
    QByteArray data;
    bool commFailed;
    const char* frame; // null: no frame
    // Receives a zeroed image and sets what the write should have stored; an empty body means that
    // the image must stay zero.
    void (*expect)(RegisterImage&);
};

TEST_F(FrameTest, StartingAWriteJobPutsTheValueIntoTheImage)
{
    // Data bytes are stored low byte first, so 34 12 becomes 0x1234. Bits are placed from start
    // upwards: X at 3 with two ones sets bits 3 and 4, which is 0x18, and Y at 8 with 1, 0, 1 sets
    // bits 0 and 2 of byte 1, which is 0x05. The Y case also shows that the image takes all three
    // bits while the frame forces only the first.
    const std::vector<ImageCase> cases = {
        {"a block write shows its value at once", "D", 0, 1, bytes({0x34, 0x12}), false,
         "<STX>E10 4000 02 3412<ETX>99", [](RegisterImage& i) { i.imageD[0] = 0x1234; }},
        {"with commFailed set too", "D", 0, 1, bytes({0x34, 0x12}), true,
         "<STX>E10 4000 02 3412<ETX>99", [](RegisterImage& i) { i.imageD[0] = 0x1234; }},
        {"X builds no frame but its bits still enter the image", "X", 3, 2, bytes({1, 1}), false,
         nullptr, [](RegisterImage& i) { i.imageX[0] = 0x18; }},
        {"X with commFailed set as well", "X", 3, 2, bytes({1, 1}), true, nullptr,
         [](RegisterImage& i) { i.imageX[0] = 0x18; }},
        {"a bit write of count 3 puts all three bits in", "Y", 8, 3, bytes({1, 0, 1}), false,
         "<STX>E7 080C<ETX>5A", [](RegisterImage& i) { i.imageY[1] = 0x05; }},
        {"a refused short block write leaves the image alone", "D", 0, 2, bytes({1, 2, 3}), false,
         nullptr, [](RegisterImage&) {}},
        {"a 32CV write shows its counter", "32CV", 1, 2, bytes({0x78, 0x56, 0x34, 0x12}), false,
         "<STX>E10 0C04 04 78563412<ETX>88", [](RegisterImage& i) { i.image32CV[1] = 0x12345678; }},
        {"a name outside the twelve changes nothing", "d", 0, 1, bytes({0x34, 0x12}), false,
         nullptr, [](RegisterImage&) {}},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        resetDriver();
        SetComInfo(&info);
        // Set after the reset, so that the reset cannot undo it. The flag must neither keep the
        // value out of the image nor be changed by the write.
        PLC_driver.commFailed.store(c.commFailed);
        RW_VAR var = makeVar(c.area, c.start, c.count, c.data);
        WriteRegister(&var);
        if (c.frame == nullptr) {
            EXPECT_TRUE(PLC_driver.frameQueue.isEmpty());
        } else {
            ASSERT_EQ(PLC_driver.frameQueue.size(), 1);
            EXPECT_EQ(readable(PLC_driver.frameQueue.first().frame), readable(wire(c.frame)));
        }
        RegisterImage expected;
        // The comparison below covers the whole object byte by byte, padding included, so the
        // expected image is zeroed as raw memory. It also catches a store into an area the case
        // does not mention.
        std::memset(&expected, 0, sizeof expected);
        c.expect(expected);
        EXPECT_EQ(std::memcmp(&expected, &PLC_driver.image, sizeof expected), 0);
        EXPECT_EQ(PLC_driver.commFailed.load(), c.commFailed);
    }
}

// The encoder on its own: field order and field limits.
struct EncodeCase {
    const char* behaviour;
    qen::Command command;
    // This is the final wire address. The encoder knows no areas, so the base and the scaling must
    // already be applied by its caller.
    uint32_t address;
    uint32_t byteCount;
    QByteArray data;
    const char* frame;
};

TEST(FrameEncoder, FieldsAreUpperCaseHexInTheirOrderAndCutToTheirWidth)
{
    // The same address 0x40C8 travels as 40C8 in a block command and as C840 in a force command.
    // Oversized fields are cut before the checksum is taken: 0x12A60 and 0x190 go out as 2A60 and
    // 90, and EA is the sum over those characters.
    const std::vector<EncodeCase> cases = {
        {"block read, address high nibble first", qen::Command::BlockRead, 0x40C8, 2, QByteArray(),
         "<STX>E00 40C8 02<ETX>E9"},
        {"block write, address high nibble first, data in order", qen::Command::BlockWrite, 0x4000,
         2, bytes({0x34, 0x12}), "<STX>E10 4000 02 3412<ETX>99"},
        {"force on, address low byte first", qen::Command::ForceOn, 0x40C8, 0, QByteArray(),
         "<STX>E7 C840<ETX>5E"},
        {"force off, address low byte first", qen::Command::ForceOff, 0x40C8, 0, QByteArray(),
         "<STX>E8 C840<ETX>5F"},
        {"only the low 16 address bits and 8 count bits travel", qen::Command::BlockRead, 0x12A60,
         0x190, QByteArray(), "<STX>E00 2A60 90<ETX>EA"},
        {"a block read carries no data even when given some", qen::Command::BlockRead, 0x4000, 0,
         bytes({1, 2}), "<STX>E00 4000 00<ETX>CC"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Empty data is passed as a null pointer with size 0, the form that reads and force frames
        // use here.
        const QByteArray frame =
            qen::encodeFrame(c.command, c.address, c.byteCount,
                             c.data.isEmpty() ? nullptr : c.data.constData(), c.data.size());
        EXPECT_EQ(readable(frame), readable(wire(c.frame)));
    }
}

TEST(FrameEncoder, NibblesBecomeDigitsThenUpperCaseLetters)
{
    // Joining the sixteen results lets one comparison check each digit and its position. Letter
    // case matters beyond looks: the checksum adds up the characters, and a lower-case letter
    // would raise it by 0x20.
    std::string chars;
    for (unsigned v = 0; v < 16; ++v)
        chars += qen::hexChar(v);
    EXPECT_EQ(chars, "0123456789ABCDEF");
    EXPECT_EQ(qen::hexChar(0x1A), 'A'); // only the low four bits count
}

} // namespace
