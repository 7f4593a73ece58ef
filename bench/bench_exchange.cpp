// Cost of one exchange in the driver alone: ComCommunication, a good reply
// handed to DataCom, nothing else. Time and heap allocations per exchange,
// and the heap in use after long runs of mixed traffic.
// SPDX-License-Identifier: MIT
#include "benchSupport.h"
#include "heapCount.h"

#include "Func_GetOrSetData.h"
#include "Func_Initi.h"
#include "Morlisk_Qen.h"

#include <benchmark/benchmark.h>

#include <QMutexLocker>

#include <cstdlib>
#include <map>

using namespace qenbench;

namespace
{

ComInfo info;

// A PLC that always answers well: ACK for writes, the pattern data for
// reads, built once per reply length.
class GoodPlc
{
  public:
    const QByteArray& replyTo(const Protocol& frame)
    {
        if (frame.replyLen == 1)
            return ack_;
        QByteArray& r = data_[frame.replyLen];
        if (r.isEmpty())
            r = dataReply(patternBytes((frame.replyLen - 4) / 2));
        return r;
    }

  private:
    QByteArray ack_ = ackReply();
    std::map<int, QByteArray> data_;
};

// Runs one exchange; false when the driver had no frame or refused the reply.
bool exchange(GoodPlc& plc)
{
    Protocol* frame = ComCommunication();
    if (frame == nullptr)
        return false;
    QByteArray reply = plc.replyTo(*frame);
    return DataCom(&reply) == 1;
}

void reportAllocations(benchmark::State& state, const HeapCounts& before)
{
    const HeapCounts after = heapCounts();
    state.counters["allocs_per_exchange"] =
        benchmark::Counter(static_cast<double>(after.allocations - before.allocations) /
                           static_cast<double>(state.iterations()));
}

// Cyclic read of one grouped block; the reply is built before timing starts.
void cyclicRead(benchmark::State& state, const char* area, int start, int count, int maxPerFrame)
{
    resetDriver(info, maxPerFrame, 2);
    QList<Keyboard> keys{key(area, start, count)};
    if (ReCreatReadVarList(keys) != 1) {
        state.SkipWithError("the variable did not group into one block");
        return;
    }
    GoodPlc plc;
    Protocol* frame = ComCommunication();
    QByteArray reply = plc.replyTo(*frame);
    if (DataCom(&reply) != 1) {
        state.SkipWithError("the driver refused the reply");
        return;
    }
    const HeapCounts before = heapCounts();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComCommunication());
        if (DataCom(&reply) != 1) {
            state.SkipWithError("the driver refused the reply");
            break;
        }
    }
    reportAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}

// A write exchange includes queueing the write, as every host write is.
// With only writes queued the scheduler gives the other lists their turn
// after five writes in a row: that sixth pick finds nothing and returns
// null, and the host calls again. That call is counted too.
Protocol* nextFrame()
{
    Protocol* frame = ComCommunication();
    return frame != nullptr ? frame : ComCommunication();
}

void queuedWrite(benchmark::State& state, RW_VAR var)
{
    resetDriver(info, 32, 2);
    const QByteArray ack = ackReply();
    for (int i = 0; i < 8; ++i) {
        AddListWriteVar(&var);
        nextFrame();
        QByteArray reply = ack;
        DataCom(&reply);
    }
    QByteArray reply = ack;
    const HeapCounts before = heapCounts();
    for (auto _ : state) {
        AddListWriteVar(&var);
        benchmark::DoNotOptimize(nextFrame());
        if (DataCom(&reply) != 1) {
            state.SkipWithError("the driver refused the acknowledgement");
            break;
        }
    }
    reportAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}

void BM_Exchange_Read_D_1word(benchmark::State& state)
{
    cyclicRead(state, "D", 100, 1, 32);
}
void BM_Exchange_Read_D_32words(benchmark::State& state)
{
    cyclicRead(state, "D", 0, 32, 32);
}
// 512 bits of "M" are 64 bytes on the wire.
void BM_Exchange_Read_M_64bytes(benchmark::State& state)
{
    cyclicRead(state, "M", 0, 512, 64);
}
void BM_Exchange_Write_D_32words(benchmark::State& state)
{
    queuedWrite(state, writeVar("D", 0, 32, patternBytes(64)));
}
void BM_Exchange_Force_Y(benchmark::State& state)
{
    queuedWrite(state, writeVar("Y", 8, 1, QByteArray(1, '\x01')));
}

BENCHMARK(BM_Exchange_Read_D_1word);
BENCHMARK(BM_Exchange_Read_D_32words);
BENCHMARK(BM_Exchange_Read_M_64bytes);
BENCHMARK(BM_Exchange_Write_D_32words);
BENCHMARK(BM_Exchange_Force_Y);

int finished = 0;
void countFinished(int32_t, int32_t, int32_t, int32_t)
{
    ++finished;
}

// Serves every queued write and once-read, so that heap figures are taken
// with the same lists: only the cyclic blocks left.
void drain(GoodPlc& plc)
{
    Morlisk_Qen& d = PLC_driver;
    for (int i = 0; i < 100000; ++i) {
        QMutexLocker lock(&d.listMutex);
        const bool idle = d.writeList.isEmpty() && d.onceReadList.isEmpty();
        lock.unlock();
        if (idle && d.frameQueue.isEmpty())
            return;
        exchange(plc);
    }
}

// Mixed traffic: three cyclic blocks, a screen write every 16 exchanges, a
// once-read every 50, and a lost reply every 97 (resent, so the retry path
// runs too). The heap must be the same after 1,000 and after 1,000,000;
// both are taken once the queued requests have been served.
void BM_Heap_MixedTraffic(benchmark::State& state)
{
    const bool smoke = std::getenv("QEN_BENCH_SMOKE") != nullptr;
    const long longRun = smoke ? 10000 : 1000000;
    for (auto _ : state) {
        resetDriver(info, 32, 2);
        RegistCallBackFuncIntf(countFinished, 0);
        QList<Keyboard> keys{key("D", 0, 32), key("M", 0, 512), key("Y", 0, 8)};
        ReCreatReadVarList(keys);
        GoodPlc plc;
        QString d = QStringLiteral("D");
        QByteArray values = patternBytes(8);
        const QByteArray lost;
        long done = 0;
        size_t bytesAt1k = 0;
        HeapCounts countsAt1k{};
        for (long n = 1; n <= longRun; ++n) {
            if (n % 16 == 0)
                SetRegisterData(d, 200 + static_cast<int>(n % 64), 0, &values, 4);
            if (n % 50 == 0) {
                RW_VAR once = writeVar("D", 300, 2, QByteArray());
                once.requesterType = 3;
                AddListOnceReadVar(&once);
            }
            Protocol* frame = ComCommunication();
            if (frame == nullptr)
                continue;
            QByteArray reply = n % 97 == 0 ? lost : plc.replyTo(*frame);
            DataCom(&reply);
            ++done;
            if (n == 1000) {
                drain(plc);
                bytesAt1k = heapBytesInUse();
                countsAt1k = heapCounts();
            }
        }
        drain(plc);
        const size_t bytesAtEnd = heapBytesInUse();
        const HeapCounts countsAtEnd = heapCounts();
        state.counters["exchanges"] = static_cast<double>(done);
        state.counters["heap_bytes_after_1k"] = static_cast<double>(bytesAt1k);
        state.counters["heap_bytes_after_long"] = static_cast<double>(bytesAtEnd);
        state.counters["heap_growth_bytes"] =
            static_cast<double>(bytesAtEnd) - static_cast<double>(bytesAt1k);
        state.counters["live_blocks_after_1k"] = static_cast<double>(countsAt1k.liveBlocks);
        state.counters["live_blocks_after_long"] = static_cast<double>(countsAtEnd.liveBlocks);
        state.counters["long_run_exchanges"] = static_cast<double>(longRun);
        state.counters["requests_finished"] = finished;
    }
}

BENCHMARK(BM_Heap_MixedTraffic)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
