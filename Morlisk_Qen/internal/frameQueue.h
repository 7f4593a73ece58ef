// Internal to the driver: not part of the host's contract, never installed.
// The frame queue of the job in progress, and how large a frame may be.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_FRAMEQUEUE_H
#define MORLISK_QEN_FRAMEQUEUE_H

#include "Morlisk_Qen.h"

#include <QByteArray>

#include <cstdint>

namespace qen
{

struct AreaInfo;

// maxPerFrame as the cutting rules use it: never below 1.
int framesLimit(const ComInfo* info);

// The largest count of one frame for an area, in the unit of its counts:
// maxPerFrame, kept so small that the frame's 8-bit byte count holds it.
int areaFrameLimit(const AreaInfo* area, const ComInfo* info);

// Only the communication thread touches the queue, without a lock (the
// other threads never look at it). Debug builds check that no two threads
// use it at the same time: every function below, and the loop's own calls
// (ComCommunication, DataCom, WriteBool_D_Bit) for their whole length,
// hold a FrameQueueUse.
#ifdef QT_NO_DEBUG
class FrameQueueUse
{
  public:
    FrameQueueUse() {}
};
#else
class FrameQueueUse
{
  public:
    FrameQueueUse();
    ~FrameQueueUse();
    FrameQueueUse(const FrameQueueUse&) = delete;
    FrameQueueUse& operator=(const FrameQueueUse&) = delete;
};
#endif

// Appends a frame record for var and sets the host's frame counters for a
// job of one frame.
void appendFrame(const RW_VAR& var, QByteArray frame, int64_t replyLen, int replyDataOffset,
                 int64_t replyDataLen);

// Sets the host's frame counters for a job of n frames just queued.
void expectFrames(int n);

inline bool noFrameQueued()
{
    FrameQueueUse use;
    return PLC_driver.frameQueue.isEmpty();
}

inline int framesQueued()
{
    FrameQueueUse use;
    return PLC_driver.frameQueue.size();
}

// The frame at position i of the queue (0: the head), or null.
inline Protocol* queuedFrame(int i)
{
    FrameQueueUse use;
    QList<Protocol>& queue = PLC_driver.frameQueue;
    return i >= 0 && i < queue.size() ? &queue[i] : nullptr;
}

inline Protocol* headFrame()
{
    return queuedFrame(0);
}

// The head frame is answered: it leaves the queue.
void dropHeadFrame();

// The job is given up: its remaining frames go.
void dropAllFrames();

} // namespace qen

#endif
