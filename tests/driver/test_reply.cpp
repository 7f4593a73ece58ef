// The reply path: the shape check, the verdict and its result code, and the
// decoding of data replies into the image, which must stay inside its
// arrays whatever the head frame's bookkeeping says.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"
#include "imageSnapshot.h"

#include "Func_Check.h"
#include "Func_DealData.h"
#include "Func_GetOrSetData.h"
#include "Func_Read.h"
#include "Func_Write.h"
#include "wireCodec.h"

#include <QMutexLocker>

#include <chrono>
#include <climits>
#include <future>

namespace
{

using Image = RegisterImage;

void nothing(Image&) {}

struct ReturnValueCase {
    int requesterType;
    int resultClass;
    int code;
};

// Classes 1, 2, 3, 5, 6 and 7 have the bases 11, 41, 71, 111, 141 and 171, to which a requester
// type of 1 to 11 is added: type 3 in class 2 gives 41 + 3 = 44. Other types, INT_MIN and INT_MAX
// included, get the bare base, so no sum can overflow or run into the next class.
TEST(GetDriverReturnValue, MapsRequesterTypeAndResultClassByTheTable)
{
    const std::vector<ReturnValueCase> cases = {
        // Class 0 and class 4 have one code whatever the requester.
        {5, 0, 1},
        {0, 0, 1},
        {12, 0, 1},
        {5, 4, 100},
        {-1, 4, 100},
        // Base plus requester type for types 1 to 11.
        {1, 1, 12},
        {11, 1, 22},
        {3, 2, 44},
        {11, 2, 52},
        {3, 3, 74},
        {11, 3, 82},
        {1, 5, 112},
        {11, 5, 122},
        {1, 6, 142},
        {11, 6, 152},
        {1, 7, 172},
        {11, 7, 182},
        // The base alone for other types.
        {0, 1, 11},
        {12, 1, 11},
        {-1, 2, 41},
        {0, 2, 41},
        {12, 3, 71},
        {INT_MIN, 3, 71},
        {0, 5, 111},
        {INT_MAX, 6, 141},
        {0, 7, 171},
        // Classes outside 0 to 7.
        {1, 8, 200},
        {1, -1, 200},
        {0, INT_MAX, 200},
    };
    for (const ReturnValueCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << c.requesterType << ", class " << c.resultClass);
        EXPECT_EQ(GetDriverReturnValue(c.requesterType, c.resultClass), c.code);
    }
}

struct ShapeCase {
    const char* behaviour;
    const char* reply;
    int length; // -1: the reply's own length
    // 2 for the acknowledgement, 1 for a data reply, 0 for anything else.
    int result;
};

// The checksum is the low byte of the sum of the characters after STX up to and including ETX, as
// two upper-case hex digits: for 3412 that is 0x33 + 0x34 + 0x31 + 0x32 + 0x03 = 0xCD. The row
// ending in 19B has a sum that fits, 0x9B, so it fails on the position of ETX alone.
TEST(CheckGetData, TellsDataRepliesAndTheAcknowledgementFromEverythingElse)
{
    const std::vector<ShapeCase> cases = {
        {"the acknowledgement byte", "<ACK>", -1, 2},
        {"one byte that is not ACK", "<NAK>", -1, 0},
        {"one printable byte", "A", -1, 0},
        {"an empty reply", "", -1, 0},
        {"a well-formed reply of 4 bytes is still too short", "<STX><ETX>03", -1, 0},
        {"a well-formed reply of 5 bytes is still too short", "<STX>3<ETX>36", -1, 0},
        {"the shortest valid data reply, 6 bytes", "<STX>34<ETX>6A", -1, 1},
        {"the worked data reply", "<STX>3412<ETX>CD", -1, 1},
        {"a wrong checksum", "<STX>3412<ETX>CE", -1, 0},
        {"swapped checksum characters", "<STX>3412<ETX>DC", -1, 0},
        {"a lower-case checksum", "<STX>3412<ETX>cd", -1, 0},
        {"a lower-case second checksum character", "<STX>3412<ETX>Cd", -1, 0},
        {"a lower-case first checksum character", "<STX>3412<ETX>cD", -1, 0},
        {"no STX in front", "X3412<ETX>CD", -1, 0},
        {"ACK in front of data", "<ACK>3412<ETX>CD", -1, 0},
        {"a right checksum but no ETX three from the end", "<STX>34<ETX>19B", -1, 0},
        {"data characters are not examined", "<STX>3a<ETX>97", -1, 1},
        {"the length given is what is judged", "<ACK>3412", 1, 2},
        {"a length beyond the array is the array's length", "<ACK>", 50, 2},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        QByteArray reply = wire(c.reply);
        const QByteArray copy = reply;
        // A length of 1 on ACK followed by 3412 judges the first byte alone, and a length of 50 on
        // a one-byte array must not read past it.
        EXPECT_EQ(CheckGetData(&reply, c.length < 0 ? reply.size() : c.length), c.result);
        EXPECT_EQ(reply, copy);
    }
}

struct DigitCase {
    unsigned code;
    unsigned value;
};

// The values follow the code, not hex validity. Below 0x30 gives 0, 0x30 to 0x3F gives the low
// four bits, and from 'A' on it is the low four bits of code - 0x37: 'Z' is 0x5A - 0x37 = 0x23, so
// 3. The row for 0x40 stands apart with 0, where that subtraction would give 9.
TEST(HexDigitValue, GivesEveryCharacterAValueWithoutError)
{
    const std::vector<DigitCase> cases = {
        {0x00, 0}, {0x2F, 0}, {'0', 0},  {'9', 9},  {0x3A, 10}, {0x3F, 15},
        {0x40, 0}, {'A', 10}, {'F', 15}, {'G', 0},  {'a', 10},  {'f', 15},
        {'g', 0},  {'Z', 3},  {0x7F, 8}, {0x80, 9}, {0xFF, 8},
    };
    for (const DigitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code);
        EXPECT_EQ(qen::hexDigitValue(static_cast<unsigned char>(c.code)), c.value);
    }
    EXPECT_EQ(qen::decodeHexByte("3a"), 0x3Au);
    // ':' is 0x3A and counts as 10 in the high digit, hence 10 * 16 + 0.
    EXPECT_EQ(qen::decodeHexByte(":0"), 0xA0u);
}

// Decodes reply as the reply check does, under the image mutex.
void storeLocked(QByteArray& reply)
{
    QMutexLocker lock(&PLC_driver.imageMutex);
    SaveToLocalDataErea(&reply);
}

// Queues the block read of one variable, built by the read builder. A bit
// start off a byte boundary only comes from a direct ReadBool call.
void queueRead(const char* area, int start, int count, int requesterType = 0)
{
    // Decoding follows the head frame, so an older frame left in the queue would decide where the
    // reply goes.
    PLC_driver.frameQueue.clear();
    RW_VAR var = makeVar(area, start, count, QByteArray(), requesterType);
    // M at 13 leaves 13 % 8 = 5 and goes to ReadBool; -16 and INT_MIN are multiples of 8 and take
    // the register path.
    if (var.areaName == QLatin1String("M") && start % 8 != 0)
        ReadBool(&var);
    else
        ReadRegister(&var);
}

using ReplyTest = DriverTest;

struct DecodeCase {
    const char* behaviour;
    const char* area;
    int start;
    int count;
    const char* reply;
    // Edits a copy of the image into what it must look like after the decode. It is a plain
    // function pointer, so the lambdas in the tables cannot capture anything.
    void (*expect)(Image&);
};

// Each case starts from an image filled with 0x5A bytes.
void runDecodeCases(const std::vector<DecodeCase>& cases)
{
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fillImage(0x5A);
        queueRead(c.area, c.start, c.count);
        ASSERT_EQ(PLC_driver.frameQueue.size(), 1);
        // Taken after the frame is built, so any difference found later is due to the decode
        // alone.
        Image expected = PLC_driver.image;
        c.expect(expected);
        const SurroundingBytes around = SurroundingBytes::take();
        QByteArray reply = wire(c.reply);
        const QByteArray copy = reply;
        storeLocked(reply);
        expectImage(expected);
        EXPECT_TRUE(around == SurroundingBytes::take());
        EXPECT_EQ(reply, copy);
        EXPECT_EQ(PLC_driver.frameQueue.size(), 1); // the head frame stays queued
    }
}

// Two hex characters make a byte, and multi-byte values come low byte first: 3412 is the bytes
// 0x34, 0x12 and the word 0x1234. Word areas use the start address as the index, while bit areas
// divide it by 8, so C at 248 lands in imageC[31] and M at 13 in imageM[1]. Where reply and frame
// disagree on the length, the shorter one decides.
TEST_F(ReplyTest, DataRepliesAreDecodedIntoTheArrayOfTheHeadFramesArea)
{
    runDecodeCases({
        {"D100 from 3412 is 0x1234", "D", 100, 1, "<STX>3412<ETX>CD",
         [](Image& i) { i.imageD[100] = 0x1234; }},
        {"M16 from A50F: bytes 2 and 3 as they come", "M", 16, 2, "<STX>A50F<ETX>EF",
         [](Image& i) {
             i.imageM[2] = 0xA5;
             i.imageM[3] = 0x0F;
         }},
        {"32CV200 from 78563412 is 0x12345678", "32CV", 0, 2, "<STX>78563412<ETX>A7",
         [](Image& i) { i.image32CV[0] = 0x12345678; }},
        {"two SD values, each low byte first", "SD", 0, 2, "<STX>34127856<ETX>A7",
         [](Image& i) {
             i.imageSD[0] = 0x1234;
             i.imageSD[1] = 0x5678;
         }},
        {"Y", "Y", 0, 1, "<STX>C3<ETX>79", [](Image& i) { i.imageY[0] = 0xC3; }},
        {"X", "X", 8, 1, "<STX>C3<ETX>79", [](Image& i) { i.imageX[1] = 0xC3; }},
        {"SM goes to imageSM, not imageS", "SM", 8, 1, "<STX>C3<ETX>79",
         [](Image& i) { i.imageSM[1] = 0xC3; }},
        {"S", "S", 16, 1, "<STX>C3<ETX>79", [](Image& i) { i.imageS[2] = 0xC3; }},
        {"T", "T", 0, 1, "<STX>C3<ETX>79", [](Image& i) { i.imageT[0] = 0xC3; }},
        {"C", "C", 248, 1, "<STX>C3<ETX>79", [](Image& i) { i.imageC[31] = 0xC3; }},
        {"TV", "TV", 255, 1, "<STX>3412<ETX>CD", [](Image& i) { i.imageTV[255] = 0x1234; }},
        {"CV", "CV", 0, 1, "<STX>3412<ETX>CD", [](Image& i) { i.imageCV[0] = 0x1234; }},
        {"a bit start off a byte boundary stores from the byte holding it", "M", 13, 1,
         "<STX>0F<ETX>79", [](Image& i) { i.imageM[1] = 0x0F; }},
        {"lower-case letters decode like upper-case ones", "X", 0, 1, "<STX>3a<ETX>97",
         [](Image& i) { i.imageX[0] = 0x3A; }},
        {"upper-case letters", "X", 0, 1, "<STX>3A<ETX>77", [](Image& i) { i.imageX[0] = 0x3A; }},
        {"the codes 0x3A, 0x30 give 0xA0", "X", 0, 1, "<STX>:0<ETX>6D",
         [](Image& i) { i.imageX[0] = 0xA0; }},
        {"the codes 0x40, 0x47 give 0x00", "X", 0, 1, "<STX>@G<ETX>8A",
         [](Image& i) { i.imageX[0] = 0x00; }},
        {"f and F both give 15", "X", 0, 1, "<STX>fF<ETX>AF", [](Image& i) { i.imageX[0] = 0xFF; }},
        {"codes below 0x30 give 0", "X", 0, 1, "<STX>\x1f/<ETX>51",
         [](Image& i) { i.imageX[0] = 0x00; }},
        {"codes above 0x7F by the letter rule", "X", 0, 1, "<STX>\xff\x80<ETX>82",
         [](Image& i) { i.imageX[0] = 0x89; }},
        {"a group past the reply's end is skipped, the image keeps its value", "D", 0, 3,
         "<STX>3412<ETX>CD", [](Image& i) { i.imageD[0] = 0x1234; }},
        {"no more groups than the frame's data length", "D", 0, 1, "<STX>34127856<ETX>A7",
         [](Image& i) { i.imageD[0] = 0x1234; }},
        {"a 32CV block of 0 bytes stores nothing", "32CV", 0, 1, "<STX>78563412<ETX>A7", nothing},
    });
}

TEST_F(ReplyTest, BitsOfADecodedByteAreConsecutiveAddressesLowestFirst)
{
    queueRead("M", 16, 2);
    QByteArray reply = wire("<STX>A50F<ETX>EF");
    storeLocked(reply);
    QByteArray bits;
    GetBitFromUC(bits, PLC_driver.image.imageM, 16, 16);
    // 0xA5 is 10100101 and reads the same from either end; 0x0F is what proves the order, as its
    // four ones come first.
    EXPECT_EQ(readable(bits), readable(bytes({1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0})));
}

// The frames reach past the array at either end. M at -16 covers bytes -2, -1 and 0, so its third
// value, 0xA5, is the first to be stored, in imageM[0]. At the far end 7992 / 8 = 999 is the last
// byte of imageM and the second value is dropped. The INT_MIN and INT_MAX starts check that index
// arithmetic does not wrap back into the array.
TEST_F(ReplyTest, DecodingNeverWritesOutsideTheArrayWhateverTheHeadFrameSays)
{
    runDecodeCases({
        {"D7999 is stored, SD8000 is not", "D", 7999, 2, "<STX>34127856<ETX>A7",
         [](Image& i) { i.imageD[7999] = 0x1234; }},
        {"element -1 is skipped, element 0 gets the second value", "D", -1, 2,
         "<STX>34127856<ETX>A7", [](Image& i) { i.imageD[0] = 0x5678; }},
        {"the last byte of imageM, not imageS", "M", 7992, 2, "<STX>A50F<ETX>EF",
         [](Image& i) { i.imageM[999] = 0xA5; }},
        {"bytes before imageM are skipped", "M", -16, 3, "<STX>0102A5<ETX>3C",
         [](Image& i) { i.imageM[0] = 0xA5; }},
        {"the last 32CV counter, nothing beyond the image", "32CV", 55, 3,
         "<STX>78563412AABBCCDD<ETX>BB", [](Image& i) { i.image32CV[55] = 0x12345678; }},
        {"the most negative 32CV start", "32CV", INT_MIN, 3, "<STX>78563412AABBCCDD<ETX>BB",
         nothing},
        {"the most negative bit start", "M", INT_MIN, 1, "<STX>C3<ETX>79", nothing},
        {"the largest word start", "D", INT_MAX, 1, "<STX>3412<ETX>CD", nothing},
        {"the largest bit start", "S", INT_MAX - 7, 1, "<STX>C3<ETX>79", nothing},
    });
}

struct BookkeepingCase {
    const char* behaviour;
    // Where the first group of characters starts in the reply; 1 is the place right behind STX.
    int replyDataOffset;
    // Counted in characters: a D value takes 4, so 3 hold no group.
    int replyDataLen;
    int start;
    void (*expect)(Image&);
};

// With offset -3 and length 8 the groups of four start at -3 and 1: the first is skipped but still
// uses up element 0, so 0x1234 goes to element 1. INT_MIN plus INT_MAX is -1, so that block ends
// before the reply begins. With length INT_MAX the second group would start at 5, where just ETX
// and the two checksum characters remain, and nothing more is stored.
TEST_F(ReplyTest, DecodingStaysInsideTheReplyAndTheArrayForAnyBookkeeping)
{
    const std::vector<BookkeepingCase> cases = {
        {"an offset before the reply skips the groups that start there", -3, 8, 0,
         [](Image& i) { i.imageD[1] = 0x1234; }},
        {"an offset beyond the reply stores nothing", INT_MAX, 8, 0, nothing},
        {"the most negative offset stores nothing", INT_MIN, INT_MAX, 0, nothing},
        {"a data length beyond the reply stores what the reply holds", 1, INT_MAX, 7999,
         [](Image& i) { i.imageD[7999] = 0x1234; }},
        {"a negative data length stores nothing", 1, -8, 0, nothing},
        {"a data length below one group stores nothing", 1, 3, 0, nothing},
    };
    for (const BookkeepingCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fillImage(0x5A);
        queueRead("D", 0, 1);
        ASSERT_EQ(PLC_driver.frameQueue.size(), 1);
        // The values are forced into the queued record itself, on top of a normal read of one D
        // register; the reference has to be used before the queue changes again.
        Protocol& head = PLC_driver.frameQueue[0];
        head.replyDataOffset = c.replyDataOffset;
        head.replyDataLen = c.replyDataLen;
        head.var.startAddr = c.start;
        Image expected = PLC_driver.image;
        c.expect(expected);
        const SurroundingBytes around = SurroundingBytes::take();
        QByteArray reply = wire("<STX>3412<ETX>CD");
        storeLocked(reply);
        expectImage(expected);
        EXPECT_TRUE(around == SurroundingBytes::take());
    }
}

// Lies in none of the image's arrays, so the decoders have no array to bound a write by and must
// store nothing.
unsigned short foreignWords[8];

TEST_F(ReplyTest, DecodersCalledDirectlyStayInsideTheArrayTheyAreGiven)
{
    fillImage(0x5A);
    queueRead("D", 0, 2);
    Image expected = PLC_driver.image;
    expected.imageSD[255] = 0x1234; // the pointer's array ends after one value
    std::memset(foreignWords, 0x11, sizeof foreignWords);
    const SurroundingBytes around = SurroundingBytes::take();
    QByteArray reply = wire("<STX>34127856<ETX>A7");
    {
        QMutexLocker lock(&PLC_driver.imageMutex);
        SaveWordToUS(&reply, &PLC_driver.image.imageSD[255]);
        SaveWordToUS(&reply, foreignWords);
        SaveBitToUC(&reply, reinterpret_cast<unsigned char*>(foreignWords));
        SaveWordToUI(&reply, reinterpret_cast<unsigned int*>(foreignWords));
    }
    expectImage(expected);
    EXPECT_TRUE(around == SurroundingBytes::take());
    for (unsigned short w : foreignWords)
        EXPECT_EQ(w, 0x1111);
}

TEST_F(ReplyTest, AHeadFrameOfAnUnknownAreaStoresNothing)
{
    fillImage(0x5A);
    queueRead("D", 0, 1);
    // Renamed after building, as an unknown area gets no frame of its own. Area names are
    // case-sensitive, so d is not D.
    PLC_driver.frameQueue[0].var.areaName = QStringLiteral("d");
    const Image before = PLC_driver.image;
    QByteArray reply = wire("<STX>3412<ETX>CD");
    storeLocked(reply);
    expectImage(before);
}

// Without a head frame there is no area, length or requester to go by. The verdict is 11, the
// class 1 base code, for a good data reply, an ACK and a null array alike. The test relies on the
// fixture to start it with an empty queue.
TEST_F(ReplyTest, WithAnEmptyFrameQueueNothingIsDecodedAndTheVerdictIsAFailure)
{
    fillImage(0x5A);
    const Image before = PLC_driver.image;
    const SurroundingBytes around = SurroundingBytes::take();
    QByteArray reply = wire("<STX>3412<ETX>CD");
    {
        // Scoped so that the mutex is free again before DealDataOfLocalArea, which takes it itself
        // when it stores a data reply.
        QMutexLocker lock(&PLC_driver.imageMutex);
        SaveToLocalDataErea(&reply);
        SaveBitToUC(&reply, PLC_driver.image.imageM);
        SaveWordToUS(&reply, PLC_driver.image.imageD);
        SaveWordToUI(&reply, PLC_driver.image.image32CV);
    }
    EXPECT_EQ(DealDataOfLocalArea(&reply, reply.size()), 11);
    QByteArray ack = wire("<ACK>");
    EXPECT_EQ(DealDataOfLocalArea(&ack, ack.size()), 11);
    EXPECT_EQ(DealDataOfLocalArea(nullptr, 0), 11);
    expectImage(before);
    EXPECT_TRUE(around == SurroundingBytes::take());
}

// The kind of frame at the head of the queue, which fixes the length a reply must have: 8 bytes, 6
// bytes, and 1 for the ACK of either write.
enum class Frame { Read2Bytes, Read1Byte, BlockWrite, Force };

struct VerdictCase {
    const char* behaviour;
    Frame frame;
    int requesterType;
    const char* reply; // null: no array at all
    int code;
    void (*expect)(Image&);
};

// The codes show how a reply is sorted: an empty or null one is class 2, a length other than the
// frame's is class 3, bad content of the right length is class 1, and a good reply gives 1. So a
// NAK to a read of type 3 is 71 + 3 = 74, because 1 byte is not 8, while a NAK to a block write of
// type 5 has the right length and is 11 + 5 = 16.
TEST_F(ReplyTest, EveryReplyGetsTheResultCodeOfItsClassAndOnlyGoodDataIsStored)
{
    const std::vector<VerdictCase> cases = {
        {"read, once-read type 3: no reply", Frame::Read2Bytes, 3, "", 44, nothing},
        {"read, type 3: 7 bytes", Frame::Read2Bytes, 3, "<STX>3412<ETX>C", 74, nothing},
        {"read, type 3: 8 bytes with a wrong checksum", Frame::Read2Bytes, 3, "<STX>3412<ETX>CE",
         14, nothing},
        {"read, type 3: a good reply is stored", Frame::Read2Bytes, 3, "<STX>3412<ETX>CD", 1,
         [](Image& i) { i.imageD[100] = 0x1234; }},
        {"read, cyclic type 0: no reply", Frame::Read2Bytes, 0, "", 41, nothing},
        {"read, type 0: 7 bytes", Frame::Read2Bytes, 0, "<STX>3412<ETX>C", 71, nothing},
        {"read, type 0: a wrong checksum", Frame::Read2Bytes, 0, "<STX>3412<ETX>CE", 11, nothing},
        {"read, type 3: bad envelope", Frame::Read2Bytes, 3, "X3412<ETX>CD", 14, nothing},
        {"read, type 3: ETX out of place", Frame::Read2Bytes, 3, "<STX>34121CD", 14, nothing},
        {"read, type 3: a lower-case checksum", Frame::Read2Bytes, 3, "<STX>3412<ETX>cd", 14,
         nothing},
        {"read, type 3: an ACK has the wrong length", Frame::Read2Bytes, 3, "<ACK>", 74, nothing},
        {"read, type 3: a NAK has the wrong length", Frame::Read2Bytes, 3, "<NAK>", 74, nothing},
        {"read, type 3: a reply one byte too long", Frame::Read2Bytes, 3, "<STX>3412<ETX>CDX", 74,
         nothing},
        {"read, type 3: no array is no reply", Frame::Read2Bytes, 3, nullptr, 44, nothing},
        {"read, type 11", Frame::Read2Bytes, 11, "<STX>3412<ETX>CE", 22, nothing},
        {"read, type 12 gets the base code", Frame::Read2Bytes, 12, "", 41, nothing},
        {"read, type -1 gets the base code", Frame::Read2Bytes, -1, "<STX>3412<ETX>C", 71, nothing},
        {"read: the shortest valid data reply", Frame::Read1Byte, 3, "<STX>34<ETX>6A", 1,
         [](Image& i) { i.imageM[0] = 0x34; }},
        {"block write, type 5: ACK is good and stores nothing", Frame::BlockWrite, 5, "<ACK>", 1,
         nothing},
        {"block write, type 5: NAK", Frame::BlockWrite, 5, "<NAK>", 16, nothing},
        {"block write, type 5: another single byte", Frame::BlockWrite, 5, "A", 16, nothing},
        {"block write, type 5: a data reply has the wrong length", Frame::BlockWrite, 5,
         "<STX>3412<ETX>CD", 76, nothing},
        {"block write, type 5: no reply", Frame::BlockWrite, 5, "", 46, nothing},
        {"force, type 11: ACK", Frame::Force, 11, "<ACK>", 1, nothing},
        {"force, type 11: NAK", Frame::Force, 11, "<NAK>", 22, nothing},
        {"force, type 11: no reply", Frame::Force, 11, "", 52, nothing},
        {"force, type 11: two ACKs", Frame::Force, 11, "<ACK><ACK>", 82, nothing},
        {"force, type 0: NAK", Frame::Force, 0, "<NAK>", 11, nothing},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fillImage(0x5A);
        // queueRead clears the queue itself, but the two write cases call their builders directly,
        // and a frame left by the previous case would stay at the head.
        PLC_driver.frameQueue.clear();
        switch (c.frame) {
        case Frame::Read2Bytes:
            queueRead("D", 100, 1, c.requesterType);
            break;
        case Frame::Read1Byte:
            queueRead("M", 0, 1, c.requesterType);
            break;
        case Frame::BlockWrite: {
            RW_VAR var = makeVar("D", 0, 1, bytes({0x34, 0x12}), c.requesterType);
            WriteAnalog(&var);
            break;
        }
        case Frame::Force: {
            RW_VAR var = makeVar("Y", 8, 1, bytes({1}), c.requesterType);
            WriteBool(&var);
            break;
        }
        }
        ASSERT_EQ(PLC_driver.frameQueue.size(), 1);
        // Has to follow the build: a write puts its value into the image as soon as its frame is
        // built, and that change is not the reply's doing.
        Image expected = PLC_driver.image;
        c.expect(expected);
        const SurroundingBytes around = SurroundingBytes::take();
        if (c.reply == nullptr) {
            EXPECT_EQ(DealDataOfLocalArea(nullptr, 0), c.code);
        } else {
            QByteArray reply = wire(c.reply);
            EXPECT_EQ(DealDataOfLocalArea(&reply, reply.size()), c.code);
        }
        expectImage(expected);
        EXPECT_TRUE(around == SurroundingBytes::take());
    }
}

TEST_F(ReplyTest, OnlyTheStoreOfAGoodDataReplyWaitsForTheImageMutex)
{
    queueRead("D", 100, 1);
    QByteArray good = wire("<STX>3412<ETX>CD");
    QByteArray bad = wire("<STX>3412<ETX>CE");
    // Declared ahead of the locked blocks, because the destructor of a future from std::async
    // waits for its thread. If an ASSERT leaves a block early, the mutex is released first and the
    // thread can finish; declared inside the block after held, the future would wait with the
    // mutex still locked and could hang.
    std::future<int> verdict;
    {
        QMutexLocker held(&PLC_driver.imageMutex);
        // Judging a bad reply touches no image: it must not wait.
        verdict = std::async(std::launch::async, [&bad] { return DealDataOfLocalArea(&bad, 8); });
        ASSERT_EQ(verdict.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(verdict.get(), 11);

        verdict = std::async(std::launch::async, [&good] { return DealDataOfLocalArea(&good, 8); });
        // A store that ignored the mutex would be done by now.
        EXPECT_EQ(verdict.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_EQ(PLC_driver.image.imageD[100], 0);
    }
    // The lock is gone with its block, so the waiting store goes through and get returns once it
    // is done.
    EXPECT_EQ(verdict.get(), 1);
    EXPECT_EQ(PLC_driver.image.imageD[100], 0x1234);
    // Succeeds if the store gave the mutex back; it is unlocked at once, since the last block
    // locks it again.
    ASSERT_TRUE(PLC_driver.imageMutex.tryLock());
    PLC_driver.imageMutex.unlock();

    PLC_driver.frameQueue.clear();
    RW_VAR write = makeVar("D", 0, 1, bytes({0x34, 0x12}));
    WriteAnalog(&write);
    QByteArray ack = wire("<ACK>");
    {
        QMutexLocker held(&PLC_driver.imageMutex);
        // A good reply without data has nothing to store, so it returns while the mutex is held.
        verdict = std::async(std::launch::async, [&ack] { return DealDataOfLocalArea(&ack, 1); });
        ASSERT_EQ(verdict.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(verdict.get(), 1);
    }
}

} // namespace
