#include "Func_Read.h"

#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "driverInternal.h"
#include "wireCodec.h"

using namespace qen;

namespace qen {

int framesLimit(const ComInfo* info)
{
    return info != nullptr && info->maxPerFrame > 0 ? info->maxPerFrame : 1;
}

void appendFrame(const RW_VAR& var, const QByteArray& frame, int64_t replyLen, int replyDataOffset,
                 int64_t replyDataLen)
{
    Protocol record;
    record.frameLen = frame.size();
    record.frame = frame;
    // Counts beyond the field limits keep their full value here, wrapped
    // to 32 bits; no real reply can match such a length.
    record.replyLen = static_cast<int32_t>(static_cast<uint32_t>(replyLen));
    record.replyDataOffset = replyDataOffset;
    record.replyDataLen = static_cast<int32_t>(static_cast<uint32_t>(replyDataLen));
    record.var = var;
    record.extraInt1 = 0;
    record.extraInt2 = 0;
    record.extraInt3 = 0;
    PLC_driver.frameQueue.append(record);
    if (PLC_driver.comInfo != nullptr) {
        PLC_driver.comInfo->framesExpected = 1;
        PLC_driver.comInfo->framesAnswered = 0;
    }
}

} // namespace qen

namespace {

void appendBlockRead(const RW_VAR& var, int64_t address, int64_t byteCount)
{
    const QByteArray frame = encodeFrame(Command::BlockRead, static_cast<uint32_t>(address),
                                         static_cast<uint32_t>(byteCount));
    appendFrame(var, frame, 2 * byteCount + 4, 1, 2 * byteCount);
}

} // namespace

void ReadRegister(RW_VAR* var)
{
    const AreaInfo* area = findArea(var->areaName);
    if (area == nullptr)
        return;
    if (area->isBit())
        ReadBool(var);
    else
        ReadAnalog(var);
}

void ReadBool(RW_VAR* var)
{
    const AreaInfo* area = findArea(var->areaName);
    const int64_t base = area != nullptr && area->isBit() ? area->blockBase : 0;
    appendBlockRead(*var, base + var->startAddr / 8, var->count);
}

void ReadAnalog(RW_VAR* var)
{
    const AreaInfo* area = findArea(var->areaName);
    const bool word = area != nullptr && !area->isBit();
    const int64_t base = word ? area->blockBase : 0;
    const int64_t start = var->startAddr;
    const int64_t count = var->count;
    if (word && area->element == Element::Word32)
        appendBlockRead(*var, base + 4 * start, 4 * (count - 1));
    else
        appendBlockRead(*var, base + 2 * start, 2 * count);
}
