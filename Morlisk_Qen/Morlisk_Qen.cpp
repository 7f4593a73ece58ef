// The driver object and the scheduler behind ComCommunication and DataCom.
//
// Design note.
//
// Job kinds (jobKind) name the list whose head entry the job serves:
// JobWrite writeList, JobOnceRead onceReadList, JobCyclicRead readList;
// JobDirectWordBit is a word-bit write started with WriteBool_D_Bit, which
// serves no list; JobNone stands until the first job.
//
// A job's states, and the function behind each transition:
//   idle -> in progress    pickJob (from ComCommunication, queue empty): the
//                          builder (buildWrite, buildRead, buildWordBitFrames)
//                          appends the job's frames and says so.
//   idle -> ended          pickJob: the builder appended nothing; retireHead
//                          reports the entry refused (a cyclic one rotates).
//   in progress, again     DataCom: a good reply that is not the job's last
//                          (dropHeadFrame), or a bad one within retryLimit
//                          (the frame stays and is handed out again).
//   in progress -> ended   DataCom: the last frame's good reply, or the bad
//                          reply that passes retryLimit (dropAllFrames,
//                          commFailed set); then endJob.
//   ended -> idle          endJob: retireHead removes a write or once-read
//                          entry and notes its request if it was the last
//                          variable, rotateReadList moves a cyclic entry to
//                          the end; reportFinished calls the host back.
//
// Locks. listMutex guards the three lists, jobKind, the streaks and the
// read-cycle bookkeeping; imageMutex (through ImageLocker) guards the
// image. When both are held listMutex comes first: a write's value enters
// the image while its frame is built under listMutex. Decoding a reply
// takes imageMutex alone; writeHeadMutex is a leaf under either. The frame
// queue and the noted request belong to the communication thread and take
// no lock; the host's callback runs with no lock held.
// SPDX-License-Identifier: MIT
#include "Morlisk_Qen.h"

#include "Func_Check.h"
#include "Func_DealData.h"
#include "areaTable.h"
#include "bitMerge.h"
#include "driverInternal.h"
#include "driverState.h"
#include "frameBuilders.h"
#include "frameQueue.h"
#include "imageLock.h"

#include <QMutexLocker>

// On a cache line of its own start: the lists, listMutex and the frame
// queue, which the communication loop touches on every exchange, then stay
// off the line of imageMutex, which host threads take.
alignas(64) Morlisk_Qen PLC_driver;

// flashParam*, comInfo, readFinishCallback and callbackParam are left to the
// zeros of static storage, as the one instance is a global.
Morlisk_Qen::Morlisk_Qen()
    : listMutex(), imageMutex(), lastFinishedVar(), jobKind(qen::JobNone), writeStreak(0),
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
    const ReadFinishCallback callback = loadCallback();
    if (callback == nullptr)
        return;
    const int arg = PLC_driver.comInfo != nullptr ? PLC_driver.comInfo->callbackArg : 0;
    callback(arg, requesterType, requesterId, status);
}

// After listMutex is released.
inline void reportFinished()
{
    FinishedRequest& pending = driverState.finished;
    if (pending.status == 0)
        return;
    // Taken off first: the callback may start the next exchange itself.
    const FinishedRequest finished = pending;
    pending.status = 0;
    callBack(finished.requesterType, finished.requesterId, finished.status);
}

// Ends the head entry of a write or once-read list: note the request if
// this was its last variable, keep a copy, remove. With listMutex held.
void retireHead(QList<RW_VAR>& list, int32_t status)
{
    if (list.isEmpty())
        return;
    if (lastOfRequest(list))
        driverState.finished = {list.first().requesterType, list.first().requesterId, status};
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

int32_t currentStatus()
{
    return PLC_driver.commFailed.load() ? FinishedFailed : FinishedWell;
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

// The frames for the head of writeList: a word-bit write queued by
// AddListWordBitWriteVar, or an ordinary write. Whether any were built.
bool buildWriteJob(const RW_VAR& head)
{
    if (head.operation == OperationWordBitWrite)
        return buildWordBitFrames(head);
    return buildWrite(head);
}

// A "32CV" once-read of a single 16-bit unit asks for no whole counter: it
// builds nothing, so it ends at its pick as a failed request, with nothing
// sent.
bool buildOnceReadJob(const RW_VAR& head)
{
    const AreaInfo* area = findArea(head.areaName);
    if (area != nullptr && area->element == Element::Word32 && head.count < 2)
        return false;
    return buildRead(head);
}

// Picks the next job and has its frames built. With listMutex held.
void pickJob(ComInfo& info)
{
    Morlisk_Qen& d = PLC_driver;
    if (!d.writeList.isEmpty() && d.writeStreak < kStreakLimit) {
        d.jobKind = JobWrite;
        const bool built = buildWriteJob(d.writeList[0]);
        ++d.writeStreak;
        // A write that yields no frame ("X", unknown area, short data) would
        // block every write behind it: it ends here as a failed request.
        if (!built)
            retireHead(d.writeList, FinishedFailed);
    } else if (!d.onceReadList.isEmpty() && d.onceReadStreak < kStreakLimit) {
        d.jobKind = JobOnceRead;
        const bool built = buildOnceReadJob(d.onceReadList[0]);
        ++d.onceReadStreak;
        if (!built)
            retireHead(d.onceReadList, FinishedFailed);
    } else if (!d.readList.isEmpty()) {
        d.jobKind = JobCyclicRead;
        const bool built = buildRead(d.readList[0]);
        d.writeStreak = 0;
        d.onceReadStreak = 0;
        if (!built)
            rotateReadList();
    } else {
        d.writeStreak = 0;
        d.onceReadStreak = 0;
        info.readCycleDone = 1;
    }
}

} // namespace

} // namespace qen

using namespace qen;

Protocol* ComCommunication()
{
    FrameQueueUse use;
    Morlisk_Qen& d = PLC_driver;
    if (!noFrameQueued())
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
    FrameQueueUse use;
    Morlisk_Qen& d = PLC_driver;
    // A reply with no frame to answer changes nothing.
    if (noFrameQueued() || d.comInfo == nullptr)
        return GetDriverReturnValue(0, ResultBadReply);

    // A null reply is judged as an empty one.
    const int result = DealDataOfLocalArea(reply, reply != nullptr ? reply->size() : 0);
    ComInfo& info = *d.comInfo;

    if (result == kCodeGood) {
        d.commFailed.store(false);
        dropHeadFrame();
        ++info.framesAnswered;
        if (info.framesAnswered < info.framesExpected)
            return result;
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
        return result;
    }

    {
        QMutexLocker lock(&d.listMutex);
        d.cycleProgress = 0;
        info.readCycleDone = 0;
        ++info.retryCount;
        if (info.retryCount <= info.retryLimit)
            return 0; // the same frame goes out again
        info.retryCount = 0;
        dropAllFrames();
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
        return GetDriverReturnValue(0, ResultBadReply);
    const int requesterType = head->var.requesterType;
    if (reply == nullptr || length < 0 || length > reply->size())
        length = reply == nullptr ? 0 : reply->size();

    if (length == 0 && head->replyLen != 0)
        return GetDriverReturnValue(requesterType, ResultNoReply);
    if (length != head->replyLen)
        return GetDriverReturnValue(requesterType, ResultWrongLength);
    switch (CheckGetData(reply, length)) {
    case ReplyData: {
        ImageLocker lock(ImageLocker::Loop);
        SaveToLocalDataErea(reply);
        mergeWordBitWrite(*reply);
        return kCodeGood;
    }
    case ReplyAck:
        return kCodeGood;
    default:
        return GetDriverReturnValue(requesterType, ResultBadReply);
    }
}

int GetDriverReturnValue(int requesterType, int resultClass)
{
    if (resultClass < ResultGood || resultClass > ResultLastClass)
        return kCodeOutsideClasses;
    // Class 0 and class 4 have one code each.
    if (resultClass == ResultGood || resultClass == ResultFixedCode)
        return kResultBase[resultClass];
    const bool typed =
        requesterType >= kFirstTypedRequester && requesterType <= kLastTypedRequester;
    return kResultBase[resultClass] + (typed ? requesterType : 0);
}
