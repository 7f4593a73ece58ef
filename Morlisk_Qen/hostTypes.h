// Records shared with the panel runtime. Field order and widths are part of
// the binary contract with the host: never reorder, never change a width.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_HOSTTYPES_H
#define MORLISK_QEN_HOSTTYPES_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

#include "driverExport.h"

// One variable: a run of consecutive elements of one register area.
struct RW_VAR {
    int32_t requesterType; // first identifier passed to the completion callback
    int32_t requesterId;   // second identifier passed to the completion callback
    int32_t operation;     // 0 read, 1 write, 2 read half of a merged read-modify-write,
                           // 3 word-bit write (set by AddListWordBitWriteVar)
    int32_t linkParam1;    // copied from ComInfo, carried, never interpreted
    int32_t linkParam2;
    int32_t hostInt1;     // the host's
    QString areaName;     // "X", "Y", "M", "SM", "S", "T", "C", "D", "SD", "TV", "CV", "32CV"
    QString auxText;      // carried, never read
    int32_t hostInt2;     // the host's
    int32_t startAddr;    // internal address of the first element
    int32_t stationNo;    // station value; frames do not carry it
    int32_t count;        // elements: bits/bytes for bit areas, 16-bit units for word areas
    int32_t bitWriteMark; // 0, or -1 in the read half of a word-bit write
    int32_t auxInt;       // 0 wherever the driver builds a variable
    QByteArray data;      // values to write, in the host value encoding
};

// One request frame on the driver's frame queue.
struct Protocol {
    QByteArray frame;
    int32_t frameLen;        // bytes of frame to send
    int32_t replyLen;        // bytes of a good reply
    int32_t replyDataOffset; // index of the first data character in the reply
    int32_t replyDataLen;    // data characters in the reply, two per byte
    RW_VAR var;              // copy of the variable the frame serves
    int32_t extraInt1;       // carried; the builders set 0
    int32_t extraInt2;
    int32_t extraInt3;
};

// The host's communication status record. The host owns it and keeps it in
// place for the life of the driver. Words named hostWord* are the host's and
// the driver never touches them; the tail after callbackArg is eight words
// (32 bytes), room a runtime may use for its own bookkeeping.
struct ComInfo {
    int32_t hostWord0;
    int32_t hostWord1;
    int32_t hostWord2;
    int32_t hostWord3;
    int32_t maxPerFrame; // most elements per frame: bytes for bit areas, 16-bit units for words
    int32_t hostWord4;
    int32_t defaultStationNo;
    int32_t retryLimit;      // bad replies tolerated before a job is given up
    int32_t retryCount;      // bad replies counted since the last give-up
    int32_t useVarStationNo; // non-zero: variables keep their own stationNo
    int32_t hostCounter1;    // the host's; SetComInfo sets 0
    int32_t framesExpected;  // frames of the job just built
    int32_t framesAnswered;  // good replies in the current job
    int32_t hostCounter2;    // the host's; SetComInfo sets 0
    int32_t linkParam1;
    int32_t linkParam2;
    int32_t linkMode;      // 2: host writes go to the PLC; otherwise image only
    int32_t readCycleDone; // 1 once a whole read cycle has ended well
    int32_t callbackArg;   // first argument of the completion callback
    int32_t hostTail[8];
};

// Completion callback: (callbackArg, requesterType, requesterId, status),
// status 1 = ended with a good reply, 2 = given up after too many bad replies
// or refused without being sent. Runs on the communication thread, inside
// ComCommunication or DataCom, once per request and in the order requests
// end, with no driver lock held: it may queue, read, write and rebuild.
typedef void (*ReadFinishCallback)(int32_t, int32_t, int32_t, int32_t);

// The runtime's description of one variable shown on a screen, the input of
// ReCreatReadVarList. Only auxText, areaName, count and startAddr are read.
struct Keyboard {
    QString hostText1;
    uint8_t hostByte1;
    uint8_t hostByte2;
    uint8_t hostByte3;
    uint8_t hostByte4;
    QString hostText2;
    QString auxText;
    QString areaName;
    int32_t count;
    int32_t hostInt;
    int32_t startAddr;
};

// Result code of a reply for a requester type and a result class
// (0 good, 1 bad reply, 2 no reply, 3 wrong length, 4 to 7 further classes).
MORLISK_EXPORT int GetDriverReturnValue(int requesterType, int resultClass);

// Appends record to outList cut into pieces of at most limit elements; the
// record is left holding the last piece.
MORLISK_EXPORT void WhetherGroup(int total, int limit, RW_VAR& record, QList<RW_VAR>& outList);

// Decimal address run of the editor's multi-copy; returns 2 when a value was
// beyond limit - 1 (replaced by overflowText and limit), else 1.
MORLISK_EXPORT int Dec_MultiCopy(QStringList& addrList, QVector<int>& valueList, int startValue,
                                 int bound, int step, int limit, QString overflowText);

#endif
