// The driver object and the communication entry points.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_MORLISK_QEN_H
#define MORLISK_QEN_MORLISK_QEN_H

#include <QList>
#include <QMutex>

#include <atomic>
#include <cstdint>

#include "hostCodes.h"
#include "hostTypes.h"

// Local copy of PLC memory, indexed by internal address. Bit areas pack
// bit a into bit (a mod 8) of byte (a / 8).
struct RegisterImage {
    unsigned char imageX[qen::kImageLengthX];
    unsigned char imageY[qen::kImageLengthY];
    unsigned char imageM[qen::kImageLengthM];
    unsigned char imageS[qen::kImageLengthS];
    unsigned char imageSM[qen::kImageLengthSM];
    unsigned char imageT[qen::kImageLengthT];
    unsigned char imageC[qen::kImageLengthC];
    unsigned short imageD[qen::kImageLengthD];
    unsigned short imageSD[qen::kImageLengthSD];
    unsigned short imageTV[qen::kImageLengthTV];
    unsigned short imageCV[qen::kImageLengthCV];
    unsigned int image32CV[qen::kImageLength32CV];
};

class MORLISK_EXPORT Morlisk_Qen
{
  public:
    Morlisk_Qen();
    ~Morlisk_Qen();
    Morlisk_Qen(const Morlisk_Qen&) = delete;
    Morlisk_Qen& operator=(const Morlisk_Qen&) = delete;

    int32_t flashParam1;
    int32_t flashParam2;
    int32_t flashParam3;
    ComInfo* comInfo;
    QList<RW_VAR> readList;
    QList<RW_VAR> writeList;
    QList<RW_VAR> onceReadList;
    QList<Protocol> frameQueue; // the job in progress; touched only by the communication thread
    // Lock order: listMutex, then the host threads' queue for the image,
    // then imageMutex; writeHeadMutex is a leaf under either.
    QMutex listMutex;  // lists and job bookkeeping
    QMutex imageMutex; // image
    RW_VAR lastFinishedVar;
    int32_t jobKind; // a qen::JobKind
    int32_t writeStreak;
    int32_t onceReadStreak;
    int32_t cycleProgress;
    std::atomic<bool> commFailed;
    // Registered from any host thread while the loop may be calling back:
    // both words are only read and written atomically (see driverInternal.h).
    ReadFinishCallback readFinishCallback;
    int32_t callbackParam;
    RegisterImage image;

    // Copy of the head of writeList, refreshed under listMutex whenever the
    // head changes, so that a decoder holding imageMutex can read it without
    // taking listMutex. writeHeadMutex is a leaf lock.
    QMutex writeHeadMutex;
    bool writeHeadValid;
    RW_VAR writeHead;
};

MORLISK_PLAIN_BEGIN
MORLISK_EXPORT extern Morlisk_Qen PLC_driver;

// Next frame to send, or null when nothing is to be sent now. The record
// stays valid until DataCom removes it.
MORLISK_EXPORT Protocol* ComCommunication();

// Reply to the frame the last ComCommunication returned (empty: no reply).
// 1 good, 0 resend the same frame, otherwise the result code of a job given up.
MORLISK_EXPORT int DataCom(QByteArray* reply);
MORLISK_PLAIN_END

// Decides whether the request of the head entry of list has ended and calls
// the host's callback if so, at once. Exported for hosts that drive the
// lists themselves; the scheduler makes its own calls with no lock held.
MORLISK_EXPORT void quiryReadFinish(QList<RW_VAR>& list);

// Judges reply against the head of the frame queue and stores good read data.
MORLISK_EXPORT int DealDataOfLocalArea(QByteArray* reply, int length);

#endif
