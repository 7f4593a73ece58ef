// The communication loop's exchange rate alone and while screen threads read
// and write the register image as fast as they can; and the other side of
// it, how long the screens' own calls take while the loop runs flat out.
// SPDX-License-Identifier: MIT
#include "benchSupport.h"
#include "screens.h"

#include "Func_GetOrSetData.h"
#include "Func_Initi.h"
#include "Morlisk_Qen.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

using namespace qenbench;

namespace
{

ComInfo info;

void BM_Contention_CommLoop(benchmark::State& state)
{
    const int screenThreads = static_cast<int>(state.range(0));
    // linkMode 0: screen writes go to the image only, so the loop serves
    // the same cyclic read with or without screens and only the locks differ.
    resetDriver(info, 32, 0);
    QList<Keyboard> keys{key("D", 0, 32)};
    ReCreatReadVarList(keys);
    QByteArray reply = dataReply(patternBytes(64));

    Screens screens(screenThreads);
    bool good = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComCommunication());
        good = DataCom(&reply) == 1 && good;
    }
    screens.stop();
    if (!good)
        state.SkipWithError("the driver refused a reply");
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["screen_calls_per_s"] =
        benchmark::Counter(static_cast<double>(screens.calls()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Contention_CommLoop)->ArgName("screen_threads")->Arg(0)->Arg(8)->UseRealTime();

// Calls each screen thread times: a few hundred milliseconds of calls.
constexpr size_t kTimedCalls = size_t(1) << 19;

// One screen that times each of its calls: GetRegisterData of 16 registers
// and SetRegisterData of 4, alternately, as screenThread makes them.
void timedScreen(int id, std::vector<int32_t>& nanos)
{
    using Clock = std::chrono::steady_clock;
    QString area = QStringLiteral("D");
    QByteArray values = patternBytes(8);
    QByteArray shown;
    nanos.clear();
    for (size_t n = 0; n < kTimedCalls; ++n) {
        const int start = (id * 4 + static_cast<int>(n)) % 28;
        const auto t0 = Clock::now();
        if (n % 2 == 0)
            GetRegisterData(area, start, 0, &shown, 16);
        else
            SetRegisterData(area, start, 0, &values, 4);
        const auto t1 = Clock::now();
        nanos.push_back(static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
}

double percentileNs(std::vector<int32_t>& all, double q)
{
    if (all.empty())
        return 0;
    const size_t k = std::min(all.size() - 1, static_cast<size_t>(q * all.size()));
    std::nth_element(all.begin(), all.begin() + k, all.end());
    return all[k];
}

// A host call's time while the loop serves the same block flat out on a
// thread of its own: so that the loop's speed is not bought with the
// screens' waiting. p50 and p99 over every call of every screen thread.
void BM_HostCall_Latency(benchmark::State& state)
{
    const int screenThreads = static_cast<int>(state.range(0));
    resetDriver(info, 32, 0);
    QList<Keyboard> keys{key("D", 0, 32)};
    ReCreatReadVarList(keys);
    QByteArray reply = dataReply(patternBytes(64));

    std::atomic<bool> stop{false};
    std::atomic<bool> good{true};
    std::atomic<long> exchanges{0};
    std::thread loop([&] {
        long n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            benchmark::DoNotOptimize(ComCommunication());
            if (DataCom(&reply) != 1)
                good.store(false);
            ++n;
        }
        exchanges.store(n);
    });

    std::vector<std::vector<int32_t>> nanos(static_cast<size_t>(screenThreads));
    for (auto& each : nanos)
        each.reserve(kTimedCalls);
    for (auto _ : state) {
        std::vector<std::thread> screens;
        for (int i = 0; i < screenThreads; ++i)
            screens.emplace_back(timedScreen, i, std::ref(nanos[static_cast<size_t>(i)]));
        for (std::thread& t : screens)
            t.join();
    }
    stop.store(true);
    loop.join();
    if (!good.load())
        state.SkipWithError("the driver refused a reply");

    std::vector<int32_t> all;
    for (const auto& each : nanos)
        all.insert(all.end(), each.begin(), each.end());
    state.counters["calls"] = static_cast<double>(all.size());
    state.counters["call_p50_ns"] = percentileNs(all, 0.50);
    state.counters["call_p99_ns"] = percentileNs(all, 0.99);
    state.counters["loop_exchanges"] = static_cast<double>(exchanges.load());
}

BENCHMARK(BM_HostCall_Latency)
    ->ArgName("screen_threads")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
