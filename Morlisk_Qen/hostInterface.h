// The editor's address tools: address checks and runs of copied addresses.
// They touch no driver state and take no lock, so the editor may call them
// at any time.
//
// Messages come in language 0 (Chinese) or 1 (English); any other language
// gives no message. Every message goes through QObject::tr (context
// "QObject", UTF-8 source text), so a host translator can replace it. A good
// result is an empty, never a null, QString.
//
// Copied addresses are formatted like "%u" ("%o" for "X" and "Y"): digits of
// the area's base without sign, fill or leading zeros. Only the upper end of
// an area is watched; an address that a negative step or start takes below
// zero would read as a huge unsigned number, so it is written instead as a
// minus sign and its magnitude in the area's base ("-7" in decimal, "-10" for
// -8 in octal), and keeps its own value in the value list. Addresses are
// computed without 32-bit wrap-around: one beyond the area is always the
// overflow entry, one below -2147483648 is clamped to that value.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_HOSTINTERFACE_H
#define MORLISK_QEN_HOSTINTERFACE_H

#include "hostTypes.h"

MORLISK_PLAIN_BEGIN
// The internal number of addrText in area: the octal value for "X" and "Y",
// the number less 8000 for "SM" and "SD", less 200 for "32CV", the number
// itself otherwise (unknown areas read as decimal). A text that is not a
// 32-bit number gives -1 less that offset; every failure is negative.
MORLISK_EXPORT int AddrStringToInt(QString area, QString addrText);

// Checks an address for an object of addrType (0 bit, 1 word) covering
// length consecutive elements; stores the internal number through addrValue
// once the type, empty and space checks have passed. Returns the message,
// empty when the address is good.
MORLISK_EXPORT QString CheckAddrCorrect(QString area, QString addrText, int* addrValue, int length,
                                        int language, int addrType);

// Fills addrList and valueList with startValue + i x step for i = 1 ..
// copies, as the user sees the addresses; an address beyond the area becomes
// the area's largest address as text and one more than it as value, one
// below the area's first address becomes that first address in text and
// value. Returns the prompt when either happened, else an empty message.
MORLISK_EXPORT QString AddrMutilCopy(QString area, int startValue, int copies, int step,
                                     QStringList& addrList, QVector<int>& valueList, int language);
MORLISK_PLAIN_END

// 1 when area fits addrType (bit areas 0, every other name 1); otherwise sets
// message to the type message of language (leaves it for other languages)
// and returns -2.
MORLISK_EXPORT int fn_checkAddrType(QString& message, QString area, int language, int addrType);

#endif
