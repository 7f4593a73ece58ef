// The request scheduler: which list entry each call serves, what DataCom
// returns, the retries and give-ups, the read-cycle flag and the completion
// callback, driven against a scripted PLC.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"
#include "scriptedPlc.h"

#include "Func_Initi.h"
#include "Func_Write.h"
#include "frameQueue.h"

#include <future>
#include <sstream>
#include <thread>

namespace
{

// One variable to queue before the run. list: 'W' write, 'B' word-bit
// write, 'O' once-read, 'R' cyclic read entry. The label travels in auxText
// and names the entry in the served column.
struct Entry {
    char list;
    std::string label;
    const char* area;
    int start, count;
    // type and id together are the requester: entries of one list that share both belong to one
    // request.
    int type, id;
    QByteArray data;
};

using Entries = std::vector<Entry>;

Entries operator+(Entries a, const Entries& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes W<first>.. of one "D" register each, requester (2, i).
Entries writes(int n, int first = 1)
{
    // The data are the value 1, low byte first. The length is passed because the second byte is 0
    // and would end a plain C string. Each entry has an id of its own, so it is its own request
    // and reports on its own.
    Entries out;
    for (int i = first; i < first + n; ++i)
        out.push_back({'W', "W" + std::to_string(i), "D", i, 1, 2, i, QByteArray("\x01\x00", 2)});
    return out;
}

// Once-reads O<first>.. of distinct "D" registers, requester (3, i).
Entries onceReads(int n, int first = 1)
{
    Entries out;
    for (int i = first; i < first + n; ++i)
        out.push_back({'O', "O" + std::to_string(i), "D", 100 + i, 1, 3, i, QByteArray()});
    return out;
}

// Cyclic entries R1.. of distinct "D" registers.
Entries cyclic(int n)
{
    // Type 0 and id -1: cyclic entries belong to no request, and ending one makes no callback.
    Entries out;
    for (int i = 1; i <= n; ++i)
        out.push_back({'R', "R" + std::to_string(i), "D", 200 + i, 1, 0, -1, QByteArray()});
    return out;
}

// Order counts within one list only: writes, once-reads and cyclic entries wait in lists of their
// own, and the scheduler chooses between these.
void queue(const Entries& entries)
{
    for (const Entry& e : entries) {
        RW_VAR v = makeVar(e.area, e.start, e.count, e.data, e.type, e.id);
        v.auxText = QString::fromStdString(e.label);
        switch (e.list) {
        case 'W':
            AddListWriteVar(&v);
            break;
        case 'B':
            AddListWordBitWriteVar(&v);
            break;
        case 'O':
            AddListOnceReadVar(&v);
            break;
        default:
            AddListReadVar(&v);
            break;
        }
    }
}

// "(99,t,i,s)" for requester ids from..to of type t.
std::string finished(int type, int from, int to, int status)
{
    // finished(2, 1, 2, 1) gives (99,2,1,1)(99,2,2,1). Status 1 stands for a good job and 2 for a
    // failed one.
    std::string out;
    for (int i = from; i <= to; ++i)
        out += "(99," + std::to_string(type) + "," + std::to_string(i) + "," +
               std::to_string(status) + ")";
    return out;
}

int tokens(const std::string& s)
{
    std::istringstream in(s);
    std::string t;
    int n = 0;
    while (in >> t)
        ++n;
    return n;
}

class SchedulerTest : public RecordingTest
{
};

// Every column has one token per host turn: the entry served ("-": the
// call returned null), DataCom's result, then readCycleDone, retryCount,
// commFailed and the number of callbacks made so far, each after the turn.
struct Row {
    const char* what;
    Entries entries;
    int retryLimit;
    // Handed out in order, one per frame sent; once they are used up the scripted PLC gives good
    // answers.
    std::vector<Reply> faults;
    std::string served, results, cycleDone, retries, failed, calls;
    std::string callbacks;
};

// The expected order follows from two streaks. Writes go first, but after five in a row a
// once-read gets its turn, and after five of those a cyclic entry. A cyclic read, or a call that
// finds nothing to serve, clears both. Six writes and one cyclic entry thus run W1 to W5, R1, W6;
// without the cyclic entry the sixth call returns null and W6 follows on the seventh.
TEST_F(SchedulerTest, ServesListsInPickOrderWithRetriesAndCallbacks)
{
    using R = Reply;
    // No frame can be built for a write to X; two of the rows start with this entry.
    const Entry xWrite{'W', "W1", "X", 0, 1, 2, 1, QByteArray(1, 1)};
    // With retryLimit 2 a frame may fail three times: the first two bad replies return 0 and raise
    // retryCount, the third gives the job up, returns that reply's own code, resets the count and
    // sets commFailed. A once-read of type 3 that gets no answer ends with 41 + 3 = 44. A good
    // reply clears commFailed but leaves retryCount alone, so failures add up across jobs: with
    // limit 1, one empty reply to W1 leaves no retry for W2.
    const Row rows[] = {
        {"nothing queued", {}, 2, {}, "-", "-", "1", "0", "0", "0", ""},
        {"six writes and a cyclic entry: five writes, the read, the sixth write",
         writes(6) + cyclic(1),
         2,
         {},
         "W1 W2 W3 W4 W5 R1 W6",
         "1 1 1 1 1 1 1",
         "0 1 1 1 1 1 1",
         "0 0 0 0 0 0 0",
         "0 0 0 0 0 0 0",
         "1 2 3 4 5 5 6",
         finished(2, 1, 6, 1)},
        {"six writes alone: the sixth call sends nothing",
         writes(6),
         2,
         {},
         "W1 W2 W3 W4 W5 - W6",
         "1 1 1 1 1 - 1",
         "1 1 1 1 1 1 1",
         "0 0 0 0 0 0 0",
         "0 0 0 0 0 0 0",
         "1 2 3 4 5 5 6",
         finished(2, 1, 6, 1)},
        {"writes and once-reads always waiting, no cyclic entry",
         writes(10) + onceReads(10),
         2,
         {},
         "W1 W2 W3 W4 W5 O1 O2 O3 O4 O5 - W6 W7 W8 W9 W10 O6 O7 O8 O9 O10 -",
         "1 1 1 1 1 1 1 1 1 1 - 1 1 1 1 1 1 1 1 1 1 -",
         "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1",
         "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
         "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
         "1 2 3 4 5 6 7 8 9 10 10 11 12 13 14 15 16 17 18 19 20 20",
         finished(2, 1, 5, 1) + finished(3, 1, 5, 1) + finished(2, 6, 10, 1) +
             finished(3, 6, 10, 1)},
        {"PLC never answers a once-read, retryLimit 2",
         onceReads(1),
         2,
         {R::Empty, R::Empty, R::Empty},
         "O1 O1 O1 -",
         "0 0 44 -",
         "0 0 0 1",
         "1 2 0 0",
         "0 0 1 1",
         "0 0 1 1",
         finished(3, 1, 1, 2)},
        {"retryLimit 0: the first bad reply gives up; a good reply clears the failure",
         writes(2),
         0,
         {R::Nak},
         "W1 W2 -",
         "13 1 -",
         "0 1 1",
         "0 0 0",
         "1 0 0",
         "1 2 2",
         finished(2, 1, 1, 2) + finished(2, 2, 2, 1)},
        {"retryLimit 1: good replies do not reset the retry count",
         writes(2),
         1,
         {R::Empty, R::Good, R::Nak},
         "W1 W1 W2 -",
         "0 1 13 -",
         "0 1 0 1",
         "1 1 0 0",
         "0 0 1 1",
         "0 1 2 2",
         finished(2, 1, 1, 1) + finished(2, 2, 2, 2)},
        {"giving up returns the code of the last bad reply",
         onceReads(1),
         1,
         {R::Corrupt, R::Short},
         "O1 O1 -",
         "0 74 -",
         "0 0 1",
         "1 0 0",
         "0 1 1",
         "0 1 1",
         finished(3, 1, 1, 2)},
        {"a cyclic job given up moves to the end and reports nothing",
         cyclic(2),
         0,
         {R::Corrupt},
         "R1 R2 R1",
         "11 1 1",
         "0 0 0",
         "0 0 0",
         "1 0 0",
         "0 0 0",
         ""},
        {"three cyclic entries, a bad reply: the cycle is done after four good jobs",
         cyclic(3),
         2,
         {R::Empty},
         "R1 R1 R2 R3 R1 R2",
         "0 1 1 1 1 1",
         "0 0 0 0 1 1",
         "1 1 1 1 1 1",
         "0 0 0 0 0 0",
         "0 0 0 0 0 0",
         ""},
        {"three cyclic entries, a bad reply on the third: the count restarts there",
         cyclic(3),
         2,
         {R::Good, R::Good, R::Empty},
         "R1 R2 R3 R3 R1 R2 R3",
         "1 1 0 1 1 1 1",
         "0 0 0 0 0 0 1",
         "0 0 1 1 1 1 1",
         "0 0 0 0 0 0 0",
         "0 0 0 0 0 0 0",
         ""},
        {"two writes of one request report once, with the last job's status",
         {{'W', "W1", "D", 0, 1, 2, 7, QByteArray("\x01\x00", 2)},
          {'W', "W2", "D", 1, 1, 2, 7, QByteArray("\x02\x00", 2)}},
         0,
         {R::Good, R::Nak},
         "W1 W2 -",
         "1 13 -",
         "1 0 1",
         "0 0 0",
         "0 1 1",
         "0 1 1",
         finished(2, 7, 7, 2)},
        {"a word-bit write is one job of two frames",
         {{'B', "W1", "D", 33, 1, 2, 1, QByteArray(1, 1)}},
         2,
         {},
         "W1 W1 -",
         "1 1 -",
         "0 1 1",
         "0 0 0",
         "0 0 0",
         "0 1 1",
         finished(2, 1, 1, 1)},
        // Entries no frame can be built for leave their list at once.
        {"writes with no frame (X, unknown area, short data) fail and the next is served",
         Entries{xWrite,
                 {'W', "W2", "Z", 0, 1, 2, 2, QByteArray("\x01\x00", 2)},
                 {'W', "W3", "D", 0, 2, 2, 3, QByteArray("\x01\x00", 2)}} +
             writes(1, 4),
         2,
         {},
         "- - - W4 -",
         "- - - 1 -",
         "0 0 0 1 1",
         "0 0 0 0 0",
         "0 0 0 0 0",
         "1 2 3 4 4",
         finished(2, 1, 3, 2) + finished(2, 4, 4, 1)},
        {"a once-read of an unknown area fails and the next is served",
         Entries{{'O', "O1", "Z", 0, 1, 3, 1, QByteArray()}} + onceReads(1, 2),
         2,
         {},
         "- O2 -",
         "- 1 -",
         "0 1 1",
         "0 0 0",
         "0 0 0",
         "1 2 2",
         finished(3, 1, 1, 2) + finished(3, 2, 2, 1)},
        {"a 32CV once-read of one unit holds no counter: it fails at once, nothing sent",
         Entries{{'O', "O1", "32CV", 0, 1, 3, 1, QByteArray()}} + onceReads(1, 2),
         2,
         {},
         "- O2 -",
         "- 1 -",
         "0 1 1",
         "0 0 0",
         "0 0 0",
         "1 2 2",
         finished(3, 1, 1, 2) + finished(3, 2, 2, 1)},
        {"a cyclic entry of an unknown area moves to the end",
         Entries{{'R', "R1", "Z", 0, 1, 0, -1, QByteArray()},
                 {'R', "R2", "D", 0, 1, 0, -1, QByteArray()}},
         2,
         {},
         "- R2 - R2",
         "- 1 - 1",
         "0 0 0 0",
         "0 0 0 0",
         "0 0 0 0",
         "0 0 0 0",
         ""},
        {"a write with no frame still counts in the write streak",
         Entries{xWrite} + writes(5, 2) + cyclic(1),
         2,
         {},
         "- W2 W3 W4 W5 R1 W6",
         "- 1 1 1 1 1 1",
         "0 0 1 1 1 1 1",
         "0 0 0 0 0 0 0",
         "0 0 0 0 0 0 0",
         "1 2 3 4 5 5 6",
         finished(2, 1, 1, 2) + finished(2, 2, 6, 1)},
        {"a write with no frame that is not its request's last variable reports nothing",
         {{'W', "W1", "X", 0, 1, 2, 7, QByteArray(1, 1)},
          {'W', "W2", "D", 0, 1, 2, 7, QByteArray("\x01\x00", 2)}},
         2,
         {},
         "- W2 -",
         "- 1 -",
         "0 1 1",
         "0 0 0",
         "0 0 0",
         "0 1 1",
         finished(2, 7, 7, 1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Run again for each row, as gtest calls it once per test and a row must not inherit
        // lists, streaks or counters from the one before. The retry limit is set after it.
        SetUp();
        info.retryLimit = row.retryLimit;
        queue(row.entries);
        ScriptedPlc plc;
        plc.script.assign(row.faults.begin(), row.faults.end());

        std::string served, results, cycleDone, retries, failed, calls;
        std::vector<FinishCall> made;
        for (int turn = 0; turn < tokens(row.served); ++turn) {
            const Turn t = hostTurn(plc);
            // Emptied after each turn, so that made.size() shows in which turn a callback came.
            const std::vector<FinishCall> now = takeFinishCalls();
            made.insert(made.end(), now.begin(), now.end());
            const char* sep = turn == 0 ? "" : " ";
            served += sep + t.label;
            // A turn that sent nothing has no result, even if it failed an entry: a write to X
            // shows "-" here but can still add a callback.
            results += sep + (t.sent ? std::to_string(t.result) : std::string("-"));
            // The flag turns 1 after one good job more than the cyclic list has entries, writes
            // and once-reads included: with one cyclic entry, at the second good job, even if both
            // were writes. A bad reply starts the count again, so with three entries a failure on
            // R3 asks for four more good jobs. With an empty cyclic list, a turn that has nothing
            // to serve sets it too.
            cycleDone += sep + std::to_string(info.readCycleDone);
            retries += sep + std::to_string(info.retryCount);
            failed += sep + std::to_string(PLC_driver.commFailed.load() ? 1 : 0);
            // A callback comes when the last entry of a request leaves its list. Two writes with
            // the same requester report once, with the status of the second, and the two frames of
            // a word-bit write count as one job.
            calls += sep + std::to_string(made.size());
        }
        EXPECT_EQ(served, row.served);
        EXPECT_EQ(results, row.results);
        EXPECT_EQ(cycleDone, row.cycleDone);
        EXPECT_EQ(retries, row.retries);
        EXPECT_EQ(failed, row.failed);
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(describe(made), row.callbacks);
        for (const FinishCall& c : made)
            EXPECT_FALSE(c.listLocked) << "callback ran with the list lock held";
        EXPECT_EQ(plc.badFrames, 0);
    }
}

// The streaks count picks, not frames sent. A write that gets no frame still raises writeStreak,
// as otherwise a run of such writes could keep the reads waiting longer than five turns. A
// once-read leaves writeStreak alone, a cyclic pick clears both, and so does a call with nothing
// queued, which keeps jobKind.
TEST_F(SchedulerTest, PickSetsJobKindAndStreaksAlsoWhenNoFrameIsBuilt)
{
    struct Case {
        const char* what;
        Entries entries;
        int writeStreakBefore, onceStreakBefore;
        bool frame;
        int jobKind, writeStreak, onceStreak;
    } cases[] = {
        {"write", writes(1), 0, 0, true, qen::JobWrite, 1, 0},
        {"once-read", onceReads(1), 2, 0, true, qen::JobOnceRead, 2, 1},
        {"cyclic read clears both streaks", cyclic(1), 3, 4, true, qen::JobCyclicRead, 0, 0},
        {"write to X",
         {{'W', "W1", "X", 0, 1, 2, 1, QByteArray(1, 1)}},
         0,
         0,
         false,
         qen::JobWrite,
         1,
         0},
        {"once-read of an unknown area",
         {{'O', "O1", "d", 0, 1, 3, 1, QByteArray()}},
         0,
         0,
         false,
         qen::JobOnceRead,
         0,
         1},
        {"cyclic entry of an unknown area",
         {{'R', "R1", "Z", 0, 1, 0, -1, QByteArray()}},
         3,
         4,
         false,
         qen::JobCyclicRead,
         0,
         0},
        {"nothing queued: jobKind kept", {}, 3, 4, false, qen::JobNone, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        queue(c.entries);
        PLC_driver.writeStreak = c.writeStreakBefore;
        PLC_driver.onceReadStreak = c.onceStreakBefore;
        // One call makes the whole pick; the state checked below is what it leaves behind.
        EXPECT_EQ(ComCommunication() != nullptr, c.frame);
        EXPECT_EQ(PLC_driver.jobKind, c.jobKind);
        EXPECT_EQ(PLC_driver.writeStreak, c.writeStreak);
        EXPECT_EQ(PLC_driver.onceReadStreak, c.onceStreak);
    }
}

TEST_F(SchedulerTest, HandsOutTheSameFrameUntilAGoodReplyRemovesIt)
{
    queue(onceReads(2));
    ScriptedPlc plc;
    Protocol* first = ComCommunication();
    ASSERT_NE(first, nullptr);
    // Copied by value, because the record that first points to may be reused once its job ends.
    const QByteArray frame = first->frame;
    // Without a DataCom in between the pick is not repeated: the same record comes back.
    EXPECT_EQ(ComCommunication(), first);

    QByteArray none;
    // 0 means the frame is to be sent again; the job keeps its place at the head.
    EXPECT_EQ(DataCom(&none), 0);
    Protocol* again = ComCommunication();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->frame, frame);
    EXPECT_EQ(again->var.auxText, QStringLiteral("O1"));

    QByteArray good = plc.answer(again->frame);
    EXPECT_EQ(DataCom(&good), 1);
    Protocol* next = ComCommunication();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->var.auxText, QStringLiteral("O2"));
    EXPECT_NE(next->frame, frame);
}

// No ComCommunication call comes first, so the lists have entries but the frame queue is empty.
// The counters are seeded with 1 so that a reset to 0 would show.
TEST_F(SchedulerTest, DataComWithNoFrameChangesNothing)
{
    queue(writes(1) + onceReads(1) + cyclic(1));
    info.retryCount = 1;
    info.readCycleDone = 1;
    PLC_driver.cycleProgress = 1;
    QByteArray reply = ScriptedPlc::dataReply({0x34, 0x12});
    for (QByteArray* r : {&reply, static_cast<QByteArray*>(nullptr)}) {
        EXPECT_EQ(DataCom(r), 11);
        EXPECT_EQ(DealDataOfLocalArea(r, r != nullptr ? r->size() : 0), 11);
        EXPECT_EQ(PLC_driver.writeList.size(), 1);
        EXPECT_EQ(PLC_driver.onceReadList.size(), 1);
        EXPECT_EQ(PLC_driver.readList.size(), 1);
        EXPECT_EQ(info.retryCount, 1);
        EXPECT_EQ(info.readCycleDone, 1);
        EXPECT_EQ(PLC_driver.cycleProgress, 1);
        EXPECT_FALSE(PLC_driver.commFailed.load());
        EXPECT_EQ(PLC_driver.jobKind, qen::JobNone);
    }
    EXPECT_TRUE(takeFinishCalls().empty());
}

TEST_F(SchedulerTest, NullReplyIsNoReply)
{
    queue(onceReads(1));
    ASSERT_NE(ComCommunication(), nullptr);
    // With a frame out, a null array is a missing answer and uses up a retry, unlike the call
    // without a frame, which returns 11 and counts nothing.
    EXPECT_EQ(DataCom(nullptr), 0);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(PLC_driver.frameQueue.size(), 1);
}

TEST_F(SchedulerTest, BeforeSetComInfoNothingIsSentOrChanged)
{
    queue(writes(1));
    // Puts the driver in the state before SetComInfo. Both entry points must check the pointer
    // before they touch a list or a counter.
    PLC_driver.comInfo = nullptr;
    EXPECT_EQ(ComCommunication(), nullptr);
    QByteArray ack(1, 0x06);
    EXPECT_EQ(DataCom(&ack), 11);
    EXPECT_EQ(PLC_driver.writeList.size(), 1);
    EXPECT_EQ(PLC_driver.jobKind, qen::JobNone);
    EXPECT_EQ(PLC_driver.writeStreak, 0);
}

TEST_F(SchedulerTest, EndedJobWithoutCallbackStillLeavesItsList)
{
    // Takes the callback away; the end of a job must not depend on it, or finished entries would
    // stay at the head and be sent again.
    RegistCallBackFuncIntf(nullptr, 0);
    queue(writes(1) + onceReads(1));
    ScriptedPlc plc;
    EXPECT_EQ(runUntilIdle(plc), (std::vector<int>{1, 1}));
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_TRUE(PLC_driver.onceReadList.isEmpty());
    EXPECT_EQ(PLC_driver.lastFinishedVar.auxText, QStringLiteral("O1"));
    EXPECT_TRUE(takeFinishCalls().empty());
}

TEST_F(SchedulerTest, CyclicReadStoresTheReplyAndRotates)
{
    RW_VAR v = makeVar("D", 100, 1);
    AddListReadVar(&v);
    RW_VAR other = makeVar("D", 300, 1);
    AddListReadVar(&other);
    ScriptedPlc plc;
    // D registers start at 0x4000 with two bytes each: D100 is at 0x4000 + 200 = 0x40C8, the
    // address in the frame below.
    plc.setWord(0x4000 + 2 * 100, 0x1234);

    Protocol* p = ComCommunication();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(readable(p->frame.left(p->frameLen)), readable(wire("<STX>E00 40C8 02<ETX>E9")));
    EXPECT_EQ(p->replyLen, 8);
    // Already counted when the frame is handed out, while framesAnswered waits for the good reply.
    EXPECT_EQ(info.framesExpected, 1);
    EXPECT_EQ(info.framesAnswered, 0);
    QByteArray reply = plc.answer(p->frame);
    EXPECT_EQ(readable(reply), readable(wire("<STX>3412<ETX>CD")));
    EXPECT_EQ(DataCom(&reply), 1);
    EXPECT_EQ(info.framesAnswered, 1);
    EXPECT_EQ(PLC_driver.image.imageD[100], 0x1234);
    ASSERT_EQ(PLC_driver.readList.size(), 2);
    EXPECT_EQ(PLC_driver.readList[0].startAddr, 300);
    EXPECT_EQ(PLC_driver.readList[1].startAddr, 100);
    EXPECT_TRUE(takeFinishCalls().empty());
}

// The queue reuses the records of answered frames for the next ones; a
// copy of the queue that someone holds shares those records and must keep
// its frames as they were, however far the loop goes on.
TEST_F(SchedulerTest, ACopyOfTheQueueKeepsItsFramesWhileTheLoopGoesOn)
{
    RW_VAR first = makeVar("D", 100, 1);
    AddListReadVar(&first);
    RW_VAR second = makeVar("D", 300, 2);
    AddListReadVar(&second);
    ScriptedPlc plc;

    // A few exchanges first, so that records are kept for reuse.
    for (int i = 0; i < 4; ++i) {
        Protocol* p = ComCommunication();
        ASSERT_NE(p, nullptr);
        QByteArray reply = plc.answer(p->frame);
        ASSERT_EQ(DataCom(&reply), 1);
    }
    // After four exchanges over two entries this is the first block again, at D100.
    Protocol* p = ComCommunication();
    ASSERT_NE(p, nullptr);
    // QList copies share their data until one side detaches. The const copy does not detach by
    // itself, so a write through the queue into a shared record would show here.
    const QList<Protocol> copy = PLC_driver.frameQueue;
    const QByteArray frame = p->frame;
    const int start = p->var.startAddr;
    for (int i = 0; i < 6; ++i) {
        // The first turn answers the frame handed out before the copy was made; six turns serve
        // each entry three times.
        Protocol* next = i == 0 ? p : ComCommunication();
        ASSERT_NE(next, nullptr);
        QByteArray reply = plc.answer(next->frame);
        ASSERT_EQ(DataCom(&reply), 1);
        ASSERT_EQ(copy.size(), 1);
        EXPECT_EQ(readable(copy.first().frame), readable(frame)) << "after exchange " << i;
        EXPECT_EQ(copy.first().var.startAddr, start);
    }
    // The queue itself went on with the other block.
    Protocol* last = ComCommunication();
    ASSERT_NE(last, nullptr);
    // The record now in use has to be another one than the copy's, or filling it would change the
    // copy.
    EXPECT_NE(last, &copy.first());
}

TEST_F(SchedulerTest, WriteShowsInTheImageWhenBuiltAndReportsOnAck)
{
    RW_VAR v = makeVar("D", 0, 1, QByteArray("\x34\x12", 2), 2, 7);
    AddListWriteVar(&v);
    Protocol* p = ComCommunication();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(readable(p->frame.left(p->frameLen)), readable(wire("<STX>E10 4000 02 3412<ETX>99")));
    // The image has the new value before the PLC has confirmed it; the data bytes 34 12 are low
    // byte first. The callback and the removal from writeList wait for the ACK.
    EXPECT_EQ(PLC_driver.image.imageD[0], 0x1234);
    EXPECT_TRUE(takeFinishCalls().empty());

    QByteArray ack(1, 0x06);
    EXPECT_EQ(DataCom(&ack), 1);
    EXPECT_EQ(describe(takeFinishCalls()), "(99,2,7,1)");
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_EQ(PLC_driver.lastFinishedVar.requesterId, 7);
    EXPECT_EQ(PLC_driver.lastFinishedVar.data, QByteArray("\x34\x12", 2));
}

TEST_F(SchedulerTest, RebuildDuringACyclicJobRotatesTheNewList)
{
    RW_VAR v = makeVar("D", 100, 1);
    AddListReadVar(&v);
    ScriptedPlc plc;
    plc.setWord(0x4000 + 200, 0x00AB);
    Protocol* p = ComCommunication();
    ASSERT_NE(p, nullptr);

    Keyboard a{}, b{};
    a.areaName = QStringLiteral("D");
    a.startAddr = 10;
    a.count = 1;
    b.areaName = QStringLiteral("TV");
    b.startAddr = 20;
    b.count = 1;
    QList<Keyboard> keys{a, b};
    // Replaces the cyclic list while the frame for D100 is still out. The two entries lie in
    // different areas and stay two blocks.
    EXPECT_EQ(ReCreatReadVarList(keys), 2);

    QByteArray reply = plc.answer(p->frame);
    // The frame carries its own variable, so the reply still goes to D100 although the list no
    // longer has it. Ending the job then rotates the new list, and its head, D10, moves behind
    // TV20.
    EXPECT_EQ(DataCom(&reply), 1);
    EXPECT_EQ(PLC_driver.image.imageD[100], 0x00AB);
    ASSERT_EQ(PLC_driver.readList.size(), 2);
    EXPECT_EQ(PLC_driver.readList[0].areaName, QStringLiteral("TV"));
    EXPECT_EQ(PLC_driver.readList[1].areaName, QStringLiteral("D"));
}

TEST_F(SchedulerTest, QuiryReadFinishCallsOnlyForTheLastVariableOfARequest)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> list; // (type, id), head first
        bool failed;
        std::string calls;
    } cases[] = {
        {"head alone", {{2, 7}}, false, "(99,2,7,1)"},
        {"others differ in id or type", {{2, 7}, {2, 8}, {3, 7}}, false, "(99,2,7,1)"},
        {"another entry of the same request", {{2, 7}, {2, 8}, {2, 7}}, false, ""},
        {"communication failed", {{5, 1}}, true, "(99,5,1,2)"},
        {"empty list", {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QList<RW_VAR> list;
        for (const auto& r : c.list)
            list.append(makeVar("D", 0, 1, QByteArray(), r.first, r.second));
        const int size = list.size();
        PLC_driver.commFailed.store(c.failed);
        // Looks at the head and searches the rest of this list for the same type and id. With {2,
        // 7}, {2, 8}, {2, 7} the third entry holds the call back; {2, 8} and {3, 7} do not, as
        // both numbers must match. The status follows commFailed here, 2 if it is set, and
        // removing the head is left to the caller.
        quiryReadFinish(list);
        EXPECT_EQ(describe(takeFinishCalls()), c.calls);
        EXPECT_EQ(list.size(), size);
    }
}

TEST_F(SchedulerTest, RequestsAreComparedWithinOneListOnly)
{
    // A once-read and a write of equal requester are two requests.
    queue({{'W', "W1", "D", 0, 1, 4, 4, QByteArray("\x01\x00", 2)},
           {'O', "O1", "D", 5, 1, 4, 4, QByteArray()}});
    ScriptedPlc plc;
    // The once-read with the same type and id does not hold back the write's report, so the same
    // call is made twice.
    EXPECT_EQ(runUntilIdle(plc), (std::vector<int>{1, 1}));
    EXPECT_EQ(describe(takeFinishCalls()), "(99,4,4,1)(99,4,4,1)");
}

} // namespace

// Debug builds check that no two threads use the frame queue at once.
TEST(FrameQueueRule, ASecondThreadUsingTheQueueIsCaughtInDebugBuilds)
{
#ifdef QT_NO_DEBUG
    GTEST_SKIP() << "the check is compiled into debug builds only";
#else
    // The statement runs in a child process, which has to die with this text on its error output.
    // The two promises fix the order: the thread holds the queue before ComCommunication is
    // called, so the overlap does not hang on timing. If the check stayed silent, release would
    // let the thread end and the test would fail instead of hanging.
    EXPECT_DEATH(
        {
            std::promise<void> holding;
            std::promise<void> release;
            std::thread loop([&] {
                qen::FrameQueueUse use;
                holding.set_value();
                release.get_future().wait();
            });
            holding.get_future().wait();
            ComCommunication();
            release.set_value();
            loop.join();
        },
        "two threads at once");
#endif
}
