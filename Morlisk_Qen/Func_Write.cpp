// The write builders: force frames, block writes and the word-bit pair.
// SPDX-License-Identifier: MIT
#include "Func_Write.h"

#include "Func_Initi.h"
#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "bitMerge.h"
#include "driverInternal.h"
#include "frameQueue.h"
#include "imageLock.h"
#include "wireCodec.h"

#include <QMutexLocker>

#include <cstdint>

using namespace qen;

namespace
{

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
    appendFrame(var, frame, kAckReplyLen, 0, 0);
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
    appendFrame(var, frame, kAckReplyLen, 0, 0);
    return true;
}

} // namespace

namespace qen
{

bool buildWrite(const RW_VAR& var)
{
    // An unknown name builds nothing and has no image array.
    const AreaInfo* area = findArea(var.areaName);
    if (area == nullptr)
        return false;
    bool built = false;
    bool refused = false;
    if (!area->isBit()) {
        refused = !appendBlockWrite(var, area);
        built = !refused;
    } else if (area->forceBase >= 0) {
        appendForce(var, area);
        built = true;
    }
    // "X" still shows the written value; a refused block write does not.
    if (!refused && writeEntersImageNow(WriteMoment::Built))
        writeImage(*area, var, ImageLocker::Loop);
    return built;
}

bool buildWordBitFrames(const RW_VAR& var)
{
    // The read half is decoded under the variable's own area name, so any
    // name but "D" would show the register's bits in another area's image.
    const AreaInfo& registers = areaById(AreaD);
    if (findArea(var.areaName) != &registers)
        return false;
    if (var.startAddr < 0 || var.startAddr / kRegisterBits >= registers.internalLimit)
        return false;
    const int reg = var.startAddr / kRegisterBits;
    const uint32_t address = static_cast<uint32_t>(registers.blockAddress(reg));
    constexpr int kRegisterBytes = 2;

    RW_VAR readHalf = var;
    readHalf.startAddr = reg;
    readHalf.operation = OperationRead;
    readHalf.bitWriteMark = kWordBitReadMark;
    // One register is read whatever the count says: a reply sized by the
    // count could never match the 2-byte read.
    appendFrame(readHalf, encodeFrame(Command::BlockRead, address, kRegisterBytes),
                kReplyBareLen + 2 * kRegisterBytes, kReplyDataPos, 2 * kRegisterBytes);

    // Sent once the read's reply has been merged into it (mergeWordBitWrite).
    RW_VAR writeHalf = var;
    writeHalf.operation = OperationWrite;
    writeHalf.bitWriteMark = 0;
    static const char placeholder[kRegisterBytes] = {0, 0};
    appendFrame(
        writeHalf,
        encodeFrame(Command::BlockWrite, address, kRegisterBytes, placeholder, kRegisterBytes),
        kAckReplyLen, 0, 0);
    expectFrames(2);
    return true;
}

} // namespace qen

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
