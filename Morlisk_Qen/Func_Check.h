// Shape check of a reply.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_FUNC_CHECK_H
#define MORLISK_QEN_FUNC_CHECK_H

#include "hostTypes.h"

// 1: a well-formed data reply with a matching checksum; 2: the single
// acknowledgement byte; 0: anything else. length is the reply's length (a
// value beyond the array is taken as the array's length).
MORLISK_EXPORT int CheckGetData(QByteArray* reply, int length);

#endif
