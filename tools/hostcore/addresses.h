// Addresses as users type them ("D100:10", "X17", "32CV201=70000"), checked
// with the driver's own CheckAddrCorrect and turned into the internal
// addresses and counts that the driver's entry points take.
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace hostcore
{

struct DriverApi;

enum class Kind { Bit, Word16, Word32 };

// What the host needs to know of an area to show and encode its values.
struct HostArea {
    const char* name;
    Kind kind;
    int base;        // 8 for octal numbering ("X", "Y"), else 10
    int typedOffset; // typed number of internal address 0 ("SM" 8000, "32CV" 200)
    int limit;       // internal addresses run from 0 to limit - 1
    bool writable;   // false for "X": the field drives it, no frame writes it
};

// The PLC's twelve register areas, in the driver's order.
const std::vector<HostArea>& hostAreas();
// Exact, case-sensitive; nullptr for any other name.
const HostArea* findHostArea(const QString& name);
// False with the reason for an area that no frame writes.
bool writableArea(const HostArea& area, QString* error);

// Which integer forms a value may take: decimal (with a sign) and 0x
// hexadecimal always, 0b binary where the caller allows it. A leading 0 is
// not octal.
enum class IntegerForms { DecimalOrHex, WithBinary };
bool parseInteger(const QString& text, IntegerForms forms, qint64* out);

// Typed form of one element: "X17", "SM8002", "32CV201".
QString typedAddress(const HostArea& area, int internal);

// The one reading of a typed address's text, for every tool: the area name
// (the leading letters, with the digits before them for "32CV") and all
// that follows it, the number. Anchored at the very end of the text, so
// that nothing after the number ("D100\n", "D100 ") is dropped before the
// number is checked. False when the text does not start with an area.
bool splitAddress(const QString& text, QString* area, QString* number);

// A typed address checked by the host alone: a known area, a number of the
// area's digits and nothing else, within the area; false with the reason
// ("address 'D8000' is outside D0 to D7999").
bool parseAddress(const QString& text, const HostArea** area, int* internal, QString* why);

// The check of one typed address that qenhost and qenpanel make: the
// driver's CheckAddrCorrect first, whose words the user sees, then
// parseAddress, which refuses what the driver's number reader passes over
// (white space around the number, a sign). addrType is the driver's (0 bit,
// 1 word); -1 takes the area's own. Empty when good.
QString checkAddress(const DriverApi& api, const QString& area, const QString& number, int length,
                     int language, int addrType, int* internal);

struct ReadItem {
    QString text; // as typed
    const HostArea* area = nullptr;
    int start = 0;   // internal address
    int count = 1;   // elements (bits, registers or 32-bit counters)
    int pollMs = -1; // read period of its own; -1: the loop's
};

struct WriteItem {
    enum Status { Waiting, Sent, Ok, Failed, NotQueued, Unanswered };
    QString address; // typed form of the element
    QString valueText;
    const HostArea* area = nullptr;
    int start = 0;
    qint64 value = 0;
    QByteArray data; // host value encoding
    int units = 1;   // SetRegisterData's count: 1 per bit or register, 2 per counter
    int bit = -1;    // 0 to 15: only this bit of the register (data[0] 1 sets, 0 clears)
    Status status = Waiting;
    quint64 id = 0; // given by the loop: the write's own for the whole run
    // A frame of it went out and was not refused: if it failed, the PLC may
    // still have carried it out (the acknowledgement was lost or garbled).
    bool mayBeCarriedOut = false;
    bool onWire = false; // a frame of it went out, refused or not
    // nowNs() after which no frame of the write goes out; 0: none. A write
    // past it ends Failed, its frames handed back to the driver unsent.
    qint64 deadlineNs = 0;
};

const char* statusName(WriteItem::Status status);

// Each returns false with a message (the driver's, for a bad address); the
// caller says which option or setting the text came from.
bool parseRead(const DriverApi& api, const QString& text, int language, ReadItem* out,
               QString* error);
bool parseWrite(const DriverApi& api, const QString& text, int language, WriteItem* out,
                QString* error);

// Reads element i of a read item from the driver's image (GetRegisterData)
// as a signed value: bits 0/1, 16-bit values as int16, counters as int32.
qint64 imageValue(const DriverApi& api, const ReadItem& item, int i);

} // namespace hostcore
