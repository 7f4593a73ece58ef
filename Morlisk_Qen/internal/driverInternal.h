// Internal to the driver: not part of the host's contract, never installed.
// Names for the driver's numbers, its internal builders and the blank variable.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_DRIVERINTERNAL_H
#define MORLISK_QEN_DRIVERINTERNAL_H

#include "Morlisk_Qen.h"
#include "hostTypes.h"

#include <cstdint>

namespace qen
{

// Classes of a reply, GetDriverReturnValue's second argument. Each class
// but ResultGood and ResultFixedCode has a base code, to which requester
// types kFirstTypedRequester .. kLastTypedRequester are added.
enum ResultClass : int {
    ResultGood = 0,        // code 1
    ResultBadReply = 1,    // right length; envelope, checksum or acknowledgement wrong
    ResultNoReply = 2,     // an empty reply
    ResultWrongLength = 3, // a length other than the frame's replyLen
    ResultFixedCode = 4,   // a further class with one code, whatever the requester
    ResultLastClass = 7,   // classes 5 to 7: further classes the driver never produces
};

// The code of a good reply, whatever the requester.
constexpr int kCodeGood = 1;

constexpr int kFirstTypedRequester = 1;
constexpr int kLastTypedRequester = 11;

// What CheckGetData makes of a reply.
enum ReplyShape : int {
    ReplyBad = 0,  // anything else
    ReplyData = 1, // a well-formed data reply with a matching checksum
    ReplyAck = 2,  // the single acknowledgement byte
};

// RW_VAR.operation.
enum Operation : int32_t {
    OperationRead = 0,
    OperationWrite = 1,
    // Read half of a read-modify-write whose reply SpecialRegisterSave
    // merges into the frame queued behind it.
    OperationMergedRead = 2,
    // A write of one bit of a "D" register, queued by AddListWordBitWriteVar:
    // the register is read and written back with the bit merged.
    OperationWordBitWrite = 3,
};

// RW_VAR.bitWriteMark of the read half of a word-bit write; 0 elsewhere.
constexpr int32_t kWordBitReadMark = -1;

// Job kind (beside JobKind) of a word-bit write started directly with
// WriteBool_D_Bit; its ending touches no list.
constexpr int32_t JobDirectWordBit = 3;

// Status passed to the completion callback.
enum FinishStatus : int32_t {
    FinishedWell = 1,   // the last frame got a good reply
    FinishedFailed = 2, // given up after too many bad replies, or refused unsent
};

// Write jobs, or once-read jobs, served in a row before the next list gets
// its turn.
constexpr int32_t kStreakLimit = 5;

// ComInfo.linkMode that sends host writes to the PLC; any other value
// writes the image only.
constexpr int32_t kLinkModeToPlc = 2;

// Entries a write list or once-read list holds at most.
constexpr int kQueueCapacity = 1024;

// The builders behind ReadRegister and WriteRegister and the word-bit pair;
// each appends its job's frames and says whether it did. With listMutex
// held, on the communication thread.
bool buildRead(const RW_VAR& var);
bool buildWrite(const RW_VAR& var);
// The two frames of a word-bit write for var (bit number in startAddr).
// Builds nothing for a name other than "D" or a bit outside the area.
bool buildWordBitFrames(const RW_VAR& var);

// Drops the block reads kept for reuse, as the library's loading leaves
// them: for the tests' and fuzzers' reset, with the frame queue unused.
void forgetReadFrames();

// The callback and its argument stay plain words in the exported driver
// object, whose layout is part of the binary contract; every access goes
// through these, atomically, since a host thread may register while the
// loop calls back.
inline ReadFinishCallback loadCallback()
{
    return __atomic_load_n(&PLC_driver.readFinishCallback, __ATOMIC_ACQUIRE);
}
inline void storeCallback(ReadFinishCallback callback)
{
    __atomic_store_n(&PLC_driver.readFinishCallback, callback, __ATOMIC_RELEASE);
}
inline void storeCallbackParam(int32_t param)
{
    __atomic_store_n(&PLC_driver.callbackParam, param, __ATOMIC_RELAXED);
}

// A variable with empty texts and data and every number 0: where every
// variable the driver makes starts.
inline RW_VAR blankVar()
{
    RW_VAR v;
    v.requesterType = 0;
    v.requesterId = 0;
    v.operation = OperationRead;
    v.linkParam1 = 0;
    v.linkParam2 = 0;
    v.hostInt1 = 0;
    v.hostInt2 = 0;
    v.startAddr = 0;
    v.stationNo = 0;
    v.count = 0;
    v.bitWriteMark = 0;
    v.auxInt = 0;
    return v;
}

} // namespace qen

#endif
