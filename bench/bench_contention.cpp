// The communication loop's exchange rate alone and while screen threads read
// and write the register image as fast as they can.
#include "benchSupport.h"

#include "Func_GetOrSetData.h"
#include "Func_Initi.h"
#include "Morlisk_Qen.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qenbench;

namespace
{

ComInfo info;

// One screen: reads 16 registers and writes 4, over and over, on the block
// the communication loop refreshes.
void screenThread(int id, const std::atomic<bool>& stop, std::atomic<int>& running,
                  std::atomic<long>& calls)
{
    QString area = QStringLiteral("D");
    QByteArray values = patternBytes(8);
    QByteArray shown;
    long n = 0;
    running.fetch_add(1);
    while (!stop.load(std::memory_order_relaxed)) {
        const int start = (id * 4 + static_cast<int>(n)) % 28;
        GetRegisterData(area, start, 0, &shown, 16);
        SetRegisterData(area, start, 0, &values, 4);
        n += 2;
    }
    calls.fetch_add(n);
}

void BM_Contention_CommLoop(benchmark::State& state)
{
    const int screens = static_cast<int>(state.range(0));
    // linkMode 0: screen writes go to the image only, so the loop serves
    // the same cyclic read with or without screens and only the locks differ.
    resetDriver(info, 32, 0);
    QList<Keyboard> keys{key("D", 0, 32)};
    ReCreatReadVarList(keys);
    QByteArray reply = dataReply(patternBytes(64));

    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < screens; ++i)
        threads.emplace_back(screenThread, i, std::cref(stop), std::ref(running), std::ref(calls));
    while (running.load() < screens)
        std::this_thread::yield();

    bool good = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComCommunication());
        good = DataCom(&reply) == 1 && good;
    }
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    if (!good)
        state.SkipWithError("the driver refused a reply");
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["screen_calls_per_s"] =
        benchmark::Counter(static_cast<double>(calls.load()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Contention_CommLoop)
    ->ArgName("screen_threads")
    ->Arg(0)
    ->Arg(8)
    ->UseRealTime()
    ->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
