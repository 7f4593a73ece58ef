// The read builders: one block read per read job, from the kept frames.
// SPDX-License-Identifier: MIT
#include "Func_Read.h"

#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "driverInternal.h"
#include "driverState.h"
#include "frameQueue.h"
#include "wireCodec.h"

#include <cstdint>

using namespace qen;

namespace
{

void appendBlockRead(const RW_VAR& var, int64_t address, int64_t byteCount)
{
    appendFrame(var,
                driverState.readFrames.frame(static_cast<uint32_t>(address),
                                             static_cast<uint32_t>(byteCount)),
                2 * byteCount + kReplyBareLen, kReplyDataPos, 2 * byteCount);
}

// The block read of ReadBool (bit area) or ReadAnalog (word area), for the
// area named by var, already looked up; null: an unknown name.
void appendAreaRead(const RW_VAR& var, const AreaInfo* area, bool bitBuilder)
{
    // A name of the other kind (or none) reads from base 0.
    const bool fits = area != nullptr && area->isBit() == bitBuilder;
    const int64_t start = var.startAddr;
    const int64_t count = var.count;
    const int64_t address = fits ? area->blockAddress(start) : bitBuilder ? start / 8 : 2 * start;
    if (bitBuilder)
        appendBlockRead(var, address, count);
    else if (fits && area->element == Element::Word32)
        appendBlockRead(var, address, 4 * (count - 1));
    else
        appendBlockRead(var, address, 2 * count);
}

} // namespace

namespace qen
{

bool buildRead(const RW_VAR& var)
{
    const AreaInfo* area = findArea(var.areaName);
    if (area == nullptr)
        return false;
    appendAreaRead(var, area, area->isBit());
    return true;
}

} // namespace qen

void ReadRegister(RW_VAR* var)
{
    buildRead(*var);
}

void ReadBool(RW_VAR* var)
{
    appendAreaRead(*var, findArea(var->areaName), true);
}

void ReadAnalog(RW_VAR* var)
{
    appendAreaRead(*var, findArea(var->areaName), false);
}
