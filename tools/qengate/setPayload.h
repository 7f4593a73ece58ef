// What an MQTT client asks to write: the set request's payload, parsed
// apart from the MQTT client so that it can be checked on its own.
// SPDX-License-Identifier: MIT
#pragma once

#include "tags.h"

#include <QByteArray>
#include <QString>

namespace qengate
{

using namespace hostcore;

// A set request's payload: a plain number (or true/false), or a JSON
// object with "value" and an optional "id".
struct SetRequest {
    Value value;
    bool isBool = false; // true or false was given
    QByteArray idJson;   // the id as JSON text, empty when none came
};
bool parseSetPayload(const QByteArray& payload, SetRequest* out, QString* why);

// A text as a JSON string, quotes and escapes included.
QByteArray jsonText(const QString& s);

} // namespace qengate
