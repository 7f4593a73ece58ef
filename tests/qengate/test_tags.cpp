// Tag values to and from the driver's host value encoding: every type, both
// word orders of two "D" registers, and the range each type accepts.
// SPDX-License-Identifier: MIT
#include "tags.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace qengate;

namespace
{

// Passes the address through parseAddress, so area and start come from the parser itself rather
// than from the test. A bad address is recorded as a failure, but the tag is still returned and
// the test goes on. Scale, offset and deadband keep their defaults until a test sets them.
Tag tag(const char* address, ValueType type, WordOrder order = WordOrder::LowFirst)
{
    Tag t;
    t.address = QLatin1String(address);
    QString why;
    EXPECT_TRUE(parseAddress(t.address, &t.area, &t.start, &why)) << why.toStdString();
    t.type = type;
    t.order = order;
    return t;
}

// Sets only i. isFloat stays at its default, and the range test reads it to choose between i and f
// when it reports a case.
Value integer(qint64 i)
{
    Value v;
    v.i = i;
    return v;
}

// Marks the value as a float even when it is whole, so real(-7.0) and integer(-7) reach the tested
// functions as different inputs.
Value real(double f)
{
    Value v;
    v.isFloat = true;
    v.f = f;
    return v;
}

// Takes ints because a literal such as 0xFE in braces would be a narrowing error where char is
// signed.
QByteArray bytes(std::initializer_list<int> b)
{
    QByteArray out;
    for (int x : b)
        out.append(char(x));
    return out;
}

} // namespace

// Each row is used in both directions, so host must be the exact encoding of value and not merely
// something that decodes to it.
struct CodecCase {
    const char* what;
    const char* address;
    ValueType type;
    WordOrder order;
    Value value;
    QByteArray host; // GetRegisterData's bytes for the tag
};

// Tests are named by the case, not by its bytes.
void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.what;
}

class GatewayTagCodec : public ::testing::TestWithParam<CodecCase>
{
};

TEST_P(GatewayTagCodec, DecodesAndEncodesTheHostBytes)
{
    const CodecCase& k = GetParam();
    const Tag t = tag(k.address, k.type, k.order);
    EXPECT_TRUE(decodeValue(t, k.host) == k.value);
    // Compared as hex text, so that a failure prints readable bytes.
    EXPECT_EQ(encodeValue(t, k.value).toHex().toStdString(), k.host.toHex().toStdString());
}

// Word order swaps the two registers but never the bytes inside one, which stay low byte first.
// Negative values are two's complement: -70000 is 0xFFFEEE90, hence 90 EE FE FF with the low word
// first.
const CodecCase kCodecCases[] = {
    {"bool_on", "M5", ValueType::Bool, WordOrder::LowFirst, integer(1), bytes({1})},
    {"bool_off", "X17", ValueType::Bool, WordOrder::LowFirst, integer(0), bytes({0})},
    {"int16_negative", "D0", ValueType::Int16, WordOrder::LowFirst, integer(-2),
     bytes({0xFE, 0xFF})},
    {"uint16_top", "SD8000", ValueType::Uint16, WordOrder::LowFirst, integer(65535),
     bytes({0xFF, 0xFF})},
    // 0x12345678: low word 0x5678 in the first register unless the tag says otherwise.
    {"int32_low_first", "D10", ValueType::Int32, WordOrder::LowFirst, integer(0x12345678),
     bytes({0x78, 0x56, 0x34, 0x12})},
    {"int32_high_first", "D10", ValueType::Int32, WordOrder::HighFirst, integer(0x12345678),
     bytes({0x34, 0x12, 0x78, 0x56})},
    {"int32_negative", "D10", ValueType::Int32, WordOrder::LowFirst, integer(-70000),
     bytes({0x90, 0xEE, 0xFE, 0xFF})},
    {"uint32_top", "D10", ValueType::Uint32, WordOrder::HighFirst, integer(4294967295LL),
     bytes({0xFF, 0xFF, 0xFF, 0xFF})},
    // 1.5f is 0x3FC00000.
    {"float32_low_first", "D20", ValueType::Float32, WordOrder::LowFirst, real(1.5),
     bytes({0x00, 0x00, 0xC0, 0x3F})},
    {"float32_high_first", "D20", ValueType::Float32, WordOrder::HighFirst, real(1.5),
     bytes({0xC0, 0x3F, 0x00, 0x00})},
    // A counter is one 32-bit element: the word order does not apply.
    {"counter", "32CV201", ValueType::Int32, WordOrder::LowFirst, integer(70000),
     bytes({0x70, 0x11, 0x01, 0x00})},
};

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, GatewayTagCodec, ::testing::ValuesIn(kCodecCases),
                         [](const auto& info) { return std::string(info.param.what); });

// Most rows sit on a limit or one step past it. 1e39 is refused because the largest float32 is
// about 3.4e38, and 1.5 because an int16 has no fraction.
TEST(GatewayTagRange, EachTypeAcceptsExactlyItsValues)
{
    struct {
        ValueType type;
        Value value;
        bool ok;
    } cases[] = {
        {ValueType::Bool, integer(1), true},
        {ValueType::Bool, integer(2), false},
        {ValueType::Int16, integer(-32768), true},
        {ValueType::Int16, integer(32768), false},
        {ValueType::Uint16, integer(-1), false},
        {ValueType::Uint16, integer(65535), true},
        {ValueType::Int32, real(-2147483648.0), true},
        {ValueType::Int32, real(2147483648.0), false},
        {ValueType::Uint32, real(4294967295.0), true},
        {ValueType::Uint32, real(4294967296.0), false},
        {ValueType::Int16, real(1.5), false},
        {ValueType::Int16, real(NAN), false},
        {ValueType::Float32, real(1e39), false},
        {ValueType::Float32, real(-3.4e38), true},
    };
    for (const auto& k : cases) {
        const char* address = k.type == ValueType::Bool ? "M0" : "D0";
        Tag t = tag(address, k.type);
        // A copy, because checkRange takes the value by pointer and the table is const.
        Value v = k.value;
        QString why;
        EXPECT_EQ(checkRange(t, &v, &why), k.ok)
            << typeName(k.type) << " " << (k.value.isFloat ? k.value.f : double(k.value.i));
        // A refusal must give its reason, and an accepted value must leave why empty.
        EXPECT_EQ(why.isEmpty(), k.ok) << why.toStdString();
    }
    // A whole number given as a float is written as that integer.
    Tag t = tag("D0", ValueType::Int16);
    // encodeValue gets what checkRange left in v. As an int16, -7 is 0xFFF9, so the bytes are F9
    // FF.
    Value v = real(-7.0);
    QString why;
    ASSERT_TRUE(checkRange(t, &v, &why));
    EXPECT_EQ(encodeValue(t, v), bytes({0xF9, 0xFF}));
}

// The raw value is (set - offset) / scale, rounded for integer types before the range is judged:
// (-39.5 + 40) / 0.01 gives 50, while 3276.8 / 0.1 gives 32768, one too many for int16. Float32 is
// not rounded, so (4 - 1) / 2 stays 1.5. With scale 1 and offset 0 nothing is rounded either, and
// 1.5 is refused for int16.
TEST(GatewayEngineeringValues, ASetIsConvertedBackRoundedAndRefusedBeyondTheType)
{
    struct {
        const char* what;
        ValueType type;
        double scale, offset;
        double set; // the engineering value asked for
        bool ok;
        double raw; // the raw value written, when ok
    } cases[] = {
        {"tenths", ValueType::Int16, 0.1, 0, 12.3, true, 123},
        {"rounded to the nearest", ValueType::Int16, 0.1, 0, 12.34, true, 123},
        {"halves away from zero", ValueType::Int16, 0.5, 0, -0.25, true, -1},
        {"with an offset", ValueType::Uint16, 0.01, -40, -39.5, true, 50},
        {"a negative scale", ValueType::Int16, -2, 0, 10, true, -5},
        {"top of int16", ValueType::Int16, 0.1, 0, 3276.7, true, 32767},
        {"past the top", ValueType::Int16, 0.1, 0, 3276.8, false, 0},
        {"below uint16", ValueType::Uint16, 0.01, -40, -40.01, false, 0},
        {"uint32 top", ValueType::Uint32, 1, 1, 4294967296.0, true, 4294967295.0},
        {"float32 scaled", ValueType::Float32, 2, 1, 4, true, 1.5},
        {"float32 beyond", ValueType::Float32, 1e-10, 0, 1e30, false, 0},
        {"unscaled stays whole", ValueType::Int16, 1, 0, 1.5, false, 0},
    };
    for (const auto& k : cases) {
        Tag t = tag("D0", k.type);
        t.scale = k.scale;
        t.offset = k.offset;
        Value v = real(k.set);
        QString why;
        ASSERT_EQ(rawFromEngineering(t, &v, &why), k.ok) << k.what << ": " << why.toStdString();
        if (!k.ok) {
            EXPECT_FALSE(why.isEmpty()) << k.what;
            continue;
        }
        // The result is in f for float32 and in i for the integer types. The table's double holds
        // every 32-bit integer exactly, so the cast loses nothing.
        if (k.type == ValueType::Float32)
            EXPECT_EQ(v.f, k.raw) << k.what;
        else
            EXPECT_EQ(v.i, qint64(k.raw)) << k.what;
        // And what is published from that raw value is asked for again.
        const Value back = engineeringValue(t, v);
        // The raw values are compared, not the engineering ones, since rounding may change the
        // latter: 12.34 is written as 123, published as about 12.3, and that must give 123 again.
        Value again = back;
        ASSERT_TRUE(rawFromEngineering(t, &again, &why)) << k.what;
        EXPECT_EQ(again, v) << k.what;
    }
    Tag t = tag("D0", ValueType::Int16);
    t.scale = 0.1;
    Value v = real(4000);
    QString why;
    ASSERT_FALSE(rawFromEngineering(t, &v, &why));
    EXPECT_EQ(why.toStdString(), "4000 would be the raw value 40000 = (4000 - 0) / 0.1, and 40000 "
                                 "is outside -32768 to 32767 of int16");
}

// The raw difference is scaled before it is compared: 4 steps of 0.1 are 0.4 and stay within 0.5,
// while 5 steps reach 0.5 and already count, upwards or downwards.
TEST(GatewayEngineeringValues, TheDeadbandIsInThePublishedUnit)
{
    Tag t = tag("D0", ValueType::Int16);
    t.scale = 0.1;
    t.deadband = 0.5;
    EXPECT_FALSE(beyondDeadband(t, integer(100), integer(104)));
    EXPECT_TRUE(beyondDeadband(t, integer(100), integer(105)));
    EXPECT_TRUE(beyondDeadband(t, integer(100), integer(95)));
    EXPECT_FALSE(beyondDeadband(t, integer(100), integer(100)));
    t.deadband = 0; // every change
    EXPECT_TRUE(beyondDeadband(t, integer(100), integer(101)));
    Tag f = tag("D0", ValueType::Float32);
    f.deadband = 1;
    // Any ordered comparison with NaN is false, so a plain difference test would miss a change to
    // or from NaN. NaN followed by NaN is no change, although the two compare unequal.
    EXPECT_TRUE(beyondDeadband(f, real(1), real(NAN)));
    EXPECT_TRUE(beyondDeadband(f, real(NAN), real(1)));
    EXPECT_FALSE(beyondDeadband(f, real(NAN), real(NAN)));
    EXPECT_TRUE(beyondDeadband(f, real(1), real(INFINITY)));
}
