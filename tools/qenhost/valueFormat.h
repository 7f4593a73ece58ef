// How qenhost shows a value: 16-bit registers signed, unsigned, in hex or
// binary, or two consecutive registers as one 32-bit integer or float.
// SPDX-License-Identifier: MIT
#pragma once

#include "addresses.h"
#include "wordPair.h"

#include <QJsonValue>
#include <QString>

namespace hostcore
{
class HostLoop;
} // namespace hostcore

namespace qenhost
{

using namespace hostcore;

enum class Format { Signed, Unsigned, Hex, Bin, Int32, Uint32, Float32 };

bool parseFormat(const QString& name, Format* out);
const char* formatName(Format f);
// The names, for messages and the help: "signed, unsigned, ...".
QString formatNames();
// Two registers per value.
bool isPair(Format f);

// The format a read shows: wanted (given with the read) or fallback (the
// --format default) where it fits the area. False with a message when the
// wanted one does not fit.
bool formatFor(const HostArea& area, const Format* wanted, Format fallback, Format* out,
               QString* error);

// One value as shown.
struct ShownValue {
    bool known = false; // every element it is made of has been read
    bool stale = false; // read before, but the last refresh of one of its elements failed
    QString text;       // "?" when not known
    QJsonValue json;    // a number, or a string for hex and bin; null when not known
};

// A read seen through its format: value j covers one element, or two
// registers for the pair formats.
struct ReadView {
    const ReadItem* item = nullptr;
    Format format = Format::Signed;
    WordOrder order = WordOrder::LowFirst;

    int values() const;
    QString address(int j) const; // typed address of value j's first element
    ShownValue value(const HostLoop& loop, int j) const;
};

// The element's value from its raw bits, as text and JSON.
ShownValue showWord(quint32 raw, int bits, Format f);

// "D100:4:hex" -> "D100:4" and hex; "D10:float32" -> "D10" and float32.
// *hasFormat is false when the read names none.
void splitReadFormat(const QString& text, QString* rest, Format* format, bool* hasFormat);

} // namespace qenhost
