// The gateway's tags: a name, a PLC address as typed on the panel, a value
// type and whether it may be written; their conversion to and from the
// driver's host value encoding.
// SPDX-License-Identifier: MIT
#pragma once

#include "addresses.h"
#include "wordPair.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace qengate
{

using namespace hostcore;

// The register areas are the host tools' one table (hostAreas(),
// findHostArea(), typedAddress()); the Modbus side adds where each lies.
using Area = hostcore::HostArea;
using ElementKind = hostcore::Kind;

enum class ValueType { Bool, Int16, Uint16, Int32, Uint32, Float32 };
const char* typeName(ValueType t);
bool parseType(const QString& text, ValueType* out);

using WordOrder = hostcore::WordOrder;

struct Tag {
    QString name;
    QString address; // as typed
    const Area* area = nullptr;
    int start = 0; // internal address of the first element
    ValueType type = ValueType::Int16;
    WordOrder order = WordOrder::LowFirst;
    bool writable = false;
    // Engineering values: published = raw x scale + offset, in unit.
    QString unit;
    QString description;
    double scale = 1;
    double offset = 0;
    double deadband = 0; // a change smaller than this (in the published unit) is not published
    int pollMs = -1;     // the tag's read period; -1: the line's

    bool scaled() const { return scale != 1 || offset != 0; }

    // Elements of the area the tag covers: 2 registers for a 32-bit type
    // on a 16-bit area, else 1.
    int elements() const;
    // The count GetRegisterData and SetRegisterData take for the tag.
    int units() const;
};

// A tag's address is read by the host tools' one parser.
using hostcore::parseAddress;

// Whether a type fits an area ("bool" only on bit areas, 32-bit types on
// "D" and "32CV", 16-bit types on the 16-bit areas).
bool typeFits(const Area& area, ValueType type, QString* why);

// A tag's value. Integers are kept exactly; float32 as double.
struct Value {
    bool isFloat = false;
    qint64 i = 0;
    double f = 0;
    bool operator==(const Value& o) const
    {
        return isFloat == o.isFloat && (isFloat ? f == o.f || (f != f && o.f != o.f) : i == o.i);
    }
    bool operator!=(const Value& o) const { return !(*this == o); }
};

// From the host value encoding that GetRegisterData returns for the tag.
Value decodeValue(const Tag& tag, const QByteArray& host);
// Into the host value encoding for SetRegisterData; the value must have
// passed checkRange.
QByteArray encodeValue(const Tag& tag, const Value& v);
// Whether v is representable in the tag's type, false with the reason;
// when it is, v is put into the type's form (a whole float becomes an
// integer, an integer for float32 a float).
bool checkRange(const Tag& tag, Value* v, QString* why);

// The lowest and highest raw value of a type (for float32 the largest
// finite ones).
void typeRange(ValueType type, double* lo, double* hi);

// The value as the gateway publishes it: raw x scale + offset for a scaled
// tag (then always a float), the raw value itself otherwise.
Value engineeringValue(const Tag& tag, const Value& raw);
// A set's value back into the raw value the PLC holds, checked by
// checkRange; a scaled integer is rounded to the nearest raw value, halves
// away from zero. False with the reason when it would leave the tag's type.
bool rawFromEngineering(const Tag& tag, Value* v, QString* why);
// Whether a change from the last published raw value to now is worth a
// message: it moves the published value by the deadband or more.
bool beyondDeadband(const Tag& tag, const Value& lastRaw, const Value& nowRaw);

} // namespace qengate
