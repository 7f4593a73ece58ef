// Internal to the driver: not part of the host's contract, never installed.
// Who owns each piece of the driver's state, the state kept beside the
// exported object, and the one return to the state the library's loading
// leaves.
//
// The exported object PLC_driver keeps its layout (the host relies on it),
// so its fields stay public; these are their owners, and no code touches a
// field but under its owner's rule:
//
//   field                                  owner
//   flashParam1..3                         host (FlashLocalRegister); the driver never reads them
//   comInfo                                host (SetComInfo); the record is the host's
//   readFinishCallback, callbackParam      host (RegistCallBackFuncIntf), read and written
//                                          atomically (loadCallback, storeCallback)
//   readList, writeList, onceReadList      listMutex
//   jobKind, writeStreak, onceReadStreak   listMutex
//   cycleProgress, ComInfo.readCycleDone   listMutex
//   lastFinishedVar                        listMutex
//   frameQueue                             communication thread, no lock (FrameQueueUse
//                                          checks it in debug builds); so are
//                                          ComInfo.retryCount, framesExpected, framesAnswered
//   commFailed                             communication thread writes; anyone reads (atomic)
//   image                                  imageMutex, through ImageLocker
//   writeHeadValid, writeHead              writeHeadMutex; refreshed under listMutex
//   listMutex, imageMutex, writeHeadMutex  the locks themselves
//
// Lock order: listMutex, then driverState.hostImageQueue, then imageMutex;
// writeHeadMutex is a leaf under either. No path takes listMutex while it
// holds imageMutex, and the host's callback runs with no lock held.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_DRIVERSTATE_H
#define MORLISK_QEN_DRIVERSTATE_H

#include "Morlisk_Qen.h"
#include "wireCodec.h"

#include <QByteArray>
#include <QMutex>
#include <QtGlobal>

#include <atomic>
#include <cstdint>

namespace qen
{

// The request that the job just ended finished, if any. Noted under
// listMutex and reported once it is released, so that the host's callback
// may call any entry point. The communication thread's: it ends at most one
// job per call, so the calls keep the order in which the requests ended.
struct FinishedRequest {
    int32_t requesterType;
    int32_t requesterId;
    int32_t status; // 0: none pending
};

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
        // Only the slots that were filled: a reset after a short run costs little.
        for (Slot& slot : slots_) {
            if (!slot.frame.isNull())
                slot = Slot();
        }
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

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Qt 5's QList keeps each Protocol in a heap node of its own, so a queue
// that takes one record and gives one back per exchange would allocate on
// every exchange. Records that leave the queue are kept here instead and
// become the nodes of the next frames (frameQueue.cpp). The communication
// thread's, like the queue. (Qt 6's QList holds its elements in one array
// and needs none of this.)
class SpareRecords
{
  public:
    // A job has at most two frames; a few more cover a rebuilt queue.
    static constexpr int kKept = 4;

    SpareRecords() = default;
    SpareRecords(const SpareRecords&) = delete;
    SpareRecords& operator=(const SpareRecords&) = delete;
    ~SpareRecords() { release(); }

    Protocol* take() { return count_ > 0 ? records_[--count_] : nullptr; }
    void release()
    {
        while (count_ > 0)
            delete records_[--count_];
    }
    void keep(Protocol* record)
    {
        if (count_ < kKept)
            records_[count_++] = record;
        else
            delete record;
    }

  private:
    Protocol* records_[kKept] = {};
    int count_ = 0;
};
#endif

// What the driver keeps outside PLC_driver, whose layout it may not change.
struct DriverState {
    // First: a slot is then found at its index alone, on every read built.
    ReadFrameCache readFrames;
    FinishedRequest finished = {0, 0, 0};
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    SpareRecords spareRecords;
#endif
    // Host threads queue here, one at a time, before they take imageMutex
    // (ImageLocker). On a line of its own: host threads take it, the loop
    // never does.
    alignas(64) QMutex hostImageQueue;
};

// Hidden, so that the loop reaches it directly and not through the global
// offset table: a declaration alone would not say that it is the library's.
extern DriverState driverState __attribute__((visibility("hidden")));

// Puts PLC_driver and driverState back as the library's loading leaves
// them, with no host record and no callback: for tests, benchmarks and
// fuzzers, between runs, while no other thread uses the driver. Memory the
// driver keeps for reuse is freed, so that a leak check after it sees only
// real leaks.
void resetDriver();

} // namespace qen

#endif
