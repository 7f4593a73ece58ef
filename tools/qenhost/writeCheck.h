// What a write touches: its elements with the values going to the PLC
// (--dry-run lists them), the read that covers them afterwards and what
// that read found (--verify).
// SPDX-License-Identifier: MIT
#pragma once

#include "addresses.h"

#include <QString>

#include <vector>

namespace hostcore
{
class HostLoop;
} // namespace hostcore

namespace qenhost
{

using namespace hostcore;

// One element a write sets, in the PLC's addresses: "D101", "M12",
// "32CV201", or "D100.3" for one bit of a register.
struct Touched {
    QString address;
    quint32 value = 0; // bits 0 or 1, registers 0 to 65535, counters 0 to 4294967295
    int bits = 16;     // 1, 16 or 32
};

std::vector<Touched> touchedElements(const WriteItem& w);
// "D100 = 1500 (0x05DC)", "M5 = 1", "D100.3 = 1 (D100 read and written back)".
QString touchedText(const Touched& t, const WriteItem& w);

// The read of every element the write sets.
ReadItem verifyRead(const WriteItem& w);

// What the read-back found.
struct Verdict {
    enum Kind { NotRead, Confirmed, Differs } kind = NotRead;
    QString text; // "confirmed", "found D101 = 7", "not read back"
};
Verdict verdictOf(const HostLoop& loop, const WriteItem& w, const ReadItem& read);

} // namespace qenhost
