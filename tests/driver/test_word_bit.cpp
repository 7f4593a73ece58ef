// Word-bit writes change exactly one bit of a "D" register; the merge
// decoder patches a queued write-back frame.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"
#include "wordModel.h"

#include "Func_DealData.h"
#include "Func_Write.h"

#include <QMutexLocker>

namespace
{

// The tests put word-bit writes on the driver's lists or queue, drive the driver by hand against a
// simulated PLC, then compare the PLC's registers, the driver's image, its queue and the reported
// callbacks. A bit write runs as two frames: a read of the whole word, then a write-back whose
// data is filled in from the read reply. ComCommunication hands out the frame to send and DataCom
// takes the answer, so the two calls must alternate. The last group bypasses that cycle, filling
// the frame queue itself and calling the merge decoder directly. Finished jobs land in the shared
// calls vector, which is cleared before each test.
struct Call {
    int arg, type, id, status;
};
std::vector<Call> calls;
void recordCall(int arg, int type, int id, int status)
{
    calls.push_back({arg, type, id, status});
}

class WordBitTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        calls.clear();
        info.callbackArg = 99;
        RegistCallBackFuncIntf(recordCall, 0);
    }

    // Runs the loop until two calls in a row have nothing to send (one null
    // call may come from an entry that was dropped); faults[i] replaces the
    // model's answer to frame i (empty: no reply) when present.
    std::vector<int> runLoop(WordModel& plc, std::map<int, QByteArray> faults = {})
    {
        std::vector<int> results;
        int idle = 0;
        // The cap of 50 frames ends the loop if the driver keeps resending; a frame resets the
        // idle count, so the two null calls must be consecutive.
        for (int frameNo = 0; frameNo < 50 && idle < 2;) {
            Protocol* p = ComCommunication();
            if (p == nullptr) {
                ++idle;
                continue;
            }
            idle = 0;
            // Cut to frameLen so the model sees the length the driver declares, not whatever the
            // buffer holds.
            const QByteArray sent = p->frame.left(p->frameLen);
            QByteArray reply = plc.answer(sent);
            auto fault = faults.find(frameNo);
            if (fault != faults.end())
                reply = fault->second;
            results.push_back(DataCom(&reply));
            ++frameNo;
        }
        return results;
    }

    // The start address counts bits across the whole area, register * 16 + bit: bit 4 of D10 is
    // 164. Type 4 and id 17 are what the callback checks expect back.
    static RW_VAR bitWrite(int bitNumber, char value)
    {
        return makeVar("D", bitNumber, 1, QByteArray(1, value), 4, 17);
    }
};

TEST_F(WordBitTest, ChangesOnlyTheAddressedBitInThePlcAndTheImage)
{
    struct Case {
        const char* what;
        int reg;
        uint16_t before;
        int bit;
        char value;
        uint16_t after;
        int count = 1;
    } cases[] = {
        {"set bit 4", 10, 0xA5C3, 4, 1, 0xA5D3},
        {"clear bit 0", 10, 0xA5C3, 0, 0, 0xA5C2},
        {"set an already-set bit", 10, 0xA5C3, 1, 1, 0xA5C3},
        {"set bit 11, in the high byte", 10, 0xA5C3, 11, 1, 0xADC3},
        {"clear bit 15 of D7999", 7999, 0xA5C3, 15, 0, 0x25C3},
        {"data byte 2 clears", 3, 0xFFFF, 9, 2, 0xFDFF},
        {"count 3 is still one bit", 10, 0xA5C3, 4, 1, 0xA5D3, 3},
        {"count 0 is still one bit", 10, 0xA5C3, 3, 1, 0xA5CB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a reset driver, so the communication info and the callback are
        // registered again afterwards.
        resetDriver();
        SetComInfo(&info);
        RegistCallBackFuncIntf(recordCall, 0);
        calls.clear();
        WordModel plc;
        plc.registers[c.reg] = c.before;
        // The neighbouring register would reveal a write-back wider than one word.
        plc.registers[c.reg + 1] = 0x1111;
        RW_VAR v = bitWrite(c.reg * 16 + c.bit, c.value);
        // The count is overridden after the variable is built, to show that 0 and 3 still change a
        // single bit.
        v.count = c.count;
        EXPECT_EQ(AddListWordBitWriteVar(&v), 1);

        // One result for the read and one for the write-back, yet the job as a whole is reported
        // once.
        EXPECT_EQ(runLoop(plc), (std::vector<int>{1, 1}));
        EXPECT_EQ(plc.commands, (std::vector<std::string>{"E00", "E10"}));
        EXPECT_EQ(plc.registers[c.reg], c.after);
        EXPECT_EQ(plc.registers[c.reg + 1], 0x1111);
        EXPECT_EQ(PLC_driver.image.imageD[c.reg], c.after);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].arg, 99);
        EXPECT_EQ(calls[0].type, 4);
        EXPECT_EQ(calls[0].id, 17);
        EXPECT_EQ(calls[0].status, 1);
        EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    }
}

TEST_F(WordBitTest, BadFirstReplyWithinRetryLimitStillWritesOnce)
{
    WordModel plc;
    plc.registers[5] = 0xA5C3;
    // Bit 84 is bit 4 of D5, so 0xA5C3 must become 0xA5D3 after the repeated read.
    RW_VAR v = bitWrite(5 * 16 + 4, 1);
    AddListWordBitWriteVar(&v);

    // Frame 0 gets no reply, the resent read is answered, then the write.
    EXPECT_EQ(runLoop(plc, {{0, QByteArray()}}), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(plc.commands, (std::vector<std::string>{"E00", "E00", "E10"}));
    EXPECT_EQ(plc.registers[5], 0xA5D3);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 1);
}

TEST_F(WordBitTest, GivenUpReadNeverSendsTheWriteBack)
{
    // With a limit of 1 the first bad answer still returns 0 and causes a resend; the second gives
    // the job up with an error code.
    info.retryLimit = 1;
    WordModel plc;
    plc.registers[5] = 0xA5C3;
    RW_VAR v = bitWrite(5 * 16 + 4, 1);
    AddListWordBitWriteVar(&v);

    // A one-byte answer to a block read has the wrong length: class 3, 71 + 4.
    const QByteArray nak(1, 0x15);
    EXPECT_EQ(runLoop(plc, {{0, nak}, {1, nak}}), (std::vector<int>{0, 75}));
    EXPECT_EQ(plc.commands, (std::vector<std::string>{"E00", "E00"}));
    // The write-back must go when its read fails: it is built with 0000 as data, so sending it
    // unmerged would wipe the other 15 bits.
    EXPECT_EQ(plc.registers[5], 0xA5C3);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 2);
    // The queued second frame has to be discarded too, or the next ComCommunication would send it.
    EXPECT_TRUE(PLC_driver.frameQueue.isEmpty());
}

TEST_F(WordBitTest, DirectCallBuildsBothRecordsAsSpecified)
{
    struct Case {
        int start;
        const char* read;
        const char* write;
        int readStart;
    } cases[] = {
        {0, "<STX>E00 4000 02<ETX>CE", "<STX>E10 4000 02 0000<ETX>8F", 0},
        {17, "<STX>E00 4002 02<ETX>D0", "<STX>E10 4002 02 0000<ETX>91", 1},
        {127999, "<STX>E00 7E7E 02<ETX>02", "<STX>E10 7E7E 02 0000<ETX>C3", 7999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // WriteBool_D_Bit queues nothing while a job is under way, so the previous case's two
        // frames must go first.
        PLC_driver.frameQueue.clear();
        // Stale counts of 7 prove that the call sets both counters itself, to 2 and 0.
        info.framesExpected = 7;
        info.framesAnswered = 7;
        RW_VAR v = makeVar("D", c.start, 1, QByteArray(1, 1), 3, 8);
        v.operation = 1;
        // The copy shows that the caller's variable is left as it was, although the two queued
        // records carry altered ones.
        const RW_VAR before = v;
        WriteBool_D_Bit(&v);

        ASSERT_EQ(PLC_driver.frameQueue.size(), 2);
        const Protocol& read = PLC_driver.frameQueue[0];
        const Protocol& write = PLC_driver.frameQueue[1];
        EXPECT_EQ(readable(read.frame), readable(wire(c.read)));
        EXPECT_EQ(readable(write.frame), readable(wire(c.write)));
        // STX, 3 command, 4 address and 2 count characters, ETX and 2 checksum digits make 13. The
        // reply is STX, 4 data digits, ETX and 2 checksum digits, 8 in all, with the data at
        // offset 1.
        EXPECT_EQ(read.frameLen, 13);
        EXPECT_EQ(read.replyLen, 8);
        EXPECT_EQ(read.replyDataOffset, 1);
        EXPECT_EQ(read.replyDataLen, 4);
        // The read record addresses a register and the write record keeps the bit number: start 17
        // gives register 17 / 16 = 1, while 17 stays in the write record to tell which bit to
        // change.
        EXPECT_EQ(read.var.startAddr, c.readStart);
        EXPECT_EQ(read.var.operation, 0);
        EXPECT_EQ(read.var.bitWriteMark, -1);
        // Four data digits more than the read frame; the answer is a single byte with no data to
        // decode.
        EXPECT_EQ(write.frameLen, 17);
        EXPECT_EQ(write.replyLen, 1);
        EXPECT_EQ(write.replyDataOffset, 0);
        EXPECT_EQ(write.replyDataLen, 0);
        EXPECT_EQ(write.var.startAddr, c.start);
        EXPECT_EQ(write.var.operation, 1);
        EXPECT_EQ(write.var.bitWriteMark, 0);
        EXPECT_EQ(write.var.requesterType, 3);
        EXPECT_EQ(info.framesExpected, 2);
        EXPECT_EQ(info.framesAnswered, 0);
        EXPECT_EQ(v.startAddr, before.startAddr);
        EXPECT_EQ(v.bitWriteMark, before.bitWriteMark);
    }
}

TEST_F(WordBitTest, DirectCallDuringAJobLeavesThatJobAlone)
{
    RW_VAR read = makeVar("D", 100, 1);
    AddListReadVar(&read);
    Protocol* p = ComCommunication();
    ASSERT_NE(p, nullptr);
    // Copied before the second call, so the comparison does not depend on the queue entry staying
    // unchanged.
    const QByteArray frame = p->frame;

    RW_VAR v = bitWrite(33, 1);
    WriteBool_D_Bit(&v);
    // The refused call must neither append its two frames nor raise framesExpected, or the running
    // read would wait for answers that belong to another job.
    EXPECT_EQ(PLC_driver.frameQueue.size(), 1);
    EXPECT_EQ(PLC_driver.frameQueue[0].frame, frame);
    EXPECT_EQ(info.framesExpected, 1);
}

TEST_F(WordBitTest, DirectJobEndingTouchesNoList)
{
    RW_VAR a = makeVar("D", 100, 1);
    RW_VAR b = makeVar("D", 200, 1);
    AddListReadVar(&a);
    AddListReadVar(&b);
    WordModel plc;
    plc.registers[2] = 0x00F0;

    RW_VAR v = bitWrite(2 * 16 + 0, 1);
    // A direct job has no list entry. It is queued before the first ComCommunication, so its
    // frames go out ahead of the two waiting reads.
    WriteBool_D_Bit(&v);
    // The two frames of the direct job, answered by the model.
    for (int i = 0; i < 2; ++i) {
        Protocol* p = ComCommunication();
        ASSERT_NE(p, nullptr);
        QByteArray reply = plc.answer(p->frame);
        EXPECT_EQ(DataCom(&reply), 1);
    }
    EXPECT_EQ(plc.registers[2], 0x00F1);
    // Ending the job must not remove the head of readList as though that entry had finished, and
    // it reports no callback.
    ASSERT_EQ(PLC_driver.readList.size(), 2);
    EXPECT_EQ(PLC_driver.readList[0].startAddr, 100);
    EXPECT_TRUE(calls.empty());
}

TEST_F(WordBitTest, WritesOutsideTheDAreaAreRefusedAtOnce)
{
    struct Case {
        const char* what;
        QString area;
        int bitNumber;
    } cases[] = {
        {"a bit number past D7999", QStringLiteral("D"), 8000 * 16},
        {"a negative bit number", QStringLiteral("D"), -1},
        {"another word area", QStringLiteral("SD"), 4 * 16 + 1},
        {"a bit area", QStringLiteral("M"), 4 * 16 + 1},
        {"a lower-case name", QStringLiteral("d"), 4 * 16 + 1},
        {"an unknown name", QStringLiteral("Z"), 4 * 16 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Run again for each case, so that callbacks and list entries from the previous one do not
        // count.
        SetUp();
        WordModel plc;
        // Bit 65 is bit 1 of SD4 and of M byte 8. It is clear in both seeds, so a write that
        // strayed into either area would alter the image and fail the memcmp.
        PLC_driver.image.imageSD[4] = 0x00F0;
        PLC_driver.image.imageM[8] = 0xF0;
        const RegisterImage before = PLC_driver.image;
        RW_VAR bad = bitWrite(c.bitNumber, 1);
        bad.areaName = c.area;
        RW_VAR good = makeVar("D", 4, 1, QByteArray("\x07\x00", 2), 2, 5);
        // The refused write goes in first, so that the test shows it does not block the one behind
        // it.
        AddListWordBitWriteVar(&bad);
        AddListWriteVar(&good);
        // The refused write ends at its pick, nothing sent: the next write
        // goes out in the following call.
        EXPECT_EQ(ComCommunication(), nullptr);
        EXPECT_EQ(std::memcmp(&PLC_driver.image, &before, sizeof before), 0);
        runLoop(plc);
        // A whole-word write needs no preceding read, so a single E10 also shows that the refused
        // write sent nothing.
        EXPECT_EQ(plc.commands, (std::vector<std::string>{"E10"}));
        EXPECT_EQ(plc.registers[4], 7);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].id, 17);
        EXPECT_EQ(calls[0].status, 2);
        EXPECT_EQ(calls[1].id, 5);
        EXPECT_EQ(calls[1].status, 1);
    }
}

// SpecialRegisterSave works on a queue set up by hand: its marker and frame
// layout are produced by no builder.
class SpecialSaveTest : public DriverTest
{
  protected:
    // Operation 2 marks a read whose reply is to be merged into the next queued frame; 0 leaves
    // that frame alone. The variable addresses D1, where the reply's word is stored.
    static Protocol head(int operation)
    {
        Protocol p;
        p.frame = QByteArray();
        p.frameLen = 13;
        p.replyLen = 8;
        p.replyDataOffset = 1;
        p.replyDataLen = 4;
        p.var = makeVar("D", 1, 1);
        p.var.operation = operation;
        p.extraInt1 = p.extraInt2 = p.extraInt3 = 0;
        return p;
    }
    // This layout has no count field, so its data digits start at offset 8 instead of 10. The
    // checksum 00 is a filler that the merge has to replace.
    static Protocol second()
    {
        Protocol p = head(1);
        p.frame = wire("<STX>E104002 0000<ETX>00");
        p.frameLen = 15;
        p.replyLen = 1;
        return p;
    }
    // The checksum adds the bytes after STX up to and including ETX and keeps the low 8 bits as
    // two upper-case hex digits: data 3612 sums to 0x23B, giving 3B.
    static QByteArray expectedFrame(const char* data)
    {
        QByteArray f = wire(std::string("<STX>E104002") + data + "<ETX>");
        unsigned sum = 0;
        for (int i = 1; i < f.size(); ++i)
            sum += static_cast<unsigned char>(f[i]);
        return f + QByteArray::number(sum & 0xFF, 16).toUpper().rightJustified(2, '0');
    }
    // The decoder is called with imageMutex held, as it writes into the shared register image.
    void save(const QByteArray& replyText)
    {
        QByteArray reply = wire(replyText.toStdString());
        QMutexLocker lock(&PLC_driver.imageMutex);
        SpecialRegisterSave(&reply, PLC_driver.image.imageD);
    }
};

TEST_F(SpecialSaveTest, MergesTheWriteBitIntoTheSecondFrame)
{
    struct Case {
        const char* what;
        int writeStart;
        QByteArray data;
        const char* frameData;
    } cases[] = {
        {"set bit 1", 17, QByteArray(1, 1), "3612"},
        {"clear bit 4", 20, QByteArray(1, 0), "2412"},
        {"set bit 11, in the high byte", 27, QByteArray(1, 1), "341A"},
        {"set bit 15", 31, QByteArray(1, 1), "3492"},
        {"clear bit 12", 28, QByteArray(1, 0), "3402"},
        {"data byte 5 keeps the value", 17, QByteArray(1, 5), "3412"},
        {"empty data keeps the value", 17, QByteArray(), "3412"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetDriver();
        SetComInfo(&info);
        RW_VAR w = makeVar("D", c.writeStart, 1, c.data);
        // The bit number and value come from this writeList entry; the queued records hold
        // neither.
        AddListWriteVar(&w);
        PLC_driver.frameQueue.append(head(2));
        PLC_driver.frameQueue.append(second());
        const Protocol before = PLC_driver.frameQueue[1];

        save("<STX>3412<ETX>CD");
        // The image takes the word as read, without the changed bit.
        EXPECT_EQ(PLC_driver.image.imageD[1], 0x1234);
        const Protocol& after = PLC_driver.frameQueue[1];
        EXPECT_EQ(readable(after.frame), readable(expectedFrame(c.frameData)));
        EXPECT_EQ(after.frameLen, before.frameLen);
        EXPECT_EQ(after.replyLen, before.replyLen);
    }
}

TEST_F(SpecialSaveTest, WithoutMarkerOrSecondFrameOnlyTheImageChanges)
{
    RW_VAR w = makeVar("D", 17, 1, QByteArray(1, 1));
    AddListWriteVar(&w);

    PLC_driver.frameQueue.append(head(0));
    PLC_driver.frameQueue.append(second());
    save("<STX>3412<ETX>CD");
    EXPECT_EQ(PLC_driver.image.imageD[1], 0x1234);
    EXPECT_EQ(PLC_driver.frameQueue[1].frame, second().frame);

    PLC_driver.frameQueue.clear();
    // Zeroed so that the value stored by the first half cannot satisfy the second check.
    PLC_driver.image.imageD[1] = 0;
    PLC_driver.frameQueue.append(head(2));
    save("<STX>3412<ETX>CD");
    EXPECT_EQ(PLC_driver.image.imageD[1], 0x1234);
    EXPECT_EQ(PLC_driver.frameQueue.size(), 1);
}

TEST_F(SpecialSaveTest, ShortSecondFrameIsLengthenedAndCutToFifteenBytes)
{
    RW_VAR w = makeVar("D", 17, 1, QByteArray(1, 1));
    AddListWriteVar(&w);
    PLC_driver.frameQueue.append(head(2));
    Protocol shortFrame = second();
    // These 8 bytes stop right after the address, so the merge must supply room for 4 data digits,
    // the byte before the checksum and 2 checksum digits, 15 in all.
    shortFrame.frame = wire("<STX>E104002");
    PLC_driver.frameQueue.append(shortFrame);
    save("<STX>3412<ETX>CD");
    const QByteArray f = PLC_driver.frameQueue[1].frame;
    ASSERT_EQ(f.size(), 15);
    EXPECT_EQ(f.mid(0, 12), wire("<STX>E104002 3612"));
    unsigned sum = 0;
    // The sum runs from byte 1 to byte 12, the last one before the two checksum digits.
    for (int i = 1; i <= 12; ++i)
        sum += static_cast<unsigned char>(f[i]);
    EXPECT_EQ(f.mid(13), QByteArray::number(sum & 0xFF, 16).toUpper().rightJustified(2, '0'));
}

} // namespace
