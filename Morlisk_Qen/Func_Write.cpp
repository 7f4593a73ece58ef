// The write entry points: force frames, block writes and the word-bit pair.
// SPDX-License-Identifier: MIT
#include "Func_Write.h"

#include "Func_Initi.h"
#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "frameBuilders.h"
#include "frameQueue.h"
#include "hostCodes.h"

#include <QMutexLocker>

using namespace qen;

void WriteRegister(RW_VAR* var)
{
    buildWrite(*var);
}

void WriteBool(RW_VAR* var)
{
    appendForce(*var, findArea(var->areaName));
}

void WriteAnalog(RW_VAR* var)
{
    appendBlockWrite(*var, findArea(var->areaName));
}

void WriteBool_D_Bit(RW_VAR* var)
{
    FrameQueueUse use;
    // Only between jobs: frames of a job in progress are never disturbed.
    if (!noFrameQueued())
        return;
    QMutexLocker lock(&PLC_driver.listMutex);
    if (buildWordBitFrames(*var))
        PLC_driver.jobKind = JobDirectWordBit;
}

int AddListWordBitWriteVar(RW_VAR* var)
{
    RW_VAR entry = *var;
    entry.operation = OperationWordBitWrite;
    // One bit, whatever the count says.
    entry.count = 1;
    return AddListWriteVar(&entry);
}
