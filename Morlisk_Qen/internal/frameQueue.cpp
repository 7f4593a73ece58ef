// The frame queue's appends, the frame-size limits and its debug check.
#include "frameQueue.h"

#include "areaTable.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <thread>
#include <utility>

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

#ifndef QT_NO_DEBUG
namespace
{

// The thread using the queue now, and how deeply (the callback may start
// the next exchange from inside the loop's own call).
std::atomic<std::thread::id> queueUser{std::thread::id()};
thread_local int useDepth = 0;

} // namespace

FrameQueueUse::FrameQueueUse()
{
    const std::thread::id self = std::this_thread::get_id();
    if (useDepth++ > 0)
        return;
    std::thread::id none;
    const bool free = queueUser.compare_exchange_strong(none, self);
    assert(free && "the frame queue is used by two threads at once: only the "
                   "communication thread may call ComCommunication, DataCom and the builders");
    (void)free;
}

FrameQueueUse::~FrameQueueUse()
{
    if (--useDepth == 0)
        queueUser.store(std::thread::id());
}
#endif

void appendFrame(const RW_VAR& var, QByteArray frame, int64_t replyLen, int replyDataOffset,
                 int64_t replyDataLen)
{
    FrameQueueUse use;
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
    expectFrames(1);
}

void expectFrames(int n)
{
    if (PLC_driver.comInfo != nullptr) {
        PLC_driver.comInfo->framesExpected = n;
        PLC_driver.comInfo->framesAnswered = 0;
    }
}

} // namespace qen
