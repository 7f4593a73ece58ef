// Decoding of data replies into the register image.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_FUNC_DEALDATA_H
#define MORLISK_QEN_FUNC_DEALDATA_H

#include "hostTypes.h"

// Each decoder reads the bookkeeping of the frame at the head of the frame
// queue and is called with imageMutex held. The array must be one of
// PLC_driver.image's; elements beyond its end are dropped, and with an
// empty frame queue nothing is decoded.

// Stores a data reply for which CheckGetData gave 1 into its area's array.
MORLISK_EXPORT void SaveToLocalDataErea(QByteArray* reply);
// Bit areas: whole bytes from byte (startAddr / 8).
MORLISK_EXPORT void SaveBitToUC(QByteArray* reply, unsigned char* image);
// 16-bit areas: low byte first on the wire.
MORLISK_EXPORT void SaveWordToUS(QByteArray* reply, unsigned short* image);
// 32-bit area: least significant byte first on the wire.
MORLISK_EXPORT void SaveWordToUI(QByteArray* reply, unsigned int* image);

// SaveWordToUS, then, when the head frame is marked operation 2, merges the
// bit of the current write (head of the write list: bit startAddr mod 16,
// set for data byte 1, cleared for 0) into the last value decoded and puts
// it, with a new checksum, into the 15-byte frame second on the queue.
MORLISK_EXPORT void SpecialRegisterSave(QByteArray* reply, unsigned short* image);

#endif
