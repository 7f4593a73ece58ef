// The completion callback against the running loop: a host thread may
// register a new callback at any time, and the callback itself may call the
// driver's entry points. Run under ThreadSanitizer.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"
#include "scriptedPlc.h"

#include "Func_GetOrSetData.h"
#include "Func_Initi.h"

#include <QMutexLocker>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace
{

// Runs body on a thread of its own. A body still running after the limit
// is deadlocked: the test fails and the program ends, as a thread blocked
// on a lock can be neither joined nor stopped.
template <class Body> void runWithin(std::chrono::seconds limit, Body body)
{
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread worker([&] {
        body();
        done.set_value();
    });
    if (ended.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the loop did not end within " << limit.count() << " s: deadlock";
        std::fflush(stdout);
        std::_Exit(1);
    }
    worker.join();
}

bool listsDrained()
{
    QMutexLocker lock(&PLC_driver.listMutex);
    return PLC_driver.writeList.isEmpty() && PLC_driver.onceReadList.isEmpty();
}

// The host's loop, until no job is in progress and the write and once-read
// lists are empty after the host threads are done (cyclic reads go on for
// ever).
void loopUntilDrained(ScriptedPlc& plc, const std::atomic<bool>& hostsDone)
{
    for (;;) {
        if (PLC_driver.frameQueue.isEmpty() && hostsDone.load() && listsDrained())
            return;
        Protocol* p = ComCommunication();
        if (p == nullptr) {
            std::this_thread::yield();
            continue;
        }
        QByteArray reply = plc.answer(p->frame.left(p->frameLen));
        DataCom(&reply);
    }
}

// Calls made, per requester, in the order they came.
struct Calls {
    std::mutex mutex;
    std::vector<std::pair<int, int>> order; // (type, id)
    std::map<std::pair<int, int>, std::vector<int>> statuses;

    void add(int type, int id, int status)
    {
        std::lock_guard<std::mutex> lock(mutex);
        order.emplace_back(type, id);
        statuses[{type, id}].push_back(status);
    }
    // Ids of one requester type in the order their calls came.
    std::vector<int> idsOf(int type)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> ids;
        for (const auto& [t, id] : order) {
            if (t == type)
                ids.push_back(id);
        }
        return ids;
    }
};

Calls calls;

std::vector<int> oneToN(int n)
{
    std::vector<int> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(i);
    return out;
}

class CallbackConcurrencyTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        info.maxPerFrame = 8;
        info.callbackArg = 99;
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.order.clear();
        calls.statuses.clear();
    }
};

constexpr int kWrites = 40;
constexpr int kOnceReads = 20;

// Requester types: 2 the test's writes, 3 its once-reads; from inside the
// callback, 4 follow-up writes and 5 follow-up once-reads; 6 a host thread's
// writes; 0 SetRegisterData's.
void callEntryPoints(int32_t arg, int32_t type, int32_t id, int32_t status)
{
    calls.add(type, id, status);
    if (arg != 99)
        ADD_FAILURE() << "callback argument " << arg;
    QString d = QStringLiteral("D");
    QByteArray value("\x01\x02", 2);
    QByteArray out;
    GetRegisterData(d, 3000, 0, &out, 4);
    RW_VAR cyclic = makeVar("D", 6000 + id, 1);
    AddListReadVar(&cyclic);
    RegistCallBackFuncIntf(callEntryPoints, id);
    switch (type) {
    case 2: {
        RW_VAR write = makeVar("D", 5000 + id, 1, value, 4, id);
        AddListWriteVar(&write);
        RW_VAR read = makeVar("M", 16 * id, 16, QByteArray(), 5, id);
        AddListOnceReadVar(&read);
        SetRegisterData(d, 7000, 0, &value, 1);
        break;
    }
    case 3: {
        QList<Keyboard> keys{key("D", 0, 4), key("TV", 0, 2)};
        ReCreatReadVarList(keys);
        break;
    }
    default:
        break;
    }
}

TEST_F(CallbackConcurrencyTest, CallbackMayCallEntryPointsAndEachRequestReportsOnceInOrder)
{
    RegistCallBackFuncIntf(callEntryPoints, 0);
    for (int id = 1; id <= kWrites; ++id) {
        RW_VAR v = makeVar("D", 3000 + id, 1, QByteArray("\x05\x00", 2), 2, id);
        AddListWriteVar(&v);
    }
    for (int id = 1; id <= kOnceReads; ++id) {
        RW_VAR v = makeVar("D", 4000 + id, 2, QByteArray(), 3, id);
        AddListOnceReadVar(&v);
    }

    ScriptedPlc plc;
    std::atomic<bool> hostsDone(false);
    std::thread host([&hostsDone] {
        QString d = QStringLiteral("D");
        for (int id = 1; id <= kWrites; ++id) {
            RW_VAR v = makeVar("D", 2000 + id, 1, QByteArray("\x03\x00", 2), 6, id);
            AddListWriteVar(&v);
            QByteArray out;
            GetRegisterData(d, 2000, 0, &out, 8);
        }
        hostsDone.store(true);
    });
    runWithin(std::chrono::seconds(60), [&] { loopUntilDrained(plc, hostsDone); });
    host.join();

    // Each list is served in its order, so each kind reports in the order
    // its requests were queued.
    EXPECT_EQ(calls.idsOf(2), oneToN(kWrites));
    EXPECT_EQ(calls.idsOf(3), oneToN(kOnceReads));
    EXPECT_EQ(calls.idsOf(4), oneToN(kWrites));
    EXPECT_EQ(calls.idsOf(5), oneToN(kWrites));
    EXPECT_EQ(calls.idsOf(6), oneToN(kWrites));
    std::lock_guard<std::mutex> lock(calls.mutex);
    for (const auto& [request, statuses] : calls.statuses) {
        SCOPED_TRACE(testing::Message() << request.first << "," << request.second);
        if (request.first == 0)
            EXPECT_FALSE(statuses.empty()); // SetRegisterData's one request, reused
        else
            EXPECT_EQ(statuses, std::vector<int>(1, 1));
    }
    EXPECT_EQ(plc.badFrames, 0);
}

// Two callbacks that a host thread registers in turn.
void callbackA(int32_t, int32_t type, int32_t id, int32_t status)
{
    calls.add(type, id, status);
}
void callbackB(int32_t, int32_t type, int32_t id, int32_t status)
{
    calls.add(type, id, -status);
}

TEST_F(CallbackConcurrencyTest, RegisteringWhileTheLoopRunsLosesNoCall)
{
    constexpr int kRequests = 300;
    RegistCallBackFuncIntf(callbackA, 0);
    for (int id = 1; id <= kRequests; ++id) {
        RW_VAR v = makeVar("Y", id % 200, 1, QByteArray(1, 1), 2, id);
        AddListWriteVar(&v);
    }
    ScriptedPlc plc;
    std::atomic<bool> hostsDone(false);
    std::atomic<bool> stop(false);
    std::thread registrar([&stop] {
        for (int i = 1; !stop.load(); ++i)
            RegistCallBackFuncIntf(i % 2 == 0 ? callbackA : callbackB, i);
        RegistCallBackFuncIntf(callbackB, -7);
    });
    hostsDone.store(true);
    runWithin(std::chrono::seconds(60), [&] { loopUntilDrained(plc, hostsDone); });
    stop.store(true);
    registrar.join();

    EXPECT_EQ(calls.idsOf(2), oneToN(kRequests));
    const ReadFinishCallback registered = PLC_driver.readFinishCallback;
    const int32_t param = PLC_driver.callbackParam;
    EXPECT_EQ(registered, &callbackB);
    EXPECT_EQ(param, -7);
    std::lock_guard<std::mutex> lock(calls.mutex);
    for (const auto& [request, statuses] : calls.statuses) {
        SCOPED_TRACE(request.second);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(std::abs(statuses[0]), 1);
    }
}

} // namespace
