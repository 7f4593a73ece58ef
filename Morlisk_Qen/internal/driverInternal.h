// Internal to the driver: not part of the host's contract, never installed.
// The scheduler's own numbers, the callback's access and the blank variable.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_DRIVERINTERNAL_H
#define MORLISK_QEN_DRIVERINTERNAL_H

#include "Morlisk_Qen.h"
#include "hostCodes.h"
#include "hostTypes.h"

#include <cstdint>

namespace qen
{

// Write jobs, or once-read jobs, served in a row before the next list gets
// its turn.
constexpr int32_t kStreakLimit = 5;

// The callback and its argument stay plain words in the exported driver
// object, whose layout is part of the binary contract; every access goes
// through these, atomically, since a host thread may register while the
// loop calls back.
inline ReadFinishCallback loadCallback()
{
    return __atomic_load_n(&PLC_driver.readFinishCallback, __ATOMIC_ACQUIRE);
}
inline void storeCallback(ReadFinishCallback callback)
{
    __atomic_store_n(&PLC_driver.readFinishCallback, callback, __ATOMIC_RELEASE);
}
inline void storeCallbackParam(int32_t param)
{
    __atomic_store_n(&PLC_driver.callbackParam, param, __ATOMIC_RELAXED);
}

// A variable with empty texts and data and every number 0: where every
// variable the driver makes starts.
inline RW_VAR blankVar()
{
    RW_VAR v;
    v.requesterType = 0;
    v.requesterId = 0;
    v.operation = OperationRead;
    v.linkParam1 = 0;
    v.linkParam2 = 0;
    v.hostInt1 = 0;
    v.hostInt2 = 0;
    v.startAddr = 0;
    v.stationNo = 0;
    v.count = 0;
    v.bitWriteMark = 0;
    v.auxInt = 0;
    return v;
}

} // namespace qen

#endif
