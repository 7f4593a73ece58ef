// Internal to the driver: not part of the host's contract, never installed.
// How the image is locked, and when a written value enters it.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_IMAGELOCK_H
#define MORLISK_QEN_IMAGELOCK_H

#include "Morlisk_Qen.h"
#include "driverState.h"

#include <QMutex>

namespace qen
{

struct AreaInfo;

// Tries before a waiter sleeps: a few microseconds.
constexpr int kImageLockSpins = 256;

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    asm volatile("yield");
#endif
}

inline void takeImageMutex()
{
    QMutex& m = PLC_driver.imageMutex;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer draws no lock-order edges for try-locks: a plain lock
    // keeps an inversion of listMutex and imageMutex visible to it.
    m.lock();
    return;
#endif
    for (int i = 0; i < kImageLockSpins; ++i) {
        if (m.tryLock())
            return;
        cpuRelax();
    }
    m.lock();
}

// Holds imageMutex for the communication loop (Loop) or a host thread
// (Host). Host threads first queue on a mutex of their own, so that the
// loop competes with one host thread at most, however many keep the image
// busy; and every taker spins a little before it sleeps, since a sleeping
// waiter makes each unlock a system call. Order: listMutex, then the host
// queue (driverState.hostImageQueue), then imageMutex. Inline: the loop takes it on every read
// reply.
class ImageLocker
{
  public:
    enum Taker { Loop, Host };
    explicit ImageLocker(Taker taker) : taker_(taker)
    {
        if (taker_ == Host)
            driverState.hostImageQueue.lock();
        takeImageMutex();
    }
    ~ImageLocker()
    {
        PLC_driver.imageMutex.unlock();
        if (taker_ == Host)
            driverState.hostImageQueue.unlock();
    }
    ImageLocker(const ImageLocker&) = delete;
    ImageLocker& operator=(const ImageLocker&) = delete;

  private:
    Taker taker_;
};

// WriteDataToLocal for the given taker, the area already looked up.
void writeImage(const AreaInfo& area, const RW_VAR& var, ImageLocker::Taker taker);

// The two moments at which a write may put its value into the image.
enum class WriteMoment {
    Queued, // SetRegisterData hands the variable to the write list
    Built,  // the scheduler builds the variable's frame
};

// Whether the written value enters the image at this moment: when queued
// while communication has failed (the frame may be long in coming), and
// always when built, so that a write queued while the PLC answered still
// shows if a job has been given up in between. The PLC's acknowledgement
// changes nothing, and a refused write is not undone: the next read brings
// the PLC's value back.
bool writeEntersImageNow(WriteMoment moment);

} // namespace qen

#endif
