// Set requests' payloads: a bare number or true/false, or a JSON object
// with the value and the id that the result carries back.
// SPDX-License-Identifier: MIT
#include "setPayload.h"

#include "jsonKeys.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace qengate
{

using namespace hostcore;

namespace
{

// Turns the bytes of a set request into a value and an optional id, or into a reason for refusing
// them. Checks on the raw text (length, control characters, repeated keys) come before Qt's JSON
// parser; then an object and a bare value take separate paths that meet where the value's type is
// decided. Whether the number suits a tag is not decided here.
constexpr int kMaxSetPayload = 1024;

} // namespace

QByteArray jsonText(const QString& s)
{
    // A one-element array gives Qt's escaping of the text.
    QByteArray a = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    // Drops the brackets only: ["a"] becomes "a" with its quotes.
    return a.mid(1, a.size() - 2);
}

// On failure *why is set and *out may be partly filled: {"id":7} is refused for its missing value,
// but idJson already holds 7, so the refusal can still name the request.
bool parseSetPayload(const QByteArray& payload, SetRequest* out, QString* why)
{
    if (payload.size() > kMaxSetPayload) {
        *why = QStringLiteral("the payload is longer than %1 bytes").arg(kMaxSetPayload);
        return false;
    }
    // Byte positions in the messages below count from this trimmed text, while the length limit
    // took the payload as it came.
    const QByteArray text = payload.trimmed();
    QString key;
    int at = 0;
    if (controlCharacter(text, &at)) {
        *why = QStringLiteral("the payload holds a control character (0x%1) at byte %2")
                   .arg(uint(uchar(text.at(at))), 2, 16, QLatin1Char('0'))
                   .arg(at);
        return false;
    }
    // Must look at the text itself: a parsed QJsonObject holds one value per key, so a repetition
    // would no longer show.
    if (repeatedKey(text, &key, &at)) {
        *why = QStringLiteral("the field '%1' is given twice").arg(key);
        return false;
    }
    QJsonValue value;
    QJsonParseError pe{};
    if (text.startsWith('{')) {
        const QJsonDocument doc = QJsonDocument::fromJson(text, &pe);
        if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
            *why = QStringLiteral("the payload is not a number nor a JSON object");
            return false;
        }
        const QJsonObject o = doc.object();
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key() != QLatin1String("value") && it.key() != QLatin1String("id")) {
                *why = QStringLiteral("unknown field '%1' (value and id are known)").arg(it.key());
                return false;
            }
        }
        const QJsonValue id = o.value(QLatin1String("id"));
        if (id.isString())
            out->idJson = jsonText(id.toString());
        else if (id.isDouble()) // as given: a double would change ids beyond 2^53
            out->idJson = topLevelNumberText(text, QStringLiteral("id"));
        else if (!id.isUndefined()) {
            *why = QStringLiteral("id must be a text or a number");
            return false;
        }
        value = o.value(QLatin1String("value"));
        if (value.isUndefined()) {
            *why = QStringLiteral("the JSON object has no value");
            return false;
        }
    } else {
        // A bare JSON number or true/false, parsed by the same rules.
        const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &pe);
        // The size test refuses "1,2", which is valid JSON once inside the brackets.
        if (text.isEmpty() || pe.error != QJsonParseError::NoError || doc.array().size() != 1) {
            *why = QStringLiteral("the payload is not a number nor a JSON object");
            return false;
        }
        value = doc.array().at(0);
    }
    if (value.isBool()) {
        out->value.isFloat = false;
        out->value.i = value.toBool() ? 1 : 0;
        out->isBool = true;
    } else if (value.isDouble()) {
        // Whole numbers come out as doubles too, 5 as 5.0; checkRange() makes them integers again
        // for an integer tag.
        out->value.isFloat = true;
        out->value.f = value.toDouble();
    } else {
        *why = QStringLiteral("the value must be a number or true/false");
        return false;
    }
    return true;
}

} // namespace qengate
