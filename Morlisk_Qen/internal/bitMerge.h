// Internal to the driver: not part of the host's contract, never installed.
// The bit merge: one written bit into a queued write-back frame.
// The word-bit write's merge, and the write-list head copy that
// SpecialRegisterSave reads.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_BITMERGE_H
#define MORLISK_QEN_BITMERGE_H

#include "hostCodes.h"

#include <QByteArray>

#include <cstdint>

struct Protocol;

namespace qen
{

// value with bit set (on) or cleared.
inline uint16_t withBit(uint16_t value, int bit, bool on)
{
    const uint16_t mask = static_cast<uint16_t>(1u << bit);
    return on ? static_cast<uint16_t>(value | mask) : static_cast<uint16_t>(value & ~mask);
}

// Refreshes PLC_driver.writeHead from writeList; call with listMutex held
// whenever the head of writeList may have changed. SpecialRegisterSave,
// which runs under imageMutex and so may not take listMutex, reads the
// copy under writeHeadMutex, a leaf lock.
void refreshWriteHead();

// After a good reply to the read half of a word-bit write: merges the bit
// into the queued write-back frame and the image. imageMutex held.
void mergeWordBitWrite(const QByteArray& reply);

} // namespace qen

#endif
