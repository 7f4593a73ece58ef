// The PLC's memory: its area table, typed addresses, and the byte space behind them.
// SPDX-License-Identifier: MIT
#include "plcsim_core.h"

#include <QFile>
#include <QTextStream>

#include <algorithm>

namespace plcsim
{

// Turns typed names such as D100 or X17 into positions in one byte array, and reads, writes, loads
// and dumps that array. The table here drives it all: parseAddress() looks a name up in it and
// yields an Address, which the typed get() and set() turn into byte or bit positions. Raw byte and
// bit access reaches the same storage by number. Apart from the constructor, code that touches
// bytes_ holds mutex_, so it must not call another locking method meanwhile. load() and dump()
// convert between memory and text lines.
const std::vector<Area>& areas()
{
    // name, element bytes, octal, first typed number, count, block base, force base
    static const std::vector<Area> table = {
        {"X", 0, true, 0, 256, 0x0240, -1},       {"Y", 0, true, 0, 256, 0x0180, 0x0C00},
        {"M", 0, false, 0, 8000, 0x0000, 0x0000}, {"SM", 0, false, 8000, 256, 0x01C0, 0x0E00},
        {"S", 0, false, 0, 1000, 0x0280, 0x1400}, {"T", 0, false, 0, 256, 0x0200, 0x1000},
        {"C", 0, false, 0, 256, 0x01E0, 0x0F00},  {"D", 2, false, 0, 8000, 0x4000, -1},
        {"SD", 2, false, 8000, 256, 0x0E00, -1},  {"TV", 2, false, 0, 256, 0x1000, -1},
        {"CV", 2, false, 0, 200, 0x0A00, -1},     {"32CV", 4, false, 200, 56, 0x0C00, -1},
    };
    return table;
}

// The whole name is compared, case included, so TV is not mistaken for T. The pointer refers to
// the static table and stays valid until exit.
const Area* findArea(const QString& name)
{
    for (const Area& a : areas()) {
        if (name == QLatin1String(a.name))
            return &a;
    }
    return nullptr;
}

// Bit areas pack eight elements into a byte; the others take elementBytes each. D100 starts at
// 0x4000 + 100 * 2 = 0x40C8. X17 is octal, index 15, and lies in byte 0x0240 + 15 / 8 = 0x0241.
int Address::byteAddress() const
{
    return area->isBit() ? area->blockBase + index / 8
                         : area->blockBase + index * area->elementBytes;
}

// Counts bits from the start of memory, so it makes sense for bit areas only. X17 gives 0x0240 * 8
// + 15 = 4623, which is bit 7 of byte 0x0241.
int Address::bitAddress() const
{
    return area->blockBase * 8 + index;
}

// Undoes the index step of parseAddress(): X index 15 prints as 17, SM index 0 as 8000.
static QString typedNumber(const Area& a, int index)
{
    return QString::number(a.firstTyped + index, a.octal ? 8 : 10);
}

QString Address::text() const
{
    return QLatin1String(area->name) + typedNumber(*area, index);
}

// Returns false in every case, so a caller can report and leave in one statement. A null error
// drops the message.
static bool fail(QString* error, const QString& message)
{
    if (error)
        *error = message;
    return false;
}

// Splits the text into area name and number, then checks the number against the area's count. *out
// is written only on success.
bool parseAddress(const QString& text, Address* out, QString* error)
{
    const QString t = text.trimmed();
    int split = 0;
    // 32CV begins with digits, so the letter scan below would stop at once and find an empty name.
    if (t.startsWith(QLatin1String("32CV"))) {
        split = 4;
    } else {
        while (split < t.size() && t[split].isLetter())
            ++split;
    }
    const QString name = t.left(split);
    const QString digits = t.mid(split);
    const Area* area = findArea(name);
    if (!area)
        return fail(error, QStringLiteral("'%1': unknown area '%2' (areas are X Y M SM S T C D SD "
                                          "TV CV 32CV, upper case)")
                               .arg(t, name));
    const int base = area->octal ? 8 : 10;
    // Six digits at most keep toInt() from overflowing. The character test rules out signs, spaces
    // and, in octal areas, 8 and 9, so X18 is refused.
    bool ok = !digits.isEmpty() && digits.size() <= 6;
    for (QChar c : digits)
        ok = ok && c >= QLatin1Char('0') && c.unicode() < '0' + base;
    const int number = ok ? digits.toInt(&ok, base) : 0;
    // SM8000 becomes index 0. X377 is index 255, the last of 256, while X400 is 256 and fails. A
    // number below the area's first, such as SM5, goes negative and fails the same test.
    const int index = number - area->firstTyped;
    if (!ok || index < 0 || index >= area->count)
        return fail(error, QStringLiteral("'%1': not a valid %2 number (%3%4 to %3%5%6)")
                               .arg(t, QLatin1String(area->name), QLatin1String(area->name),
                                    typedNumber(*area, 0), typedNumber(*area, area->count - 1),
                                    area->octal ? QStringLiteral(", octal") : QString()));
    out->area = area;
    out->index = index;
    return true;
}

Memory::Memory()
{
    bytes_.fill(0);
}

bool Memory::set(const QString& address, qint64 value, QString* error)
{
    Address a;
    return parseAddress(address, &a, error) && set(a, value, error);
}

bool Memory::set(const Address& a, qint64 value, QString* error)
{
    const int width = a.area->elementBytes;
    // A word takes both its signed and its unsigned reading: -1 and 65535 are both accepted for D
    // and store the same two bytes.
    const qint64 low = width == 0 ? 0 : width == 2 ? -32768 : -2147483648LL;
    const qint64 high = width == 0 ? 1 : width == 2 ? 65535 : 4294967295LL;
    if (value < low || value > high)
        return fail(error, QStringLiteral("%1 = %2: value out of range (%3 to %4)")
                               .arg(a.text())
                               .arg(value)
                               .arg(low)
                               .arg(high));
    std::lock_guard<std::mutex> lock(mutex_);
    if (width == 0) {
        // Only this bit may change, since the rest of the byte holds other elements. For X17 the
        // mask is 1 << 7.
        const int bit = a.bitAddress();
        const quint8 mask = quint8(1u << (bit % 8));
        bytes_[bit / 8] = value ? (bytes_[bit / 8] | mask) : (bytes_[bit / 8] & ~mask);
    } else {
        // Low byte first: D100 = 1234 (0x04D2) puts 0xD2 at 0x40C8 and 0x04 at 0x40C9. get() and
        // dump() rely on the same order.
        const auto v = quint64(value);
        for (int i = 0; i < width; ++i)
            bytes_[a.byteAddress() + i] = quint8(v >> (8 * i));
    }
    return true;
}

// A bad address reads as 0, which is also a legal value, so pass ok where the two must be told
// apart.
quint32 Memory::get(const QString& address, bool* ok) const
{
    Address a;
    const bool good = parseAddress(address, &a);
    if (ok)
        *ok = good;
    return good ? get(a) : 0;
}

// Values come back without sign extension: a D element set to -1 reads as 65535.
quint32 Memory::get(const Address& a) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (a.area->isBit()) {
        const int bit = a.bitAddress();
        return (bytes_[bit / 8] >> (bit % 8)) & 1u;
    }
    quint32 v = 0;
    for (int i = 0; i < a.area->elementBytes; ++i)
        v |= quint32(bytes_[a.byteAddress() + i]) << (8 * i);
    return v;
}

// An address outside memory reads as 0, and setByte() ignores one, so neither indexes past the
// array.
quint8 Memory::byte(int address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return address >= 0 && address < kSize ? bytes_[address] : 0;
}

void Memory::setByte(int address, quint8 value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (address >= 0 && address < kSize)
        bytes_[address] = value;
}

QByteArray Memory::read(int address, int length) const
{
    // A block that does not fit is refused whole, not cut short. The empty result looks the same
    // as that of a valid read of length 0.
    if (address < 0 || length < 0 || address + length > kSize)
        return QByteArray();
    std::lock_guard<std::mutex> lock(mutex_);
    return QByteArray(reinterpret_cast<const char*>(bytes_.data()) + address, length);
}

// Writes the whole block or nothing. One lock covers the copy, so read() and snapshot() on another
// thread cannot see half of it.
bool Memory::write(int address, const QByteArray& bytes)
{
    if (address < 0 || address + bytes.size() > kSize)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + address);
    return true;
}

bool Memory::bit(int bitAddress) const
{
    if (bitAddress < 0 || bitAddress >= kSize * 8)
        return false;
    // byte() takes the mutex itself; std::mutex is not recursive, so this method must not hold it
    // here.
    return (byte(bitAddress / 8) >> (bitAddress % 8)) & 1;
}

void Memory::setBit(int bitAddress, bool on)
{
    if (bitAddress < 0 || bitAddress >= kSize * 8)
        return;
    // The lock spans both the read and the write back. Going through byte() and setByte() instead
    // could lose another thread's change to a neighbouring bit.
    std::lock_guard<std::mutex> lock(mutex_);
    const quint8 mask = quint8(1u << (bitAddress % 8));
    quint8& b = bytes_[bitAddress / 8];
    b = on ? (b | mask) : (b & ~mask);
}

void Memory::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.fill(0);
}

// Copies under a single lock, so the result shows memory at one moment and can be walked without
// holding up other threads.
std::vector<quint8> Memory::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<quint8>(bytes_.begin(), bytes_.end());
}

// Takes decimal or 0x hexadecimal after an optional minus, so -0x10 gives -16. Empty text, a lone
// minus or a leading plus fails.
static bool parseValue(const QString& text, qint64* out)
{
    bool ok = false;
    QString t = text;
    const bool negative = t.startsWith(QLatin1Char('-'));
    if (negative)
        t = t.mid(1);
    qint64 v = 0;
    if (t.startsWith(QLatin1String("0x")) || t.startsWith(QLatin1String("0X")))
        v = t.mid(2).toLongLong(&ok, 16);
    else if (!t.isEmpty() && t[0].isDigit())
        v = t.toLongLong(&ok, 10);
    *out = negative ? -v : v;
    return ok;
}

// Checks every line first and applies the assignments afterwards in text order, so the last value
// for a repeated address stays. Memory is not cleared, and elements the text does not name keep
// their values.
bool Memory::load(const QString& text, QString* error)
{
    struct Assignment {
        bool raw;
        Address address;
        int rawAddress;
        qint64 value;
    };
    std::vector<Assignment> assignments;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int n = 0; n < lines.size(); ++n) {
        QString line = lines[n];
        const int hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const QString where = QStringLiteral("line %1: ").arg(n + 1);
        const QStringList parts = line.split(QLatin1Char('='));
        // Exactly one equals sign must be present: both "D1" and "D1 = 2 = 3" fail here.
        if (parts.size() != 2)
            return fail(error,
                        where + QStringLiteral("expected 'ADDRESS = VALUE', got '%1'").arg(line));
        const QString lhs = parts[0].trimmed();
        Assignment a{false, Address(), 0, 0};
        if (!parseValue(parts[1].trimmed(), &a.value))
            return fail(error,
                        where + QStringLiteral("'%1' is not a number").arg(parts[1].trimmed()));
        QString why;
        if (lhs.startsWith(QLatin1Char('@'))) {
            bool ok = false;
            a.raw = true;
            a.rawAddress = lhs.mid(1).toInt(&ok, 16);
            // The length counts the '@', so one to four hexadecimal digits pass.
            if (!ok || lhs.size() < 2 || lhs.size() > 5 || a.rawAddress < 0)
                return fail(
                    error,
                    where + QStringLiteral("'%1' is not a byte address @0000 to @FFFF").arg(lhs));
            if (a.value < 0 || a.value > 255)
                return fail(
                    error,
                    where + QStringLiteral("%1 = %2: a byte is 0 to 255").arg(lhs).arg(a.value));
        } else if (!parseAddress(lhs, &a.address, &why)) {
            return fail(error, where + why);
        } else {
            // Range check now so that nothing is applied from a bad file.
            Memory probe;
            if (!probe.set(a.address, a.value, &why))
                return fail(error, where + why);
        }
        assignments.push_back(a);
    }
    // Each assignment locks by itself, so another thread may see only some of them applied. The
    // result of set() is ignored because the same call already succeeded on the probe.
    for (const Assignment& a : assignments) {
        if (a.raw)
            setByte(a.rawAddress, quint8(a.value));
        else
            set(a.address, a.value);
    }
    return true;
}

bool Memory::loadFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return fail(error, QStringLiteral("%1: %2").arg(path, file.errorString()));
    // Collects the message locally so that the path can go in front of load()'s line number.
    QString why;
    if (!load(QString::fromUtf8(file.readAll()), &why))
        return fail(error, QStringLiteral("%1: %2").arg(path, why));
    return true;
}

// Which area a byte of the block map is dumped under: -1 for none. "M" comes last
// because its upper numbers reach the bytes of "Y", "SM", "C", "T", "X" and "S".
static const std::vector<int>& owners()
{
    static const std::vector<int> table = [] {
        std::vector<int> t(Memory::kSize, -1);
        const auto& list = areas();
        const int m = int(findArea(QStringLiteral("M")) - list.data());
        // The first pass places every area but M; the second gives M the bytes still free. M3072
        // is the same bit as Y0 (0x0180 * 8 = 3072) and is dumped as Y0, while byte 0x01A0, just
        // past Y's 32 bytes, goes to M.
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < int(list.size()); ++i) {
                if ((i == m) != (pass == 1))
                    continue;
                for (int b = 0; b < list[i].byteSpan(); ++b) {
                    if (t[list[i].blockBase + b] < 0)
                        t[list[i].blockBase + b] = i;
                }
            }
        }
        return t;
    }();
    return table;
}

QString Memory::dump() const
{
    const std::vector<quint8> bytes = snapshot();
    const std::vector<int>& owner = owners();
    const auto& list = areas();
    QString out = QStringLiteral("# plcsim memory: every non-zero element\n");
    for (int i = 0; i < int(list.size()); ++i) {
        const Area& area = list[i];
        for (int e = 0; e < area.count; ++e) {
            const Address a{&area, e};
            // An element whose byte belongs to another area is skipped, so a shared bit is listed
            // once and not under two names.
            if (owner[a.byteAddress()] != i)
                continue;
            quint64 v = 0;
            if (area.isBit()) {
                v = (bytes[a.bitAddress() / 8] >> (a.bitAddress() % 8)) & 1;
            } else {
                for (int k = 0; k < area.elementBytes; ++k)
                    v |= quint64(bytes[a.byteAddress() + k]) << (8 * k);
            }
            if (v)
                out += QStringLiteral("%1 = %2\n").arg(a.text()).arg(v);
        }
    }
    // Bytes outside every area come out in the '@' form that load() reads back.
    for (int b = 0; b < kSize; ++b) {
        if (owner[b] < 0 && bytes[b])
            out += QString::asprintf("@%04X = 0x%02X\n", b, bytes[b]);
    }
    return out;
}

bool Memory::dumpFile(const QString& path, QString* error) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return fail(error, QStringLiteral("%1: %2").arg(path, file.errorString()));
    const QByteArray text = dump().toUtf8();
    // QFile buffers its output, so a full disk may show only at flush(); without that call a short
    // dump could pass as a success.
    if (file.write(text) != text.size() || !file.flush())
        return fail(error, QStringLiteral("%1: %2").arg(path, file.errorString()));
    return true;
}

} // namespace plcsim
