// What every benchmark needs: the driver back in its loaded state with a host
// status record, the host's variables, and good replies built by the PLC's
// rules (not by the driver's own encoder, so a wrong frame cannot pass).
// SPDX-License-Identifier: MIT
#ifndef QEN_BENCH_BENCHSUPPORT_H
#define QEN_BENCH_BENCHSUPPORT_H

#include "Func_Initi.h"
#include "Morlisk_Qen.h"
#include "driverReset.h"
#include "driverInternal.h"
#include "hostTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstring>

namespace qenbench
{

inline void resetDriver(ComInfo& info, int maxPerFrame, int linkMode)
{
    qentest::resetDriver();
    info = ComInfo();
    info.maxPerFrame = maxPerFrame;
    info.retryLimit = 2;
    info.linkMode = linkMode;
    SetComInfo(&info);
}

inline Keyboard key(const char* area, int start, int count)
{
    Keyboard k{};
    k.areaName = QString::fromLatin1(area);
    k.startAddr = start;
    k.count = count;
    return k;
}

inline RW_VAR writeVar(const char* area, int start, int count, const QByteArray& data)
{
    RW_VAR v = qen::blankVar();
    v.areaName = QString::fromLatin1(area);
    v.startAddr = start;
    v.count = count;
    v.data = data;
    v.operation = qen::OperationWrite;
    v.requesterType = 2;
    v.requesterId = 7;
    return v;
}

inline char hexUpper(unsigned v)
{
    return "0123456789ABCDEF"[v & 0x0F];
}

// STX, the bytes as hex pairs, ETX, checksum: what the PLC sends for a block
// read of bytes.size() bytes.
inline QByteArray dataReply(const QByteArray& bytes)
{
    QByteArray r;
    r.append('\x02');
    for (char c : bytes) {
        r.append(hexUpper(static_cast<unsigned char>(c) >> 4));
        r.append(hexUpper(static_cast<unsigned char>(c)));
    }
    r.append('\x03');
    unsigned sum = 0;
    for (int i = 1; i < r.size(); ++i)
        sum += static_cast<unsigned char>(r.at(i));
    r.append(hexUpper(sum >> 4));
    r.append(hexUpper(sum));
    return r;
}

// n bytes that use every hex digit, so the decoder sees letters and digits.
inline QByteArray patternBytes(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>(0x5A + 37 * i);
    return b;
}

inline QByteArray ackReply()
{
    return QByteArray(1, '\x06');
}

} // namespace qenbench

#endif
