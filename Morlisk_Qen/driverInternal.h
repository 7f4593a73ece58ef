// Helpers shared between the driver's source files; not part of the host API.
#ifndef MORLISK_QEN_DRIVERINTERNAL_H
#define MORLISK_QEN_DRIVERINTERNAL_H

#include "hostTypes.h"

#include <QByteArray>

#include <cstdint>

struct Protocol;

namespace qen
{

// RW_VAR.operation of a write queued by AddListWordBitWriteVar: one bit of a
// "D" register, written by reading the register and writing it back merged.
constexpr int32_t kWordBitWriteOperation = 3;

// Job kind of a word-bit write started directly with WriteBool_D_Bit; its
// ending touches no list.
constexpr int32_t JobDirectWordBit = 3;

// maxPerFrame as the cutting rules use it: never below 1.
int framesLimit(const ComInfo* info);

struct AreaInfo;
// The largest count of one frame for an area, in the unit of its counts:
// maxPerFrame, kept so small that the frame's 8-bit byte count holds it.
int areaFrameLimit(const AreaInfo* area, const ComInfo* info);

// Appends a frame record for var to the frame queue and sets the host's
// frame counters for a one-frame job.
void appendFrame(const RW_VAR& var, QByteArray frame, int64_t replyLen, int replyDataOffset,
                 int64_t replyDataLen);

// Queues the two frames of a word-bit write for var (bit number in
// startAddr). Appends nothing for a bit number outside the "D" area.
void buildWordBitFrames(const RW_VAR& var);

// After a good reply to the read half of a word-bit write: merges the bit
// into the queued write-back frame and the image. imageMutex held.
void mergeWordBitWrite(const QByteArray& reply);

// value with bit set (on) or cleared.
inline uint16_t withBit(uint16_t value, int bit, bool on)
{
    const uint16_t mask = static_cast<uint16_t>(1u << bit);
    return on ? static_cast<uint16_t>(value | mask) : static_cast<uint16_t>(value & ~mask);
}

// The frame at the head of the frame queue, or null.
Protocol* headFrame();

// Holds imageMutex for the communication loop (Loop) or a host thread
// (Host). Host threads first queue on a mutex of their own, so that the
// loop competes with one host thread at most, however many keep the image
// busy; and every taker spins a little before it sleeps, since a sleeping
// waiter makes each unlock a system call. Order: listMutex, then the host
// queue, then imageMutex.
class ImageLocker
{
  public:
    enum Taker { Loop, Host };
    explicit ImageLocker(Taker taker);
    ~ImageLocker();
    ImageLocker(const ImageLocker&) = delete;
    ImageLocker& operator=(const ImageLocker&) = delete;

  private:
    Taker taker_;
};

// WriteDataToLocal for the given taker, the area already looked up.
void writeImage(const AreaInfo& area, const RW_VAR& var, ImageLocker::Taker taker);

// Refreshes PLC_driver.writeHead from writeList; call with listMutex held
// whenever the head of writeList may have changed.
void refreshWriteHead();

} // namespace qen

#endif
