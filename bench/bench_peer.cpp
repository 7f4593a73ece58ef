// Time per exchange of 32 registers over a pseudo-terminal: our host loop
// and driver against the simulator, libmodbus's master against its slave.
// The figures include the kernel's pty and both threads' wake-ups; the
// instruction counts of bench/callgrind.sh are the ones to compare.
#include "ptyPeers.h"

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

BENCHMARK(BM_Pty_Read32_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Pty_Read32_Libmodbus)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
