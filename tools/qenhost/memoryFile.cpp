// Memory files: one "ADDRESS = VALUE" per element, values unsigned, as the
// simulator loads and dumps them.
// SPDX-License-Identifier: MIT
#include "memoryFile.h"

#include "hostLoop.h"

#include <QFile>
#include <QSaveFile>
#include <QTextStream>

namespace qenhost
{

using namespace hostcore;

namespace
{

const char kRangesTag[] = "# ranges:";
constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024; // far more than every area at once

// Element i of a read as the file holds it: bits 0/1, 16-bit and 32-bit unsigned.
quint32 fileValue(const HostLoop& loop, const ReadItem& r, int i)
{
    // The loop hands out each element as a signed 64-bit number; the cases below cut it to the
    // element's width, so that saveMemory and compareMemory work on the same unsigned form.
    const qint64 v = loop.value(r, i);
    switch (r.area->kind) {
    case Kind::Bit:
        return v != 0 ? 1u : 0u;
    case Kind::Word16:
        // The cut to 16 bits comes first, so that a sign does not spread: -5 gives 65531, where a
        // direct cast to 32 bits would give 4294967291.
        return quint32(quint16(v));
    case Kind::Word32:
        break;
    }
    return quint32(v);
}

QString rangeText(const ReadItem& r)
{
    // The same form as a --read argument: when no --read is given, main puts these texts, read
    // back by loadSaved, in place of the reads.
    return QStringLiteral("%1:%2").arg(typedAddress(*r.area, r.start)).arg(r.count);
}

} // namespace

bool saveMemory(const QString& path, const std::vector<const ReadItem*>& reads,
                const HostLoop& loop, QString* error)
{
    // A full pass over the qualities comes before the file is touched, so the message gives the
    // total of missing elements and a refusal leaves an existing file as it was.
    int missing = 0;
    QStringList ranges;
    for (const ReadItem* r : reads) {
        ranges << rangeText(*r);
        for (int i = 0; i < r->count; ++i)
            missing += loop.quality(*r, i) == Quality::Good ? 0 : 1;
    }
    if (missing > 0) {
        *error = QStringLiteral("--save %1: %2 elements were not read or are stale; nothing saved")
                     .arg(path)
                     .arg(missing);
        return false;
    }
    // The lines go to a temporary file that commit() renames onto path; a return before that drops
    // it and keeps the old file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        *error = QStringLiteral("--save %1: %2").arg(path, file.errorString());
        return false;
    }
    QTextStream out(&file);
    out << "# qenhost --save: the PLC's memory, for plcsim --load and qenhost --compare\n";
    out << kRangesTag << ' ' << ranges.join(QLatin1Char(' ')) << '\n';
    for (const ReadItem* r : reads) {
        for (int i = 0; i < r->count; ++i)
            out << typedAddress(*r->area, r->start + i) << " = " << fileValue(loop, *r, i) << '\n';
    }
    // The stream has its own buffer. It is emptied here, or its tail would miss the commit and a
    // write error would not yet show in status().
    out.flush();
    if (out.status() != QTextStream::Ok || !file.commit()) {
        *error = QStringLiteral("--save %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool loadSaved(const DriverApi& api, const QString& path, int language, SavedMemory* out,
               QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("--compare %1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() > kMaxFileBytes) {
        *error = QStringLiteral("--compare %1: larger than any memory file (%2 bytes)")
                     .arg(path)
                     .arg(file.size());
        return false;
    }
    int number = 0;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        ++number;
        const auto bad = [&](const QString& why) {
            *error = QStringLiteral("--compare %1, line %2: %3").arg(path).arg(number).arg(why);
            return false;
        };
        // Tested before comments are cut off, since the tag itself starts with '#' and would
        // vanish with them.
        if (line.startsWith(QLatin1String(kRangesTag))) {
            // sizeof counts the closing NUL, hence the - 1: nine characters are skipped, and "#
            // ranges: D0:512 M0:1024" gives D0:512 and M0:1024. A second such line replaces the
            // first.
            out->ranges =
                line.mid(int(sizeof kRangesTag) - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            continue;
        }
        // Without a '#', indexOf gives -1, and left(-1) returns the whole line.
        const QString content = line.left(line.indexOf(QLatin1Char('#'))).trimmed();
        // Raw bytes that no area names are the simulator's own.
        if (content.isEmpty() || content.startsWith(QLatin1Char('@')))
            continue;
        const int eq = content.indexOf(QLatin1Char('='));
        if (eq < 0)
            return bad(QStringLiteral("expected ADDRESS = VALUE"));
        ReadItem item;
        QString why;
        if (!parseRead(api, content.left(eq).trimmed(), language, &item, &why))
            return bad(why);
        qint64 v = 0;
        if (!parseInteger(content.mid(eq + 1), IntegerForms::DecimalOrHex, &v) || v < 0 ||
            v > 0xFFFFFFFFLL)
            return bad(QStringLiteral("'%1' is not a value").arg(content.mid(eq + 1).trimmed()));
        // The key holds the area's pointer, not its name, so compareMemory finds an element when
        // its read points to the same HostArea object. An address named twice keeps its last
        // value.
        out->values[{item.area, item.start}] = quint32(v);
    }
    return true;
}

std::vector<Difference> compareMemory(const SavedMemory& saved,
                                      const std::vector<const ReadItem*>& reads,
                                      const HostLoop& loop)
{
    std::vector<Difference> out;
    for (const ReadItem* r : reads) {
        for (int i = 0; i < r->count; ++i) {
            const auto it = saved.values.find({r->area, r->start + i});
            Difference d;
            d.address = typedAddress(*r->area, r->start + i);
            // An element that the file leaves out counts as 0, so a PLC value of 7 there is
            // reported as a change from 0 to 7.
            d.saved = it == saved.values.end() ? 0u : it->second;
            d.read = loop.quality(*r, i) == Quality::Good;
            d.now = d.read ? fileValue(loop, *r, i) : 0u;
            // The test of d.read is needed on its own: an unread element has now = 0 and would
            // pass as equal to a saved 0.
            if (!d.read || d.now != d.saved)
                out.push_back(d);
        }
    }
    return out;
}

} // namespace qenhost
