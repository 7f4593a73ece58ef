// Puts the one driver object back into the state its loading leaves it in,
// without a host record: shared by the tests, the benchmarks and the fuzzers.
// SPDX-License-Identifier: MIT
#ifndef QEN_TESTS_SUPPORT_DRIVERRESET_H
#define QEN_TESTS_SUPPORT_DRIVERRESET_H

#include "Morlisk_Qen.h"
#include "bitMerge.h"
#include "driverInternal.h"
#include "frameQueue.h"

#include <cstring>

namespace qentest
{

inline void resetDriver()
{
    Morlisk_Qen& d = PLC_driver;
    d.readList.clear();
    d.writeList.clear();
    d.onceReadList.clear();
    d.frameQueue.clear();
    qen::releaseKeptRecords();
    qen::forgetReadFrames();
    d.lastFinishedVar = RW_VAR();
    d.jobKind = qen::JobNone;
    d.writeStreak = 0;
    d.onceReadStreak = 0;
    d.cycleProgress = 0;
    d.commFailed.store(false);
    d.readFinishCallback = nullptr;
    d.callbackParam = 0;
    d.comInfo = nullptr;
    std::memset(&d.image, 0, sizeof d.image);
    qen::refreshWriteHead();
}

} // namespace qentest

#endif
