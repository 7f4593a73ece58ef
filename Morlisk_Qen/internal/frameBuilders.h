// Internal to the driver: not part of the host's contract, never installed.
// The frame builders: each appends its frames to the frame queue, on the
// communication thread (the scheduler holds listMutex while it builds).
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_FRAMEBUILDERS_H
#define MORLISK_QEN_FRAMEBUILDERS_H

#include "hostTypes.h"

namespace qen
{

struct AreaInfo;

// The block read of ReadBool (bitBuilder) or ReadAnalog, for the area
// named by var, already looked up; null: an unknown name, read from base 0.
void appendAreaRead(const RW_VAR& var, const AreaInfo* area, bool bitBuilder);
// The force frame of WriteBool, the area already looked up.
void appendForce(const RW_VAR& var, const AreaInfo* area);
// The block write of WriteAnalog, the area already looked up; false when
// the write is refused (its data lacks bytes).
bool appendBlockWrite(const RW_VAR& var, const AreaInfo* area);

// The builders behind ReadRegister and WriteRegister and the word-bit pair;
// each appends its job's frames and says whether it did.
bool buildRead(const RW_VAR& var);
bool buildWrite(const RW_VAR& var);
// The two frames of a word-bit write for var (bit number in startAddr).
// Builds nothing for a name other than "D" or a bit outside the area.
bool buildWordBitFrames(const RW_VAR& var);

} // namespace qen

#endif
