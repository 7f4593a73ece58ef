// Checks run on JSON texts from outside before Qt's parser sees them: an
// object that names a field twice, or a raw control character, is refused. Qt's parser keeps the
// last of the two and never frees the first when it was an object or a list, so that every such
// message would cost the gateway memory.
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

namespace qengate
{

// True when some object of the text names a field twice, with the field
// (as decoded) and the byte offset of its second name. A text that is not
// JSON is scanned as far as it reads like JSON; the parser then refuses it.
bool repeatedKey(const QByteArray& json, QString* key, int* offset);

// True when the text holds a control character (below 0x20) inside a
// string, where JSON allows it only escaped, or one other than a tab, a line
// feed or a carriage return outside strings; with its byte offset. Qt's
// parser takes such strings and compares field names only up to a NUL, so
// "a\0b" and "a\0c" would be one field, named twice, past repeatedKey.
bool controlCharacter(const QByteArray& json, int* offset);

// The text of the number that a field of the top-level object holds, as
// written (no digit lost to a double); empty when it holds none. For a
// text that Qt's parser took as an object without repeated fields.
QByteArray topLevelNumberText(const QByteArray& json, const QString& key);

} // namespace qengate
