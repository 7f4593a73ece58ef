// The reply shape check: a data reply with its checksum, an ACK, or neither.
// SPDX-License-Identifier: MIT
#include "Func_Check.h"

#include "driverInternal.h"
#include "wireCodec.h"

using namespace qen;

int CheckGetData(QByteArray* reply, int length)
{
    if (reply == nullptr)
        return ReplyBad;
    const int n = length < 0 || length > reply->size() ? reply->size() : length;
    const char* r = reply->constData();
    if (n == kAckReplyLen)
        return r[0] == ACK ? ReplyAck : ReplyBad;
    // The shortest data reply carries one byte: STX, two characters, ETX,
    // two checksum characters.
    constexpr int kShortestDataReply = kReplyBareLen + 2;
    if (n < kShortestDataReply || r[0] != STX || r[n - 3] != ETX)
        return ReplyBad;
    const unsigned sum = frameChecksum(r + 1, r + n - 2);
    return r[n - 2] == hexChar(sum >> 4) && r[n - 1] == hexChar(sum) ? ReplyData : ReplyBad;
}
