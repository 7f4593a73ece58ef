// Keeping the line in step: a reply carries no address, so it belongs to a
// request only by its order. After an exchange that may leave a reply on its
// way, that reply is owed, and no frame goes out before a probe has brought
// the line back: a read whose reply differs in length from every reply owed,
// whose reply is waited for whole, skipping whatever comes before it.
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

#include <vector>

namespace hostcore
{

// The probes are block reads of an odd number of bytes at the first byte of
// "D" (byte address 0x4000): every PLC of the family has it, and the driver's
// own reads of a 16-bit area always cover whole words, so a probe never looks
// like one of them on the line.
constexpr int kProbeBase = 0x4000;
QByteArray probeFrame(int bytes);
constexpr int dataReplyLen(int bytes)
{
    return 2 * bytes + 4;
}

// STX, upper-case hex digits, ETX and the two checksum characters that match.
bool isDataReply(const char* p, int len);

class StepGuard
{
  public:
    // Nothing is owed: the next reply of any length is the next request's.
    bool inStep() const { return owed_.empty(); }
    // Whether a reply of this length is owed.
    bool owes(int replyLen) const;
    // Bytes for the next probe: its reply length is neither owed nor that
    // of the frame waiting to go out.
    int probeBytes(int nextReplyLen) const;
    // A good reply, or a probe's reply seen whole: the PLC answers in order,
    // so every earlier reply has come or will never come.
    void answered() { owed_.clear(); }
    // The request got no reply of its own (a probe that was not answered, or
    // a frame whose answer did not come): its reply may still come.
    void owe(int replyLen);
    // Judges a failed exchange of a frame with this reply length.
    void failed(int replyLen, const QByteArray& reply, bool wasInStep);
    // The reply lengths owed.
    const std::vector<int>& owed() const { return owed_; }

  private:
    std::vector<int> owed_; // distinct lengths, so bounded by the lengths a frame can have
};

} // namespace hostcore
