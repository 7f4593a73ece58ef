// The simulator's protocol: replies byte for byte, NAKs, resynchronisation,
// fault injection and counters.
// SPDX-License-Identifier: MIT
#include "frames.h"
#include "plcsim_core.h"

#include <gtest/gtest.h>

#include <set>

using namespace plcsim;
using namespace plcsim_test;

namespace
{

// An acknowledgement is one bare byte, with no STX, ETX or checksum around it. The fault checks
// further down rely on that: they take a good reply of size 1 as the case that has no checksum and
// nothing to cut short.
const QByteArray kAckReply("\x06", 1);
const QByteArray kNakReply("\x15", 1);

// ---- Worked examples, written out byte for byte ----

struct Worked {
    // Ends up in the test's name through the lambda after the table, so it must be unique there
    // and hold only letters, digits and underscores.
    const char* name;
    const char* preset; // --load text
    // The literals for these two fields break off after \x02 and \x03 because a hex escape
    // swallows each hex digit that follows it: "\x02E0" would be one escape, not STX, 'E', '0'.
    QByteArray request;
    QByteArray reply;
    // Set for requests that change memory, whose reply is a bare ACK and says nothing about what
    // was stored. Reads leave it nullptr, as their reply already shows the value.
    const char* checkAddress; // element to look at afterwards, or nullptr
    quint32 checkValue;
};

class WorkedExample : public ::testing::TestWithParam<Worked>
{
};

// Each row runs on a Device of its own, so rows neither share memory nor depend on their order.
// The preset is asserted, since a reply from half-loaded memory would only mislead.
TEST_P(WorkedExample, RepliesByteForByte)
{
    const Worked& w = GetParam();
    Device d;
    ASSERT_TRUE(d.memory().load(QString::fromLatin1(w.preset)));
    EXPECT_EQ(show(d.exchange(w.request)), show(w.reply));
    if (w.checkAddress) {
        EXPECT_EQ(d.memory().get(QString::fromLatin1(w.checkAddress)), w.checkValue);
    }
}

// The checksum is the low byte of the sum of the characters after STX, ETX included, as two
// upper-case hex digits. For the reply "3412": 0x33 + 0x34 + 0x31 + 0x32 + 0x03 = 0xCD. A word
// travels low byte first, so 0x1234 is sent as "3412". Block addresses count bytes and are sent
// high digit first: D100 is 0x4000 + 2 * 100 = 0x40C8.
INSTANTIATE_TEST_SUITE_P(
    Frames, WorkedExample,
    ::testing::Values(
        // Read one word at D100; the checksum sum 0x1E9 passes 255.
        Worked{"ReadD100", "D100 = 0x1234",
               bytes("\x02"
                     "E0040C802"
                     "\x03"
                     "E9"),
               bytes("\x02"
                     "3412"
                     "\x03"
                     "CD"),
               nullptr, 0},
        Worked{"WriteD0", "",
               bytes("\x02"
                     "E10400002"
                     "3412"
                     "\x03"
                     "99"),
               kAckReply, "D0", 0x1234},
        Worked{"ForceOnY10", "",
               bytes("\x02"
                     "E7080C"
                     "\x03"
                     "5A"),
               kAckReply, "Y10", 1},
        // Force off of the same bit: E 8 0 8 0 C ETX sums to 0x15B.
        Worked{"ForceOffY10", "Y10 = 1\nY11 = 1",
               bytes("\x02"
                     "E8080C"
                     "\x03"
                     "5B"),
               kAckReply, "Y10", 0},
        // Read of 4 bytes at 32CV200 (0x0C00): the value's bytes least significant first.
        Worked{"Read32CV200", "32CV200 = 0x12345678",
               bytes("\x02"
                     "E000C0004"
                     "\x03"
                     "DF"),
               bytes("\x02"
                     "78563412"
                     "\x03"
                     "A7"),
               nullptr, 0},
        // Read of the 2 bytes of M16..M31: byte 2 is 0xA5, byte 3 0x0F.
        Worked{"ReadM16", "M16 = 1\nM18 = 1\nM21 = 1\nM23 = 1\nM24 = 1\nM25 = 1\nM26 = 1\nM27 = 1",
               bytes("\x02"
                     "E00000202"
                     "\x03"
                     "CC"),
               bytes("\x02"
                     "A50F"
                     "\x03"
                     "EF"),
               nullptr, 0}),
    [](const ::testing::TestParamInfo<Worked>& info) { return std::string(info.param.name); });

// Plain TEST and TEST_P can share this suite name because the parameterised one is registered with
// its prefix, as Frames/WorkedExample. Y10 and Y11 are neighbouring bits of one byte, so a force
// that wrote the whole byte would clear Y11 as well.
TEST(WorkedExample, ForceOffLeavesTheNeighbourBit)
{
    Device d;
    d.memory().load(QStringLiteral("Y10 = 1\nY11 = 1"));
    ASSERT_EQ(d.exchange(bytes("\x02"
                               "E8080C"
                               "\x03"
                               "5B")),
              kAckReply);
    EXPECT_EQ(d.memory().get(QStringLiteral("Y11")), 1u);
}

// ---- Force bits and block bytes are the same memory ----

struct Alias {
    // For "E7080C" the address digits 08 0C give bit 0x0C08. Divided by 8 that is byte 0x0181, and
    // the remainder 0 is the bit within it, so the mask is 0x01. "E70F10" gives bit 0x100F: byte
    // 0x0201, bit 7, mask 0x80.
    const char* forceBody; // command and bit address, low byte first
    // The force-off rows start from a byte with other bits set, 0xFF or 0x03, so that clearing
    // more than the one bit shows up in the value afterwards.
    int presetByte;        // value of the byte before the force
    int byteAddress;       // block-map byte that holds the bit
    int after;             // its value after the force
    // Y numbers are octal: Y10 lies 8 bits after Y0, at 0x0C08. M, S and T numbers are decimal, so
    // T15 is 0x0F past the start of its area.
    const char* typed;     // the same bit as a typed address
};

class ForceAlias : public ::testing::TestWithParam<Alias>
{
};

// Sets the byte directly, forces one bit through the protocol, then looks at the result in two
// ways: as a block read of the byte and as the typed element. All three routes must reach the same
// storage.
TEST_P(ForceAlias, BlockReadSeesTheForcedBit)
{
    const Alias& a = GetParam();
    Device d;
    d.memory().setByte(a.byteAddress, quint8(a.presetByte));
    ASSERT_EQ(d.exchange(frame(a.forceBody)), kAckReply);
    // Builds the two digits a read returns: 1 becomes "1", then "01". Upper case matters because
    // the comparison is made on text, where "fe" would not equal "FE".
    const QByteArray expected = QByteArray::number(a.after, 16).toUpper().rightJustified(2, '0');
    EXPECT_EQ(replyData(d.exchange(readFrame(a.byteAddress, 1))), expected);
    // The second character of the body tells force on (E7) from force off (E8), and so which value
    // the typed element must have.
    const bool on = a.forceBody[1] == '7';
    EXPECT_EQ(d.memory().get(QString::fromLatin1(a.typed)), on ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Areas, ForceAlias,
                         ::testing::Values(Alias{"E7080C", 0x00, 0x0181, 0x01, "Y10"}, // bit 0x0C08
                                           Alias{"E7000C", 0x00, 0x0180, 0x01,
                                                 "M3072"}, // bit 0x0C00, also Y0
                                           Alias{"E7020E", 0x00, 0x01C0, 0x04, "SM8002"},
                                           Alias{"E70914", 0x00, 0x0281, 0x02, "S9"},
                                           Alias{"E70F10", 0x00, 0x0201, 0x80, "T15"},
                                           Alias{"E7000F", 0x00, 0x01E0, 0x01, "C0"},
                                           Alias{"E70500", 0x00, 0x0000, 0x20, "M5"},
                                           Alias{"E8080C", 0xFF, 0x0181, 0xFE, "Y10"},
                                           Alias{"E80914", 0x03, 0x0281, 0x01, "S9"}),
                         [](const ::testing::TestParamInfo<Alias>& info) {
                             // The typed address alone would not be unique, as Y10 and S9 each
                             // occur once with E7 and once with E8. The command in front keeps the
                             // names apart.
                             return std::string(info.param.forceBody) + "_" + info.param.typed;
                         });

// The write counterpart of the ReadM16 row. Byte 2 holds M16 to M23 with M16 as its lowest bit, so
// 0xA5 (bits 0, 2, 5, 7) sets M16, M18, M21 and M23. Byte 3 is 0x0F and sets M24 to M27.
TEST(BlockWrite, BytesBecomeBitsOfTheArea)
{
    Device d;
    ASSERT_EQ(d.exchange(frame("E10000202"
                               "A50F")),
              kAckReply);
    const char* on[] = {"M16", "M18", "M21", "M23", "M24", "M25", "M26", "M27"};
    const char* off[] = {"M17", "M19", "M20", "M22", "M28", "M31"};
    for (const char* a : on)
        EXPECT_EQ(d.memory().get(QString::fromLatin1(a)), 1u) << a;
    for (const char* a : off)
        EXPECT_EQ(d.memory().get(QString::fromLatin1(a)), 0u) << a;
}

// The count field has two hex digits, so 255 is the largest it can ask for. The reply then has two
// digits per byte plus STX, ETX and two checksum digits: 514 bytes. One byte at 0xFFFF is still
// allowed, while the ReadPastTheEnd row below asks for two there and is refused.
TEST(BlockRead, ReadsTheLastBytesOfTheSpaceAndMaximumCount)
{
    Device d;
    d.memory().setByte(0xFFFF, 0x5A);
    EXPECT_EQ(replyData(d.exchange(readFrame(0xFFFF, 1))), QByteArray("5A"));
    const QByteArray reply = d.exchange(readFrame(0x4000, 255));
    EXPECT_EQ(reply.size(), 2 * 255 + 4);
}

// ---- Frames the PLC refuses ----

struct Refused {
    const char* name;
    QByteArray request;
    // The counter the frame must land in. Command has entries for refusals next to the real
    // commands, so a read with a wrong checksum counts as BadChecksum and a well-summed read with
    // a bad field as Malformed.
    Command command;
};

class RefusedFrame : public ::testing::TestWithParam<Refused>
{
};

// A new Device starts with its memory all zero, so a single non-zero byte afterwards means that
// part of a refused frame was carried out. The check in the loop is an ASSERT so that it stops at
// the first such byte instead of reporting one failure after another.
TEST_P(RefusedFrame, GetsNakAndChangesNothing)
{
    const Refused& r = GetParam();
    Device d;
    EXPECT_EQ(show(d.exchange(r.request)), show(kNakReply));
    for (quint8 b : d.memory().snapshot())
        ASSERT_EQ(b, 0);
    EXPECT_EQ(d.counters().frames[int(r.command)], 1u);
}

// Rows that use frame() carry a valid checksum, so the refusal comes from the body itself.
// LowerCaseChecksum has the right value, 0xE9, and is refused for its letter case alone. In
// WriteDataShort the count says 2 bytes but one follows; in WriteDataLong three follow.
INSTANTIATE_TEST_SUITE_P(
    Nak, RefusedFrame,
    ::testing::Values(Refused{"WrongChecksum",
                              bytes("\x02"
                                    "E0040C802"
                                    "\x03"
                                    "E8"),
                              Command::BadChecksum},
                      Refused{"LowerCaseChecksum",
                              bytes("\x02"
                                    "E0040C802"
                                    "\x03"
                                    "e9"),
                              Command::BadChecksum},
                      Refused{"WriteWrongChecksum",
                              bytes("\x02"
                                    "E10400002"
                                    "3412"
                                    "\x03"
                                    "98"),
                              Command::BadChecksum},
                      Refused{"UnknownE2", frame("E2040C802"), Command::Unknown},
                      Refused{"UnknownE01", frame("E0140C802"), Command::Unknown},
                      Refused{"NotE", frame("F0040C802"), Command::Unknown},
                      Refused{"Empty", frame(""), Command::Unknown},
                      Refused{"ReadTooLong", frame("E0040C8020"), Command::Malformed},
                      Refused{"ReadTooShort", frame("E0040C80"), Command::Malformed},
                      Refused{"LowerCaseAddress", frame("E0040c802"), Command::Malformed},
                      Refused{"ZeroCount", frame("E0040C800"), Command::Malformed},
                      Refused{"ReadPastTheEnd", frame("E00FFFF02"), Command::Malformed},
                      Refused{"WriteDataShort", frame("E1040000234"), Command::Malformed},
                      Refused{"WriteDataLong", frame("E10400002341256"), Command::Malformed},
                      Refused{"WriteNotHex", frame("E104000023G12"), Command::Malformed},
                      Refused{"WriteZeroCount", frame("E10400000"), Command::Malformed},
                      Refused{"WritePastTheEnd", frame("E10FFFF021234"), Command::Malformed},
                      Refused{"ForceShort", frame("E7080"), Command::Malformed},
                      Refused{"ForceLong", frame("E7080C0"), Command::Malformed},
                      Refused{"ForceNotHex", frame("E7080x"), Command::Malformed}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// respond() does not search for a frame as feed() does: the two bytes before STX make the whole
// input a bad frame, answered with NAK. The same request without them gets the 8-byte data reply
// (STX, four digits, ETX, two checksum digits).
TEST(RefusedFrame, RespondTakesTheBytesAsOneFrame)
{
    Device d;
    EXPECT_EQ(d.respond(bytes("xx\x02"
                              "E0040C802"
                              "\x03"
                              "E9"))
                  .reply,
              kNakReply);
    EXPECT_EQ(d.respond(bytes("\x02"
                              "E0040C802"
                              "\x03"
                              "E9"))
                  .reply.size(),
              8);
}

// ---- Resynchronisation on a byte stream ----

struct Stream {
    const char* name;
    // What each feed() call is given. The cuts need not match the frames: a frame may span several
    // chunks, and a chunk may hold several frames.
    std::vector<QByteArray> chunks;
    QByteArray replies; // all reply bytes, concatenated
    // Total of the bytes that belonged to no frame. A frame that is complete but refused is not
    // among them, so BadThenGood expects 0.
    quint64 skipped;
};

class StreamResync : public ::testing::TestWithParam<Stream>
{
};

// Replies are gathered over all chunks, because a frame is answered in the call that delivers its
// last byte, and calls before that return nothing for it.
TEST_P(StreamResync, FindsEveryWholeFrame)
{
    const Stream& s = GetParam();
    Device d;
    d.memory().set(QStringLiteral("D100"), 0x1234);
    QByteArray replies;
    quint64 reported = 0;
    for (const QByteArray& c : s.chunks) {
        for (const Response& r : d.feed(c)) {
            replies += r.reply;
            // Adds up the bytes kept in the response, not skippedCount. The table therefore works
            // only while Skipped::kKept is at least 701, the number the Runaway row expects.
            reported += quint64(r.skipped.size());
        }
    }
    EXPECT_EQ(show(replies), show(s.replies));
    EXPECT_EQ(reported, s.skipped);
}

// 13 bytes: STX, nine characters of body, ETX and two checksum digits. The tests below cut it at
// fixed positions, so a change of length shifts those cuts.
const QByteArray kRead = bytes("\x02"
                               "E0040C802"
                               "\x03"
                               "E9");
// The answer to kRead when D100 holds 0x1234. Tests that compare against it must set D100 first.
const QByteArray kData = bytes("\x02"
                               "3412"
                               "\x03"
                               "CD");

std::vector<QByteArray> byteByByte(const QByteArray& b)
{
    std::vector<QByteArray> v;
    for (char c : b)
        v.push_back(QByteArray(1, c));
    return v;
}

// left(12) holds back just the last checksum digit, so the frame is complete except for one byte.
// In GarbageFirst the ETX, ACK and NAK come outside a frame and are skipped like the two letters.
// AbandonedFrame loses STX and "E00", 4 bytes; Runaway loses STX and 700 letters.
INSTANTIATE_TEST_SUITE_P(
    Feed, StreamResync,
    ::testing::Values(
        Stream{"Whole", {kRead}, kData, 0}, Stream{"ByteByByte", byteByByte(kRead), kData, 0},
        Stream{"SplitInChecksum", {kRead.left(12), kRead.mid(12)}, kData, 0},
        Stream{"GarbageFirst", {bytes("zz\x03\x06\x15") + kRead}, kData, 5},
        Stream{"GarbageBetween", {kRead + "noise" + kRead}, kData + kData, 5},
        Stream{"TwoFramesOneChunk", {kRead + kRead}, kData + kData, 0},
        // A frame that was begun and given up: the new STX starts over.
        Stream{"AbandonedFrame",
               {bytes("\x02"
                      "E00"),
                kRead},
               kData,
               4},
        // Bytes after STX that never end: dropped once no frame can be that long.
        Stream{"Runaway", {bytes("\x02") + QByteArray(700, 'A') + kRead}, kData, 701},
        // A complete but broken frame in the stream gets its NAK, the next one its data.
        Stream{"BadThenGood",
               {bytes("\x02"
                      "E0040C802"
                      "\x03"
                      "00") +
                kRead},
               kNakReply + kData,
               0}),
    [](const ::testing::TestParamInfo<Stream>& info) { return std::string(info.param.name); });

// endOffset counts from the start of the bytes passed to feed() and points just past the frame, so
// skipped bytes in front are included: 2 + 13, then 2 + 26. Skipped bytes are reported with the
// frame that follows them.
TEST(StreamResync, EndOffsetMarksEachFrame)
{
    Device d;
    const std::vector<Response> rs = d.feed(bytes("ab") + kRead + kRead);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].endOffset, 2 + 13);
    EXPECT_EQ(rs[1].endOffset, 2 + 26);
    EXPECT_EQ(rs[0].skipped, QByteArray("ab"));
    EXPECT_EQ(rs[0].request, kRead);
}

// Feeds 8 times 1 MiB without an STX. The counts must show all 8388608 bytes, while the stored
// copy stops at kKept, so endless noise on a line can't make memory grow with it.
TEST(StreamResync, BytesWithoutAFrameAreCountedButKeptOnlyInPart)
{
    Device d;
    d.memory().set(QStringLiteral("D100"), 0x1234);
    // The qualification is needed: inside this namespace plain Stream means the table struct
    // above. This feed() overload keeps its state in the caller's object, which lets the test look
    // at the skipped bytes before any frame arrives.
    plcsim::Stream stream;
    const QByteArray noise(1 << 20, 'A');
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(d.feed(stream, noise).empty());
    EXPECT_LE(stream.skipped.first.size(), Skipped::kKept);
    const std::vector<Response> rs = d.feed(stream, kRead);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].skippedCount, 8u << 20);
    EXPECT_EQ(rs[0].skipped, noise.left(Skipped::kKept));
    EXPECT_EQ(rs[0].reply, kData);
    EXPECT_EQ(d.counters().skippedBytes, 8u << 20);
}

// The first 7 bytes end after "E0040C". After the reset the other 6 contain no STX and so can't
// form a frame; without it they would complete the first part and bring a reply. The last line
// shows that the leftovers don't disturb the next whole frame.
TEST(StreamResync, ResetForgetsAPartialFrame)
{
    Device d;
    d.feed(kRead.left(7));
    d.resetStream();
    EXPECT_TRUE(d.feed(kRead.mid(7)).empty());
    EXPECT_EQ(d.feed(kRead).size(), 1u);
}

// Unlike feed(), exchange() takes its input as complete: 12 of 13 bytes give an empty reply, and
// the first part is not kept for the next call.
TEST(StreamResync, ExchangeDropsAnUnfinishedFrame)
{
    Device d;
    EXPECT_TRUE(d.exchange(kRead.left(12)).isEmpty());
    EXPECT_EQ(d.exchange(kRead).size(), 8); // nothing carried over
}

// ---- Faults ----

const QByteArray kWrite = bytes("\x02"
                                "E10400002"
                                "3412"
                                "\x03"
                                "99");

struct FaultShape {
    // Also picks the expected delay in the test, since only Fault::Delay gives a delayMs other
    // than 0.
    Fault fault;
    // Checks the damaged reply against the good one.
    void (*check)(const QByteArray& good, const QByteArray& got);
    // Whether the write reaches memory although its reply is damaged. Only Nak is false: that
    // frame is refused, while the other faults hit the reply after the command was carried out. To
    // the host, a missing reply thus doesn't mean that nothing was written.
    bool writeApplied;
};

// The good reply is left unnamed but must stay in the signature, so that the function fits the
// pointer in FaultShape.
void expectEmpty(const QByteArray&, const QByteArray& got)
{
    EXPECT_TRUE(got.isEmpty()) << show(got);
}

// With a one-byte ACK there is no checksum to spoil, so any other value will do. In a longer reply
// only the last two characters may change, and they must remain upper-case hex digits, so that the
// host finds a wrong checksum and not a malformed one. ASSERT leaves just this helper; the calling
// test goes on.
void expectBadChecksum(const QByteArray& good, const QByteArray& got)
{
    ASSERT_EQ(got.size(), good.size());
    if (good.size() == 1) {
        EXPECT_NE(got, good);
        return;
    }
    EXPECT_EQ(got.left(got.size() - 2), good.left(good.size() - 2));
    EXPECT_NE(got.right(2), good.right(2));
    for (char c : got.right(2))
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << show(got);
}

void expectNak(const QByteArray&, const QByteArray& got)
{
    EXPECT_EQ(got, kNakReply);
}

// One byte can only be cut to nothing. A longer reply must keep at least its first byte and lose
// at least its last, so the 8-byte data reply comes back with 1 to 7 bytes.
void expectTruncated(const QByteArray& good, const QByteArray& got)
{
    if (good.size() == 1) {
        EXPECT_TRUE(got.isEmpty());
        return;
    }
    EXPECT_FALSE(got.isEmpty());
    EXPECT_LT(got.size(), good.size());
    EXPECT_TRUE(good.startsWith(got)) << show(got);
}

// The good reply must come first and whole, followed by 1 to 8 extra bytes. None of them may be
// STX, ETX, ACK or NAK, which a host could take for the start or end of another reply.
void expectGarbage(const QByteArray& good, const QByteArray& got)
{
    ASSERT_TRUE(got.startsWith(good)) << show(got);
    const QByteArray extra = got.mid(good.size());
    EXPECT_GE(extra.size(), 1);
    EXPECT_LE(extra.size(), 8);
    for (char c : extra)
        EXPECT_TRUE(c != 0x02 && c != 0x03 && c != 0x06 && c != 0x15) << show(got);
}

void expectSame(const QByteArray& good, const QByteArray& got)
{
    EXPECT_EQ(got, good);
}

class FaultKind : public ::testing::TestWithParam<FaultShape>
{
};

// A second Device without faults supplies the good reply to compare with. Probability 1.0 damages
// each frame, so 20 rounds of one read and one write give 40 faults, while the Read counter stands
// at 20: a frame is counted by its command even when its reply is spoiled.
TEST_P(FaultKind, DamagesRepliesAsALineWould)
{
    const FaultShape& f = GetParam();
    Device clean;
    clean.memory().set(QStringLiteral("D100"), 0x1234);
    const QByteArray goodRead = clean.exchange(kRead);

    Device d;
    d.setSeed(7);
    d.memory().set(QStringLiteral("D100"), 0x1234);
    ASSERT_TRUE(d.setFaultProbability(f.fault, 1.0));
    // Several frames, so that random lengths and bytes get more than one try.
    for (int i = 0; i < 20; ++i) {
        // Puts the round into failure messages, which otherwise would name only a line inside the
        // shared check function.
        SCOPED_TRACE(i);
        const Response read = d.respond(kRead);
        EXPECT_EQ(read.fault, f.fault);
        f.check(goodRead, read.reply);
        f.check(kAckReply, d.respond(kWrite).reply);
        if (f.fault == Fault::Delay) {
            // The default delay, as this test never calls setDelayMs().
            EXPECT_EQ(read.delayMs, 1000);
        } else {
            EXPECT_EQ(read.delayMs, 0);
        }
    }
    EXPECT_EQ(d.memory().get(QStringLiteral("D0")), f.writeApplied ? 0x1234u : 0u);
    EXPECT_EQ(d.counters().faults[int(f.fault)], 40u);
    EXPECT_EQ(d.counters().frames[int(Command::Read)], 20u);
}

INSTANTIATE_TEST_SUITE_P(Line, FaultKind,
                         ::testing::Values(FaultShape{Fault::NoReply, expectEmpty, true},
                                           FaultShape{Fault::BadChecksum, expectBadChecksum, true},
                                           FaultShape{Fault::Nak, expectNak, false},
                                           FaultShape{Fault::Truncate, expectTruncated, true},
                                           FaultShape{Fault::Garbage, expectGarbage, true},
                                           FaultShape{Fault::Delay, expectSame, true}),
                         [](const ::testing::TestParamInfo<FaultShape>& info) {
                             // The fault names double as test names, so they are bound to letters,
                             // digits and underscores too.
                             return std::string(faultName(info.param.fault));
                         });

// The second argument of exchange() is how long the host waits, in milliseconds. A delay of 500
// outlasts 100, so the reply is lost, but arrives within 1000. Without the argument the delayed
// reply is returned as well.
TEST(FaultInjection, ALateReplyIsLostToAHostThatStoppedWaiting)
{
    Device d;
    d.setDelayMs(500);
    d.setFaultProbability(Fault::Delay, 1.0);
    EXPECT_TRUE(d.exchange(kWrite, 100).isEmpty());
    EXPECT_EQ(d.exchange(kWrite, 1000), kAckReply);
    EXPECT_EQ(d.exchange(kWrite), kAckReply);
}

// Starts at 1 because Fault(0) is None, which takes no probability. Even frames are writes and odd
// ones reads. The reply is recorded next to the fault, so a comparison of two runs covers the
// random damage too and not just the kind of fault.
std::vector<std::pair<Fault, QByteArray>> run(quint64 seed, int frames)
{
    Device d;
    d.setSeed(seed);
    for (int k = 1; k < kFaultKinds; ++k)
        d.setFaultProbability(Fault(k), 0.1);
    std::vector<std::pair<Fault, QByteArray>> out;
    for (int i = 0; i < frames; ++i) {
        const Response r = d.respond(i % 2 ? kRead : kWrite);
        out.emplace_back(r.fault, r.reply);
    }
    return out;
}

TEST(FaultInjection, SameSeedSameFaults)
{
    const auto a = run(42, 600);
    EXPECT_EQ(a, run(42, 600));
    EXPECT_NE(a, run(43, 600));
    std::set<Fault> seen;
    for (const auto& p : a)
        seen.insert(p.first);
    // None is in the set as well, from the frames that went through undamaged, which is why the
    // size equals kFaultKinds and not one less.
    EXPECT_EQ(seen.size(), size_t(kFaultKinds)); // every kind and clean frames
}

// The margins are about four standard deviations wide: of 8000 frames some 2000 should get no
// reply, with a deviation near 39, and 0.02 allows 160. The fixed seed makes the outcome
// repeatable, but a change in how random numbers are drawn gives a new sample.
TEST(FaultInjection, RatesFollowTheProbabilities)
{
    Device d;
    d.setSeed(1234);
    ASSERT_TRUE(d.setFaultProbability(Fault::NoReply, 0.25));
    ASSERT_TRUE(d.setFaultProbability(Fault::Nak, 0.05));
    const int n = 8000;
    for (int i = 0; i < n; ++i)
        d.respond(kRead);
    const Counters c = d.counters();
    EXPECT_NEAR(double(c.faults[int(Fault::NoReply)]) / n, 0.25, 0.02);
    EXPECT_NEAR(double(c.faults[int(Fault::Nak)]) / n, 0.05, 0.01);
    EXPECT_EQ(c.faults[int(Fault::Garbage)], 0u);
}

// The count goes down by one per frame and then normal service returns by itself, with nothing to
// switch off. Both kinds of request afterwards must succeed, and the fault counter must show
// exactly the 3 that were ordered.
TEST(FaultInjection, FailNextHitsExactlyNFrames)
{
    Device d;
    d.failNext(3, Fault::Nak);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d.exchange(kWrite), kNakReply) << i;
    EXPECT_EQ(d.exchange(kWrite), kAckReply);
    EXPECT_EQ(d.exchange(kRead).size(), 8);
    EXPECT_EQ(d.counters().faults[int(Fault::Nak)], 3u);

    d.failNext(2); // no reply by default
    EXPECT_TRUE(d.exchange(kRead).isEmpty());
    EXPECT_TRUE(d.exchange(kRead).isEmpty());
    EXPECT_EQ(d.exchange(kRead).size(), 8);
}

TEST(FaultInjection, ProbabilitiesMustFit)
{
    Device d;
    QString error;
    EXPECT_FALSE(d.setFaultProbability(Fault::Nak, 1.5, &error));
    EXPECT_FALSE(d.setFaultProbability(Fault::Nak, -0.1, &error));
    EXPECT_FALSE(d.setFaultProbability(Fault::None, 0.5, &error));
    EXPECT_TRUE(d.setFaultProbability(Fault::Nak, 0.6));
    // Nak already holds 0.6, so 0.5 more would make 1.1. Once Nak is replaced by 0.5, the same
    // request brings the sum to exactly 1, which is allowed.
    EXPECT_FALSE(d.setFaultProbability(Fault::NoReply, 0.5, &error));
    EXPECT_TRUE(error.contains(QLatin1String("more than 1")));
    EXPECT_TRUE(d.setFaultProbability(Fault::Nak, 0.5)); // replacing its own value
    EXPECT_TRUE(d.setFaultProbability(Fault::NoReply, 0.5));
}

// Runs from 0, so None has a name that parses as well. Parsing is case-sensitive: "NAK" is not
// accepted.
TEST(FaultInjection, NamesParseBack)
{
    for (int k = 0; k < kFaultKinds; ++k) {
        Fault f = Fault::None;
        ASSERT_TRUE(parseFault(QLatin1String(faultName(Fault(k))), &f));
        EXPECT_EQ(f, Fault(k));
    }
    Fault f;
    EXPECT_FALSE(parseFault(QStringLiteral("NAK"), &f));
}

// ---- Counters, summary, log text ----

TEST(Counters, CountFramesPerCommand)
{
    Device d;
    // One exchange() call may carry several frames, and each is counted by itself.
    d.exchange(kRead + kRead + kWrite);
    d.exchange(bytes("\x02"
                     "E7080C"
                     "\x03"
                     "5A") +
               bytes("\x02"
                     "E8080C"
                     "\x03"
                     "5B"));
    // "junk" adds 4 to skippedBytes and to no command, while the E9 frame is well formed but names
    // no known command and counts as Unknown.
    d.exchange(bytes("junk") + frame("E9"));
    const Counters c = d.counters();
    EXPECT_EQ(c.frames[int(Command::Read)], 2u);
    EXPECT_EQ(c.frames[int(Command::Write)], 1u);
    EXPECT_EQ(c.frames[int(Command::ForceOn)], 1u);
    EXPECT_EQ(c.frames[int(Command::ForceOff)], 1u);
    EXPECT_EQ(c.frames[int(Command::Unknown)], 1u);
    EXPECT_EQ(c.skippedBytes, 4u);
    const QString s = d.summary();
    EXPECT_TRUE(s.contains(QLatin1String("E00=2 E10=1 E7=1 E8=1"))) << s.toStdString();
    // The summary has to fit on a single line, so no line break may creep in.
    EXPECT_FALSE(s.contains(QLatin1Char('\n')));
}

TEST(Describe, ShowsFieldsAndControlBytes)
{
    struct Case {
        QByteArray bytes;
        // Fields are set apart according to the command: a read shows address and count, a write
        // its data as well, a force just its bit address. A data reply has no command, so its
        // digits stay together.
        const char* text;
    } cases[] = {
        {kRead, "<STX>E00 40C8 02<ETX>E9"},
        {kWrite, "<STX>E10 4000 02 3412<ETX>99"},
        {bytes("\x02"
               "E7080C"
               "\x03"
               "5A"),
         "<STX>E7 080C<ETX>5A"},
        {kData, "<STX>3412<ETX>CD"},
        {kAckReply, "<ACK>"},
        {kNakReply, "<NAK>"},
        {QByteArray("\x00\xFFz", 3), "<0x00><0xFF>z"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(c.bytes).toStdString(), c.text);
}

// ---- Values that move ----

TEST(Animation, CountersWrapAndTogglesFlip)
{
    Device d;
    d.memory().set(QStringLiteral("D5"), 65534);
    d.memory().set(QStringLiteral("32CV255"), 0xFFFFFFFFLL);
    ASSERT_TRUE(d.addCounter(QStringLiteral("D5")));
    ASSERT_TRUE(d.addCounter(QStringLiteral("32CV255")));
    ASSERT_TRUE(d.addToggle(QStringLiteral("X17")));
    d.tick();
    EXPECT_EQ(d.memory().get(QStringLiteral("D5")), 65535u);
    EXPECT_EQ(d.memory().get(QStringLiteral("32CV255")), 0u);
    EXPECT_EQ(d.memory().get(QStringLiteral("X17")), 1u);
    d.tick();
    EXPECT_EQ(d.memory().get(QStringLiteral("D5")), 0u);
    EXPECT_EQ(d.memory().get(QStringLiteral("32CV255")), 1u);
    EXPECT_EQ(d.memory().get(QStringLiteral("X17")), 0u);

    QString error;
    // A counter needs a number to count in and a toggle a single bit, so M5 is refused for the
    // first and D5 for the second.
    EXPECT_FALSE(d.addCounter(QStringLiteral("M5"), &error));
    EXPECT_FALSE(d.addToggle(QStringLiteral("D5"), &error));
    EXPECT_FALSE(d.addCounter(QStringLiteral("D9000"), &error));
}

} // namespace
