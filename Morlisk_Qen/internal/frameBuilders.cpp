// The frame builders behind the read and write entry points and the
// scheduler: block reads from the kept frames, force frames, block writes
// and the word-bit pair.
// SPDX-License-Identifier: MIT
#include "frameBuilders.h"

#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "bitMerge.h"
#include "driverInternal.h"
#include "driverState.h"
#include "frameQueue.h"
#include "imageLock.h"
#include "wireCodec.h"

#include <cstdint>

namespace qen
{

namespace
{

void appendBlockRead(const RW_VAR& var, int64_t address, int64_t byteCount)
{
    appendFrame(var,
                driverState.readFrames.frame(static_cast<uint32_t>(address),
                                             static_cast<uint32_t>(byteCount)),
                2 * byteCount + kReplyBareLen, kReplyDataPos, 2 * byteCount);
}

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

} // namespace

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

bool buildRead(const RW_VAR& var)
{
    const AreaInfo* area = findArea(var.areaName);
    if (area == nullptr)
        return false;
    appendAreaRead(var, area, area->isBit());
    return true;
}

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
