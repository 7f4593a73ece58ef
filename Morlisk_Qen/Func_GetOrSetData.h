// The register image's accessors and the host's reads and writes of it.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_FUNC_GETORSETDATA_H
#define MORLISK_QEN_FUNC_GETORSETDATA_H

#include "hostTypes.h"

// The accessors move values between one array of PLC_driver.image and host
// bytes (bits one byte each, 16-bit values low byte first, 32-bit values
// least significant byte first; 32-bit counts in 16-bit units). The caller
// holds imageMutex. The image pointer must designate an element of one of
// the image's arrays of that element type; anything else is left alone.
// Elements outside the array are skipped; a Get from a negative start reads
// nothing, as its destination would grow by the size of that start.
MORLISK_EXPORT void SetBitToUC(int start, unsigned char* image, QByteArray* source, int count);
MORLISK_EXPORT void SetBitToUS(int start, unsigned short* image, QByteArray* source, int count);
MORLISK_EXPORT void SetWordToUS(int start, unsigned short* image, QByteArray* source, int count);
MORLISK_EXPORT void SetWordToUI(int start, unsigned int* image, QByteArray* source, int count);
MORLISK_EXPORT void GetBitFromUC(QByteArray& dest, unsigned char* image, int start, int count);
MORLISK_EXPORT void GetBitFromUS(QByteArray& dest, unsigned short* image, int start, int count);
MORLISK_EXPORT void GetWordFromUS(QByteArray& dest, unsigned short* image, int start, int count);
MORLISK_EXPORT void GetWordFromUI(QByteArray& dest, unsigned int* image, int start, int count);

// Writes var's data into the array of its area, under imageMutex.
MORLISK_EXPORT void WriteDataToLocal(RW_VAR* var);

MORLISK_PLAIN_BEGIN
// Copies count elements from the image into *data (which keeps any bytes
// beyond them); always returns 1. station is accepted and not used.
MORLISK_EXPORT int GetRegisterData(QString& area, int start, int station, QByteArray* data,
                                   int count);
// Writes values: image only when linkMode is not 2 (returns 1); otherwise
// queued for the PLC, one force frame per bit and one block write per
// maxPerFrame units, returning the write list's length (0: nothing queued).
// Writes carry requesterType 0 and requesterId 0. "32CV" writes whole
// counters only (an odd count drops its last half) and never splits a
// counter between frames. Elements outside the area's image are not queued.
// A queued value enters the image when the scheduler builds its frame
// (WriteRegister), and at once as well while communication has failed; the
// PLC's acknowledgement changes nothing, and the next read shows what it
// holds.
MORLISK_EXPORT int SetRegisterData(QString& area, int start, int station, QByteArray* data,
                                   int count);
MORLISK_PLAIN_END

#endif
