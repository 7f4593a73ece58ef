#include "Func_Read.h"

#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "driverInternal.h"
#include "wireCodec.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

using namespace qen;

namespace qen
{

int framesLimit(const ComInfo* info)
{
    return info != nullptr && info->maxPerFrame > 0 ? info->maxPerFrame : 1;
}

int areaFrameLimit(const AreaInfo* area, const ComInfo* info)
{
    // A frame names at most 255 bytes. A bit block opened inside a byte
    // needs one byte more than its limit; 64 "32CV" units read 63 counters
    // (252 bytes) or write 32 (128 bytes).
    const int limit = framesLimit(info);
    if (area == nullptr)
        return limit;
    switch (area->element) {
    case Element::Bit:
        return std::min(limit, 254);
    case Element::Word16:
        return std::min(limit, 127);
    case Element::Word32:
        break;
    }
    return std::min(limit, 64);
}

void appendFrame(const RW_VAR& var, QByteArray frame, int64_t replyLen, int replyDataOffset,
                 int64_t replyDataLen)
{
    // Built in place at the end of the queue, so the variable and the frame
    // are copied once.
    QList<Protocol>& queue = PLC_driver.frameQueue;
    queue.append(Protocol());
    Protocol& record = queue.last();
    record.frameLen = frame.size();
    record.frame = std::move(frame);
    // Counts beyond the field limits keep their full value here, wrapped
    // to 32 bits; no real reply can match such a length.
    record.replyLen = static_cast<int32_t>(static_cast<uint32_t>(replyLen));
    record.replyDataOffset = replyDataOffset;
    record.replyDataLen = static_cast<int32_t>(static_cast<uint32_t>(replyDataLen));
    record.var = var;
    record.extraInt1 = 0;
    record.extraInt2 = 0;
    record.extraInt3 = 0;
    if (PLC_driver.comInfo != nullptr) {
        PLC_driver.comInfo->framesExpected = 1;
        PLC_driver.comInfo->framesAnswered = 0;
    }
}

} // namespace qen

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
                2 * byteCount + 4, 1, 2 * byteCount);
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

void ReadRegister(RW_VAR* var)
{
    const AreaInfo* area = findArea(var->areaName);
    if (area != nullptr)
        appendAreaRead(*var, area, area->isBit());
}

void ReadBool(RW_VAR* var)
{
    appendAreaRead(*var, findArea(var->areaName), true);
}

void ReadAnalog(RW_VAR* var)
{
    appendAreaRead(*var, findArea(var->areaName), false);
}
