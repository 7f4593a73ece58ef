#include "Func_Write.h"

#include "Func_GetOrSetData.h"
#include "Func_Initi.h"
#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "driverInternal.h"
#include "wireCodec.h"

#include <QMutexLocker>

#include <cstdint>

using namespace qen;

namespace
{

constexpr int kRegisterBits = 16;

// The most data bytes a frame of hex pairs can carry and still be a
// QByteArray (whose size is an int).
constexpr int64_t kLongestBlockWrite = (INT32_MAX - 13) / 2 - 64;

// Bytes that a block write of var puts on the wire, or -1 when the data
// does not hold them all: the driver never sends bytes the caller did not
// give.
int64_t blockWriteBytes(const RW_VAR& var)
{
    const int64_t n = 2 * static_cast<int64_t>(var.count);
    if (n < 0 || n > var.data.size() || n > kLongestBlockWrite)
        return -1;
    return n;
}

// The force frame of WriteBool, the area already looked up.
void appendForce(const RW_VAR& var, const AreaInfo* area)
{
    const int64_t base =
        area != nullptr && area->isBit() && area->forceBase >= 0 ? area->forceBase : 0;
    const bool on = !var.data.isEmpty() && var.data.at(0) == 1;
    const QByteArray frame = encodeFrame(on ? Command::ForceOn : Command::ForceOff,
                                         static_cast<uint32_t>(base + var.startAddr));
    appendFrame(var, frame, 1, 0, 0);
}

// The block write of WriteAnalog, the area already looked up; false when
// the write is refused.
bool appendBlockWrite(const RW_VAR& var, const AreaInfo* area)
{
    const int64_t n = blockWriteBytes(var);
    if (n < 0)
        return false;
    const bool word = area != nullptr && !area->isBit();
    const int64_t address = word ? area->blockAddress(var.startAddr) : 2 * int64_t(var.startAddr);
    const QByteArray frame =
        encodeFrame(Command::BlockWrite, static_cast<uint32_t>(address), static_cast<uint32_t>(n),
                    var.data.constData(), static_cast<int>(n));
    appendFrame(var, frame, 1, 0, 0);
    return true;
}

} // namespace

void WriteRegister(RW_VAR* var)
{
    // An unknown name builds nothing and has no image array.
    const AreaInfo* area = findArea(var->areaName);
    if (area == nullptr)
        return;
    bool refused = false;
    if (!area->isBit())
        refused = !appendBlockWrite(*var, area);
    else if (area->forceBase >= 0)
        appendForce(*var, area);
    // "X" still shows the written value; a refused block write does not.
    if (!refused && !PLC_driver.commFailed.load())
        writeImage(*area, *var, ImageLocker::Loop);
}

void WriteBool(RW_VAR* var)
{
    appendForce(*var, findArea(var->areaName));
}

void WriteAnalog(RW_VAR* var)
{
    appendBlockWrite(*var, findArea(var->areaName));
}

namespace qen
{

void buildWordBitFrames(const RW_VAR& var)
{
    // The read half is decoded under the variable's own area name, so any
    // name but "D" would show the register's bits in another area's image.
    const AreaInfo& d = areaById(AreaD);
    if (findArea(var.areaName) != &d)
        return;
    if (var.startAddr < 0 || var.startAddr / kRegisterBits >= d.internalLimit)
        return;
    const int reg = var.startAddr / kRegisterBits;
    const uint32_t address = static_cast<uint32_t>(d.blockAddress(reg));

    RW_VAR readHalf = var;
    readHalf.startAddr = reg;
    readHalf.operation = 0;
    readHalf.bitWriteMark = -1;
    // One register is read whatever the count says: a reply sized by the
    // count could never match the 2-byte read.
    appendFrame(readHalf, encodeFrame(Command::BlockRead, address, 2), 8, 1, 4);

    RW_VAR writeHalf = var;
    writeHalf.operation = 1;
    writeHalf.bitWriteMark = 0;
    static const char placeholder[2] = {0, 0};
    appendFrame(writeHalf, encodeFrame(Command::BlockWrite, address, 2, placeholder, 2), 1, 0, 0);

    if (PLC_driver.comInfo != nullptr) {
        PLC_driver.comInfo->framesExpected = 2;
        PLC_driver.comInfo->framesAnswered = 0;
    }
}

void mergeWordBitWrite(const QByteArray& reply)
{
    QList<Protocol>& queue = PLC_driver.frameQueue;
    if (queue.size() < 2 || queue.at(0).var.bitWriteMark != -1)
        return;
    // The value comes from the reply itself: the decoder stored it under the
    // caller's area name, which need not be "D", while the frames address D.
    const Protocol& read = queue.at(0);
    Protocol& write = queue[1];
    const int p = read.replyDataOffset;
    const int bit = write.var.startAddr % kRegisterBits;
    if (p < 0 || reply.size() < p + 4 || bit < 0 || write.frame.size() != 17)
        return;
    const char* chars = reply.constData() + p;
    const bool on = !write.var.data.isEmpty() && write.var.data.at(0) == 1;
    const uint16_t value = withBit(
        static_cast<uint16_t>(decodeHexByte(chars) | decodeHexByte(chars + 2) << 8), bit, on);
    patchRegisterIntoFrame(write.frame, 10, value);

    const int reg = read.var.startAddr;
    if (reg >= 0 && reg < areaById(AreaD).imageLength)
        PLC_driver.image.imageD[reg] = value;
}

} // namespace qen

void WriteBool_D_Bit(RW_VAR* var)
{
    Morlisk_Qen& d = PLC_driver;
    // Only between jobs: frames of a job in progress are never disturbed.
    if (!d.frameQueue.isEmpty())
        return;
    QMutexLocker lock(&d.listMutex);
    buildWordBitFrames(*var);
    if (!d.frameQueue.isEmpty())
        d.jobKind = JobDirectWordBit;
}

int AddListWordBitWriteVar(RW_VAR* var)
{
    RW_VAR entry = *var;
    entry.operation = kWordBitWriteOperation;
    // One bit, whatever the count says.
    entry.count = 1;
    return AddListWriteVar(&entry);
}
