// A write's elements and its read-back, from the bytes handed to the driver.
// SPDX-License-Identifier: MIT
#include "writeCheck.h"

#include "hostLoop.h"

#include <QStringList>

namespace qenhost
{

using namespace hostcore;

namespace
{

// Decodes a write's bytes back into addressed values and compares them with what a later read
// finds. touchedElements does the decoding, touchedText puts one element into words, and
// verifyRead builds a read of the same elements in the same order. verdictOf relies on that order:
// element i of the read is checked against touched element i. Bytes past the end of the data count
// as 0.
quint32 byteAt(const QByteArray& data, int i)
{
    return i < data.size() ? quint32(quint8(data.at(i))) : 0u;
}

// Little-endian value of n bytes from offset.
quint32 littleEndian(const QByteArray& data, int offset, int n)
{
    quint32 v = 0;
    for (int i = 0; i < n; ++i)
        v |= byteAt(data, offset + i) << (8 * i);
    return v;
}

} // namespace

std::vector<Touched> touchedElements(const WriteItem& w)
{
    std::vector<Touched> out;
    const HostArea& a = *w.area;
    // A single-bit write carries one data byte, 0 or 1, whatever the bit's position in the
    // register.
    if (w.bit >= 0) {
        out.push_back({QStringLiteral("%1.%2").arg(typedAddress(a, w.start)).arg(w.bit),
                       byteAt(w.data, 0) == 1 ? 1u : 0u, 1});
        return out;
    }
    // The unit differs by area: one byte per bit, two bytes per register, and two units for each
    // four-byte counter. Six units in a counter area are therefore three counters.
    switch (a.kind) {
    case Kind::Bit:
        for (int i = 0; i < w.units; ++i)
            out.push_back({typedAddress(a, w.start + i), byteAt(w.data, i) == 1 ? 1u : 0u, 1});
        break;
    case Kind::Word16:
        for (int i = 0; i < w.units; ++i)
            out.push_back({typedAddress(a, w.start + i), littleEndian(w.data, 2 * i, 2), 16});
        break;
    case Kind::Word32:
        for (int i = 0; i < w.units / 2; ++i)
            out.push_back({typedAddress(a, w.start + i), littleEndian(w.data, 4 * i, 4), 32});
        break;
    }
    return out;
}

QString touchedText(const Touched& t, const WriteItem& w)
{
    if (w.bit >= 0)
        return QStringLiteral("%1 = %2 (%3 read and written back, its other bits kept)")
            .arg(t.address)
            .arg(t.value)
            .arg(typedAddress(*w.area, w.start));
    if (t.bits == 1)
        return QStringLiteral("%1 = %2").arg(t.address).arg(t.value);
    // Four hex digits for a register and eight for a counter, so a counter at 70000 shows
    // 0x00011170.
    return QStringLiteral("%1 = %2 (0x%3)")
        .arg(t.address)
        .arg(t.value)
        .arg(QString::number(t.value, 16).toUpper().rightJustified(t.bits / 4, QLatin1Char('0')));
}

ReadItem verifyRead(const WriteItem& w)
{
    ReadItem r;
    r.area = w.area;
    r.start = w.start;
    // A single bit is read back through its whole register, since the read counts elements and not
    // bits.
    r.count = w.bit >= 0 ? 1 : w.area->kind == Kind::Word32 ? w.units / 2 : w.units;
    r.text = typedAddress(*w.area, w.start);
    return r;
}

Verdict verdictOf(const HostLoop& loop, const WriteItem& w, const ReadItem& read)
{
    Verdict v;
    const std::vector<Touched> wanted = touchedElements(w);
    QStringList found;
    for (size_t i = 0; i < wanted.size(); ++i) {
        // For a bit write the only element read is the register, at index 0.
        const int e = w.bit >= 0 ? 0 : int(i);
        // One element without a good read ends the check: v.kind is still NotRead, and differences
        // found so far are dropped.
        if (loop.quality(read, e) != Quality::Good) {
            v.text = QStringLiteral("not read back");
            return v;
        }
        const quint32 raw = quint32(loop.value(read, e));
        // The loop's value is cut to the element's width before comparing, so a register reported
        // as -1 matches a written 65535. For a bit write only that bit counts: bit 3 of 0x0008
        // gives 1.
        quint32 got = raw & 0xFFFFu;
        if (w.bit >= 0)
            got = (raw >> w.bit) & 1u;
        else if (wanted[i].bits == 1)
            got = raw & 1u;
        else if (wanted[i].bits == 32)
            got = raw;
        // Every difference is gathered, so the message names all the elements that differ and not
        // just the first.
        if (got != wanted[i].value)
            found << QStringLiteral("%1 = %2").arg(wanted[i].address).arg(got);
    }
    v.kind = found.isEmpty() ? Verdict::Confirmed : Verdict::Differs;
    v.text = found.isEmpty() ? QStringLiteral("confirmed")
                             : QStringLiteral("found ") + found.join(QStringLiteral(", "));
    return v;
}

} // namespace qenhost
