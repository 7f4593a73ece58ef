// The numbers of the host contract, named once: result codes, callback
// status, linkMode, operation values, requesters, job kinds, the editor's
// address types and languages, and the sizes of the lists and the image. Header-only, so that a
// host, the tools and the driver itself spell each number the same way; nothing here reaches the
// binary interface.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_HOSTCODES_H
#define MORLISK_QEN_HOSTCODES_H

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

// Base code of each class, by class number.
constexpr int kResultBase[ResultLastClass + 1] = {1, 11, 41, 71, 100, 111, 141, 171};
// GetDriverReturnValue for a class outside 0 .. ResultLastClass.
constexpr int kCodeOutsideClasses = 200;

// DataCom: a good reply (also the code of class ResultGood, whatever the
// requester), and the same frame goes out again. Any other value is the
// code of a job given up.
constexpr int kCodeGood = 1;
constexpr int kCodeResend = 0;
static_assert(kResultBase[ResultGood] == kCodeGood, "a good reply has one code");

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

// Bits in a "D" register; a word-bit write's bit number (its startAddr)
// counts from bit 0 of D0.
constexpr int kRegisterBits = 16;

// Status passed to the completion callback.
enum FinishStatus : int32_t {
    FinishedWell = 1,   // the last frame got a good reply
    FinishedFailed = 2, // given up after too many bad replies, or refused unsent
};

// ComInfo.linkMode that sends host writes to the PLC; any other value
// writes the image only.
constexpr int32_t kLinkModeToPlc = 2;

// The requester of the driver's own cyclic read blocks (ReCreatReadVarList),
// reported to no one, and the requester of SetRegisterData's writes.
constexpr int32_t kCyclicRequesterType = 0;
constexpr int32_t kCyclicRequesterId = -1;
constexpr int32_t kHostWriteRequesterType = 0;
constexpr int32_t kHostWriteRequesterId = 0;

// Entries a write list or once-read list holds at most.
constexpr int kQueueCapacity = 1024;

// The driver object's jobKind: the list whose head entry the job in
// progress serves.
enum JobKind : int32_t {
    JobCyclicRead = 0,
    JobWrite = 1,
    JobOnceRead = 2,
    // A word-bit write started directly with WriteBool_D_Bit; its ending
    // touches no list.
    JobDirectWordBit = 3,
    JobNone = 100, // no job started since the library was loaded
};

// The editor tools' addrType: the kind of object an address is for.
enum AddressType : int {
    AddressBit = 0,
    AddressWord = 1,
};

// The editor tools' language; any other value gives no message.
enum Language : int {
    LanguageChinese = 0,
    LanguageEnglish = 1,
};

// Elements of the register image's arrays, in RegisterImage's order (bytes
// for the bit areas, each holding eight bits).
constexpr int kImageLengthX = 33;
constexpr int kImageLengthY = 33;
constexpr int kImageLengthM = 1000;
constexpr int kImageLengthS = 150;
constexpr int kImageLengthSM = 40;
constexpr int kImageLengthT = 40;
constexpr int kImageLengthC = 40;
constexpr int kImageLengthD = 8000;
constexpr int kImageLengthSD = 256;
constexpr int kImageLengthTV = 256;
constexpr int kImageLengthCV = 200;
constexpr int kImageLength32CV = 56;

constexpr int kBitsPerImageByte = 8;

// The larger of two counts (C++11 style, for hosts of older standards).
constexpr int largerCount(int a, int b)
{
    return a > b ? a : b;
}

// The most elements (bits in a bit area) any area's array holds: every
// internal address of every area lies below it.
constexpr int kMostImageElements = largerCount(
    kBitsPerImageByte *
        largerCount(largerCount(largerCount(kImageLengthX, kImageLengthY),
                                largerCount(kImageLengthM, kImageLengthS)),
                    largerCount(largerCount(kImageLengthSM, kImageLengthT), kImageLengthC)),
    largerCount(largerCount(kImageLengthD, kImageLengthSD),
                largerCount(largerCount(kImageLengthTV, kImageLengthCV), kImageLength32CV)));

} // namespace qen

#endif
