// Write forms: checked with the driver's own address check, values checked
// against their type's range, then put in the host value encoding.
// SPDX-License-Identifier: MIT
#include "writeForms.h"

#include "driverApi.h"
#include "hostCodes.h"

#include <QJsonArray>
#include <QStringList>

#include <cfloat>
#include <cmath>

namespace qenhost
{

using namespace hostcore;

namespace
{

// Parses the text of a write into a WriteItem holding address, units and little-endian data, along
// with the JSON of its values. parseWriteForm splits the text at '=' and sends a left side with a
// dot to parseBitOfWord. Other forms have their type and count taken off, their address checked
// through parseRead, and their values encoded by encodeValues. Each step that fails leaves a
// message in *error and stops the parse.
struct Range {
    qint64 low;
    qint64 high;
    const char* what;
};
constexpr Range kBitRange{0, 1, "a bit takes 0 or 1"};
// Signed and unsigned readings are both accepted, as they share bit patterns: -1 and 65535 both go
// out as FF FF. The counter range below does the same for 32 bits.
constexpr Range kWordRange{-32768, 65535, "a 16-bit value goes from -32768 to 65535"};
constexpr Range kInt32Range{-2147483648LL, 2147483647LL,
                            "an int32 goes from -2147483648 to 2147483647"};
constexpr Range kUint32Range{0, 4294967295LL, "a uint32 goes from 0 to 4294967295"};
constexpr Range kCounterRange{-2147483648LL, 4294967295LL,
                              "a 32-bit counter goes from -2147483648 to 4294967295"};

// *out is written before the range check, so it may hold a value out of range when this returns
// false; use it only after true.
bool integerIn(const QString& text, const Range& r, qint64* out, QString* error)
{
    if (!parseInteger(text, IntegerForms::WithBinary, out)) {
        *error = QStringLiteral("'%1' is not a number (decimal, -5, 0x1F or 0b101)").arg(text);
        return false;
    }
    if (*out < r.low || *out > r.high) {
        *error = QStringLiteral("%1: %2").arg(text, QLatin1String(r.what));
        return false;
    }
    return true;
}

// A finite number that a float32 holds without overflowing.
bool floatIn(const QString& text, quint32* bits, QString* error)
{
    bool ok = false;
    const double d = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(d)) {
        *error = QStringLiteral("'%1' is not a number (1.5, -0.25, 3e8)").arg(text);
        return false;
    }
    // The limit is tested while the value is still a double, because converting one beyond the
    // float range is undefined. 1e39 stops here.
    if (std::fabs(d) > double(FLT_MAX)) {
        *error =
            QStringLiteral("%1: a float32 goes from -3.4028235e+38 to 3.4028235e+38").arg(text);
        return false;
    }
    *bits = bitsOfFloat(float(d));
    return true;
}

// Low byte first: 1234 is 0x04D2 and goes out as D2 04.
void appendWord(QByteArray* data, quint16 w)
{
    data->append(char(w & 0xFF));
    data->append(char(w >> 8));
}

// Two registers of one 32-bit value, in the order the PLC program uses.
void appendPair(QByteArray* data, quint32 v, WordOrder order)
{
    // The word order moves whole registers only; inside each register the low byte still comes
    // first.
    const RegisterPair pair = splitPair(v, order);
    appendWord(data, pair.first);
    appendWord(data, pair.second);
}

// One value stays a bare JSON value; several become an array in the order written.
QJsonValue jsonOf(const QList<QJsonValue>& values)
{
    if (values.size() == 1)
        return values.first();
    QJsonArray a;
    for (const QJsonValue& v : values)
        a.append(v);
    return a;
}

// D100.3=1: the register is checked by the driver, the bit here.
bool parseBitOfWord(const DriverApi& api, const QString& lhs, const QStringList& values,
                    int language, WriteForm* out, QString* error)
{
    // "D100.3" splits into register "D100" and bit 3. The bit number is decimal.
    const int dot = lhs.indexOf(QLatin1Char('.'));
    const QString reg = lhs.left(dot);
    bool ok = false;
    const int bit = lhs.mid(dot + 1).toInt(&ok, 10);
    if (!ok || bit < 0 || bit >= qen::kRegisterBits) {
        *error = QStringLiteral("the bit after '.' goes from 0 to 15");
        return false;
    }
    ReadItem r;
    if (!parseRead(api, reg, language, &r, error))
        return false;
    if (r.area->name != QLatin1String("D")) {
        *error = QStringLiteral("single bits can be written in D registers only");
        return false;
    }
    if (values.size() != 1) {
        *error = QStringLiteral("a single bit takes one value, 0 or 1");
        return false;
    }
    // The value is checked before the driver's entry point is looked for, so a bad value is
    // reported even where the driver lacks single-bit writes.
    qint64 v = 0;
    if (!integerIn(values.first(), kBitRange, &v, error))
        return false;
    if (api.AddListWordBitWriteVar == nullptr) {
        *error = QStringLiteral("this driver cannot write single bits of a register");
        return false;
    }
    WriteItem& w = out->item;
    w.address = QStringLiteral("%1.%2").arg(typedAddress(*r.area, r.start)).arg(bit);
    w.area = r.area;
    w.start = r.start;
    // A bit of 0 or more is what marks the item as a single-bit write for touchedElements and
    // verdictOf. The data is then one byte holding the bit's value, not the register's contents.
    w.bit = bit;
    w.value = v;
    w.data = QByteArray(1, char(v));
    w.units = 1;
    out->json = double(v);
    return true;
}

// The type after the count: only the ones that change what a value is.
bool writeType(const HostArea& area, bool hasType, Format type, QString* error)
{
    if (!hasType)
        return true;
    // Hex, signed and the other one-element formats change only how a value is shown, so a write
    // has no use for them.
    if (!isPair(type)) {
        *error = QStringLiteral("a write's type is int32, uint32 or float32, not %1")
                     .arg(QLatin1String(formatName(type)));
        return false;
    }
    if (area.kind == Kind::Bit) {
        *error = QStringLiteral("%1 is a bit area: its values are 0 and 1")
                     .arg(QLatin1String(area.name));
        return false;
    }
    if (area.kind == Kind::Word32 && type == Format::Float32) {
        *error = QStringLiteral("%1 counters are integers; float32 is for two 16-bit registers")
                     .arg(QLatin1String(area.name));
        return false;
    }
    return true;
}

// Each value in the area's or the type's encoding; *json gets them shown.
bool encodeValues(const HostArea& area, bool pair, Format type, WordOrder order,
                  const QStringList& values, WriteItem* w, QList<QJsonValue>* json, QString* error)
{
    // *json must come in empty: its being empty is how the first integer is recognised and kept in
    // w->value. Data is appended in the order of the values, so a failure midway leaves part of it
    // in w.
    for (const QString& text : values) {
        qint64 v = 0;
        if (pair && type == Format::Float32) {
            quint32 bits = 0;
            if (!floatIn(text, &bits, error))
                return false;
            // The JSON takes the number back from the float's bits, so it shows what the registers
            // will hold: 0.1 appears as about 0.10000000149.
            appendPair(&w->data, bits, order);
            *json << QJsonValue(double(floatFromBits(bits)));
            continue;
        }
        // A type on a counter narrows its range without changing its encoding. With no type, a
        // counter takes the wide range and -1 encodes the same as 4294967295.
        const Range& range = pair ? (type == Format::Int32 ? kInt32Range : kUint32Range)
                             : area.kind == Kind::Bit    ? kBitRange
                             : area.kind == Kind::Word16 ? kWordRange
                             : type == Format::Int32     ? kInt32Range
                             : type == Format::Uint32    ? kUint32Range
                                                         : kCounterRange;
        if (!integerIn(text, range, &v, error))
            return false;
        if (json->isEmpty())
            w->value = v;
        *json << QJsonValue(double(v));
        if (pair) {
            appendPair(&w->data, quint32(v), order);
        } else if (area.kind == Kind::Bit) {
            w->data.append(char(v));
        } else if (area.kind == Kind::Word16) {
            appendWord(&w->data, quint16(v));
        } else {
            // Shifting the 64-bit value and masking each byte gives two's complement for
            // negatives: -2 becomes FE FF FF FF.
            for (int i = 0; i < 4; ++i)
                w->data.append(char((v >> (8 * i)) & 0xFF));
        }
    }
    return true;
}

// The message for a list of values given without its count.
QString listWithoutCount(const QString& addr, bool hasType, Format type, const QStringList& values)
{
    // The suggestion puts the count between address and type, where the parser expects it:
    // D10:int32=1,2 is answered with D10:2:int32=1,2. At least two values are required, since the
    // float hint reads the second one.
    const QString typed =
        hasType ? QStringLiteral(":%1").arg(QLatin1String(formatName(type))) : QString();
    QString why = QStringLiteral("%1 values without a count: a list is written only with its "
                                 "count, as in %2:%1%3=%4")
                      .arg(values.size())
                      .arg(addr, typed, values.join(QLatin1Char(',')));
    if (type == Format::Float32)
        why += QStringLiteral("; a float32 takes a decimal point: %1%2=%3.%4")
                   .arg(addr, typed, values.first(), values.at(1));
    return why;
}

} // namespace

bool parseWriteForm(const DriverApi& api, const QString& text, int language, WordOrder order,
                    WriteForm* out, QString* error)
{
    // Only the first '=' divides the text; a later one stays in the value and fails as a number.
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq < 0) {
        *error = QStringLiteral("expected ADDRESS=VALUE, as in D0=1234");
        return false;
    }
    const QString lhs = text.left(eq);
    QStringList values = text.mid(eq + 1).split(QLatin1Char(','));
    for (QString& v : values)
        v = v.trimmed();
    // This catches both "D0=" and a gap as in "D0:3=1,,2", so each value is known to have text
    // from here on.
    if (values.contains(QString())) {
        *error = QStringLiteral("a value is missing after '='");
        return false;
    }
    *out = WriteForm{};
    out->item.valueText = text.mid(eq + 1);
    // Only the left side is searched for a dot, so the decimal point in D20:float32=1.5 does not
    // make it a bit write.
    if (lhs.contains(QLatin1Char('.')))
        return parseBitOfWord(api, lhs, values, language, out, error);

    QString rest;
    Format type = Format::Signed;
    bool hasType = false;
    // The type comes off first, which leaves at most the address and count: D10:2:int32 becomes
    // "D10:2".
    splitReadFormat(lhs, &rest, &type, &hasType);
    QString addr = rest;
    int count = int(values.size());
    const int colon = rest.indexOf(QLatin1Char(':'));
    // "D100=1,5" may be 1.5 typed with a decimal comma: a list is taken only
    // with its count, so that a second register is never written by mistake.
    if (colon < 0 && count > 1) {
        *error = listWithoutCount(rest, hasType, type, values);
        return false;
    }
    if (colon >= 0) {
        addr = rest.left(colon);
        bool ok = false;
        const int n = rest.mid(colon + 1).toInt(&ok, 10);
        if (!ok || n < 1) {
            *error = QStringLiteral("the count after ':' must be a number of 1 or more, or a "
                                    "type: int32, uint32, float32");
            return false;
        }
        // The count is in values and not registers: D10:2:int32 takes two numbers, though it fills
        // four registers.
        if (n != count) {
            *error = QStringLiteral("%1 takes %2 values, %3 given").arg(rest).arg(n).arg(count);
            return false;
        }
    }
    // The first check finds the area; the second checks every element written.
    ReadItem r;
    // The area has to be known before the registers can be counted, hence an address check without
    // the count first. The second check covers the full length, so a block whose start is valid
    // can still be refused for its end.
    if (!parseRead(api, addr, language, &r, error) || !writeType(*r.area, hasType, type, error))
        return false;
    // Only 16-bit registers are joined in pairs. A counter already holds 32 bits, so a type there
    // leaves one element per value.
    const bool pair = hasType && isPair(type) && r.area->kind == Kind::Word16;
    const int elements = pair ? 2 * count : count;
    if (!parseRead(api, QStringLiteral("%1:%2").arg(addr).arg(elements), language, &r, error))
        return false;
    if (!writableArea(*r.area, error))
        return false;
    WriteItem& w = out->item;
    QList<QJsonValue> json;
    if (!encodeValues(*r.area, pair, type, order, values, &w, &json, error))
        return false;
    // The address is rebuilt from the parsed area and start, with the count in values again, so it
    // reads like the form the user types.
    QString shown = typedAddress(*r.area, r.start);
    if (count > 1)
        shown += QStringLiteral(":%1").arg(count);
    if (hasType)
        shown += QStringLiteral(":%1").arg(QLatin1String(formatName(type)));
    w.address = shown;
    w.area = r.area;
    w.start = r.start;
    // SetRegisterData counts bits, registers, or two units per counter.
    w.units = r.area->kind == Kind::Word32 ? 2 * count : elements;
    out->json = jsonOf(json);
    return true;
}

} // namespace qenhost
