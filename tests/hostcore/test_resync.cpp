// The line's step rules: which failed exchange leaves a reply owed, which
// probe goes out, and what counts as the probe's reply.
// SPDX-License-Identifier: MIT
#include "resync.h"

#include <gtest/gtest.h>

#include <QByteArray>

using namespace hostcore;

namespace
{

// Feeds literal byte strings to the probe functions and to StepGuard, with no line opened.
// StepGuard's state is the set of reply lengths still owed: failed and owe can add to it, answered
// empties it, and inStep tells whether it is empty. probeBytes uses that state to choose a probe
// whose reply differs in length from the owed ones and from the waiting frame's.
QByteArray bytes(const char* text)
{
    return QByteArray(text);
}

TEST(Probe, FramesAreBlockReadsOfAnOddByteCountAtD0AsTheGuideListsThem)
{
    struct Case {
        int bytes;
        const char* frame;
    };
    // The count is sent as two hex digits, so 11 bytes is 0B. For one byte, E00400001 and ETX add
    // up to 0x1CD, whose low byte gives CD. The literals are split because a \x escape swallows
    // every hex digit after it.
    const Case cases[] = {
        {1, "\x02"
            "E00400001\x03"
            "CD"},
        {3, "\x02"
            "E00400003\x03"
            "CF"},
        {5, "\x02"
            "E00400005\x03"
            "D1"},
        {11, "\x02"
             "E0040000B\x03"
             "DE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(probeFrame(c.bytes), bytes(c.frame));
        // STX, two hex digits a byte, ETX and two checksum digits: 1 byte makes 6 characters, 11
        // make 26.
        EXPECT_EQ(dataReplyLen(c.bytes), 2 * c.bytes + 4);
    }
}

TEST(Probe, OnlyAWholeWellFormedDataReplyIsTakenForOne)
{
    struct Case {
        const char* name;
        QByteArray reply;
        bool whole;
    };
    // 3412 and ETX add up to 0xCD, so CE fails. The lower-case rows have sums of the right value,
    // 0xDA and 0xFA, so only the letter case can reject them.
    const Case cases[] = {
        {"the data reply 0x34 0x12",
         bytes("\x02"
               "3412\x03"
               "CD"),
         true},
        {"the shortest, one byte",
         bytes("\x02"
               "00\x03"
               "63"),
         true},
        {"a wrong checksum",
         bytes("\x02"
               "3412\x03"
               "CE"),
         false},
        {"a lower-case checksum",
         bytes("\x02"
               "3A12\x03"
               "da"),
         false},
        {"a lower-case data digit",
         bytes("\x02"
               "3a12\x03"
               "FA"),
         false},
        {"no STX",
         bytes("x3412\x03"
               "CD"),
         false},
        {"no ETX before the checksum",
         bytes("\x02"
               "34123CD"),
         false},
        // The tail of one reply and the start of the next, checksum and all
        // matching: an STX among the data is no data.
        {"a control byte among the data",
         bytes("\x02"
               "3\x02"
               "12\x03"
               "9D"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isDataReply(c.reply.constData(), c.reply.size()), c.whole);
    }
}

TEST(StepGuard, AFailedExchangeOwesItsReplyUnlessWhatCameCanOnlyBeItsOwn)
{
    struct Case {
        const char* name;
        int replyLen;
        QByteArray reply;
        bool wasInStep;
        bool owes;
    };
    // A leading STX settles a read's reply even when the rest is damaged or missing, but not a
    // write's, whose reply is one byte. The last row repeats the damaged reply with wasInStep
    // false: it may be the reply owed from before, so one stays owed.
    const Case cases[] = {
        {"nothing came", 8, QByteArray(), true, true},
        {"a damaged data reply", 8,
         bytes("\x02"
               "3412\x03"
               "CE"),
         true, false},
        {"a data reply cut short", 8,
         bytes("\x02"
               "34"),
         true, false},
        {"a NAK to a read", 8, bytes("\x15"), true, false},
        {"bytes that begin no reply", 8,
         bytes("12\x03"
               "CD"),
         true, true},
        {"an ACK to a read", 8, bytes("\x06"), true, true},
        {"a NAK to a write", 1, bytes("\x15"), true, false},
        {"a damaged ACK", 1, bytes("\x86"), true, true},
        {"a data reply's STX to a write", 1, bytes("\x02"), true, true},
        {"a damaged reply while a reply was owed", 8,
         bytes("\x02"
               "3412\x03"
               "CE"),
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepGuard step;
        step.failed(c.replyLen, c.reply, c.wasInStep);
        EXPECT_EQ(step.owes(c.replyLen), c.owes);
        EXPECT_EQ(step.inStep(), !c.owes);
    }
}

TEST(StepGuard, TheProbesReplyLengthIsNeitherOwedNorTheWaitingFrames)
{
    StepGuard step;
    EXPECT_EQ(step.probeBytes(8), 1); // reply of 6
    EXPECT_EQ(step.probeBytes(6), 3); // the frame's own length is avoided
    step.owe(6);
    step.owe(10);
    EXPECT_EQ(step.probeBytes(14), 7); // 6, 10 owed, 14 waiting: 18
    step.owe(6);                       // owed once, whatever it is owed for
    EXPECT_EQ(step.owed().size(), 2u);
    // One answer clears both owed lengths, 6 and 10, so the one-byte probe is free again.
    step.answered();
    EXPECT_TRUE(step.inStep());
    EXPECT_EQ(step.probeBytes(8), 1);
}

} // namespace
