// The frame queue's appends, the frame-size limits and its debug check.
// SPDX-License-Identifier: MIT
#include "frameQueue.h"

#include "areaTable.h"
#include "driverState.h"

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <thread>
#include <type_traits>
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

namespace
{

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Records that leave the queue become the nodes of its next frames
// (SpareRecords, driverState.h): the list's array of node pointers is the
// QListData that every Qt 5 QList is made of, and a kept record was made by
// QList itself (new Protocol), so the list may still delete it.
static_assert(sizeof(QList<Protocol>) == sizeof(QListData) &&
                  std::is_standard_layout<QList<Protocol>>::value,
              "a Qt 5 QList is its QListData");

QListData& nodesOf(QList<Protocol>& queue)
{
    return reinterpret_cast<QListData&>(queue);
}

// A record at the end of the queue: a kept one when the list's array is
// its own, else a new node.
Protocol& newLastRecord(QList<Protocol>& queue)
{
    Protocol* spare = queue.isDetached() ? driverState.spareRecords.take() : nullptr;
    if (spare == nullptr) {
        queue.append(Protocol());
        return queue.last();
    }
    *nodesOf(queue).append() = spare;
    return *spare;
}

void dropHeadRecord(QList<Protocol>& queue)
{
    if (!queue.isDetached()) {
        queue.removeFirst();
        return;
    }
    QListData& nodes = nodesOf(queue);
    Protocol* head = static_cast<Protocol*>(*nodes.begin());
    nodes.remove(0);
    driverState.spareRecords.keep(head);
}

#else
Protocol& newLastRecord(QList<Protocol>& queue)
{
    queue.append(Protocol());
    return queue.last();
}

void dropHeadRecord(QList<Protocol>& queue)
{
    queue.removeFirst();
}
#endif

// record.var = var, without the reference counting of texts and data that
// the record already shares with var: a kept record often served the same
// variable, and reads carry no data.
void copyVariable(RW_VAR& to, const RW_VAR& from)
{
    static_assert(sizeof(RW_VAR) == 12 * sizeof(int32_t) + 2 * sizeof(QString) + sizeof(QByteArray),
                  "every field of RW_VAR is copied below");
    to.requesterType = from.requesterType;
    to.requesterId = from.requesterId;
    to.operation = from.operation;
    to.linkParam1 = from.linkParam1;
    to.linkParam2 = from.linkParam2;
    to.hostInt1 = from.hostInt1;
    // Assigned through a copy: the move is inline, so the old text's
    // release runs here, where ThreadSanitizer sees its atomic; inside Qt's
    // own operator= it would not, and a reused record would look raced with
    // the host's copy of the same text.
    if (!to.areaName.isSharedWith(from.areaName))
        to.areaName = QString(from.areaName);
    if (!to.auxText.isSharedWith(from.auxText))
        to.auxText = QString(from.auxText);
    to.hostInt2 = from.hostInt2;
    to.startAddr = from.startAddr;
    to.stationNo = from.stationNo;
    to.count = from.count;
    to.bitWriteMark = from.bitWriteMark;
    to.auxInt = from.auxInt;
    if (!to.data.isSharedWith(from.data))
        to.data = QByteArray(from.data);
}

} // namespace

void appendFrame(const RW_VAR& var, QByteArray frame, int64_t replyLen, int replyDataOffset,
                 int64_t replyDataLen)
{
    FrameQueueUse use;
    // Filled in place at the end of the queue, so the variable and the frame
    // are copied once.
    Protocol& record = newLastRecord(PLC_driver.frameQueue);
    record.frameLen = frame.size();
    record.frame = std::move(frame);
    // Counts beyond the field limits keep their full value here, wrapped
    // to 32 bits; no real reply can match such a length.
    record.replyLen = static_cast<int32_t>(static_cast<uint32_t>(replyLen));
    record.replyDataOffset = replyDataOffset;
    record.replyDataLen = static_cast<int32_t>(static_cast<uint32_t>(replyDataLen));
    copyVariable(record.var, var);
    record.extraInt1 = 0;
    record.extraInt2 = 0;
    record.extraInt3 = 0;
    expectFrames(1);
}

void dropHeadFrame()
{
    FrameQueueUse use;
    QList<Protocol>& queue = PLC_driver.frameQueue;
    if (!queue.isEmpty())
        dropHeadRecord(queue);
}

void dropAllFrames()
{
    FrameQueueUse use;
    QList<Protocol>& queue = PLC_driver.frameQueue;
    while (!queue.isEmpty())
        dropHeadRecord(queue);
}

void expectFrames(int n)
{
    if (PLC_driver.comInfo != nullptr) {
        PLC_driver.comInfo->framesExpected = n;
        PLC_driver.comInfo->framesAnswered = 0;
    }
}

} // namespace qen
