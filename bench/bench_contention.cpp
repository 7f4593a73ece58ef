// The communication loop's exchange rate alone and while screen threads read
// and write the register image as fast as they can.
#include "benchSupport.h"
#include "screens.h"

#include "Func_GetOrSetData.h"
#include "Func_Initi.h"
#include "Morlisk_Qen.h"

#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
