// The editor's address tools: address check, number reading, type check and
// the multi-copy runs, in both languages, and a host translation.
// SPDX-License-Identifier: MIT
#include "areaTable.h"
#include "caseName.h"
#include "hostInterface.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace
{

// Feeds tables of cases to the address functions the editor calls. Each table row is a struct
// holding the arguments and the expected results, and a parameterized test makes the call and
// compares the returned text, the stored numbers and the filled lists. Expected messages sit in
// the constants below, compared as UTF-8. The last test runs with a translator installed and
// checks that messages go through the framework's lookup. This constant is put into an output
// number before a call, so a case can tell "not stored" from a stored number.
constexpr int kUntouched = 12345;

// Expected texts, as UTF-8.
const char* const kTypeZh = "寄存器和地址类型不匹配!";
// Messages are compared whole, so the wording and punctuation here must change together with the
// driver's.
const char* const kTypeEn = "The register and address type isn't match!";
const char* const kEmptyZh = "寄存器地址不能为空!";
const char* const kEmptyEn = "The register address can not be null!";
const char* const kSpaceZh = "寄存器地址不能包含空格!";
const char* const kSpaceEn = "The register address can not contain spaces!";
const char* const kUnknownZh = "无此寄存器!";
const char* const kUnknownEn = "Didn't have this register!";
// Also the lookup key of the translator in the last test, so it must match the driver's source
// text exactly.
const char* const kPromptZh = "复制已超出地址最大限制, 是否继续复制?";
const char* const kPromptEn =
    "Copy has exceeded the maximum limit of the address, and whether to continue copying?";
// The limits in this text are octal too: 377 is 255 in decimal, the last internal number of X and
// Y.
const char* const kOctalEn = "Address Format:ooo, range:0~377";
const char* const kDecimal7999En = "Address Format:dddd, range:0~7999";
const char* const kRange8000En = "Address Format:dddd, range:8000~8255";
const char* const kCounter32En = "Address Format:ddd, range:200~255";

// A null and an empty QString both become "", so tests that care about the difference check
// isNull() separately.
std::string utf8(const QString& s)
{
    return s.toUtf8().toStdString();
}

// ---- CheckAddrCorrect ------------------------------------------------------

// Area names are std::string so that a case can hold an embedded NUL.
QString areaText(const std::string& area)
{
    // The explicit size carries an embedded NUL across. Without it the conversion would stop
    // there, and "D\0" would turn into the valid name "D".
    return QString::fromUtf8(area.data(), static_cast<int>(area.size()));
}

// One call of CheckAddrCorrect with the message and number it must give.
struct CheckCase {
    std::string area;
    const char* text; // null: a null QString
    // How many consecutive elements must fit, counted from the address: D 7999 passes with 1 and
    // is out of range with 2.
    int length;
    // 1 gives English and 0 Chinese; the cases with another value expect an empty message.
    int language;
    // 0 asks for a bit area, 1 for a word area.
    int addrType;
    const char* message;
    // False for the faults found before the number is read (type, empty, space). A range fault or
    // an unknown name still stores the number.
    bool written;
    int number; // expected behind addrValue when written
};

// googletest prints the parameter of a failed case through this operator. A null text needs its
// own wording, as streaming a null char pointer is undefined.
std::ostream& operator<<(std::ostream& os, const CheckCase& c)
{
    return os << c.area << " \"" << (c.text != nullptr ? c.text : "(null)") << "\" length "
              << c.length << " language " << c.language << " type " << c.addrType;
}

class CheckAddr : public testing::TestWithParam<CheckCase>
{
};

// Checks three things per case: the text, that it is not a null string, and whether the number was
// stored.
TEST_P(CheckAddr, GivesMessageAndNumber)
{
    const CheckCase& c = GetParam();
    int value = kUntouched;
    // Keeps a null QString apart from an empty one; the table expects the same "empty" message for
    // both.
    const QString text = c.text != nullptr ? QString::fromUtf8(c.text) : QString();
    const QString message =
        CheckAddrCorrect(areaText(c.area), text, &value, c.length, c.language, c.addrType);
    EXPECT_EQ(utf8(message), std::string(c.message));
    // Success is an empty string that is not null, which the comparison above cannot show.
    EXPECT_FALSE(message.isNull());
    // For a case that stores nothing, the preset number must still be there.
    EXPECT_EQ(value, c.written ? c.number : kUntouched);
}

// The stored number is the address minus the area's first address, even when it is out of range:
// SM 100 gives 100 - 8000 = -7900. Text that cannot be read counts as -1 before the offset, so SD
// "abc" gives -8001. The length counts the address itself: D 0 with length 8000 ends at 7999 and
// passes, while D 1 with the same length ends at 8000 and does not.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CheckAddr,
    testing::Values(
        // Octal areas.
        CheckCase{"X", "377", 1, 1, 0, "", true, 255},
        CheckCase{"X", "400", 1, 1, 0, kOctalEn, true, 256},
        CheckCase{"X", "8", 1, 1, 0, kOctalEn, true, -1},
        CheckCase{"X", "8", 1, 0, 0, "地址格式:ooo, 范围:0~377", true, -1},
        CheckCase{"Y", "17", 1, 1, 0, "", true, 15},
        // Runs of length elements.
        CheckCase{"D", "7999", 1, 1, 1, "", true, 7999},
        CheckCase{"D", "7999", 2, 1, 1, kDecimal7999En, true, 7999},
        CheckCase{"D", "0", 8000, 1, 1, "", true, 0},
        CheckCase{"D", "1", 8000, 1, 1, kDecimal7999En, true, 1},
        // Offset areas: the internal number counts from 8000 or 200.
        CheckCase{"SM", "8000", 1, 1, 0, "", true, 0},
        CheckCase{"SM", "100", 1, 1, 0, kRange8000En, true, 100 - 8000},
        CheckCase{"SD", "8255", 1, 0, 1, "", true, 255},
        CheckCase{"32CV", "255", 1, 1, 1, "", true, 55},
        CheckCase{"32CV", "199", 1, 1, 1, kCounter32En, true, -1},
        CheckCase{"32CV", "199", 1, 0, 1, "地址格式:ddd, 范围:200~255", true, -1},
        // Not a number: a range fault through the negative failure value.
        CheckCase{"D", "100.5", 1, 1, 1, kDecimal7999En, true, -1},
        CheckCase{"D", "2147483648", 1, 1, 1, kDecimal7999En, true, -1},
        CheckCase{"SD", "abc", 1, 1, 1, kRange8000En, true, -8001},
        // White space other than the space is the number reader's.
        CheckCase{"D", "\t17\n", 1, 1, 1, "", true, 17},
        CheckCase{"D", "+17", 1, 1, 1, "", true, 17},
        // Empty and space faults; the type check comes first.
        CheckCase{"D", "", 1, 1, 1, kEmptyEn, false, 0},
        CheckCase{"D", "", 1, 0, 1, kEmptyZh, false, 0},
        CheckCase{"D", nullptr, 1, 1, 1, kEmptyEn, false, 0},
        CheckCase{"D", "", 1, 1, 0, kTypeEn, false, 0},
        CheckCase{"D", "1 0", 1, 1, 1, kSpaceEn, false, 0},
        CheckCase{"D", " 10", 1, 0, 1, kSpaceZh, false, 0},
        // Unknown names are word areas, found only after the other checks.
        CheckCase{"Q", "1", 1, 1, 1, kUnknownEn, true, 1},
        CheckCase{"Q", "1", 1, 0, 1, kUnknownZh, true, 1},
        CheckCase{"Q", "zz", 1, 1, 1, kUnknownEn, true, -1},
        CheckCase{"Q", "1", 1, 1, 0, kTypeEn, false, 0},
        CheckCase{"d", "1", 1, 1, 1, kUnknownEn, true, 1},
        // Names match whole: nothing after a valid name, not even a NUL.
        CheckCase{std::string("D\0", 2), "1", 1, 1, 1, kUnknownEn, true, 1},
        CheckCase{std::string("SM\0", 3), "8000", 1, 1, 1, kUnknownEn, true, 8000},
        CheckCase{"D1", "1", 1, 1, 1, kUnknownEn, true, 1},
        CheckCase{"X", "1", 1, 0, 1, kTypeZh, false, 0},
        // addrType outside 0 and 1 fits no area.
        CheckCase{"D", "1", 1, 1, 2, kTypeEn, false, 0},
        CheckCase{"X", "1", 1, 1, 2, kTypeEn, false, 0},
        CheckCase{"Q", "1", 1, 1, 2, kTypeEn, false, 0},
        // Other languages: no message, but the number is still stored.
        CheckCase{"X", "400", 1, 2, 0, "", true, 256}, CheckCase{"Q", "1", 1, 2, 1, "", true, 1},
        CheckCase{"D", "", 1, -1, 1, "", false, 0}, CheckCase{"D", "1", 1, 2, 0, "", false, 0},
        // No wrap-around: a huge length or a number at the 32-bit edge.
        CheckCase{"D", "1", INT_MAX, 1, 1, kDecimal7999En, true, 1},
        CheckCase{"D", "2147483647", 1, 1, 1, kDecimal7999En, true, INT_MAX},
        CheckCase{"SM", "-2147483648", 1, 1, 0, kRange8000En, true, -8001},
        // A length below 1 still needs the address itself inside the area.
        CheckCase{"D", "8003", -5, 1, 1, kDecimal7999En, true, 8003},
        CheckCase{"D", "8000", 0, 1, 1, kDecimal7999En, true, 8000},
        CheckCase{"D", "7999", 0, 1, 1, "", true, 7999}),
    qentest::NamedByDescription());

// Each area's last good address and first bad one, with its range message in
// both languages: the ranges and texts of the one area table.
struct AreaRange {
    const char* area;
    int addrType;
    const char* last;
    // Counted from the area's first address: 8255 in SM is 255, and octal 377 in X is 255.
    int lastNumber;
    // The next address in the area's own notation, so octal 400 follows 377. Its internal number
    // must be lastNumber + 1.
    const char* beyond;
    const char* zh;
    const char* en;
};

class CheckAddrRange : public testing::TestWithParam<AreaRange>
{
};

// Tries both ends of an area in four calls, two per language, so that one row covers both range
// messages.
TEST_P(CheckAddrRange, EndsAtTheAreaLimit)
{
    const AreaRange& r = GetParam();
    const QString area = QString::fromUtf8(r.area);
    int value = kUntouched;
    EXPECT_EQ(utf8(CheckAddrCorrect(area, QString::fromUtf8(r.last), &value, 1, 1, r.addrType)),
              "");
    EXPECT_EQ(value, r.lastNumber);
    // The same good address with length 2 needs one element past the end, so the length alone
    // causes the range message.
    EXPECT_EQ(utf8(CheckAddrCorrect(area, QString::fromUtf8(r.last), &value, 2, 0, r.addrType)),
              r.zh);
    EXPECT_EQ(utf8(CheckAddrCorrect(area, QString::fromUtf8(r.beyond), &value, 1, 1, r.addrType)),
              r.en);
    // The number is stored although the address was refused; a caller cannot take a stored number
    // as a sign of success.
    EXPECT_EQ(value, r.lastNumber + 1);
    // -1 lies below the first address of every area listed, whether that is 0, 200 or 8000.
    EXPECT_EQ(utf8(CheckAddrCorrect(area, QStringLiteral("-1"), &value, 1, 0, r.addrType)), r.zh);
}

// CV and 32CV share one run of addresses: CV ends at 199 and 32CV starts at 200 as internal number
// 0, so its last address, 255, is number 55.
INSTANTIATE_TEST_SUITE_P(
    AllAreas, CheckAddrRange,
    testing::Values(
        AreaRange{"X", 0, "377", 255, "400", "地址格式:ooo, 范围:0~377", kOctalEn},
        AreaRange{"Y", 0, "377", 255, "400", "地址格式:ooo, 范围:0~377", kOctalEn},
        AreaRange{"M", 0, "7999", 7999, "8000", "地址格式:dddd, 范围:0~7999", kDecimal7999En},
        AreaRange{"D", 1, "7999", 7999, "8000", "地址格式:dddd, 范围:0~7999", kDecimal7999En},
        AreaRange{"SM", 0, "8255", 255, "8256", "地址格式:dddd, 范围:8000~8255", kRange8000En},
        AreaRange{"SD", 1, "8255", 255, "8256", "地址格式:dddd, 范围:8000~8255", kRange8000En},
        AreaRange{"S", 0, "999", 999, "1000", "地址格式:ddd, 范围:0~999",
                  "Address Format:ddd, range:0~999"},
        AreaRange{"T", 0, "255", 255, "256", "地址格式:ddd, 范围:0~255",
                  "Address Format:ddd, range:0~255"},
        AreaRange{"C", 0, "255", 255, "256", "地址格式:ddd, 范围:0~255",
                  "Address Format:ddd, range:0~255"},
        AreaRange{"TV", 1, "255", 255, "256", "地址格式:ddd, 范围:0~255",
                  "Address Format:ddd, range:0~255"},
        AreaRange{"CV", 1, "199", 199, "200", "地址格式:ddd, 范围:0~199",
                  "Address Format:ddd, range:0~199"},
        AreaRange{"32CV", 1, "255", 55, "256", "地址格式:ddd, 范围:200~255", kCounter32En}),
    [](const testing::TestParamInfo<AreaRange>& info) {
        // The area alone is enough for a name because each area has one row; googletest does not
        // accept duplicate names within a suite.
        return qentest::caseName(info.param.area);
    });

// ---- AddrStringToInt -------------------------------------------------------

struct NumberCase {
    std::string area;
    const char* text;
    // Unreadable text gives -1 minus the area's offset: -1 for D, -201 for 32CV, -8001 for SM and
    // SD.
    int number;
};

class AddrNumber : public testing::TestWithParam<NumberCase>
{
};

// Reads the number without any range check, so negative and very large results are expected here.
TEST_P(AddrNumber, ReadsTheInternalNumber)
{
    const NumberCase& c = GetParam();
    EXPECT_EQ(AddrStringToInt(areaText(c.area), QString::fromUtf8(c.text)), c.number)
        << c.area << " \"" << c.text << "\"";
}

// X and Y read octal: "17" is 15, "8" fails, and 17777777777 is exactly INT_MAX. The offset is
// taken off without wrapping: for 32CV, -2147483448 - 200 is exactly INT_MIN and passes, while one
// lower no longer fits and gives the failure number -201.
INSTANTIATE_TEST_SUITE_P(
    Numbers, AddrNumber,
    testing::Values(
        NumberCase{"X", "377", 255}, NumberCase{"X", "8", -1}, NumberCase{"Y", "17", 15},
        NumberCase{"Y", "017", 15}, NumberCase{"X", "0x10", -1}, NumberCase{"X", " -17 ", -15},
        NumberCase{"M", "1.5", -1}, NumberCase{"D", " 42\t", 42}, NumberCase{"D", "-5", -5},
        NumberCase{"D", "", -1}, NumberCase{"SM", "8000", 0}, NumberCase{"SM", "x", -8001},
        NumberCase{"SD", "8255", 255}, NumberCase{"SD", "", -8001}, NumberCase{"32CV", "255", 55},
        NumberCase{"32CV", "", -201}, NumberCase{"32CV", "0", -200},
        // Unknown names read decimal, with no offset.
        NumberCase{"Q", "17", 17}, NumberCase{"x", "17", 17},
        NumberCase{std::string("SM\0", 3), "8000", 8000}, NumberCase{"X7", "17", 17},
        // 32-bit limits: overflow fails, and so does a number
        // that cannot lose its offset.
        NumberCase{"D", "2147483647", INT_MAX}, NumberCase{"D", "2147483648", -1},
        NumberCase{"D", "-2147483648", INT_MIN}, NumberCase{"X", "17777777777", INT_MAX},
        NumberCase{"X", "20000000000", -1}, NumberCase{"32CV", "-2147483448", INT_MIN},
        NumberCase{"32CV", "-2147483449", -201}, NumberCase{"SM", "-2147483648", -8001}),
    [](const testing::TestParamInfo<NumberCase>& info) {
        const std::string text = info.param.text;
        // Gives the empty text a word of its own, so the test name still shows what was read.
        return qentest::caseName(info.param.area + " " + (text.empty() ? "empty" : text));
    });

// ---- fn_checkAddrType ------------------------------------------------------

struct TypeCase {
    const char* area;
    int language;
    int addrType;
    // 1 when the area fits the type, -2 when it does not.
    int result;
    const char* message; // null: message left as it was
};

class AddrType : public testing::TestWithParam<TypeCase>
{
};

// Checks the result and the message separately, because a refusal in an unsupported language
// returns -2 without writing a message.
TEST_P(AddrType, FitsBitOrWord)
{
    const TypeCase& c = GetParam();
    // Filled beforehand so that a message left alone can be told from one that was cleared.
    QString message = QStringLiteral("before");
    EXPECT_EQ(fn_checkAddrType(message, QString::fromUtf8(c.area), c.language, c.addrType),
              c.result)
        << c.area << " type " << c.addrType;
    EXPECT_EQ(utf8(message), c.message != nullptr ? c.message : "before") << c.area;
}

// T and C are bit areas, while their values TV, CV and 32CV are word areas. A name not in the
// table counts as a word area, so Q fits type 1 and not type 0; lower-case "c" is such a name and
// is refused as a bit.
INSTANTIATE_TEST_SUITE_P(
    Types, AddrType,
    testing::Values(TypeCase{"X", 1, 0, 1, nullptr}, TypeCase{"Y", 1, 0, 1, nullptr},
                    TypeCase{"M", 1, 0, 1, nullptr}, TypeCase{"SM", 1, 0, 1, nullptr},
                    TypeCase{"S", 1, 0, 1, nullptr}, TypeCase{"T", 1, 0, 1, nullptr},
                    TypeCase{"C", 1, 0, 1, nullptr}, TypeCase{"D", 1, 1, 1, nullptr},
                    TypeCase{"SD", 1, 1, 1, nullptr}, TypeCase{"TV", 1, 1, 1, nullptr},
                    TypeCase{"CV", 1, 1, 1, nullptr}, TypeCase{"32CV", 1, 1, 1, nullptr},
                    TypeCase{"Q", 1, 1, 1, nullptr}, TypeCase{"Q", 1, 0, -2, kTypeEn},
                    TypeCase{"c", 0, 0, -2, kTypeZh}, TypeCase{"T", 0, 1, -2, kTypeZh},
                    TypeCase{"TV", 1, 0, -2, kTypeEn}, TypeCase{"M", 1, -1, -2, kTypeEn},
                    TypeCase{"D", 3, 0, -2, nullptr}, TypeCase{"X", -1, 1, -2, nullptr}),
    [](const testing::TestParamInfo<TypeCase>& info) {
        const TypeCase& c = info.param;
        // Language and type belong in the name because areas such as T, M and Q appear in more
        // than one row.
        return qentest::caseName(std::string(c.area) + " language " + std::to_string(c.language) +
                                 " type " + std::to_string(c.addrType));
    });

// ---- AddrMutilCopy ---------------------------------------------------------

struct CopyCase {
    std::string area;
    // start is the address as a plain number without the area's offset removed: 8255 for SM, 14
    // for octal 16 in X. It is not part of the output; copy i, counted from 1, is start + i x
    // step.
    int start, copies, step, language;
    // Addresses as shown to the user, in the area's base. One beyond the end is shown as the last
    // valid address.
    std::vector<std::string> texts;
    // The numbers behind the texts. One beyond the end is held at last + 1, so T gives 256 where
    // the text says 255.
    std::vector<int> values;
    // The prompt is expected as soon as one copy passes the end, in languages 0 and 1 only.
    const char* message;
};

std::ostream& operator<<(std::ostream& os, const CopyCase& c)
{
    return os << c.area << " start " << c.start << " copies " << c.copies << " step " << c.step
              << " language " << c.language;
}

class MultiCopy : public testing::TestWithParam<CopyCase>
{
};

// Compares both lists and the message, so a text and its value must agree on position as well as
// content.
TEST_P(MultiCopy, ProducesTheRun)
{
    const CopyCase& c = GetParam();
    // Left-overs of an earlier call must go.
    QStringList texts{QStringLiteral("old")};
    // Like the text above, this must be gone afterwards: the call replaces the lists, even for
    // zero copies or an unknown area.
    QVector<int> values{-99};
    const QString message =
        AddrMutilCopy(areaText(c.area), c.start, c.copies, c.step, texts, values, c.language);
    // Converted to plain strings so that they compare directly with the expected list.
    std::vector<std::string> gotTexts;
    for (const QString& t : texts)
        gotTexts.push_back(utf8(t));
    EXPECT_EQ(gotTexts, c.texts);
    EXPECT_EQ(std::vector<int>(values.begin(), values.end()), c.values);
    EXPECT_EQ(utf8(message), c.message);
    EXPECT_FALSE(message.isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MultiCopy,
    testing::Values(
        // Worked examples.
        CopyCase{"D", 100, 3, 2, 1, {"102", "104", "106"}, {102, 104, 106}, ""},
        CopyCase{"X", 14, 3, 1, 1, {"17", "20", "21"}, {15, 16, 17}, ""},
        CopyCase{"T", 250, 3, 3, 1, {"253", "255", "255"}, {253, 256, 256}, kPromptEn},
        CopyCase{"T", 250, 3, 3, 0, {"253", "255", "255"}, {253, 256, 256}, kPromptZh},
        // No copies.
        CopyCase{"D", 100, 0, 1, 1, {}, {}, ""}, CopyCase{"D", 100, -3, 1, 1, {}, {}, ""},
        // The last address and one beyond, per area.
        CopyCase{"D", 7999, 1, 0, 1, {"7999"}, {7999}, ""},
        CopyCase{"D", 7999, 1, 1, 1, {"7999"}, {8000}, kPromptEn},
        CopyCase{"M", 7998, 2, 1, 0, {"7999", "7999"}, {7999, 8000}, kPromptZh},
        CopyCase{"X", 254, 2, 1, 1, {"377", "377"}, {255, 256}, kPromptEn},
        CopyCase{"Y", 254, 2, 1, 1, {"377", "377"}, {255, 256}, kPromptEn},
        CopyCase{"SM", 8255, 1, 1, 1, {"8255"}, {8256}, kPromptEn},
        CopyCase{"SM", 8255, 1, 0, 1, {"8255"}, {8255}, ""},
        CopyCase{"SD", 8254, 2, 1, 1, {"8255", "8255"}, {8255, 8256}, kPromptEn},
        CopyCase{"S", 998, 2, 1, 1, {"999", "999"}, {999, 1000}, kPromptEn},
        CopyCase{"C", 254, 2, 1, 1, {"255", "255"}, {255, 256}, kPromptEn},
        CopyCase{"TV", 254, 2, 1, 1, {"255", "255"}, {255, 256}, kPromptEn},
        CopyCase{"CV", 198, 2, 1, 1, {"199", "199"}, {199, 200}, kPromptEn},
        CopyCase{"32CV", 200, 2, 30, 1, {"230", "255"}, {230, 256}, kPromptEn},
        // Each address is tested by itself: back inside after an overflow.
        CopyCase{"T", 300, 3, -30, 1, {"255", "240", "210"}, {256, 240, 210}, kPromptEn},
        // Step 0 repeats the start.
        CopyCase{"X", 8, 3, 0, 1, {"10", "10", "10"}, {8, 8, 8}, ""},
        // Other languages: lists as usual, no prompt.
        CopyCase{"T", 250, 3, 3, 7, {"253", "255", "255"}, {253, 256, 256}, ""},
        // Unknown or lower-case names.
        CopyCase{"Q", 1, 3, 1, 1, {}, {}, ""}, CopyCase{"d", 1, 3, 1, 1, {}, {}, ""},
        CopyCase{std::string("D\0", 2), 1, 3, 1, 1, {}, {}, ""},
        CopyCase{"DD", 1, 3, 1, 1, {}, {}, ""},
        // Below the first address: the first address in text and value, and
        // the prompt, as at the upper end; each entry is tested by itself.
        CopyCase{"D", 1, 3, -1, 1, {"0", "0", "0"}, {0, 0, 0}, kPromptEn},
        CopyCase{"D", 0, 1, -1, 1, {"0"}, {0}, kPromptEn},
        CopyCase{"M", 0, 1, -1, 0, {"0"}, {0}, kPromptZh},
        CopyCase{"X", 0, 2, -8, 1, {"0", "0"}, {0, 0}, kPromptEn},
        CopyCase{"Y", 9, 2, -9, 1, {"0", "0"}, {0, 0}, kPromptEn},
        CopyCase{"SM", 8000, 1, -1, 1, {"8000"}, {8000}, kPromptEn},
        CopyCase{"SD", 7998, 3, 1, 1, {"8000", "8000", "8001"}, {8000, 8000, 8001}, kPromptEn},
        CopyCase{"32CV", -5, 1, 0, 1, {"200"}, {200}, kPromptEn},
        CopyCase{"32CV", 201, 2, -1, 1, {"200", "200"}, {200, 200}, kPromptEn},
        CopyCase{"CV", 2, 3, -1, 1, {"1", "0", "0"}, {1, 0, 0}, kPromptEn},
        CopyCase{"D", 100, 1, INT_MIN, 1, {"0"}, {0}, kPromptEn},
        // The first address itself is inside: no prompt.
        CopyCase{"SM", 8001, 1, -1, 1, {"8000"}, {8000}, ""},
        CopyCase{"S", 5, 5, -1, 1, {"4", "3", "2", "1", "0"}, {4, 3, 2, 1, 0}, ""},
        // Other languages: the first address, no prompt.
        CopyCase{"D", 0, 1, -1, 7, {"0"}, {0}, ""},
        // Leaving at both ends in one run.
        CopyCase{"T", 500, 3, -200, 1, {"255", "100", "0"}, {256, 100, 0}, kPromptEn},
        // No 32-bit wrap-around in start + i x step.
        CopyCase{"D", 100, 3, 1 << 30, 1, {"7999", "7999", "7999"}, {8000, 8000, 8000}, kPromptEn},
        CopyCase{"D", INT_MAX, 1, INT_MAX, 1, {"7999"}, {8000}, kPromptEn},
        CopyCase{"D", INT_MIN + 1, 2, -1, 1, {"0", "0"}, {0, 0}, kPromptEn}),
    qentest::NamedByDescription());

// ---- Dec_MultiCopy ---------------------------------------------------------

TEST(DecMultiCopy, AppendsBoundMinusOneValuesAndFlagsTheLimit)
{
    // Both lists start with an entry because this function appends, unlike AddrMutilCopy, which
    // replaces.
    QStringList texts{QStringLiteral("kept")};
    QVector<int> values{7};
    // Bound 4 makes three copies, 15, 20 and 25. The last reaches the limit 25, so it gets the
    // text "top" and the result is 2 instead of 1.
    EXPECT_EQ(Dec_MultiCopy(texts, values, 10, 4, 5, 25, QStringLiteral("top")), 2);
    EXPECT_EQ(texts, (QStringList{QStringLiteral("kept"), QStringLiteral("15"),
                                  QStringLiteral("20"), QStringLiteral("top")}));
    // The value at the limit is the limit itself; only its text is replaced.
    EXPECT_EQ(values, (QVector<int>{7, 15, 20, 25}));

    // limit - 1 is still inside.
    EXPECT_EQ(Dec_MultiCopy(texts, values, 20, 2, 4, 25, QStringLiteral("top")), 1);
    // 20 + 4 = 24 is one below the limit, so the number is written out and the result is 1.
    EXPECT_EQ(texts.last(), QStringLiteral("24"));
    EXPECT_EQ(values.last(), 24);
    EXPECT_EQ(texts.size(), 5);

    // bound 1 or less appends nothing.
    EXPECT_EQ(Dec_MultiCopy(texts, values, 20, 1, 4, 25, QStringLiteral("top")), 1);
    // INT_MIN is the extreme case: working out bound - 1 in 32 bits would overflow.
    EXPECT_EQ(Dec_MultiCopy(texts, values, 20, INT_MIN, 4, 25, QStringLiteral("top")), 1);
    EXPECT_EQ(texts.size(), 5);
    EXPECT_EQ(values.size(), 5);

    // Decimal, with the readable form below zero.
    EXPECT_EQ(Dec_MultiCopy(texts, values, 1, 3, -9, 25, QStringLiteral("top")), 1);
    // Skips the five earlier entries. The two new ones are 1 - 9 = -8 and 1 - 18 = -17, with no
    // lower limit applied.
    EXPECT_EQ(texts.mid(5), (QStringList{QStringLiteral("-8"), QStringLiteral("-17")}));
    EXPECT_EQ(values.mid(5), (QVector<int>{-8, -17}));
}

// ---- Host translation ------------------------------------------------------

// A host translation as the framework's lookup delivers it.
class OneTextTranslator : public QTranslator
{
  public:
    // Knows two source texts, one English and one Chinese, and answers only in the context
    // "QObject" without a disambiguation. For anything else it returns a null string, on which Qt
    // falls back to the source text.
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int) const override
    {
        if (qstrcmp(context, "QObject") != 0 || disambiguation != nullptr)
            return QString();
        // The source text arrives as raw bytes and is read as UTF-8, so the Chinese key matches
        // only if the driver passes its text in that encoding.
        const QString source = QString::fromUtf8(sourceText);
        if (source == QString::fromUtf8(kUnknownEn))
            return QStringLiteral("Unbekanntes Register!");
        if (source == QString::fromUtf8(kPromptZh))
            return QStringLiteral("Weiter kopieren?");
        return QString();
    }
    // The base class reports empty when no translation file is loaded, and installTranslator()
    // then returns false, which would stop the test at its assertion.
    bool isEmpty() const override { return false; }
};

// Installs the translator, checks a translated text in each language and an untranslated one, then
// removes it and checks that the original returns.
TEST(HostTranslation, ReplacesTheMessage)
{
    // QCoreApplication keeps a reference to argc and uses argv later, so both must outlive the
    // application object.
    static int argc = 1;
    static char name[] = "test_address_tools";
    static char* argv[] = {name, nullptr};
    // Must exist before the translator is installed, as Qt keeps its translators in the
    // application object.
    QCoreApplication app(argc, argv);
    OneTextTranslator translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));

    int value = kUntouched;
    EXPECT_EQ(CheckAddrCorrect(QStringLiteral("Q"), QStringLiteral("1"), &value, 1, 1, 1),
              QStringLiteral("Unbekanntes Register!"));
    // The Chinese source text reaches the lookup intact.
    QStringList texts;
    QVector<int> values;
    // Copy 1 is 255 + 1 = 256, just past the end of T, so language 0 asks for the Chinese prompt.
    EXPECT_EQ(AddrMutilCopy(QStringLiteral("T"), 255, 1, 1, texts, values, 0),
              QStringLiteral("Weiter kopieren?"));
    // Texts the host did not translate come back as they are.
    EXPECT_EQ(utf8(CheckAddrCorrect(QStringLiteral("Q"), QStringLiteral("1"), &value, 1, 0, 1)),
              kUnknownZh);

    // Removed before the last check, which shows that the text is looked up again on each call and
    // not kept from the first one.
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(utf8(CheckAddrCorrect(QStringLiteral("Q"), QStringLiteral("1"), &value, 1, 1, 1)),
              kUnknownEn);
}

} // namespace
