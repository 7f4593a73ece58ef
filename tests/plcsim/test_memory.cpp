// The simulator's memory: typed addresses onto the block map, and the text
// form used by --load and --dump.
// SPDX-License-Identifier: MIT
#include "plcsim_core.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using plcsim::Memory;

namespace
{

// One row of the table: the address as text, the value to set, and where in the 64 KiB space it
// must land. D100 belongs at 0x4000 + 2 * 100 = 0x40C8, low byte first.
struct Placement {
    const char* address;
    qint64 value;
    int byteAddress;
    QByteArray bytes; // expected bytes from byteAddress on
};

class TypedAddress : public ::testing::TestWithParam<Placement>
{
};

// The raw read is needed besides the get: if set and get shared one wrong mapping, they would
// still agree with each other.
TEST_P(TypedAddress, LandsOnItsBlockMapBytes)
{
    const Placement& p = GetParam();
    Memory m;
    QString error;
    ASSERT_TRUE(m.set(QString::fromLatin1(p.address), p.value, &error)) << error.toStdString();
    EXPECT_EQ(m.read(p.byteAddress, p.bytes.size()), p.bytes);
    bool ok = false;
    EXPECT_EQ(m.get(QString::fromLatin1(p.address), &ok), quint32(p.value));
    EXPECT_TRUE(ok);
    // Nothing else moved.
    int nonZero = 0;
    for (quint8 b : m.snapshot())
        nonZero += b != 0;
    // The expected count comes from the bytes themselves, not from their number, since a value may
    // contain zero bytes: TV0 = 7 is stored as 07 00 and adds one non-zero byte, not two.
    int expected = 0;
    for (char b : p.bytes)
        expected += b != 0;
    EXPECT_EQ(nonZero, expected);
}

// For bit areas the index divided by 8 gives the byte and the remainder the bit: S999 is 124
// remainder 7, so 0x0280 + 0x7C = 0x02FC with mask 0x80. Word areas take two bytes an element and
// 32CV four, so 32CV201 sits at 0x0C00 + 4. X and Y numbers are octal: Y377 is bit 255, in byte
// 0x0180 + 31.
INSTANTIATE_TEST_SUITE_P(
    Areas, TypedAddress,
    ::testing::Values(Placement{"X17", 1, 0x0241, QByteArray("\x80", 1)}, // octal 17 = bit 15
                      Placement{"X0", 1, 0x0240, QByteArray("\x01", 1)},
                      Placement{"Y377", 1, 0x019F, QByteArray("\x80", 1)},
                      Placement{"M5", 1, 0x0000, QByteArray("\x20", 1)},
                      Placement{"M3072", 1, 0x0180, QByteArray("\x01", 1)}, // the byte of Y0..Y7
                      Placement{"SM8002", 1, 0x01C0, QByteArray("\x04", 1)},
                      Placement{"S999", 1, 0x02FC, QByteArray("\x80", 1)},
                      Placement{"T255", 1, 0x021F, QByteArray("\x80", 1)},
                      Placement{"C0", 1, 0x01E0, QByteArray("\x01", 1)},
                      Placement{"D100", 0x1234, 0x40C8, QByteArray("\x34\x12", 2)},
                      Placement{"D7999", 0xBEEF, 0x7E7E, QByteArray("\xEF\xBE", 2)},
                      Placement{"SD8255", 0x0102, 0x0FFE, QByteArray("\x02\x01", 2)},
                      Placement{"TV0", 7, 0x1000, QByteArray("\x07\x00", 2)},
                      Placement{"CV199", 0xFFFF, 0x0B8E, QByteArray("\xFF\xFF", 2)},
                      Placement{"32CV201", 0x12345678, 0x0C04, QByteArray("\x78\x56\x34\x12", 4)}),
    [](const ::testing::TestParamInfo<Placement>& info) {
        // The address doubles as the test's name, so it must be unique in the table and made of
        // letters, digits or underscores; a raw "@" address would not be accepted here.
        return std::string(info.param.address);
    });

// Writing through one name and reading through the other shows that both areas share storage,
// rather than being copied to each other.
TEST(MemoryAddress, AliasedMBitIsTheYBit)
{
    Memory m;
    ASSERT_TRUE(m.set(QStringLiteral("M3080"), 1));
    EXPECT_EQ(m.get(QStringLiteral("Y10")), 1u); // Y10 octal is bit 8, M3080 is 3072 + 8
}

// get returns an unsigned number of the element's width, so -1 in a 16-bit D comes back as 65535
// and is not sign-extended to 32 bits.
TEST(MemoryAddress, NegativeValuesAreTwosComplement)
{
    Memory m;
    ASSERT_TRUE(m.set(QStringLiteral("D0"), -1));
    EXPECT_EQ(m.get(QStringLiteral("D0")), 0xFFFFu);
    ASSERT_TRUE(m.set(QStringLiteral("32CV200"), -2));
    EXPECT_EQ(m.get(QStringLiteral("32CV200")), 0xFFFFFFFEu);
}

TEST(MemoryAddress, RejectsWhatNoAreaHas)
{
    // X8 and Y18 hold a digit that octal lacks, and X400 is one past X377. SM7999, SD0 and 32CV199
    // lie below their area's first number, CV200 belongs to 32CV, and the lower-case d100 shows
    // that case matters.
    const char* bad[] = {"X8",   "X400",  "Y18", "M8000", "SM7999", "SM8256",  "S1000",   "T256",
                         "C256", "D8000", "SD0", "TV256", "CV200",  "32CV199", "32CV256", "d100",
                         "D",    "D-1",   "DX1", "Q1",    "D1.5",   "D 100",   "",        "100"};
    Memory m;
    for (const char* a : bad) {
        QString error;
        // Zero fits bit, word and double-word elements alike, so a refusal here can only come from
        // the address.
        EXPECT_FALSE(m.set(QString::fromLatin1(a), 0, &error)) << a;
        EXPECT_FALSE(error.isEmpty()) << a;
        // ok starts out true so that the check below proves get cleared it, not that it was left
        // alone.
        bool ok = true;
        m.get(QString::fromLatin1(a), &ok);
        EXPECT_FALSE(ok) << a;
    }
}

TEST(MemoryAddress, RejectsValuesOutsideTheElement)
{
    // Just outside each range: a bit takes 0 or 1, a D neither 65536 nor -32769, one beyond the
    // unsigned and the signed 16-bit limits. 4294967296 is 2^32, which needs the 64-bit value
    // field; cut to 32 bits it would turn into a valid 0.
    struct Case {
        const char* address;
        qint64 value;
    } cases[] = {{"M0", 2}, {"M0", -1}, {"D0", 65536}, {"D0", -32769}, {"32CV200", 4294967296LL}};
    Memory m;
    for (const Case& c : cases) {
        EXPECT_FALSE(m.set(QString::fromLatin1(c.address), c.value)) << c.address << " " << c.value;
    }
    for (quint8 b : m.snapshot())
        ASSERT_EQ(b, 0);
}

TEST(MemoryRaw, RangesThatLeaveTheSpaceFail)
{
    Memory m;
    // A range that runs past the last byte gives nothing at all, not the one byte that would fit.
    EXPECT_TRUE(m.read(0xFFFF, 2).isEmpty());
    EXPECT_EQ(m.read(0xFFFF, 1).size(), 1);
    EXPECT_FALSE(m.write(0xFFFF, QByteArray("\x01\x02", 2)));
    // The first of the two bytes would have fitted, so a zero here shows that the write was
    // refused as a whole.
    EXPECT_EQ(m.byte(0xFFFF), 0);
    m.setBit(0x10000 * 8, true); // one past the end: ignored
    for (quint8 b : m.snapshot())
        ASSERT_EQ(b, 0);
}

TEST(MemoryText, LoadThenDumpGivesTheCanonicalForm)
{
    Memory m;
    QString error;
    ASSERT_TRUE(m.load(QStringLiteral("# preset\n"
                                      "D100 = 1234\n"
                                      "  M5=1   # a comment\n"
                                      "\n"
                                      "X17 = 1\n"
                                      "32CV200 = 70000\n"
                                      "SD8000 = 0x1F\n"
                                      "CV3 = -1\n"
                                      "M3072 = 1\n" // the byte of Y0: dumped as Y0
                                      "M5000 = 1\n" // a byte no other area names
                                      "M6 = 0\n"
                                      "@8000 = 0x12\n"),
                       &error))
        << error.toStdString();
    // The dump goes by area, not by input order, and writes typed values as unsigned decimals:
    // 0x1F becomes 31 and -1 in CV3 becomes 65535. M6 is absent because it is zero, and the raw
    // byte keeps its hexadecimal form.
    EXPECT_EQ(m.dump().toStdString(), "# plcsim memory: every non-zero element\n"
                                      "X17 = 1\n"
                                      "Y0 = 1\n"
                                      "M5 = 1\n"
                                      "M5000 = 1\n"
                                      "D100 = 1234\n"
                                      "SD8000 = 31\n"
                                      "CV3 = 65535\n"
                                      "32CV200 = 70000\n"
                                      "@8000 = 0x12\n");
    Memory again;
    ASSERT_TRUE(again.load(m.dump(), &error)) << error.toStdString();
    EXPECT_EQ(again.snapshot(), m.snapshot());
}

TEST(MemoryText, DumpOfRawBytesRoundTrips)
{
    // Whatever block writes left anywhere in the space comes back from a dump.
    Memory m;
    // The step is odd, so the addresses alternate between even and odd and touch both halves of
    // words. The value wraps at eight bits: at address 97 it is 680, stored as 168.
    for (int a = 0; a < Memory::kSize; a += 97)
        m.setByte(a, quint8(a * 7 + 1));
    Memory again;
    QString error;
    ASSERT_TRUE(again.load(m.dump(), &error)) << error.toStdString();
    EXPECT_EQ(again.snapshot(), m.snapshot());
}

TEST(MemoryText, BadLinesAreNamedAndNothingIsApplied)
{
    // Each row pairs a bad text with a fragment its error must contain. "@10000" is refused
    // because raw addresses are hexadecimal: it means 0x10000, one past the end, while decimal
    // 10000 would have fitted.
    struct Case {
        const char* text;
        const char* mention;
    } cases[] = {
        {"D0 = 1\nD100 1234\n", "line 2"}, {"D8000 = 1", "D0 to D7999"},
        {"M5 = 2", "out of range"},        {"X18 = 1", "octal"},
        {"D100 = 70000", "out of range"},  {"D100 = abc", "not a number"},
        {"D100 = ", "not a number"},       {"@10000 = 1", "byte address"},
        {"@0100 = 300", "0 to 255"},       {"d100 = 1", "unknown area"},
        {"D1 = 1 = 2", "ADDRESS = VALUE"},
    };
    for (const Case& c : cases) {
        Memory m;
        QString error;
        EXPECT_FALSE(m.load(QString::fromLatin1(c.text), &error)) << c.text;
        EXPECT_TRUE(error.contains(QLatin1String(c.mention)))
            << c.text << " -> " << error.toStdString();
        // The first row matters most here: its D0 = 1 is valid and precedes the bad line, so D0
        // stays 0 only if nothing is stored before the whole text has been accepted.
        EXPECT_EQ(m.get(QStringLiteral("D0")), 0u) << c.text;
    }
}

TEST(MemoryText, FilesRoundTripAndMissingFilesAreNamed)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mem.txt"));
    Memory m;
    m.set(QStringLiteral("D7"), 77);
    m.set(QStringLiteral("Y17"), 1);
    QString error;
    ASSERT_TRUE(m.dumpFile(path, &error)) << error.toStdString();
    Memory again;
    ASSERT_TRUE(again.loadFile(path, &error)) << error.toStdString();
    EXPECT_EQ(again.snapshot(), m.snapshot());

    const QString missing = dir.filePath(QStringLiteral("none.txt"));
    EXPECT_FALSE(again.loadFile(missing, &error));
    EXPECT_TRUE(error.contains(missing));
    // The parent folder does not exist, and dumpFile must report that instead of creating it.
    EXPECT_FALSE(m.dumpFile(dir.filePath(QStringLiteral("no/such/dir.txt")), &error));
}

} // namespace
