// The communication loop runs on its own thread against the scripted PLC
// while host threads write, read, queue once-reads, append cyclic entries
// and rebuild the read list. Run under ThreadSanitizer: no race, no lock-order inversion, and
// every queued write ends acknowledged or reported.
// SPDX-License-Identifier: MIT
#include "driverFixture.h"
#include "scriptedPlc.h"

#include "Func_GetOrSetData.h"
#include "Func_Initi.h"

#include <QMutexLocker>

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace
{

constexpr int kSetters = 2;
constexpr int kRounds = 150;
constexpr int kPairAddress = 4000; // D4000 and D4001 always hold equal values

class LoopConcurrencyTest : public RecordingTest
{
  protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        info.maxPerFrame = 8;
        info.retryLimit = 2;
    }
};

// Faults only ever hit read frames, so every job given up is a read and
// every write reaches the PLC: single lost replies, and now and then three
// corrupted ones in a row, which give the read job up.
QByteArray answerWithReadFaults(ScriptedPlc& plc, const QByteArray& frame, int& reads)
{
    if (frame.mid(1, 3) == "E00") {
        ++reads;
        if (reads % 40 < 3)
            plc.script.push_back(Reply::Corrupt);
        else if (reads % 13 == 5)
            plc.script.push_back(Reply::Empty);
    }
    return plc.answer(frame);
}

bool listsDrained()
{
    QMutexLocker lock(&PLC_driver.listMutex);
    return PLC_driver.writeList.isEmpty() && PLC_driver.onceReadList.isEmpty();
}

TEST_F(LoopConcurrencyTest, HostThreadsAndTheLoopShareTheDriverSafely)
{
    QList<Keyboard> initial{key("D", 1000, 10), key("D", 1100, 10), key("D", kPairAddress, 2)};
    ReCreatReadVarList(initial);

    ScriptedPlc plc;
    std::atomic<bool> hostsDone(false);
    std::atomic<bool> loopStuck(false);
    std::atomic<int> tornPairs(0);
    std::atomic<int> givenUp(0);

    std::thread loop([&] {
        int reads = 0;
        for (int turn = 0;; ++turn) {
            if (turn > 400000) {
                loopStuck.store(true);
                return;
            }
            Protocol* p = ComCommunication();
            if (p == nullptr) {
                if (hostsDone.load() && listsDrained())
                    return;
                std::this_thread::yield();
                continue;
            }
            QByteArray reply = answerWithReadFaults(plc, p->frame.left(p->frameLen), reads);
            const int r = DataCom(&reply);
            if (r != 0 && r != 1)
                givenUp.fetch_add(1);
        }
    });

    // Last value each setter wrote per register, checked in the PLC at the end.
    std::map<int, uint16_t> lastValue[kSetters];
    std::vector<std::thread> hosts;
    for (int t = 0; t < kSetters; ++t) {
        hosts.emplace_back([t, &lastValue] {
            QString d = QStringLiteral("D");
            QString m = QStringLiteral("M");
            for (int i = 1; i <= kRounds; ++i) {
                const int address = 1000 + 100 * t + i % 10;
                const uint16_t value = static_cast<uint16_t>(t << 12 | i);
                QByteArray data;
                data.append(static_cast<char>(value & 0xFF));
                data.append(static_cast<char>(value >> 8));
                SetRegisterData(d, address, 0, &data, 1);
                lastValue[t][address] = value;
                QByteArray bit(1, static_cast<char>(i & 1));
                SetRegisterData(m, 2000 + 16 * t + i % 16, 0, &bit, 1);
            }
        });
    }
    hosts.emplace_back([] {
        QString d = QStringLiteral("D");
        for (int v = 1; v <= kRounds; ++v) {
            QByteArray pair;
            for (int k = 0; k < 2; ++k) {
                pair.append(static_cast<char>(v));
                pair.append(static_cast<char>(0x5A));
            }
            SetRegisterData(d, kPairAddress, 0, &pair, 2);
        }
    });
    // Writes with a request of their own: "D" ones must be acknowledged,
    // every tenth goes to "X", which has no frame and must be reported failed.
    const int kOwnWrites = 200;
    hosts.emplace_back([] {
        for (int id = 1; id <= kOwnWrites; ++id) {
            const bool x = id % 10 == 0;
            QByteArray data(2, static_cast<char>(id));
            RW_VAR v = makeVar(x ? "X" : "D", x ? 0 : 3000 + id % 50, 1, data, 2, id);
            AddListWriteVar(&v);
        }
    });
    const int kOnceReads = 200;
    hosts.emplace_back([] {
        for (int id = 1; id <= kOnceReads; ++id) {
            RW_VAR v = makeVar(id % 3 == 0 ? "M" : "D", 5000 + id, 4, QByteArray(), 3, id);
            AddListOnceReadVar(&v);
        }
    });
    hosts.emplace_back([&tornPairs] {
        QString d = QStringLiteral("D");
        QString m = QStringLiteral("M");
        for (int i = 0; i < 4 * kRounds; ++i) {
            QByteArray out;
            GetRegisterData(d, kPairAddress, 0, &out, 2);
            if (out.size() != 4 || out.mid(0, 2) != out.mid(2, 2))
                tornPairs.fetch_add(1);
            QByteArray bits;
            GetRegisterData(m, 2000, 0, &bits, 32);
        }
    });
    // Cyclic entries appended one by one while the loop serves the list and
    // the rebuilds below replace it.
    hosts.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) {
            RW_VAR v = makeVar(i % 2 == 0 ? "D" : "M", 6000 + 8 * i, 1);
            AddListReadVar(&v);
        }
    });
    hosts.emplace_back([] {
        const QList<Keyboard> sets[] = {
            {key("D", 1000, 10), key("D", 1100, 10), key("D", kPairAddress, 2), key("M", 2000, 32)},
            {key("D", kPairAddress, 2), key("TV", 0, 5), key("D", 3000, 50)},
            {},
        };
        for (int i = 0; i < kRounds; ++i) {
            QList<Keyboard> keys = sets[i % 3];
            ReCreatReadVarList(keys);
            std::this_thread::yield();
        }
    });

    for (std::thread& h : hosts)
        h.join();
    // The loop stops once nothing is left to send, cyclic entries included.
    QList<Keyboard> none;
    ReCreatReadVarList(none);
    hostsDone.store(true);
    loop.join();

    ASSERT_FALSE(loopStuck.load()) << "the loop never drained the lists";
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_TRUE(PLC_driver.onceReadList.isEmpty());
    EXPECT_TRUE(PLC_driver.frameQueue.isEmpty());
    EXPECT_EQ(tornPairs.load(), 0);
    EXPECT_EQ(plc.badFrames, 0);
    EXPECT_GT(givenUp.load(), 0) << "the fault pattern never gave a read up";

    for (int t = 0; t < kSetters; ++t) {
        for (const auto& [address, value] : lastValue[t]) {
            SCOPED_TRACE(address);
            EXPECT_EQ(plc.word(0x4000 + 2 * address), value);
        }
    }

    // One call per request of its own; SetRegisterData's (0, 0) request
    // reports whenever its last queued variable ends.
    std::map<std::pair<int, int>, std::vector<int>> statuses;
    for (const FinishCall& c : takeFinishCalls()) {
        EXPECT_EQ(c.arg, 99);
        statuses[std::make_pair(c.type, c.id)].push_back(c.status);
    }
    EXPECT_EQ(statuses.size(), static_cast<size_t>(kOwnWrites + kOnceReads + 1));
    auto of = [&statuses](int type, int id) { return statuses[std::make_pair(type, id)]; };
    for (int id = 1; id <= kOwnWrites; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(of(2, id), std::vector<int>(1, id % 10 == 0 ? 2 : 1));
    }
    for (int id = 1; id <= kOnceReads; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(of(3, id).size(), 1u);
    }
    const std::vector<int> setter = of(0, 0);
    EXPECT_FALSE(setter.empty());
    for (int status : setter)
        EXPECT_EQ(status, 1);
}

} // namespace
