// Read frame builders: one block read per call, appended to the frame queue.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_FUNC_READ_H
#define MORLISK_QEN_FUNC_READ_H

#include "hostTypes.h"

// Chooses the builder by area name; an unknown name builds nothing.
MORLISK_EXPORT void ReadRegister(RW_VAR* var);
// Bit areas: startAddr in bits (a multiple of 8), count in bytes.
MORLISK_EXPORT void ReadBool(RW_VAR* var);
// Word areas: count in 16-bit units ("32CV": k counters arrive as k + 1).
MORLISK_EXPORT void ReadAnalog(RW_VAR* var);

#endif
