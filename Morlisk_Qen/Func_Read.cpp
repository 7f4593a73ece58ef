// The read builders: one block read per read job, from a small frame cache.
// SPDX-License-Identifier: MIT
#include "Func_Read.h"

#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "driverInternal.h"
#include "frameQueue.h"
#include "wireCodec.h"

#include <atomic>
#include <cstdint>

using namespace qen;

namespace
{

// Cyclic reads send the same few frames over and over. The frames built
// last are kept, one per slot, and handed out as shared copies (a
// QByteArray copies on write), so that a read frame seldom needs an
// allocation. The builders normally run on the communication thread under
// listMutex, but they are exported: a caller that finds the slots in use
// builds its frame afresh.
class ReadFrameCache
{
  public:
    QByteArray frame(uint32_t address, uint32_t byteCount)
    {
        // The frame holds only these bits of each field.
        const uint32_t key = (address & 0xFFFF) | (byteCount & 0xFF) << 16;
        if (busy_.exchange(true, std::memory_order_acquire))
            return encodeFrame(Command::BlockRead, address, byteCount);
        Slot& slot = slots_[(key * 0x9E3779B1u) >> (32 - kSlotBits)];
        if (slot.frame.isEmpty() || slot.key != key) {
            slot.frame = encodeFrame(Command::BlockRead, address, byteCount);
            slot.key = key;
        }
        QByteArray shared = slot.frame;
        busy_.store(false, std::memory_order_release);
        return shared;
    }

    void clear()
    {
        if (busy_.exchange(true, std::memory_order_acquire))
            return;
        for (Slot& slot : slots_)
            slot = Slot();
        busy_.store(false, std::memory_order_release);
    }

  private:
    static constexpr int kSlotBits = 6;
    struct Slot {
        uint32_t key = 0;
        QByteArray frame;
    };
    Slot slots_[1 << kSlotBits];
    std::atomic<bool> busy_{false};
};

ReadFrameCache readFrames;

void appendBlockRead(const RW_VAR& var, int64_t address, int64_t byteCount)
{
    appendFrame(var,
                readFrames.frame(static_cast<uint32_t>(address), static_cast<uint32_t>(byteCount)),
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

void forgetReadFrames()
{
    readFrames.clear();
}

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
