#include "Morlisk_Qen.h"

#include "Func_Check.h"
#include "Func_DealData.h"
#include "Func_Read.h"
#include "Func_Write.h"
#include "areaTable.h"
#include "driverInternal.h"

#include <QMutexLocker>

// On a cache line of its own start: the lists, listMutex and the frame
// queue, which the communication loop touches on every exchange, then stay
// off the line of imageMutex, which host threads take.
alignas(64) Morlisk_Qen PLC_driver;

// flashParam*, comInfo, readFinishCallback and callbackParam are left to the
// zeros of static storage, as the one instance is a global.
Morlisk_Qen::Morlisk_Qen()
    : listMutex(), imageMutex(), lastFinishedVar(), jobKind(JobNone), writeStreak(0),
      onceReadStreak(0), cycleProgress(0), commFailed(false), image(), writeHeadMutex(),
      writeHeadValid(false), writeHead()
{
}

Morlisk_Qen::~Morlisk_Qen()
{
    // Members go in reverse declaration order; nothing is sent or reported.
}

namespace qen
{

namespace
{

// Host threads queue here, one at a time onto imageMutex.
QMutex hostImageQueue;

// Tries before a waiter sleeps: a few microseconds.
constexpr int kSpins = 256;

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    asm volatile("yield");
#endif
}

void takeImageMutex()
{
    QMutex& m = PLC_driver.imageMutex;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer draws no lock-order edges for try-locks: a plain lock
    // keeps an inversion of listMutex and imageMutex visible to it.
    m.lock();
    return;
#endif
    for (int i = 0; i < kSpins; ++i) {
        if (m.tryLock())
            return;
        cpuRelax();
    }
    m.lock();
}

} // namespace

ImageLocker::ImageLocker(Taker taker) : taker_(taker)
{
    if (taker_ == Host)
        hostImageQueue.lock();
    takeImageMutex();
}

ImageLocker::~ImageLocker()
{
    PLC_driver.imageMutex.unlock();
    if (taker_ == Host)
        hostImageQueue.unlock();
}

void refreshWriteHead()
{
    QMutexLocker lock(&PLC_driver.writeHeadMutex);
    PLC_driver.writeHeadValid = !PLC_driver.writeList.isEmpty();
    PLC_driver.writeHead = PLC_driver.writeHeadValid ? PLC_driver.writeList.first() : RW_VAR();
}

namespace
{

bool lastOfRequest(const QList<RW_VAR>& list)
{
    const RW_VAR& head = list.first();
    for (int i = 1; i < list.size(); ++i) {
        if (list.at(i).requesterType == head.requesterType &&
            list.at(i).requesterId == head.requesterId)
            return false;
    }
    return true;
}

void callBack(int32_t requesterType, int32_t requesterId, int32_t status)
{
    const ReadFinishCallback callback =
        PLC_driver.readFinishCallback.load(std::memory_order_acquire);
    if (callback == nullptr)
        return;
    const int arg = PLC_driver.comInfo != nullptr ? PLC_driver.comInfo->callbackArg : 0;
    callback(arg, requesterType, requesterId, status);
}

// The request that the job just ended finished, if any. Noted under
// listMutex and reported once it is released, so that the host's callback
// may call any entry point. Only the communication thread touches it; it
// ends at most one job per call, so the calls keep the order in which the
// requests ended.
struct FinishedRequest {
    int32_t requesterType;
    int32_t requesterId;
    int32_t status; // 0: none pending
};

FinishedRequest finishedRequest = {0, 0, 0};

// After listMutex is released.
inline void reportFinished()
{
    if (finishedRequest.status == 0)
        return;
    // Taken off first: the callback may start the next exchange itself.
    const FinishedRequest finished = finishedRequest;
    finishedRequest.status = 0;
    callBack(finished.requesterType, finished.requesterId, finished.status);
}

// Ends the head entry of a write or once-read list: note the request if
// this was its last variable, keep a copy, remove. With listMutex held.
void retireHead(QList<RW_VAR>& list, int status)
{
    if (list.isEmpty())
        return;
    if (lastOfRequest(list))
        finishedRequest = {list.first().requesterType, list.first().requesterId, status};
    PLC_driver.lastFinishedVar = list.takeFirst();
    if (&list == &PLC_driver.writeList)
        refreshWriteHead();
}

void rotateReadList()
{
    // Moves the head's node to the end: no copy, no allocation.
    QList<RW_VAR>& list = PLC_driver.readList;
    if (list.size() > 1)
        list.move(0, list.size() - 1);
}

int currentStatus()
{
    return PLC_driver.commFailed.load() ? 2 : 1;
}

void endJob()
{
    switch (PLC_driver.jobKind) {
    case JobWrite:
        retireHead(PLC_driver.writeList, currentStatus());
        break;
    case JobOnceRead:
        retireHead(PLC_driver.onceReadList, currentStatus());
        break;
    case JobCyclicRead:
        rotateReadList();
        break;
    default:
        break;
    }
}

// Builds the frames for the head of writeList: a word-bit write queued by
// AddListWordBitWriteVar, or an ordinary write.
void buildWriteJob(RW_VAR& head)
{
    if (head.operation == kWordBitWriteOperation)
        buildWordBitFrames(head);
    else
        WriteRegister(&head);
}

// A "32CV" once-read of a single 16-bit unit asks for no whole counter: it
// builds nothing, so it ends at its pick as a failed request, with nothing
// sent.
void buildOnceReadJob(RW_VAR& head)
{
    const AreaInfo* area = findArea(head.areaName);
    if (area != nullptr && area->element == Element::Word32 && head.count < 2)
        return;
    ReadRegister(&head);
}

// Picks the next job and has its frames built. With listMutex held.
void pickJob(ComInfo& info)
{
    Morlisk_Qen& d = PLC_driver;
    if (!d.writeList.isEmpty() && d.writeStreak < 5) {
        d.jobKind = JobWrite;
        buildWriteJob(d.writeList[0]);
        ++d.writeStreak;
        // A write that yields no frame ("X", unknown area, short data) would
        // block every write behind it: it ends here as a failed request.
        if (d.frameQueue.isEmpty())
            retireHead(d.writeList, 2);
    } else if (!d.onceReadList.isEmpty() && d.onceReadStreak < 5) {
        d.jobKind = JobOnceRead;
        buildOnceReadJob(d.onceReadList[0]);
        ++d.onceReadStreak;
        if (d.frameQueue.isEmpty())
            retireHead(d.onceReadList, 2);
    } else if (!d.readList.isEmpty()) {
        d.jobKind = JobCyclicRead;
        ReadRegister(&d.readList[0]);
        d.writeStreak = 0;
        d.onceReadStreak = 0;
        if (d.frameQueue.isEmpty())
            rotateReadList();
    } else {
        d.writeStreak = 0;
        d.onceReadStreak = 0;
        info.readCycleDone = 1;
    }
}

} // namespace

Protocol* headFrame()
{
    return PLC_driver.frameQueue.isEmpty() ? nullptr : &PLC_driver.frameQueue[0];
}

} // namespace qen

using namespace qen;

Protocol* ComCommunication()
{
    Morlisk_Qen& d = PLC_driver;
    if (!d.frameQueue.isEmpty())
        return headFrame();
    if (d.comInfo == nullptr)
        return nullptr;

    {
        QMutexLocker lock(&d.listMutex);
        pickJob(*d.comInfo);
    }
    reportFinished();
    return headFrame();
}

int DataCom(QByteArray* reply)
{
    Morlisk_Qen& d = PLC_driver;
    // A reply with no frame to answer changes nothing.
    if (d.frameQueue.isEmpty() || d.comInfo == nullptr)
        return GetDriverReturnValue(0, 1);

    // A null reply is judged as an empty one.
    const int result = DealDataOfLocalArea(reply, reply != nullptr ? reply->size() : 0);
    ComInfo& info = *d.comInfo;

    if (result == 1) {
        d.commFailed.store(false);
        d.frameQueue.removeFirst();
        ++info.framesAnswered;
        if (info.framesAnswered < info.framesExpected)
            return 1;
        {
            QMutexLocker lock(&d.listMutex);
            if (info.readCycleDone == 0) {
                ++d.cycleProgress;
                if (d.cycleProgress > d.readList.size()) {
                    d.cycleProgress = 0;
                    info.readCycleDone = 1;
                }
            }
            endJob();
        }
        reportFinished();
        return 1;
    }

    {
        QMutexLocker lock(&d.listMutex);
        d.cycleProgress = 0;
        info.readCycleDone = 0;
        ++info.retryCount;
        if (info.retryCount <= info.retryLimit)
            return 0;
        info.retryCount = 0;
        d.frameQueue.clear();
        d.commFailed.store(true);
        endJob();
    }
    reportFinished();
    return result;
}

void quiryReadFinish(QList<RW_VAR>& list)
{
    if (!list.isEmpty() && lastOfRequest(list))
        callBack(list.first().requesterType, list.first().requesterId, currentStatus());
}

int DealDataOfLocalArea(QByteArray* reply, int length)
{
    const Protocol* head = headFrame();
    // Nothing was asked, so nothing can be decoded.
    if (head == nullptr)
        return GetDriverReturnValue(0, 1);
    const int k = head->var.requesterType;
    if (reply == nullptr || length < 0 || length > reply->size())
        length = reply == nullptr ? 0 : reply->size();

    if (length == 0 && head->replyLen != 0)
        return GetDriverReturnValue(k, 2);
    if (length != head->replyLen)
        return GetDriverReturnValue(k, 3);
    switch (CheckGetData(reply, length)) {
    case 1: {
        ImageLocker lock(ImageLocker::Loop);
        SaveToLocalDataErea(reply);
        mergeWordBitWrite(*reply);
        return 1;
    }
    case 2:
        return 1;
    default:
        return GetDriverReturnValue(k, 1);
    }
}

int GetDriverReturnValue(int requesterType, int resultClass)
{
    static const int kBase[8] = {1, 11, 41, 71, 100, 111, 141, 171};
    if (resultClass < 0 || resultClass > 7)
        return 200;
    if (resultClass == 0 || resultClass == 4)
        return kBase[resultClass];
    const bool typed = requesterType >= 1 && requesterType <= 11;
    return kBase[resultClass] + (typed ? requesterType : 0);
}
