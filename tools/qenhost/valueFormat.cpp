// Value formats: one element or a pair of registers turned into the text
// and the JSON that the table, the logs and the report show.
// SPDX-License-Identifier: MIT
#include "valueFormat.h"

#include "hostLoop.h"

#include <cmath>
#include <iterator>

namespace qenhost
{

using namespace hostcore;

namespace
{

// Turns raw element bits into the text and JSON that get shown. formatFor settles which format an
// area can take, and a ReadView carrying that format maps value j onto one element or two
// registers. ReadView::value checks the quality of those elements first, then joins them if needed
// and passes the bits to showWord. The name table below serves parsing, naming and listing alike,
// so its order is the order users see in messages.
const struct {
    Format format;
    const char* name;
} kFormats[] = {
    {Format::Signed, "signed"},   {Format::Unsigned, "unsigned"}, {Format::Hex, "hex"},
    {Format::Bin, "bin"},         {Format::Int32, "int32"},       {Format::Uint32, "uint32"},
    {Format::Float32, "float32"},
};

// A float as text: the fewest digits that read back as the same float.
QString floatText(float f)
{
    if (std::isnan(f))
        return QStringLiteral("nan");
    if (std::isinf(f))
        return f < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    // Six digits are tried first, so 0.1f gives "0.1". 16777216 fails to read back at 6 and 7
    // digits and passes at 8; nine digits, the fallback, identify every finite float32.
    for (int digits = 6; digits < 9; ++digits) {
        const QString t = QString::number(double(f), 'g', digits);
        if (t.toFloat() == f)
            return t;
    }
    return QString::number(double(f), 'g', 9);
}

// Pads with zeros on the left but never cuts: 255 in base 16 with width 4 gives 00FF.
QString digits(quint32 raw, int base, int width)
{
    return QString::number(raw, base).toUpper().rightJustified(width, QLatin1Char('0'));
}

} // namespace

// The match is exact, case included. On failure *out keeps its value, so a caller's default
// survives.
bool parseFormat(const QString& name, Format* out)
{
    for (const auto& f : kFormats) {
        if (name == QLatin1String(f.name)) {
            *out = f.format;
            return true;
        }
    }
    return false;
}

const char* formatName(Format f)
{
    for (const auto& e : kFormats) {
        if (e.format == f)
            return e.name;
    }
    return "?";
}

QString formatNames()
{
    QStringList names;
    for (const auto& f : kFormats)
        names << QLatin1String(f.name);
    return names.join(QStringLiteral(", "));
}

bool isPair(Format f)
{
    return f == Format::Int32 || f == Format::Uint32 || f == Format::Float32;
}

bool formatFor(const HostArea& area, const Format* wanted, Format fallback, Format* out,
               QString* error)
{
    // Only an explicitly wanted format can be refused. A fallback that does not suit the area
    // gives way quietly, since one default has to serve reads of all areas.
    const QString name = QLatin1String(area.name);
    switch (area.kind) {
    case Kind::Bit:
        if (wanted != nullptr) {
            *error = QStringLiteral("%1 is a bit area: its values are 0 and 1, with no format")
                         .arg(name);
            return false;
        }
        *out = Format::Signed;
        return true;
    case Kind::Word16:
        *out = wanted != nullptr ? *wanted : fallback;
        return true;
    case Kind::Word32: {
        // A counter is 32 bits already: the pair formats mean its sign.
        const Format f = wanted != nullptr ? *wanted : fallback;
        // As a fallback, float32 shows a counter signed; asked for by name, it is an error.
        if (f == Format::Float32) {
            if (wanted == nullptr) {
                *out = Format::Signed;
                return true;
            }
            *error = QStringLiteral("%1 counters are integers; float32 is for two 16-bit "
                                    "registers")
                         .arg(name);
            return false;
        }
        *out = f == Format::Int32 ? Format::Signed : f == Format::Uint32 ? Format::Unsigned : f;
        return true;
    }
    }
    return false;
}

ShownValue showWord(quint32 raw, int bits, Format f)
{
    ShownValue v;
    v.known = true;
    // Shifting a 32-bit value by 32 is undefined, so the full mask is written out instead of
    // computed.
    const quint32 mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    raw &= mask;
    // The sign comes from the element's own width: 0xFFFF is -1 at 16 bits but 65535 at 32. A
    // single bit has no sign and stays 0 or 1.
    const qint64 signedValue = bits == 32   ? qint64(qint32(raw))
                               : bits == 16 ? qint64(qint16(raw))
                                            : qint64(raw);
    switch (f) {
    case Format::Signed:
    case Format::Int32:
        v.text = QString::number(signedValue);
        v.json = double(signedValue);
        break;
    case Format::Unsigned:
    case Format::Uint32:
        v.text = QString::number(raw);
        v.json = double(raw);
        break;
    case Format::Hex:
        // One hex digit per four bits, rounded up: 4 digits for a register, 8 for a counter or
        // pair.
        v.text = QStringLiteral("0x") + digits(raw, 16, (bits + 3) / 4);
        v.json = v.text;
        break;
    case Format::Bin:
        v.text = QStringLiteral("0b") + digits(raw, 2, bits);
        v.json = v.text;
        break;
    case Format::Float32: {
        const float fl = floatFromBits(raw);
        v.text = floatText(fl);
        // JSON has no NaN or infinity: those go as their text.
        v.json = std::isfinite(fl) ? QJsonValue(v.text.toDouble()) : QJsonValue(v.text);
        break;
    }
    }
    return v;
}

int ReadView::values() const
{
    // An odd last register makes no value: five registers give two pairs.
    return isPair(format) ? item->count / 2 : item->count;
}

QString ReadView::address(int j) const
{
    return typedAddress(*item->area, item->start + (isPair(format) ? 2 * j : j));
}

ShownValue ReadView::value(const HostLoop& loop, int j) const
{
    // A pair is only as good as its worse half: one register never read makes the whole value
    // unknown, and one stale register makes it stale.
    const Kind kind = item->area->kind;
    const int first = isPair(format) ? 2 * j : j;
    const int elements = isPair(format) ? 2 : 1;
    bool stale = false;
    for (int e = first; e < first + elements; ++e) {
        const Quality q = loop.quality(*item, e);
        if (q == Quality::Never) {
            ShownValue unknown;
            unknown.text = QStringLiteral("?");
            unknown.json = QJsonValue(QJsonValue::Null);
            return unknown;
        }
        stale = stale || q == Quality::Stale;
    }
    ShownValue shown;
    if (kind == Kind::Bit)
        shown = showWord(quint32(loop.value(*item, first)), 1, Format::Unsigned);
    else if (kind == Kind::Word32)
        shown = showWord(quint32(loop.value(*item, first)), 32, format);
    else if (!isPair(format))
        shown = showWord(quint32(loop.value(*item, first)), 16, format);
    else
        shown = showWord(joinPair(quint16(loop.value(*item, first)),
                                  quint16(loop.value(*item, first + 1)), order),
                         32, format);
    shown.stale = stale;
    return shown;
}

void splitReadFormat(const QString& text, QString* rest, Format* format, bool* hasFormat)
{
    // Only the last part can be a format. In "D100:4" the tail "4" is no format name, so the text
    // stays whole and the count is left for the caller to parse.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    *hasFormat = colon >= 0 && parseFormat(text.mid(colon + 1), format);
    *rest = *hasFormat ? text.left(colon) : text;
}

} // namespace qenhost
