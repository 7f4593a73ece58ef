// Fuzzes what reaches the gateway from outside: its JSON configuration, the
// payloads of MQTT set requests, and tag addresses and types with the value
// codec between the driver's host bytes and a tag's value.
// SPDX-License-Identifier: MIT
#include "fuzzInput.h"

#include "config.h"
#include "setPayload.h"
#include "tags.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

using namespace qengate;

namespace
{

enum class Parser : uint8_t { Config, SetPayload, Tag, Count };

const char kFile[] = "fuzz.json";
constexpr int kMaxTags = 4096;
constexpr int kMaxSetPayload = 1024;
constexpr int kMaxNameLength = 64;

// The values each type can hold, written out here rather than taken from
// the code under test.
struct TypeRange {
    ValueType type;
    double lo;
    double hi;
};
const TypeRange kRanges[] = {
    {ValueType::Bool, 0, 1},
    {ValueType::Int16, -32768, 32767},
    {ValueType::Uint16, 0, 65535},
    {ValueType::Int32, -2147483648.0, 2147483647.0},
    {ValueType::Uint32, 0, 4294967295.0},
};

const TypeRange* rangeOf(ValueType t)
{
    for (const TypeRange& r : kRanges) {
        if (r.type == t)
            return &r;
    }
    return nullptr; // float32
}

// Host bytes of one value: a byte for a bit, two for a register, four for
// a register pair or a 32-bit counter.
int hostBytes(const Tag& t)
{
    if (t.type == ValueType::Bool)
        return 1;
    return t.units() == 2 ? 4 : 2;
}

bool nameCharacter(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
           c == QLatin1Char('-') || c == QLatin1Char('.');
}

// A good address names its element again when typed the canonical way.
void checkAddress(const QString& text, bool ok, const Area* area, int internal, const QString& why)
{
    if (!ok) {
        QEN_FUZZ_CHECK(!why.isEmpty());
        return;
    }
    QEN_FUZZ_CHECK(area != nullptr && area == findHostArea(QLatin1String(area->name)));
    QEN_FUZZ_CHECK(internal >= 0 && internal < area->limit);
    QEN_FUZZ_CHECK(text.startsWith(QLatin1String(area->name)));
    const Area* again = nullptr;
    int at = -1;
    QString whyAgain;
    QEN_FUZZ_CHECK(parseAddress(typedAddress(*area, internal), &again, &at, &whyAgain));
    QEN_FUZZ_CHECK(again == area && at == internal);
}

// What the configuration promises the rest of the gateway about its tags.
void checkTag(const Config& c, const Tag& t)
{
    QEN_FUZZ_CHECK(!t.name.isEmpty() && t.name.size() <= kMaxNameLength);
    for (QChar ch : t.name)
        QEN_FUZZ_CHECK(nameCharacter(ch));
    const Area* area = nullptr;
    int start = -1;
    QString why;
    QEN_FUZZ_CHECK(parseAddress(t.address, &area, &start, &why));
    QEN_FUZZ_CHECK(area == t.area && start == t.start);
    QEN_FUZZ_CHECK(typeFits(*t.area, t.type, &why));
    QEN_FUZZ_CHECK(t.start + t.elements() <= t.area->limit);
    QEN_FUZZ_CHECK(!t.writable || t.area->writable);
    QEN_FUZZ_CHECK(t.order == WordOrder::LowFirst || t.elements() == 2);
    QEN_FUZZ_CHECK(t.units() == 1 || c.line.maxPerFrame >= 2);
}

void fuzzConfig(const QByteArray& text)
{
    Config c;
    QString error;
    const bool ok = parseConfigText(text, QLatin1String(kFile), &c, &error);
    if (!ok) {
        const QString prefix = QLatin1String(kFile) + QLatin1String(": ");
        QEN_FUZZ_CHECK(error.startsWith(prefix) && error.size() > prefix.size());
        // A refused file leaves the caller's configuration as it was.
        QEN_FUZZ_CHECK(c.tags.empty() && c.file.isEmpty());
        return;
    }
    QEN_FUZZ_CHECK(error.isEmpty());
    QEN_FUZZ_CHECK(c.file == QLatin1String(kFile));
    QEN_FUZZ_CHECK(!c.tags.empty() && c.tags.size() <= size_t(kMaxTags));
    QEN_FUZZ_CHECK(c.mqtt.enabled || c.modbus.enabled);
    QEN_FUZZ_CHECK(c.line.maxPerFrame >= 1 && c.line.maxPerFrame <= 64);
    QEN_FUZZ_CHECK(c.line.station >= 0 && c.line.station <= 255);
    QEN_FUZZ_CHECK(c.line.line.parity == 'N' || c.line.line.parity == 'E' ||
                   c.line.line.parity == 'O');
    QEN_FUZZ_CHECK(c.line.line.dataBits == 7 || c.line.line.dataBits == 8);
    QEN_FUZZ_CHECK(c.line.line.stopBits == 1 || c.line.line.stopBits == 2);
    QEN_FUZZ_CHECK(isSupportedBaud(c.line.line.baud));
    QEN_FUZZ_CHECK(c.mqtt.username.isEmpty() && c.mqtt.password.isEmpty());
    QSet<QString> names;
    std::set<std::pair<const Area*, int>> elements;
    for (const Tag& t : c.tags) {
        checkTag(c, t);
        QEN_FUZZ_CHECK(!names.contains(t.name));
        names.insert(t.name);
        // Every element belongs to at most one tag.
        for (int e = 0; e < t.elements(); ++e)
            QEN_FUZZ_CHECK(elements.insert({t.area, t.start + e}).second);
    }
}

// One tag of each kind a set request can land in, both word orders of a
// register pair included.
const std::vector<Tag>& writeTargets()
{
    static const std::vector<Tag> tags = [] {
        struct Target {
            const char* address;
            ValueType type;
            WordOrder order;
        };
        const Target targets[] = {
            {"M0", ValueType::Bool, WordOrder::LowFirst},
            {"D0", ValueType::Int16, WordOrder::LowFirst},
            {"D0", ValueType::Uint16, WordOrder::LowFirst},
            {"D0", ValueType::Int32, WordOrder::LowFirst},
            {"D0", ValueType::Uint32, WordOrder::HighFirst},
            {"D0", ValueType::Float32, WordOrder::LowFirst},
            {"D0", ValueType::Float32, WordOrder::HighFirst},
            {"32CV200", ValueType::Int32, WordOrder::LowFirst},
            {"32CV200", ValueType::Uint32, WordOrder::LowFirst},
        };
        std::vector<Tag> out;
        for (const Target& each : targets) {
            Tag t;
            t.address = QLatin1String(each.address);
            QString why;
            QEN_FUZZ_CHECK(parseAddress(t.address, &t.area, &t.start, &why));
            t.type = each.type;
            t.order = each.order;
            t.writable = true;
            out.push_back(t);
        }
        return out;
    }();
    return tags;
}

// Whether the type can hold the number exactly.
bool representable(ValueType type, double x)
{
    const TypeRange* r = rangeOf(type);
    if (r == nullptr)
        return !std::isfinite(x) || std::fabs(x) <= double(std::numeric_limits<float>::max());
    return std::isfinite(x) && x == std::floor(x) && x >= r->lo && x <= r->hi;
}

// A request as the MQTT side treats it for one tag: a value that passes
// the range check is the number asked for and encodes to the tag's bytes.
void checkWrite(const Tag& t, const SetRequest& req)
{
    if (req.isBool && t.type != ValueType::Bool)
        return; // refused before the range is looked at
    const double asked = req.value.isFloat ? req.value.f : double(req.value.i);
    Value v = req.value;
    QString why;
    const bool ok = checkRange(t, &v, &why);
    QEN_FUZZ_CHECK(ok == representable(t.type, asked));
    if (!ok) {
        QEN_FUZZ_CHECK(!why.isEmpty());
        return;
    }
    const TypeRange* r = rangeOf(t.type);
    if (r != nullptr) {
        QEN_FUZZ_CHECK(!v.isFloat && double(v.i) == asked);
        QEN_FUZZ_CHECK(v.i >= qint64(r->lo) && v.i <= qint64(r->hi));
    } else {
        QEN_FUZZ_CHECK(v.isFloat && (v.f == asked || (v.f != v.f && asked != asked)));
    }
    const QByteArray host = encodeValue(t, v);
    QEN_FUZZ_CHECK(host.size() == hostBytes(t));
    Value back = decodeValue(t, host);
    if (r == nullptr) {
        // float32 keeps the float nearest to the number.
        Value nearest;
        nearest.isFloat = true;
        nearest.f = double(float(v.f));
        QEN_FUZZ_CHECK(back == nearest);
    } else {
        QEN_FUZZ_CHECK(back == v);
    }
}

void fuzzSetPayload(const QByteArray& payload)
{
    SetRequest req;
    QString why;
    if (!parseSetPayload(payload, &req, &why)) {
        QEN_FUZZ_CHECK(!why.isEmpty());
        return;
    }
    QEN_FUZZ_CHECK(payload.size() <= kMaxSetPayload);
    if (req.isBool)
        QEN_FUZZ_CHECK(!req.value.isFloat && (req.value.i == 0 || req.value.i == 1));
    else
        QEN_FUZZ_CHECK(req.value.isFloat);
    if (!req.idJson.isEmpty()) {
        // The id goes back into the result's JSON as it is: it must be one
        // JSON text or number.
        QJsonParseError pe{};
        const QJsonDocument doc = QJsonDocument::fromJson("[" + req.idJson + "]", &pe);
        QEN_FUZZ_CHECK(pe.error == QJsonParseError::NoError && doc.array().size() == 1);
        const QJsonValue id = doc.array().at(0);
        QEN_FUZZ_CHECK(id.isString() || id.isDouble());
    }
    for (const Tag& t : writeTargets())
        checkWrite(t, req);
}

// A text either as Latin-1 bytes or, from a mode byte of 0x80 up, as the
// UTF-16 units they make (unpaired surrogates included).
QString anyText(qenfuzz::Input& in)
{
    const bool utf16 = in.u8() >= 0x80;
    const QByteArray raw = in.bytes();
    if (!utf16)
        return QString::fromLatin1(raw);
    QString out;
    for (int i = 0; i + 1 < raw.size(); i += 2)
        out.append(QChar(ushort(uint8_t(raw[i]) | uint8_t(raw[i + 1]) << 8)));
    return out;
}

// A value read from the PLC: any host bytes decode to a value of the tag's
// type that the range check takes as it is, and encode back to the bytes.
void checkRead(const Tag& t, const QByteArray& given)
{
    QByteArray host = given.left(hostBytes(t));
    host.append(QByteArray(hostBytes(t) - host.size(), '\0'));
    const Value v = decodeValue(t, given);
    Value checked = v;
    QString why;
    QEN_FUZZ_CHECK(checkRange(t, &checked, &why));
    QEN_FUZZ_CHECK(checked == v);
    const QByteArray again = encodeValue(t, v);
    if (t.type == ValueType::Bool)
        QEN_FUZZ_CHECK(again == QByteArray(1, host.at(0) != 0 ? '\1' : '\0'));
    else if (!(v.isFloat && v.f != v.f)) // a NaN may come back quieted
        QEN_FUZZ_CHECK(again == host);
    QEN_FUZZ_CHECK(decodeValue(t, again) == v);
}

void fuzzTag(qenfuzz::Input& in)
{
    const QString address = anyText(in);
    const QString typeText = anyText(in);
    const uint8_t flags = in.u8();
    const QByteArray host = in.rest();

    Tag t;
    QString why;
    const bool addressOk = parseAddress(address, &t.area, &t.start, &why);
    checkAddress(address, addressOk, t.area, t.start, why);

    const bool typeOk = parseType(typeText, &t.type);
    QEN_FUZZ_CHECK(typeOk == (typeText == QLatin1String(typeName(t.type))));
    if (!addressOk || !typeOk)
        return;
    QString whyFits;
    if (!typeFits(*t.area, t.type, &whyFits)) {
        QEN_FUZZ_CHECK(!whyFits.isEmpty());
        return;
    }
    t.order = (flags & 1) != 0 && t.elements() == 2 ? WordOrder::HighFirst : WordOrder::LowFirst;
    QEN_FUZZ_CHECK(t.units() >= 1 && t.units() <= 2);
    checkRead(t, host);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qenfuzz::Input in(data, size);
    switch (static_cast<Parser>(in.u8() % static_cast<uint8_t>(Parser::Count))) {
    case Parser::Config:
        fuzzConfig(in.rest());
        break;
    case Parser::SetPayload:
        fuzzSetPayload(in.rest());
        break;
    case Parser::Tag:
    case Parser::Count:
        fuzzTag(in);
        break;
    }
    return 0;
}
