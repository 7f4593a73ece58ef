// The image accessors and WriteDataToLocal: the host value encoding, short
// sources, the growth of destinations, and accesses that must stay inside
// their array whatever start and count say.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"
#include "imageSnapshot.h"

#include "Func_GetOrSetData.h"

#include <QMutexLocker>

#include <chrono>
#include <climits>
#include <future>

namespace
{

using Image = RegisterImage;

// Gives n data bytes that each set a bit, since the bit setters take 1, and no other byte value
// used here, as set. Read as 16-bit values, the same bytes are 0x0101 each.
QByteArray ones(int n)
{
    return QByteArray(n, '\1');
}

// Storage outside the image, which the accessors must leave alone.
unsigned char foreignBytes[8];
unsigned short foreignWords[8];

// The steps are plain function pointers, so their lambdas can capture nothing and get the image as
// a parameter. A case's expect step describes only the elements that change; runSetCases checks
// that all the others keep what they had after prefill.
struct SetCase {
    const char* behaviour;
    void (*prefill)(Image&);
    QByteArray source;
    void (*call)(Image&, QByteArray*);
    void (*expect)(Image&);
};

// Stands in as prefill when the 0x5A filling will do, and as expect when the call must change no
// element.
void nothing(Image&) {}

// Each case starts from an image filled with 0x5A bytes, so that an element
// that must keep its value is not simply zero.
void runSetCases(const std::vector<SetCase>& cases)
{
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fillImage(0x5A);
        c.prefill(PLC_driver.image);
        // Copied after prefill and before the call. Expected and real image therefore start equal,
        // and any write that the case does not list shows up as a difference.
        Image expected = PLC_driver.image;
        c.expect(expected);
        // Taken before the call and compared with a second snapshot after it. Keep it below
        // fillImage and prefill, so that their own writes cannot count as a difference.
        const SurroundingBytes around = SurroundingBytes::take();
        std::memset(foreignBytes, 0x11, sizeof foreignBytes);
        std::memset(foreignWords, 0x11, sizeof foreignWords);
        // The setters take a non-const pointer, so each gets a copy. c.source stays as the
        // reference for the later check that a setter does not alter the data it is given.
        QByteArray source = c.source;
        c.call(PLC_driver.image, &source);
        expectImage(expected);
        EXPECT_TRUE(around == SurroundingBytes::take());
        EXPECT_EQ(source, c.source);
        for (unsigned char b : foreignBytes)
            EXPECT_EQ(b, 0x11);
        // memset filled bytes, not words, so each 16-bit word reads 0x1111 in either byte order.
        for (unsigned short w : foreignWords)
            EXPECT_EQ(w, 0x1111);
    }
}

// There are two source encodings. A bit takes one whole source byte, and a value takes its bytes
// low one first: 0x34, 0x12 is 0x1234. The 32-bit setter still counts in 16-bit units, two for
// each value.
TEST(ImageAccessors, SetAccessorsStoreHostBytesByTheValueEncoding)
{
    // Both the count and the source length limit a run, and the smaller one wins. Four bits with
    // two source bytes change two bits (0x0C becomes 0x0F), and two words with three bytes change
    // one word. A 32-bit count of 3 is 3 / 2 = 1 value, and a count of 1 is none.
    runSetCases({
        {"bits 13 to 16 from 1,1,0,1: bits 5, 6 of byte 1 set, bit 7 cleared, bit 0 of byte 2 "
         "set",
         [](Image& i) {
             // 0x81 has bits 0 and 7 set. Bit 7 is set beforehand so that the source byte 0 must
             // really clear it, and bit 0 must survive as a neighbour: 0x81 with bits 5 and 6 set
             // and bit 7 cleared is 0x61.
             i.imageX[1] = 0x81;
             i.imageX[2] = 0x00;
         },
         bytes({1, 1, 0, 1}), [](Image& i, QByteArray* s) { SetBitToUC(13, i.imageX, s, 4); },
         [](Image& i) {
             i.imageX[1] = 0x61;
             i.imageX[2] = 0x01;
         }},
        {"a data byte 2 clears the bit", [](Image& i) { i.imageM[0] = 0xFF; }, bytes({2}),
         [](Image& i, QByteArray* s) { SetBitToUC(0, i.imageM, s, 1); },
         [](Image& i) { i.imageM[0] = 0xFE; }},
        {"a data byte 0x31 clears the bit", [](Image& i) { i.imageT[3] = 0xFF; }, bytes({0x31}),
         [](Image& i, QByteArray* s) { SetBitToUC(24, i.imageT, s, 1); },
         [](Image& i) { i.imageT[3] = 0xFE; }},
        {"a source shorter than the count changes only as many bits as it has bytes",
         [](Image& i) { i.imageY[0] = 0x0C; }, bytes({1, 1}),
         [](Image& i, QByteArray* s) { SetBitToUC(0, i.imageY, s, 4); },
         [](Image& i) { i.imageY[0] = 0x0F; }},
        {"a bit count of 0 or less does nothing", nothing, bytes({1, 1}),
         [](Image& i, QByteArray* s) {
             // The source holds two usable bytes, so only the count can stop these writes.
             SetBitToUC(0, i.imageS, s, 0);
             SetBitToUC(0, i.imageS, s, -3);
         },
         nothing},
        {"16-bit words of bits: bit 15 of word 0 and bit 0 of word 1",
         [](Image& i) { i.imageD[0] = i.imageD[1] = 0; }, bytes({1, 1}),
         [](Image& i, QByteArray* s) { SetBitToUS(15, i.imageD, s, 2); },
         [](Image& i) {
             // Bit 15 is in word 15 / 16 = 0 at position 15, which gives 0x8000. Bit 16 is
             // position 0 of the next word.
             i.imageD[0] = 0x8000;
             i.imageD[1] = 0x0001;
         }},
        {"16-bit words of bits: any byte but 1 clears", [](Image& i) { i.imageTV[0] = 0xFFFF; },
         bytes({0x31}), [](Image& i, QByteArray* s) { SetBitToUS(3, i.imageTV, s, 1); },
         [](Image& i) { i.imageTV[0] = 0xFFF7; }},
        {"values low byte first; a trailing single byte is never used",
         [](Image& i) { i.imageD[1] = 0xBEEF; }, bytes({0x34, 0x12, 0x56}),
         [](Image& i, QByteArray* s) { SetWordToUS(0, i.imageD, s, 2); },
         [](Image& i) { i.imageD[0] = 0x1234; }},
        {"a value count of 0 or less does nothing", nothing, bytes({0x34, 0x12}),
         [](Image& i, QByteArray* s) {
             // The source holds one whole value, 0x1234, so again only the count stops the write.
             SetWordToUS(0, i.imageCV, s, 0);
             SetWordToUS(0, i.imageCV, s, -1);
         },
         nothing},
        {"32-bit values least significant byte first; count 3 writes one value",
         [](Image& i) { i.image32CV[1] = 0x11111111; },
         bytes({0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD}),
         [](Image& i, QByteArray* s) { SetWordToUI(0, i.image32CV, s, 3); },
         [](Image& i) { i.image32CV[0] = 0x12345678; }},
        {"32-bit count 1 writes no value", [](Image& i) { i.image32CV[0] = 0x11111111; },
         bytes({0x78, 0x56, 0x34, 0x12}),
         [](Image& i, QByteArray* s) { SetWordToUI(0, i.image32CV, s, 1); }, nothing},
        {"32-bit value with fewer than four source bytes keeps its value", nothing,
         bytes({0x78, 0x56, 0x34}),
         [](Image& i, QByteArray* s) { SetWordToUI(0, i.image32CV, s, 2); }, nothing},
    });
}

// Elements outside the array are skipped one at a time and still use up their share of the source.
// With start -1 the first value is dropped and the second one lands in element 0. The limit is the
// end of the array that the pointer lies in, not the end of the image.
TEST(ImageAccessors, SetAccessorsNeverWriteOutsideTheirArray)
{
    // Expected bytes come from the 0x5A filling. Bit 263 is bit 7 of byte 32, so 0x5A becomes
    // 0xDA, and bit 3199 is bit 15 of word 199, so 0x5A5A becomes 0xDA5A. The INT_MIN and INT_MAX
    // rows need a start and a count whose sum or product may not fit an int.
    runSetCases({
        {"bit -1 is skipped, bit 0 written", nothing, ones(2),
         [](Image& i, QByteArray* s) { SetBitToUC(-1, i.imageY, s, 2); },
         [](Image& i) { i.imageY[0] = 0x5B; }},
        {"bit 263 is the last of imageY; bit 264 is not imageM's", nothing, ones(2),
         [](Image& i, QByteArray* s) { SetBitToUC(263, i.imageY, s, 2); },
         [](Image& i) { i.imageY[32] = 0xDA; }},
        {"a run over the whole of imageC stops at its 320 bits", nothing, ones(400),
         [](Image& i, QByteArray* s) { SetBitToUC(0, i.imageC, s, 400); },
         [](Image& i) { std::memset(i.imageC, 0xFF, sizeof i.imageC); }},
        {"the most negative start with the largest count", nothing, ones(16),
         [](Image& i, QByteArray* s) { SetBitToUC(INT_MIN, i.imageM, s, INT_MAX); }, nothing},
        {"the largest start", nothing, ones(16),
         [](Image& i, QByteArray* s) { SetBitToUC(INT_MAX, i.imageM, s, INT_MAX); }, nothing},
        {"a pointer inside an array counts from there", nothing, ones(16),
         [](Image& i, QByteArray* s) { SetBitToUC(0, &i.imageSM[39], s, 16); },
         [](Image& i) { i.imageSM[39] = 0xFF; }},
        {"bits of the last CV word; 32CV is not reached", nothing, ones(2),
         [](Image& i, QByteArray* s) { SetBitToUS(3199, i.imageCV, s, 2); },
         [](Image& i) { i.imageCV[199] = 0xDA5A; }},
        {"words of bits from a negative start", nothing, ones(2),
         [](Image& i, QByteArray* s) { SetBitToUS(-1, i.imageSD, s, 2); },
         [](Image& i) { i.imageSD[0] = 0x5A5B; }},
        {"D7999 is written, SD8000 is not", nothing, bytes({0x34, 0x12, 0x78, 0x56}),
         [](Image& i, QByteArray* s) { SetWordToUS(7999, i.imageD, s, 2); },
         [](Image& i) { i.imageD[7999] = 0x1234; }},
        {"element -1 is skipped, element 0 gets the second value", nothing,
         bytes({0x34, 0x12, 0x78, 0x56}),
         [](Image& i, QByteArray* s) { SetWordToUS(-1, i.imageD, s, 2); },
         [](Image& i) { i.imageD[0] = 0x5678; }},
        {"from SD8250, eight values fill SD8250 to SD8255 only", nothing,
         bytes({1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0}),
         [](Image& i, QByteArray* s) { SetWordToUS(0, &i.imageSD[250], s, 8); },
         [](Image& i) {
             // The pointer is already at element 250, so start 0 means 250 and only 256 - 250 = 6
             // elements remain. Values 7 and 8 have no place and are dropped.
             for (int k = 0; k < 6; ++k)
                 i.imageSD[250 + k] = static_cast<unsigned short>(k + 1);
         }},
        {"the last 32CV counter is written, nothing beyond the image", nothing,
         bytes({0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4}),
         [](Image& i, QByteArray* s) { SetWordToUI(55, i.image32CV, s, 4); },
         [](Image& i) { i.image32CV[55] = 0x12345678; }},
        {"32-bit values from the most negative start", nothing, ones(16),
         [](Image& i, QByteArray* s) { SetWordToUI(INT_MIN, i.image32CV, s, INT_MAX); }, nothing},
        {"16-bit values from the largest start", nothing, ones(16),
         [](Image& i, QByteArray* s) { SetWordToUS(INT_MAX, i.imageTV, s, INT_MAX); }, nothing},
        {"a pointer outside the image is left alone", nothing, ones(8),
         [](Image&, QByteArray* s) {
             // All three runs would fit inside the foreign arrays. What must stop them is that the
             // pointer belongs to no image array; runSetCases then checks that the 0x11 filling is
             // intact.
             SetBitToUC(0, foreignBytes, s, 8);
             SetWordToUS(0, foreignWords, s, 4);
             SetBitToUS(0, foreignWords, s, 8);
         },
         nothing},
        {"a byte pointer into a 16-bit array is not a bit array", nothing, ones(8),
         [](Image& i, QByteArray* s) {
             // This address does lie inside the image, but in an array of 16-bit elements. Finding
             // the array by address alone would accept it, so the element type has to match as
             // well.
             SetBitToUC(0, reinterpret_cast<unsigned char*>(i.imageD), s, 8);
         },
         nothing},
    });
}

// destBefore gives the destination a content and a length, because a getter may have to enlarge
// the array, keep its length or leave it wholly alone.
struct GetCase {
    const char* behaviour;
    void (*prefill)(Image&);
    QByteArray destBefore;
    void (*call)(QByteArray&, Image&);
    QByteArray expected;
};

// The reading counterpart of runSetCases. It needs no expect step for the image, because a getter
// must leave every element as prefill made it.
void runGetCases(const std::vector<GetCase>& cases)
{
    for (const GetCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fillImage(0x5A);
        c.prefill(PLC_driver.image);
        const Image before = PLC_driver.image;
        const SurroundingBytes around = SurroundingBytes::take();
        // The getters write through a reference, so they get a copy and the case itself stays
        // constant.
        QByteArray dest = c.destBefore;
        c.call(dest, PLC_driver.image);
        EXPECT_EQ(readable(dest), readable(c.expected));
        expectImage(before);
        EXPECT_TRUE(around == SurroundingBytes::take());
    }
}

// Results go to the destination from index 0, whatever the start address is. An array that is too
// short grows to fit, while a longer one keeps its length and its tail: 0x1234 read into 9, 9, 9,
// 9 gives 0x34, 0x12, 9, 9.
TEST(ImageAccessors, GetAccessorsGiveHostBytesAndGrowTheDestinationOnlyAsNeeded)
{
    runGetCases({
        {"0x1234 into an empty array gives 0x34, 0x12", [](Image& i) { i.imageSD[3] = 0x1234; },
         QByteArray(), [](QByteArray& d, Image& i) { GetWordFromUS(d, i.imageSD, 3, 1); },
         bytes({0x34, 0x12})},
        {"three bits into 10 bytes replace bytes 0 to 2, length stays 10",
         [](Image& i) { i.imageC[0] = 0x05; }, QByteArray(10, '\x77'),
         [](QByteArray& d, Image& i) { GetBitFromUC(d, i.imageC, 0, 3); },
         bytes({1, 0, 1, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77})},
        {"bits across a byte boundary, as 0 or 1",
         [](Image& i) {
             // Bits 13 to 16 are bits 5, 6 and 7 of byte 1 and bit 0 of byte 2. 0x60 gives 1, 1, 0
             // and 0x01 gives the last 1.
             i.imageM[1] = 0x60;
             i.imageM[2] = 0x01;
         },
         QByteArray(), [](QByteArray& d, Image& i) { GetBitFromUC(d, i.imageM, 13, 4); },
         bytes({1, 1, 0, 1})},
        {"a 32-bit value with count 2 gives its bytes least significant first",
         [](Image& i) { i.image32CV[0] = 0x12345678; }, QByteArray(),
         [](QByteArray& d, Image& i) { GetWordFromUI(d, i.image32CV, 0, 2); },
         bytes({0x78, 0x56, 0x34, 0x12})},
        {"a 32-bit count of 3 gives one value", [](Image& i) { i.image32CV[7] = 0x01020304; },
         QByteArray(), [](QByteArray& d, Image& i) { GetWordFromUI(d, i.image32CV, 7, 3); },
         bytes({4, 3, 2, 1})},
        {"16-bit words of bits",
         [](Image& i) {
             // Only bit 15 of word 0 is set, so reading the two bits in the wrong order, or from
             // one word only, would not give 1, 0.
             i.imageD[0] = 0x8000;
             i.imageD[1] = 0x0000;
         },
         QByteArray(), [](QByteArray& d, Image& i) { GetBitFromUS(d, i.imageD, 15, 2); },
         bytes({1, 0})},
        {"a longer destination keeps its bytes beyond those written",
         [](Image& i) { i.imageTV[0] = 0x1234; }, bytes({9, 9, 9, 9}),
         [](QByteArray& d, Image& i) { GetWordFromUS(d, i.imageTV, 0, 1); },
         bytes({0x34, 0x12, 9, 9})},
        {"a count of 0 or less writes nothing", nothing, bytes({9}),
         [](QByteArray& d, Image& i) {
             // The three calls share one destination, and none may change its single byte or its
             // length. The last one has a positive count, but one 16-bit unit is less than a
             // counter.
             GetBitFromUC(d, i.imageX, 0, 0);
             GetWordFromUS(d, i.imageD, 0, -2);
             GetWordFromUI(d, i.image32CV, 0, 1);
         },
         bytes({9})},
    });
}

// The two ends are treated differently. A run past the end is cut, so four bits from bit 262 of
// imageY give just two bytes. A negative start makes the getter read nothing, whereas the setters
// skip up to element 0 and go on.
TEST(ImageAccessors, GetAccessorsNeverReadOutsideTheirArray)
{
    runGetCases({
        {"a negative start reads nothing at all", [](Image& i) { i.imageX[0] = 0x02; },
         QByteArray(6, '\x55'),
         [](QByteArray& d, Image& i) {
             // Bits 0 and 1 of this run do lie in the array, and 0x02 sets bit 1. A getter that
             // skipped the negative part would therefore change the 0x55 bytes.
             GetBitFromUC(d, i.imageX, -2, 4);
             GetWordFromUS(d, i.imageD, -1, 2);
         },
         QByteArray(6, '\x55')},
        {"bits 262 and 263 are the last of imageY", [](Image& i) { i.imageY[32] = 0x80; },
         QByteArray(), [](QByteArray& d, Image& i) { GetBitFromUC(d, i.imageY, 262, 4); },
         bytes({0, 1})},
        {"CV199 is the last CV value", [](Image& i) { i.imageCV[199] = 0x1234; }, QByteArray(),
         [](QByteArray& d, Image& i) { GetWordFromUS(d, i.imageCV, 199, 3); }, bytes({0x34, 0x12})},
        {"the last 32CV counter", [](Image& i) { i.image32CV[55] = 0x01020304; }, QByteArray(),
         [](QByteArray& d, Image& i) { GetWordFromUI(d, i.image32CV, 55, 4); },
         bytes({4, 3, 2, 1})},
        {"words of bits end with the array", [](Image& i) { i.imageCV[199] = 0x8000; },
         QByteArray(), [](QByteArray& d, Image& i) { GetBitFromUS(d, i.imageCV, 3199, 3); },
         bytes({1})},
        {"the most negative start with the largest count", nothing, QByteArray(),
         [](QByteArray& d, Image& i) {
             // INT_MIN + INT_MAX is -1, so these runs end before element 0 and the destination
             // must stay empty.
             GetBitFromUC(d, i.imageM, INT_MIN, INT_MAX);
             GetBitFromUS(d, i.imageD, INT_MIN, INT_MAX);
             GetWordFromUS(d, i.imageD, INT_MIN, INT_MAX);
             GetWordFromUI(d, i.image32CV, INT_MIN, INT_MAX);
         },
         QByteArray()},
        {"the largest start", nothing, QByteArray(),
         [](QByteArray& d, Image& i) {
             // An end computed as start + count would overflow an int here, so the start has to be
             // refused without relying on that sum.
             GetBitFromUC(d, i.imageM, INT_MAX, INT_MAX);
             GetWordFromUS(d, i.imageD, INT_MAX, INT_MAX);
             GetWordFromUI(d, i.image32CV, INT_MAX, 2);
         },
         QByteArray()},
        {"a far negative start does not grow the destination", nothing, QByteArray(),
         [](QByteArray& d, Image& i) {
             // These runs do reach the array: INT_MIN + 5 + INT_MAX is 4, so elements 0 to 3 are
             // covered. Placing them at their offset from the start would need a destination of
             // about two thousand million elements.
             GetWordFromUS(d, i.imageD, INT_MIN + 5, INT_MAX);
             // The count halves to 1073741823 counters, so this start also puts the end of the run
             // at 4.
             GetWordFromUI(d, i.image32CV, -(1 << 30) + 5, INT_MAX);
             GetBitFromUC(d, i.imageM, INT_MIN + 5, INT_MAX);
             GetBitFromUS(d, i.imageD, INT_MIN + 5, INT_MAX);
         },
         QByteArray()},
        {"a pointer outside the image reads nothing", nothing, QByteArray(),
         [](QByteArray& d, Image&) {
             // Both runs fit their foreign array, so an empty result shows that the pointer was
             // refused and not that the run was cut.
             GetBitFromUC(d, foreignBytes, 0, 8);
             GetWordFromUS(d, foreignWords, 0, 4);
         },
         QByteArray()},
    });
}

// One record for WriteDataToLocal and its effect on the 0x5A image. The area name picks the array,
// and the data follows the setters' encoding.
struct LocalCase {
    const char* behaviour;
    const char* area;
    // Counts elements of the array from 0, not the device's printed number: 255 is SD8255, 1 is
    // 32CV201, and X17 octal is 15.
    int start;
    // Bits for bit areas, words for 16-bit areas, and 16-bit units for 32CV, where one counter
    // takes 2.
    int count;
    QByteArray data;
    void (*expect)(Image&);
};

// The name must match exactly, so "d" and "D0" write nothing, and SM must not be taken for S.
// Ranges behave as in the setters: elements outside the array are skipped and the rest is written.
TEST(WriteDataToLocal, WritesTheDataIntoTheArrayOfItsAreaAndNowhereElse)
{
    // Example for a cut run: X from 260 with eight ones reaches only bits 260 to 263, which are
    // bits 4 to 7 of byte 32, so 0x5A becomes 0xFA.
    const std::vector<LocalCase> cases = {
        {"X17 octal is bit 7 of imageX byte 1", "X", 15, 1, bytes({1}),
         [](Image& i) { i.imageX[1] = 0xDA; }},
        {"Y bits in address order", "Y", 0, 8, bytes({1, 0, 1, 0, 1, 0, 1, 0}),
         [](Image& i) { i.imageY[0] = 0x55; }},
        {"M7999 is bit 7 of the last byte of imageM", "M", 7999, 1, bytes({1}),
         [](Image& i) { i.imageM[999] = 0xDA; }},
        {"SM goes to imageSM, not imageS", "SM", 2, 1, bytes({1}),
         [](Image& i) { i.imageSM[0] = 0x5E; }},
        {"S goes to imageS", "S", 8, 1, bytes({1}), [](Image& i) { i.imageS[1] = 0x5B; }},
        {"T255", "T", 255, 1, bytes({1}), [](Image& i) { i.imageT[31] = 0xDA; }},
        {"C0", "C", 0, 1, bytes({1}), [](Image& i) { i.imageC[0] = 0x5B; }},
        {"D100", "D", 100, 1, bytes({0x34, 0x12}), [](Image& i) { i.imageD[100] = 0x1234; }},
        {"SD8255", "SD", 255, 1, bytes({0x34, 0x12}), [](Image& i) { i.imageSD[255] = 0x1234; }},
        {"TV0", "TV", 0, 1, bytes({0x34, 0x12}), [](Image& i) { i.imageTV[0] = 0x1234; }},
        {"CV199", "CV", 199, 1, bytes({0x34, 0x12}), [](Image& i) { i.imageCV[199] = 0x1234; }},
        {"32CV201 is element 1, count in 16-bit units", "32CV", 1, 2,
         bytes({0x78, 0x56, 0x34, 0x12}), [](Image& i) { i.image32CV[1] = 0x12345678; }},
        {"a lower-case name changes nothing", "d", 0, 1, bytes({0x34, 0x12}), nothing},
        {"a suffixed name changes nothing", "D0", 0, 1, bytes({0x34, 0x12}), nothing},
        {"a run past D7999 stops there", "D", 7999, 3, bytes({0x34, 0x12, 1, 2, 3, 4}),
         [](Image& i) { i.imageD[7999] = 0x1234; }},
        {"a run past M7999 stops at the end of imageM", "M", 7999, 10, ones(10),
         [](Image& i) { i.imageM[999] = 0xDA; }},
        {"X stops at its 264 bits", "X", 260, 8, ones(8), [](Image& i) { i.imageX[32] = 0xFA; }},
        {"a negative 32CV start skips the counters before the array", "32CV", -1, 4,
         bytes({1, 2, 3, 4, 0x78, 0x56, 0x34, 0x12}),
         [](Image& i) { i.image32CV[0] = 0x12345678; }},
        {"a negative CV start with a huge count writes what the data holds", "CV", -5, INT_MAX,
         bytes({1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0}),
         [](Image& i) {
             // Values 1 to 5 belong to elements -5 to -1 and are dropped, so 6 and 7 land in
             // elements 0 and 1. The seven values in the data end the run, not the huge count.
             i.imageCV[0] = 6;
             i.imageCV[1] = 7;
         }},
        {"the most negative start changes nothing", "S", INT_MIN, INT_MAX, ones(64), nothing},
    };
    for (const LocalCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fillImage(0x5A);
        Image expected = PLC_driver.image;
        c.expect(expected);
        const SurroundingBytes around = SurroundingBytes::take();
        RW_VAR var = makeVar(c.area, c.start, c.count, c.data);
        WriteDataToLocal(&var);
        expectImage(expected);
        EXPECT_TRUE(around == SurroundingBytes::take());
    }
}

// The test holds the image mutex while another thread writes, sees that the write does not happen,
// then releases the mutex and sees that it does.
TEST(WriteDataToLocal, WaitsForTheImageMutex)
{
    resetDriver();
    RW_VAR var = makeVar("D", 0, 1, bytes({0x34, 0x12}));
    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its task; inside the block it would run before held is released, and the test would hang.
    std::future<void> writer;
    {
        QMutexLocker held(&PLC_driver.imageMutex);
        // std::launch::async forces a thread of its own. A deferred task would not start before
        // get(), and wait_for would not report a timeout. Capturing var by reference is fine
        // because get() returns before var goes away.
        writer = std::async(std::launch::async, [&var] { WriteDataToLocal(&var); });
        // A writer that ignores the mutex finishes here; one that honours it
        // cannot until the mutex is released.
        EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        // Still read under the mutex, so a writer that honours it cannot be changing the word at
        // the same time.
        EXPECT_EQ(PLC_driver.image.imageD[0], 0);
    }
    // Waits for the writer to finish, which it can do only now that held has gone out of scope.
    writer.get();
    EXPECT_EQ(PLC_driver.image.imageD[0], 0x1234);
    // Succeeds only if the writer's thread gave the mutex back. It is an ASSERT because unlocking
    // a mutex that was not locked here is not allowed.
    ASSERT_TRUE(PLC_driver.imageMutex.tryLock());
    PLC_driver.imageMutex.unlock();
    // PLC_driver is shared by the tests, so the written word is removed again.
    resetDriver();
}

} // namespace
