// Tag addresses, types and the conversion of their values.
// SPDX-License-Identifier: MIT
#include "tags.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qengate
{

using namespace hostcore;

namespace
{

// Converts tag values between three forms: the host bytes of the registers, the raw number of the
// tag's type, and the engineering value after scale and offset. Reading goes through decodeValue()
// and then engineeringValue(); writing goes through rawFromEngineering(), which includes
// checkRange(), and then encodeValue(). The 32-bit types share one pair of helpers that respects
// the tag's word order. The functions keep no state, and those that can refuse a value give the
// reason in *why.
constexpr int kFloatMaxExponent = 128; // float32 values lie below 2^128
constexpr int kFloatMantissaBits = 24; // with the hidden bit

struct TypeName {
    ValueType type;
    const char* name;
};
// Serves both directions, typeName() and parseType(), so a name written out can be read back.
const TypeName kTypeNames[] = {
    {ValueType::Bool, "bool"},   {ValueType::Int16, "int16"},   {ValueType::Uint16, "uint16"},
    {ValueType::Int32, "int32"}, {ValueType::Uint32, "uint32"}, {ValueType::Float32, "float32"},
};

bool is32(ValueType t)
{
    return t == ValueType::Int32 || t == ValueType::Uint32 || t == ValueType::Float32;
}

// Low byte first; bytes past the end of a short array count as 0, so 34 12 alone gives 0x1234.
quint32 bytesToU32(const QByteArray& b, int at)
{
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | quint8(at + i < b.size() ? b.at(at + i) : 0);
    return v;
}

void u32ToBytes(quint32 v, char* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = char((v >> (8 * i)) & 0xFF);
}

// The 32-bit pattern of a tag from its host bytes: a "32CV" counter is one
// element; two "D" registers are joined in the tag's word order.
quint32 join32(const Tag& tag, const QByteArray& host)
{
    // With low byte first, the lower half of raw is the first register and the upper half the
    // second, whatever the word order.
    const quint32 raw = bytesToU32(host, 0);
    if (tag.area->kind == ElementKind::Word32)
        return raw;
    return joinPair(quint16(raw), quint16(raw >> kPairShift), tag.order);
}

} // namespace

const char* typeName(ValueType t)
{
    for (const TypeName& n : kTypeNames) {
        if (n.type == t)
            return n.name;
    }
    return "?";
}

// The match is exact, case included: "INT16" is refused and leaves *out as it was.
bool parseType(const QString& text, ValueType* out)
{
    for (const TypeName& n : kTypeNames) {
        if (text == QLatin1String(n.name)) {
            *out = n.type;
            return true;
        }
    }
    return false;
}

// How many elements of its area the tag covers: an int32 takes two 16-bit registers, but just one
// element of a 32-bit area.
int Tag::elements() const
{
    return area->kind == ElementKind::Word16 && is32(type) ? 2 : 1;
}

// A 32-bit element counts as two here, so an int32 gives 2 in either kind of area, an int16 gives
// 1.
int Tag::units() const
{
    return area->kind == ElementKind::Word32 ? 2 : elements();
}

// The order of the tests matters: bit and 32-bit areas are settled first, so the is32() branch
// concerns the other areas, where only "D" may join two registers. *why is written on a refusal
// alone.
bool typeFits(const Area& area, ValueType type, QString* why)
{
    const bool bit = area.kind == ElementKind::Bit;
    bool fits = false;
    if (bit)
        fits = type == ValueType::Bool;
    else if (area.kind == ElementKind::Word32)
        fits = type == ValueType::Int32 || type == ValueType::Uint32;
    else if (is32(type))
        fits = QLatin1String(area.name) == QLatin1String("D");
    else
        fits = type != ValueType::Bool;
    if (!fits) {
        const char* allowed = bit                                ? "bool"
                              : area.kind == ElementKind::Word32 ? "int32 or uint32"
                              : QLatin1String(area.name) == QLatin1String("D")
                                  ? "int16, uint16, int32, uint32 or float32"
                                  : "int16 or uint16";
        *why = QStringLiteral("type %1 does not fit area %2 (%3)")
                   .arg(QLatin1String(typeName(type)), QLatin1String(area.name),
                        QLatin1String(allowed));
    }
    return fits;
}

Value decodeValue(const Tag& tag, const QByteArray& host)
{
    Value v;
    // Missing bytes read as 0, as in bytesToU32(), so a short answer decodes without reading past
    // its end.
    const auto byteAt = [&](int i) { return i < host.size() ? quint8(host.at(i)) : quint8(0); };
    switch (tag.type) {
    case ValueType::Bool:
        v.i = byteAt(0) != 0 ? 1 : 0;
        break;
    case ValueType::Int16:
        // The cast through qint16 brings the sign back: FE FF is 0xFFFE, which becomes -2 here and
        // 65534 for uint16.
        v.i = qint16(quint16(byteAt(0) | (byteAt(1) << 8)));
        break;
    case ValueType::Uint16:
        v.i = quint16(byteAt(0) | (byteAt(1) << 8));
        break;
    case ValueType::Int32:
        v.i = qint32(join32(tag, host));
        break;
    case ValueType::Uint32:
        v.i = join32(tag, host);
        break;
    case ValueType::Float32: {
        v.isFloat = true;
        v.f = floatFromBits(join32(tag, host));
        break;
    }
    }
    return v;
}

QByteArray encodeValue(const Tag& tag, const Value& v)
{
    switch (tag.type) {
    case ValueType::Bool:
        return QByteArray(1, char(v.i != 0 ? 1 : 0));
    case ValueType::Int16:
    case ValueType::Uint16: {
        const quint16 w = quint16(v.i);
        const char b[2] = {char(w & 0xFF), char(w >> 8)};
        return QByteArray(b, 2);
    }
    case ValueType::Int32:
    case ValueType::Uint32:
    case ValueType::Float32:
        break;
    }
    quint32 bits = tag.type == ValueType::Float32 ? bitsOfFloat(float(v.f)) : quint32(v.i);
    // Host bytes are in register order, each register low byte first.
    if (tag.area->kind == ElementKind::Word16) {
        // splitPair() puts the halves in the tag's register order; joining them LowFirst then
        // makes the first register the low half, which u32ToBytes() writes first. With the high
        // word first, 0x12345678 goes out as 34 12 78 56.
        const RegisterPair pair = splitPair(bits, tag.order);
        bits = joinPair(pair.first, pair.second, WordOrder::LowFirst);
    }
    char b[4];
    u32ToBytes(bits, b);
    return QByteArray(b, 4);
}

// Brings *value into the form encodeValue() reads: a double for float32, an integer for the rest.
// A refused value is left unchanged.
bool checkRange(const Tag& tag, Value* value, QString* why)
{
    Value& v = *value;
    if (tag.type == ValueType::Float32) {
        const double f = v.isFloat ? v.f : double(v.i);
        // Whatever rounds to the largest float32 is that float32: the
        // gateway's own 9 digits of it (3.40282347e+38) lie a little above.
        const double largest = double(std::numeric_limits<float>::max());
        // 2^128 - 2^103, halfway between the largest float32 (2^128 - 2^104) and 2^128; from here
        // on rounding to float would give infinity.
        const double roundsToLargest = std::ldexp(1.0, kFloatMaxExponent) -
                                       std::ldexp(1.0, kFloatMaxExponent - kFloatMantissaBits - 1);
        if (std::isfinite(f) && std::fabs(f) >= roundsToLargest) {
            *why = QStringLiteral("%1 is beyond the range of float32").arg(f);
            return false;
        }
        v.isFloat = true;
        // Clamps what lies between the largest float32 and that halfway point; NaN and the
        // infinities pass through as they are.
        v.f = std::isfinite(f) ? std::max(-largest, std::min(largest, f)) : f;
        return true;
    }
    if (v.isFloat) {
        // NaN and infinity are refused here, since no integer type can hold them; 5.0 passes, 5.5
        // does not.
        if (!std::isfinite(v.f) || v.f != std::floor(v.f)) {
            *why = QStringLiteral("%1 is not a whole number, as %2 needs")
                       .arg(v.f)
                       .arg(QLatin1String(typeName(tag.type)));
            return false;
        }
    }
    const double asDouble = v.isFloat ? v.f : double(v.i);
    qint64 lo = 0, hi = 1;
    switch (tag.type) {
    case ValueType::Bool:
        // Keeps the initial 0 to 1: a 5 is refused for a bool, though decodeValue() reads any
        // nonzero byte as 1.
        break;
    case ValueType::Int16:
        lo = std::numeric_limits<qint16>::min();
        hi = std::numeric_limits<qint16>::max();
        break;
    case ValueType::Uint16:
        hi = std::numeric_limits<quint16>::max();
        break;
    case ValueType::Int32:
        lo = std::numeric_limits<qint32>::min();
        hi = std::numeric_limits<qint32>::max();
        break;
    case ValueType::Uint32:
        hi = std::numeric_limits<quint32>::max();
        break;
    case ValueType::Float32:
        break;
    }
    if (asDouble < double(lo) || asDouble > double(hi)) {
        *why = QStringLiteral("%1 is outside %2 to %3 of %4")
                   .arg(v.isFloat ? QString::number(v.f, 'g', 17) : QString::number(v.i))
                   .arg(lo)
                   .arg(hi)
                   .arg(QLatin1String(typeName(tag.type)));
        return false;
    }
    if (v.isFloat) {
        // Only after the range test: converting a double that qint64 cannot hold is undefined.
        v.i = qint64(v.f);
        v.isFloat = false;
    }
    return true;
}

// The limits are raw ones, before scale and offset; a double holds each of them exactly.
void typeRange(ValueType type, double* lo, double* hi)
{
    switch (type) {
    case ValueType::Bool:
        *lo = 0;
        *hi = 1;
        return;
    case ValueType::Int16:
        *lo = std::numeric_limits<qint16>::min();
        *hi = std::numeric_limits<qint16>::max();
        return;
    case ValueType::Uint16:
        *lo = 0;
        *hi = std::numeric_limits<quint16>::max();
        return;
    case ValueType::Int32:
        *lo = std::numeric_limits<qint32>::min();
        *hi = std::numeric_limits<qint32>::max();
        return;
    case ValueType::Uint32:
        *lo = 0;
        *hi = std::numeric_limits<quint32>::max();
        return;
    case ValueType::Float32:
        break;
    }
    *hi = double(std::numeric_limits<float>::max());
    *lo = -*hi;
}

// An unscaled value keeps its integer form; a scaled one always becomes a double.
Value engineeringValue(const Tag& tag, const Value& raw)
{
    if (!tag.scaled())
        return raw;
    Value v;
    v.isFloat = true;
    v.f = (raw.isFloat ? raw.f : double(raw.i)) * tag.scale + tag.offset;
    return v;
}

// The inverse of engineeringValue(), with rounding: at scale 0.1 and offset -40, 21.53 gives
// 615.3, is stored as 615 and reads back as about 21.5. Float32 tags are not rounded.
bool rawFromEngineering(const Tag& tag, Value* v, QString* why)
{
    if (!tag.scaled())
        return checkRange(tag, v, why);
    const double given = v->isFloat ? v->f : double(v->i);
    double raw = (given - tag.offset) / tag.scale;
    // The raw value of a scaled integer tag is the nearest one: a scaled
    // value is seldom an exact multiple of the scale.
    if (tag.type != ValueType::Float32 && std::isfinite(raw))
        raw = std::round(raw);
    // The check works on a copy, so *v keeps the given value when the raw one is refused.
    Value r;
    r.isFloat = true;
    r.f = raw;
    QString rangeWhy;
    if (!checkRange(tag, &r, &rangeWhy)) {
        *why = QStringLiteral("%1 would be the raw value %2 = (%1 - %3) / %4, and %5")
                   .arg(QString::number(given, 'g', 15), QString::number(raw, 'g', 15),
                        QString::number(tag.offset, 'g', 15), QString::number(tag.scale, 'g', 15),
                        rangeWhy);
        return false;
    }
    *v = r;
    return true;
}

// Compares in engineering units, not raw ones: at scale 0.1 and deadband 0.5, going from raw 200
// to 204 (0.4) is held back and 206 (0.6) counts. Without a deadband any difference counts.
bool beyondDeadband(const Tag& tag, const Value& lastRaw, const Value& nowRaw)
{
    if (tag.deadband <= 0 || lastRaw == nowRaw)
        return lastRaw != nowRaw;
    const Value a = engineeringValue(tag, lastRaw), b = engineeringValue(tag, nowRaw);
    const double x = a.isFloat ? a.f : double(a.i), y = b.isFloat ? b.f : double(b.i);
    // To or from NaN is a change of its own kind, whatever the size.
    if (std::isnan(x) || std::isnan(y))
        return true;
    return std::fabs(y - x) >= tag.deadband;
}

} // namespace qengate
