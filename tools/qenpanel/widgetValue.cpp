// Formatting of widget values.
// SPDX-License-Identifier: MIT
#include "widgetValue.h"

#include "hostCodes.h"
#include "wordPair.h"

#include <cmath>

namespace qenpanel
{

using namespace hostcore;

namespace
{

// An area of kind Word32 carries all 32 bits in e0, so e1 is ignored. Otherwise, also when the
// item has no area, two registers are joined low word first: e0 = 1 and e1 = 2 give 0x00020001, or
// 131073.
quint32 bits32(const Widget& w, qint64 e0, qint64 e1)
{
    if (w.item.area != nullptr && w.item.area->kind == Kind::Word32)
        return quint32(e0);
    return joinPair(quint16(e0), quint16(e1), WordOrder::LowFirst);
}

QString floatText(float f, int decimals)
{
    if (std::isnan(f))
        return QStringLiteral("NaN");
    if (std::isinf(f))
        return f > 0 ? QStringLiteral("+Inf") : QStringLiteral("-Inf");
    return QString::number(double(f), 'f', decimals);
}

} // namespace

WidgetValue widgetValue(const Widget& w, qint64 e0, qint64 e1)
{
    WidgetValue v;
    if (w.type == WidgetType::Toggle && w.bit >= 0) {
        // The cast drops the sign extension, so bit 15 of -32768 reads as 1. Returning here keeps
        // scale and offset off a toggle.
        v.number = (quint16(e0) >> w.bit) & 1;
        v.text = v.number != 0 ? QStringLiteral("1") : QStringLiteral("0");
        return v;
    }
    const bool counter = w.item.area != nullptr && w.item.area->kind == Kind::Word32;
    const quint32 b32 = bits32(w, e0, e1);
    switch (w.format) {
    case Format::Dec:
        v.number = double(counter ? qint32(b32) : e0);
        v.text = QString::number(qint64(v.number));
        break;
    case Format::UDec:
        // Elements arrive signed; the cast makes -1 read as 65535.
        v.number = double(counter ? b32 : quint16(e0));
        v.text = QString::number(qint64(v.number));
        break;
    case Format::Hex:
        v.number = double(counter ? b32 : quint16(e0));
        // Upper-casing comes before the prefix is joined, so the x stays small: -1 in one register
        // gives 0xFFFF. A double holds 32-bit values exactly, so no digit is lost on the way back.
        v.text = QStringLiteral("0x") + QString::number(qint64(v.number), 16)
                                            .toUpper()
                                            .rightJustified(counter ? 8 : 4, QLatin1Char('0'));
        break;
    case Format::Bin:
        v.number = double(counter ? b32 : quint16(e0));
        v.text = QString::number(qint64(v.number), 2)
                     .rightJustified(counter ? 32 : qen::kRegisterBits, QLatin1Char('0'));
        break;
    case Format::S32:
        v.number = double(qint32(b32));
        v.text = QString::number(qint32(b32));
        break;
    case Format::U32:
        v.number = double(b32);
        v.text = QString::number(b32);
        break;
    case Format::Float: {
        const float f = floatFromBits(b32);
        // NaN and infinities leave the number at 0, and only the text tells them apart from a real
        // zero.
        v.number = std::isfinite(f) ? double(f) * w.scale + w.offset : 0.0;
        v.text = std::isfinite(f) ? engineeringText(w, v.number) : floatText(f, shownDecimals(w));
        // Scale and offset are already applied; falling through would apply them twice.
        return v;
    }
    }
    // Whole numbers in engineering units, with the digits the widget asks for.
    const bool numeric = w.format != Format::Hex && w.format != Format::Bin;
    // Hex and Bin keep the raw bits. With scale 0.1 and offset 5, a Dec value of 250 becomes 30.
    if (numeric && (isScaled(w) || shownDecimals(w) > 0)) {
        v.number = v.number * w.scale + w.offset;
        v.text = engineeringText(w, v.number);
    }
    return v;
}

} // namespace qenpanel
