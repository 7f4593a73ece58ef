// Typed addresses checked by the driver, and values in the host encoding.
// SPDX-License-Identifier: MIT
#include "addresses.h"

#include "driverApi.h"
#include "hostCodes.h"

#include <QRegularExpression>

namespace hostcore
{

namespace
{

// What the host sees in an address the driver refused, said beside the
// driver's own message: the usual slips of typing.
QString explain(const QString& area, const QString& number, int count)
{
    const HostArea* known = findHostArea(area);
    if (known == nullptr) {
        // The lookup is case-sensitive, so "d" finds nothing where "D" does. A second try in upper
        // case tells a slip of the shift key from a name that is no area at all, which gets no
        // hint.
        const HostArea* upper = findHostArea(area.toUpper());
        if (upper != nullptr)
            return QStringLiteral("area names are upper case: %1%2")
                .arg(QLatin1String(upper->name), number);
        return QString();
    }
    // This has to come before the conversion below: "X18" fails to convert in base 8, and would
    // leave without a hint.
    if (known->base == 8 && number.contains(QRegularExpression(QStringLiteral("[89]"))))
        return QStringLiteral("%1 is numbered in octal, with the digits 0 to 7 only")
            .arg(QLatin1String(known->name));
    bool ok = false;
    // From typed number to internal address: "SM8002" gives 8002 - 8000 = 2.
    const int first = number.toInt(&ok, known->base) - known->typedOffset;
    // Only a start inside the area whose end lies outside gets this hint. D7995 with 10 elements
    // gives 7995 + 10 = 8005, more than 8000, so the message names D7999 as the last address.
    if (ok && first >= 0 && first < known->limit && first + count > known->limit)
        return QStringLiteral("%1 elements from %2 run past %3, the last address of %4")
            .arg(count)
            .arg(typedAddress(*known, first), typedAddress(*known, known->limit - 1),
                 QLatin1String(known->name));
    return QString();
}

// The driver's check of one typed address with the usual slips named beside
// its message; the empty result means good.
QString check(const DriverApi& api, const QString& area, const QString& number, int length,
              int language, int* internal)
{
    // The -1 lets checkAddress choose bit or word from the area. The hint is worked out only after
    // a refusal, and the message stays in front of it.
    QString message = checkAddress(api, area, number, length, language, -1, internal);
    const QString hint = message.isEmpty() ? QString() : explain(area, number, length);
    return hint.isEmpty() ? message : QStringLiteral("%1 (%2)").arg(message, hint);
}

// An address as a message quotes it: control characters written out
// ("D100\\n"), so that the message stays one line and shows what was there.
QString shown(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c == QLatin1Char('\t'))
            out += QLatin1String("\\t");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

} // namespace

// Takes off white space, then one sign, then a base prefix, and converts what is left; *out is
// written only on success.
bool parseInteger(const QString& text, IntegerForms forms, qint64* out)
{
    QString t = text.trimmed();
    bool negative = false;
    if (t.startsWith(QLatin1Char('-')) || t.startsWith(QLatin1Char('+'))) {
        negative = t.at(0) == QLatin1Char('-');
        t = t.mid(1);
    }
    int base = 10;
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        t = t.mid(2);
    } else if (forms == IntegerForms::WithBinary &&
               t.startsWith(QLatin1String("0b"), Qt::CaseInsensitive)) {
        base = 2;
        t = t.mid(2);
    }
    // A second sign, as in "--5" or "0x-1F", is refused here and not left to the conversion, as is
    // a sign or prefix with nothing after it.
    if (t.isEmpty() || t.at(0) == QLatin1Char('-') || t.at(0) == QLatin1Char('+'))
        return false;
    bool ok = false;
    // The base is passed explicitly, so "010" is 10; base 0 would read it as octal.
    const qulonglong v = t.toULongLong(&ok, base);
    // Far beyond any range checked later, and clear of qint64's limits.
    if (!ok || v > (1ULL << 40))
        return false;
    *out = negative ? -qint64(v) : qint64(v);
    return true;
}

const std::vector<HostArea>& hostAreas()
{
    // Each row holds name, kind, base, typedOffset, limit and writable. The limit counts elements,
    // so X with 256 runs from X0 to X377 in octal, and 32CV with offset 200 and limit 56 from
    // 32CV200 to 32CV255. The table is built once and never changes, so pointers to its rows stay
    // good for the whole run.
    static const std::vector<HostArea> table = {
        {"X", Kind::Bit, 8, 0, 256, false},        {"Y", Kind::Bit, 8, 0, 256, true},
        {"M", Kind::Bit, 10, 0, 8000, true},       {"SM", Kind::Bit, 10, 8000, 256, true},
        {"S", Kind::Bit, 10, 0, 1000, true},       {"T", Kind::Bit, 10, 0, 256, true},
        {"C", Kind::Bit, 10, 0, 256, true},        {"D", Kind::Word16, 10, 0, 8000, true},
        {"SD", Kind::Word16, 10, 8000, 256, true}, {"TV", Kind::Word16, 10, 0, 256, true},
        {"CV", Kind::Word16, 10, 0, 200, true},    {"32CV", Kind::Word32, 10, 200, 56, true},
    };
    return table;
}

// The result points into the static table: callers may keep it, must not free it, and can compare
// two areas by address.
const HostArea* findHostArea(const QString& name)
{
    for (const HostArea& a : hostAreas()) {
        if (name == QLatin1String(a.name))
            return &a;
    }
    return nullptr;
}

bool writableArea(const HostArea& area, QString* error)
{
    if (area.writable)
        return true;
    *error = QStringLiteral("%1 inputs are driven by the field and cannot be written")
                 .arg(QLatin1String(area.name));
    return false;
}

// The reverse of parseAddress: internal 15 of X gives "X17", internal 2 of SM gives "SM8002". The
// range is not checked here.
QString typedAddress(const HostArea& area, int internal)
{
    return QLatin1String(area.name) +
           QString::number(internal + area.typedOffset, area.base).toUpper();
}

// "32CV201" splits into "32CV" and "201", while "100" fails for want of a letter. "D" alone
// succeeds with an empty number, so success here does not mean that there is a number to convert.
bool splitAddress(const QString& text, QString* area, QString* number)
{
    // The number takes every character left, a line break too: what is not a
    // number must reach a check that refuses it, not fall off the end.
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("([0-9]*[A-Za-z]+)(.*)")),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return false;
    *area = m.captured(1);
    *number = m.captured(2);
    return true;
}

bool parseAddress(const QString& text, const HostArea** area, int* internal, QString* why)
{
    // Nine digits stay clear of int's range whatever the base.
    constexpr int kMaxDigits = 9;
    // Digits only, tested before the conversion, because toLongLong would let a sign or
    // surrounding white space through.
    static const QRegularExpression digits(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    QString name, number;
    if (!splitAddress(text, &name, &number) || !digits.match(number).hasMatch()) {
        *why = QStringLiteral("address '%1' is not an area name followed by a number")
                   .arg(shown(text));
        return false;
    }
    const HostArea* a = findHostArea(name);
    if (a == nullptr) {
        *why = QStringLiteral("address '%1': no area is called '%2'").arg(shown(text), name);
        return false;
    }
    bool ok = false;
    // A number of more than nine digits, leading zeros included, is not converted: ok stays false
    // and the next test refuses it. "X18" passes the digit pattern but fails here, as 8 is no
    // octal digit.
    const long long value = number.size() <= kMaxDigits ? number.toLongLong(&ok, a->base) : 0;
    if (!ok) {
        *why = QStringLiteral("address '%1': '%2' is not %3 number")
                   .arg(shown(text), number,
                        a->base == 8 ? QStringLiteral("an octal") : QStringLiteral("a decimal"));
        return false;
    }
    // SM5 gives 5 - 8000 = -7995 and D8000 gives 8000 against a limit of 8000; both are outside.
    // Past this test the value is below the limit, so the cast to int loses nothing.
    const long long in = value - a->typedOffset;
    if (in < 0 || in >= a->limit) {
        *why = QStringLiteral("address '%1' is outside %2 to %3")
                   .arg(shown(text), typedAddress(*a, 0), typedAddress(*a, a->limit - 1));
        return false;
    }
    *area = a;
    *internal = int(in);
    return true;
}

QString checkAddress(const DriverApi& api, const QString& area, const QString& number, int length,
                     int language, int addrType, int* internal)
{
    const HostArea* known = findHostArea(area);
    // An area missing from the table is put to the driver as a word area.
    if (addrType < 0)
        addrType =
            known != nullptr && known->kind == Kind::Bit ? qen::AddressBit : qen::AddressWord;
    *internal = -1;
    QString message = api.CheckAddrCorrect(area, number, internal, length, language, addrType);
    // An empty message must mean that findHostArea knows the area: parseRead stores the pointer
    // and parseWrite dereferences it without another test.
    if (message.isEmpty() && known == nullptr)
        message = QStringLiteral("unknown area '%1'").arg(area);
    // The second reading only confirms the first. Its results are dropped and the driver's
    // *internal is kept, unless parseAddress refuses; then its reason becomes the message and
    // *internal goes back to -1.
    const HostArea* parsed = nullptr;
    int at = -1;
    if (message.isEmpty() && !parseAddress(area + number, &parsed, &at, &message))
        *internal = -1;
    return message;
}

const char* statusName(WriteItem::Status status)
{
    // With no default label, a compiler that checks enum switches can point out a status added
    // without a name.
    switch (status) {
    case WriteItem::Waiting:
        return "waiting";
    case WriteItem::Sent:
        return "sent";
    case WriteItem::Ok:
        return "ok";
    case WriteItem::Failed:
        return "failed";
    case WriteItem::NotQueued:
        return "not queued";
    case WriteItem::Unanswered:
        return "unanswered";
    }
    return "?";
}

bool parseRead(const DriverApi& api, const QString& text, int language, ReadItem* out,
               QString* error)
{
    QString addr = text;
    int count = 1;
    // The last colon splits off the count. In "D1:2:3" the count is 3 and the address "D1:2",
    // which is then refused because "1:2" is not a number.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        addr = text.left(colon);
        bool ok = false;
        count = text.mid(colon + 1).toInt(&ok, 10);
        if (!ok || count < 1) {
            *error = QStringLiteral("the count after ':' must be a number of 1 or more");
            return false;
        }
    }
    QString area, number;
    if (!splitAddress(addr, &area, &number)) {
        *error = QStringLiteral("an address starts with its area, as in D100, X17 or 32CV200");
        return false;
    }
    int internal = -1;
    // The count goes along as the length, so that the whole run of elements is checked and not
    // just the first.
    const QString message = check(api, area, number, count, language, &internal);
    if (!message.isEmpty()) {
        *error = message;
        return false;
    }
    out->text = text;
    out->area = findHostArea(area);
    out->start = internal;
    out->count = count;
    return true;
}

bool parseWrite(const DriverApi& api, const QString& text, int language, WriteItem* out,
                QString* error)
{
    // The first '=' splits the text; a second one lands in the value, where parseInteger refuses
    // it.
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq < 0) {
        *error = QStringLiteral("expected ADDRESS=VALUE, as in D0=1234");
        return false;
    }
    const QString addr = text.left(eq);
    const QString valueText = text.mid(eq + 1);
    // Tested before the address is split, so that "D0:2=5" gets this advice and not a complaint
    // about the number "0:2".
    if (addr.contains(QLatin1Char(':'))) {
        *error = QStringLiteral("a write names one element; give one --write per value");
        return false;
    }
    QString area, number;
    if (!splitAddress(addr, &area, &number)) {
        *error = QStringLiteral("an address starts with its area, as in D0 or M5");
        return false;
    }
    int internal = -1;
    const QString message = check(api, area, number, 1, language, &internal);
    if (!message.isEmpty()) {
        *error = message;
        return false;
    }
    const HostArea* a = findHostArea(area);
    if (!writableArea(*a, error))
        return false;
    qint64 v = 0;
    if (!parseInteger(valueText, IntegerForms::DecimalOrHex, &v)) {
        *error = QStringLiteral("'%1' is not a number (decimal, -5 or 0x1F)").arg(valueText);
        return false;
    }
    QByteArray data;
    int units = 1;
    switch (a->kind) {
    case Kind::Bit:
        if (v != 0 && v != 1) {
            *error = QStringLiteral("a bit takes 0 or 1");
            return false;
        }
        data.append(char(v));
        break;
    case Kind::Word16:
        // The range covers both signed and unsigned readings of the register: -1 and 65535 give
        // the same bytes, FF FF.
        if (v < -32768 || v > 65535) {
            *error = QStringLiteral("a 16-bit value goes from -32768 to 65535");
            return false;
        }
        // Low byte first: 1234 is 0x04D2 and becomes D2 04.
        data.append(char(v & 0xFF));
        data.append(char((v >> 8) & 0xFF));
        break;
    case Kind::Word32:
        if (v < -2147483648LL || v > 4294967295LL) {
            *error = QStringLiteral("a 32-bit counter goes from -2147483648 to 4294967295");
            return false;
        }
        // Low byte first again: 70000 is 0x00011170 and becomes 70 11 01 00.
        for (int i = 0; i < 4; ++i)
            data.append(char((v >> (8 * i)) & 0xFF));
        units = 2; // the driver counts 32-bit counters in 16-bit units
        break;
    }
    // *out is filled only after every check has passed, so a refused text leaves it as it was. The
    // address is rebuilt from the internal one: "D007" is kept as "D7".
    out->address = typedAddress(*a, internal);
    out->valueText = valueText;
    out->area = a;
    out->start = internal;
    out->value = v;
    out->data = data;
    out->units = units;
    out->status = WriteItem::Waiting;
    return true;
}

qint64 imageValue(const DriverApi& api, const ReadItem& item, int i)
{
    QString area = QLatin1String(item.area->name);
    QByteArray bytes;
    // The step through quint8 keeps a byte of 0x80 or more from being sign-extended, which would
    // set all the bits above it.
    const auto u = [&](int k) { return quint32(quint8(bytes.at(k))); };
    switch (item.area->kind) {
    case Kind::Bit:
        api.GetRegisterData(area, item.start + i, 0, &bytes, 1);
        // Too few bytes give 0 here and below, the same as a real 0; whether an element was ever
        // read is told by HostLoop::quality, not by this value.
        return bytes.size() >= 1 && bytes.at(0) != 0 ? 1 : 0;
    case Kind::Word16:
        api.GetRegisterData(area, item.start + i, 0, &bytes, 1);
        if (bytes.size() < 2)
            return 0;
        // Bytes FE FF make 0xFFFE, which reads as -2; a register written with 65535 therefore
        // reads back as -1.
        return qint16(quint16(u(0) | u(1) << 8));
    case Kind::Word32:
        // The count is 2 because a counter is two 16-bit units, as in parseWrite; the address
        // still moves by one per counter.
        api.GetRegisterData(area, item.start + i, 0, &bytes, 2);
        if (bytes.size() < 4)
            return 0;
        return qint32(u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24);
    }
    return 0;
}

} // namespace hostcore
