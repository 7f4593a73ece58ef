// Time per exchange of 32 registers over a pseudo-terminal: our host loop
// and driver against the simulator, libmodbus's master against its slave.
// The figures include the kernel's pty and both threads' wake-ups; the
// instruction counts of bench/callgrind.sh are the ones to compare.
// SPDX-License-Identifier: MIT
#include "ptyPeers.h"
#include "screens.h"

#include <benchmark/benchmark.h>

using namespace qenbench;

namespace
{

void BM_Pty_Read32_Ours(benchmark::State& state)
{
    PtyLine line;
    if (!line.open()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    SimulatorSlave slave(line);
    DriverHost host(line.terminalFd());
    if (!host.exchange() || host.value(31) != 1000 + 37 * 31) {
        state.SkipWithError("the exchange over the pty failed");
        return;
    }
    for (auto _ : state) {
        if (!host.exchange()) {
            state.SkipWithError("an exchange failed");
            break;
        }
    }
}

void BM_Pty_Read32_Libmodbus(benchmark::State& state)
{
    PtyLine line;
    if (!line.open()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    ModbusSlave slave(line);
    ModbusMaster master(line.path());
    if (!slave.ok() || !master.ok() || !master.exchange() || master.value(31) != 1000 + 37 * 31) {
        state.SkipWithError("the libmodbus exchange over the pty failed");
        return;
    }
    for (auto _ : state) {
        if (!master.exchange()) {
            state.SkipWithError("an exchange failed");
            break;
        }
    }
}

// The same loop while screen threads read and write the image (linkMode 0:
// their writes stay in the image, so the loop's work is the same).
void BM_Contention_PtyLoop(benchmark::State& state)
{
    PtyLine line;
    if (!line.open()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    SimulatorSlave slave(line);
    DriverHost host(line.terminalFd(), 0);
    if (!host.exchange()) {
        state.SkipWithError("the exchange over the pty failed");
        return;
    }
    Screens screens(static_cast<int>(state.range(0)));
    bool good = true;
    for (auto _ : state)
        good = host.exchange() && good;
    screens.stop();
    if (!good)
        state.SkipWithError("an exchange failed");
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["screen_calls_per_s"] =
        benchmark::Counter(static_cast<double>(screens.calls()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Pty_Read32_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Pty_Read32_Libmodbus)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Contention_PtyLoop)
    ->ArgName("screen_threads")
    ->Arg(0)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
