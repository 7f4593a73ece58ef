// Write frame builders: force frames, block writes and the word-bit pair.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_FUNC_WRITE_H
#define MORLISK_QEN_FUNC_WRITE_H

#include "hostTypes.h"

// Chooses the builder by area name, then brings the value into the image
// (also while communication has failed, when SetRegisterData has put it in
// already). "X" and unknown names build nothing. A
// block write whose data holds fewer than 2 x count bytes is refused: no
// frame, and the image is left alone.
MORLISK_EXPORT void WriteRegister(RW_VAR* var);
// Force on (first data byte 1) or off (anything else) of the start bit.
MORLISK_EXPORT void WriteBool(RW_VAR* var);
// Block write of 2 x count bytes of data, in their order.
MORLISK_EXPORT void WriteAnalog(RW_VAR* var);

// Queues the read and the write-back of the "D" register holding bit
// startAddr (counted from bit 0 of D0); the write-back carries the
// register's value read by the first frame with that one bit set (first
// data byte 1) or cleared (anything else).
//
// Calling rule: a host queues such a write with AddListWordBitWriteVar and
// the scheduler runs it as a write job. A direct call is accepted only from
// the communication thread while no job is in progress (the frame queue is
// empty, i.e. right after DataCom ended a job or before the first
// ComCommunication), and never from the completion callback; while a job
// is in progress it does nothing, so that job keeps its frames and
// counters. A name other than "D" or a bit number outside the "D" area
// builds nothing; the count is not looked at (one register is read).
MORLISK_EXPORT void WriteBool_D_Bit(RW_VAR* var);

extern "C" {
// Queues a word-bit write of var (areaName "D", startAddr the bit number,
// data[0] 1 to set, anything else to clear) on the write list, at most 1024
// entries; one bit whatever the count says. Returns the write list's
// length. Any area but "D", or a bit number outside it, is refused when the
// scheduler picks it: nothing is sent, the image is left alone, and the
// request is reported with status 2.
MORLISK_EXPORT int AddListWordBitWriteVar(RW_VAR* var);
}

#endif
