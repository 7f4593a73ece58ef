// Fault soak: several host threads write, read, queue once-reads and rebuild
// the read list while the communication loop runs against the simulator,
// with a fifth of the replies damaged. Nothing may be lost: every request
// ends with exactly one callback, acknowledged writes are in the PLC, and
// once the line is clean again the image matches the PLC.
// SPDX-License-Identifier: MIT
#include "Func_GetOrSetData.h"
#include "Func_Initi.h"
#include "Morlisk_Qen.h"
#include "driverFixture.h"
#include "plcsim_core.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QMutexLocker>
#include <QString>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEN_SANITIZED 1
#endif
#endif

namespace
{

constexpr int kWriters = 4;
constexpr int kWordsPerWriter = 40;
constexpr int kBitsPerWriter = 40;
constexpr int kMaxPending = 48;
constexpr int kOnceReadType = 9;

struct Ended {
    int type, id, status;
};

// Filled on the communication thread inside the callback (list lock held),
// read by the test after that thread has been joined.
std::vector<Ended> ended;
std::atomic<int> pending[kWriters + 1];
std::atomic<int> imageWritesEnded(0);

bool recordEnded = true;

void onFinished(int, int type, int id, int status)
{
    if (recordEnded)
        ended.push_back({type, id, status});
    if (type == 0)
        imageWritesEnded.fetch_add(1);
    else if (type >= 1 && type <= kWriters)
        pending[type - 1].fetch_sub(1);
    else if (type == kOnceReadType)
        pending[kWriters].fetch_sub(1);
}

long exchangesWanted()
{
    const char* env = std::getenv("QEN_SOAK_EXCHANGES");
    const long n = env != nullptr ? std::atol(env) : 0;
    return n > 0 ? n : 20000;
}

[[maybe_unused]] size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// What one writer asked for: per address, its writes in order.
struct WriteRecord {
    int id;
    uint32_t value;
};

class FaultSoak : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::memset(&info, 0, sizeof info);
        info.maxPerFrame = 16;
        info.retryLimit = 3;
        info.linkMode = 2;
        info.callbackArg = 7;
        SetComInfo(&info);
        RegistCallBackFuncIntf(onFinished, 0);
        for (auto& p : pending)
            p.store(0);
        ended.clear();

        // Every writer's words and bits are on the read list, as on a screen.
        for (int w = 0; w < kWriters; ++w) {
            keys.append(key("D", 1000 + 100 * w, kWordsPerWriter));
            keys.append(key("M", 1000 + 100 * w, kBitsPerWriter));
        }
        keys.append(key("X", 0, 64));
        keys.append(key("32CV", 0, 9));
        keys.append(key("SD", 0, 20));
        ReCreatReadVarList(keys);

        plc.setSeed(20261222);
        plc.setDelayMs(1000);
        const plcsim::Fault kinds[] = {plcsim::Fault::NoReply, plcsim::Fault::BadChecksum,
                                       plcsim::Fault::Nak,     plcsim::Fault::Truncate,
                                       plcsim::Fault::Garbage, plcsim::Fault::Delay};
        for (plcsim::Fault f : kinds)
            plc.setFaultProbability(f, 0.20 / 6);
        plc.memory().set(QStringLiteral("X17"), 1);
        plc.memory().set(QStringLiteral("32CV203"), 70000);
        plc.memory().set(QStringLiteral("SD8005"), 4242);
    }

    // One exchange as a host does it; a reply later than 50 ms is lost.
    bool exchangeOnce()
    {
        Protocol* p = ComCommunication();
        if (p == nullptr)
            return false;
        QByteArray reply = plc.exchange(p->frame.left(p->frameLen), 50);
        const int r = DataCom(&reply);
        EXPECT_TRUE(r == 0 || r == 1 || (r >= 11 && r <= 22) || (r >= 41 && r <= 52) ||
                    (r >= 71 && r <= 82))
            << r;
        return true;
    }

    ComInfo info;
    QList<Keyboard> keys;
    plcsim::Device plc;
};

TEST_F(FaultSoak, NothingIsLostUnderFaultsAndConcurrency)
{
    const long wanted = exchangesWanted();
    std::atomic<bool> stopHosts(false);
    std::atomic<bool> hostsDone(false);
    std::atomic<long> exchanges(0);

    std::thread comm([&] {
        while (!stopHosts.load() || exchanges.load() < wanted) {
            if (exchangeOnce()) {
                exchanges.fetch_add(1);
            } else {
                std::this_thread::yield();
            }
            if (exchanges.load() >= wanted)
                stopHosts.store(true);
        }
        // Drain, once no host can queue anything more: every queued request
        // ends before the loop stops; one that never ends shows up as a
        // pending count or a non-empty list below.
        while (!hostsDone.load())
            exchangeOnce();
        for (long guard = 0; guard < 100000; ++guard) {
            bool busy = !PLC_driver.frameQueue.isEmpty();
            for (auto& p : pending)
                busy = busy || p.load() > 0;
            {
                QMutexLocker lock(&PLC_driver.listMutex);
                busy =
                    busy || !PLC_driver.writeList.isEmpty() || !PLC_driver.onceReadList.isEmpty();
            }
            if (!busy)
                break;
            exchangeOnce();
        }
    });

    std::vector<std::vector<std::map<int, std::vector<WriteRecord>>>> history(kWriters);
    std::vector<std::thread> hosts;
    std::atomic<int> nextId(1);
    for (int w = 0; w < kWriters; ++w) {
        history[w].resize(2);
        hosts.emplace_back([&, w] {
            uint32_t seed = 977u * (w + 1);
            while (!stopHosts.load()) {
                if (pending[w].load() >= kMaxPending) {
                    std::this_thread::yield();
                    continue;
                }
                seed = seed * 1103515245u + 12345u;
                const int id = nextId.fetch_add(1);
                const bool word = (seed >> 16) & 1;
                const int offset = static_cast<int>((seed >> 8) % kWordsPerWriter);
                pending[w].fetch_add(1);
                if (word) {
                    const int count = 1 + static_cast<int>((seed >> 20) % 4);
                    const int n = std::min(count, kWordsPerWriter - offset);
                    QByteArray data;
                    for (int i = 0; i < n; ++i) {
                        const uint16_t v = static_cast<uint16_t>(id * 7 + i);
                        data.append(static_cast<char>(v & 0xFF));
                        data.append(static_cast<char>(v >> 8));
                        history[w][0][1000 + 100 * w + offset + i].push_back({id, v});
                    }
                    RW_VAR v = makeVar("D", 1000 + 100 * w + offset, n, data, w + 1, id);
                    EXPECT_LT(AddListWriteVar(&v), 1024);
                } else {
                    const char on = (seed >> 24) & 1;
                    history[w][1][1000 + 100 * w + offset].push_back({id, uint32_t(on)});
                    RW_VAR v =
                        makeVar("M", 1000 + 100 * w + offset, 1, QByteArray(1, on), w + 1, id);
                    EXPECT_LT(AddListWriteVar(&v), 1024);
                }
            }
        });
    }
    // Once-reads with their own requester type, never more than a few queued.
    hosts.emplace_back([&] {
        int id = 0;
        while (!stopHosts.load()) {
            if (pending[kWriters].load() >= 8) {
                std::this_thread::yield();
                continue;
            }
            pending[kWriters].fetch_add(1);
            RW_VAR v = makeVar(id % 2 ? "D" : "M", (id * 37) % 3000, 1 + id % 40, QByteArray(),
                               kOnceReadType, id);
            ++id;
            if (AddListOnceReadVar(&v) == 0)
                pending[kWriters].fetch_sub(1);
        }
    });
    // Screens reading and writing the image, and read-list rebuilds. The
    // screen's writes share one requester, so it waits for that request to
    // end before the write list could fill up (a full list drops writes).
    hosts.emplace_back([&] {
        QString d = QStringLiteral("D"), m = QStringLiteral("M");
        int round = 0;
        while (!stopHosts.load()) {
            QByteArray out;
            GetRegisterData(d, 1000, 0, &out, 400);
            GetRegisterData(m, 1000, 0, &out, 400);
            QByteArray value(2, static_cast<char>(round));
            const int seen = imageWritesEnded.load();
            if (SetRegisterData(d, 5000 + round % 50, 0, &value, 1) > 256) {
                while (!stopHosts.load() && imageWritesEnded.load() == seen)
                    std::this_thread::yield();
            }
            if (++round % 50 == 0)
                ReCreatReadVarList(keys);
            std::this_thread::yield();
        }
    });

    for (std::thread& h : hosts)
        h.join();
    hostsDone.store(true);
    comm.join();

    // Exactly one callback per request of the writers and once-reads.
    std::map<std::pair<int, int>, int> callbacks;
    std::map<int, int> statusOf;
    int givenUp = 0;
    for (const Ended& e : ended) {
        if (e.type == 0)
            continue; // SetRegisterData's writes share one requester
        ++callbacks[{e.type, e.id}];
        if (e.type <= kWriters)
            statusOf[e.id] = e.status;
        givenUp += e.status == 2;
    }
    for (const auto& c : callbacks)
        EXPECT_EQ(c.second, 1) << "requester " << c.first.first << "/" << c.first.second;
    for (int w = 0; w <= kWriters; ++w)
        EXPECT_EQ(pending[w].load(), 0) << "requests without a callback, host " << w;
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_TRUE(PLC_driver.onceReadList.isEmpty());

    // The last write to each address, if acknowledged, is what the PLC holds.
    int checked = 0;
    for (int w = 0; w < kWriters; ++w) {
        for (int kind = 0; kind < 2; ++kind) {
            for (const auto& entry : history[w][kind]) {
                const WriteRecord& last = entry.second.back();
                ASSERT_EQ(statusOf.count(last.id), 1u) << last.id;
                if (statusOf[last.id] != 1)
                    continue;
                const QString address =
                    QString::fromLatin1(kind == 0 ? "D%1" : "M%1").arg(entry.first);
                EXPECT_EQ(plc.memory().get(address), last.value) << address.toStdString();
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0);

    // A clean line and one full read cycle bring the image in line.
    for (int k = 0; k < plcsim::kFaultKinds; ++k)
        plc.setFaultProbability(static_cast<plcsim::Fault>(k), 0.0);
    ReCreatReadVarList(keys);
    for (int guard = 0; info.readCycleDone == 0 && guard < 10000; ++guard)
        exchangeOnce();
    ASSERT_EQ(info.readCycleDone, 1);
    for (const Keyboard& k : keys) {
        QString area = k.areaName;
        const bool counters = area == QLatin1String("32CV");
        const int elements = counters ? k.count - 1 : k.count;
        QByteArray image;
        GetRegisterData(area, k.startAddr, 0, &image, counters ? 2 * elements : elements);
        for (int i = 0; i < elements; ++i) {
            const plcsim::Area* a = plcsim::findArea(area);
            plcsim::Address addr;
            addr.area = a;
            addr.index = k.startAddr + i;
            uint32_t mine = 0;
            if (a->isBit()) {
                mine = static_cast<unsigned char>(image[i]);
            } else {
                const int size = a->elementBytes;
                for (int b = size - 1; b >= 0; --b)
                    mine = mine << 8 | static_cast<unsigned char>(image[size * i + b]);
            }
            EXPECT_EQ(mine, plc.memory().get(addr)) << addr.text().toStdString();
        }
    }

    const plcsim::Counters c = plc.counters();
    quint64 faults = 0;
    for (quint64 f : c.faults)
        faults += f;
    EXPECT_GT(faults, quint64(wanted / 10));
    std::printf("soak: %ld exchanges, %llu faults injected, %d requests given up, %d writes "
                "checked\n",
                exchanges.load(), static_cast<unsigned long long>(faults), givenUp, checked);
}

// The same traffic without the test's own bookkeeping: the heap in use
// after many exchanges is what it was after the first thousand.
TEST_F(FaultSoak, HeapDoesNotGrow)
{
#ifdef QEN_SANITIZED
    GTEST_SKIP() << "sanitizer allocators keep their own books";
#else
    recordEnded = false;
    const long wanted = 50 * exchangesWanted();
    long exchanges = 0;
    size_t heapAtThousand = 0;
    int id = 0;
    while (exchanges < wanted) {
        if (pending[0].load() < kMaxPending) {
            pending[0].fetch_add(1);
            const QByteArray data(2 * (1 + id % 4), static_cast<char>(id));
            RW_VAR v = makeVar(id % 3 ? "D" : "M", 1000 + id % 30, id % 3 ? 1 + id % 4 : 1,
                               id % 3 ? data : QByteArray(1, id & 1), 1, id);
            ++id;
            AddListWriteVar(&v);
        }
        if (id % 16 == 0) {
            pending[kWriters].fetch_add(1);
            RW_VAR v = makeVar("D", id % 500, 1 + id % 40, QByteArray(), kOnceReadType, id);
            ++id;
            AddListOnceReadVar(&v);
        }
        if (exchangeOnce() && ++exchanges == 1000)
            heapAtThousand = heapInUse();
    }
    const size_t heapAtEnd = heapInUse();
    std::printf("heap in use: %zu bytes after 1000 exchanges, %zu after %ld\n", heapAtThousand,
                heapAtEnd, exchanges);
    EXPECT_LE(heapAtEnd, heapAtThousand + 16 * 1024);
    recordEnded = true;
#endif
}

} // namespace
