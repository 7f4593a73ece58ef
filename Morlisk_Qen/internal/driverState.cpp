// The state kept beside the driver object, and the return to the loaded state.
// SPDX-License-Identifier: MIT
#include "driverState.h"

#include "Morlisk_Qen.h"
#include "bitMerge.h"
#include "driverInternal.h"
#include "frameQueue.h"

#include <cstring>

namespace qen
{

DriverState driverState;

void resetDriver()
{
    Morlisk_Qen& d = PLC_driver;
    d.flashParam1 = 0;
    d.flashParam2 = 0;
    d.flashParam3 = 0;
    d.comInfo = nullptr;
    d.readList.clear();
    d.writeList.clear();
    d.onceReadList.clear();
    dropAllFrames();
    d.lastFinishedVar = RW_VAR();
    d.jobKind = JobNone;
    d.writeStreak = 0;
    d.onceReadStreak = 0;
    d.cycleProgress = 0;
    d.commFailed.store(false);
    storeCallback(nullptr);
    storeCallbackParam(0);
    std::memset(&d.image, 0, sizeof d.image);
    refreshWriteHead();

    driverState.finished = {0, 0, 0};
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    driverState.spareRecords.release();
#endif
    driverState.readFrames.clear();
}

} // namespace qen
