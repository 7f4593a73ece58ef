// Probes and the bookkeeping of replies still owed by the line.
// SPDX-License-Identifier: MIT
#include "resync.h"

#include <algorithm>

namespace hostcore
{

namespace
{

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kNak = 0x15;
constexpr int kMaxProbeBytes = 255; // the byte count is two hex digits

char hexDigit(int v)
{
    return char(v < 10 ? '0' + v : 'A' + v - 10);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The low 8 bits of the sum of the bytes after STX up to and including ETX.
int checksum(const char* p, int etx)
{
    int sum = 0;
    for (int i = 1; i <= etx; ++i)
        sum += quint8(p[i]);
    return sum & 0xFF;
}

} // namespace

QByteArray probeFrame(int bytes)
{
    QByteArray f;
    f.append(kStx);
    f.append("E00");
    for (int shift = 12; shift >= 0; shift -= 4)
        f.append(hexDigit((kProbeBase >> shift) & 0xF));
    f.append(hexDigit((bytes >> 4) & 0xF));
    f.append(hexDigit(bytes & 0xF));
    f.append(kEtx);
    const int sum = checksum(f.constData(), f.size() - 1);
    f.append(hexDigit(sum >> 4));
    f.append(hexDigit(sum & 0xF));
    return f;
}

bool isDataReply(const char* p, int len)
{
    if (len < dataReplyLen(1) || p[0] != kStx || p[len - 3] != kEtx)
        return false;
    for (int i = 1; i < len - 3; ++i) {
        if (!isHexDigit(p[i]))
            return false;
    }
    const int sum = checksum(p, len - 3);
    return p[len - 2] == hexDigit(sum >> 4) && p[len - 1] == hexDigit(sum & 0xF);
}

bool StepGuard::owes(int replyLen) const
{
    return std::find(owed_.begin(), owed_.end(), replyLen) != owed_.end();
}

int StepGuard::probeBytes(int nextReplyLen) const
{
    for (int n = 1; n <= kMaxProbeBytes; n += 2) {
        const int len = dataReplyLen(n);
        if (len != nextReplyLen && !owes(len))
            return n;
    }
    return 1; // not reached: fewer lengths are owed than there are odd counts
}

void StepGuard::owe(int replyLen)
{
    if (!owes(replyLen))
        owed_.push_back(replyLen);
}

void StepGuard::failed(int replyLen, const QByteArray& reply, bool wasInStep)
{
    // With nothing owed, a reply that starts as one (STX of a data reply, a
    // NAK) can only be this request's answer, damaged or refusing: whatever
    // of it comes later never starts a reply. Anything else, or a line that
    // already owed a reply, may mean that this request's answer is still to come.
    const bool startsAnAnswer =
        !reply.isEmpty() && (reply.at(0) == kNak || (reply.at(0) == kStx && replyLen > 1));
    if (!(wasInStep && startsAnAnswer))
        owe(replyLen);
}

} // namespace hostcore
