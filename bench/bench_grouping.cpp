// Rebuilding the cyclic read list for many host variables, beside its floor:
// one plain stable sort of the same pieces by area and address.
// SPDX-License-Identifier: MIT
#include "benchSupport.h"

#include "Func_Initi.h"
#include "Morlisk_Qen.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace qenbench;

namespace
{

ComInfo info;
constexpr int kMaxPerFrame = 32;

struct AreaShape {
    const char* name;
    int elements; // internal addresses 0 .. elements - 1
    int maxCount; // largest count drawn: a small variable of a screen
    int unit;     // counts are multiples of this ("32CV": two per counter)
};

// The twelve areas; X and Y are numbered in octal by users, but the
// internal address is a plain bit number.
const AreaShape kAreas[] = {
    {"X", 256, 16, 1},  {"Y", 256, 16, 1}, {"M", 8000, 32, 1}, {"SM", 256, 8, 1},
    {"S", 1000, 16, 1}, {"T", 256, 8, 1},  {"C", 256, 8, 1},   {"D", 8000, 8, 1},
    {"SD", 256, 4, 1},  {"TV", 256, 4, 1}, {"CV", 200, 4, 1},  {"32CV", 56, 1, 2},
};
constexpr int kAreaCount = sizeof kAreas / sizeof kAreas[0];

// A piece as the grouping sorts it: 24 bytes, like the driver's own.
struct Piece {
    int64_t start;
    int64_t count;
    int key;
    int area;
};

struct Workload {
    QList<Keyboard> keys;
    std::vector<Piece> pieces;
};

// n variables spread evenly over the areas at random addresses. Every one
// lies inside its area and within one frame, so each is exactly one piece.
Workload makeWorkload(int n)
{
    Workload w;
    w.keys.reserve(n);
    w.pieces.reserve(static_cast<size_t>(n));
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state](uint32_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>((state >> 33) % bound);
    };
    for (int i = 0; i < n; ++i) {
        const int a = next(kAreaCount);
        const AreaShape& shape = kAreas[a];
        const int count = shape.unit * (1 + next(static_cast<uint32_t>(shape.maxCount)));
        const int start = next(static_cast<uint32_t>(shape.elements - count / shape.unit + 1));
        w.keys.append(key(shape.name, start, count));
        w.pieces.push_back({start, count, i, a});
    }
    return w;
}

const Workload& workload(int n)
{
    static std::vector<std::pair<int, Workload>> made;
    for (const auto& entry : made) {
        if (entry.first == n)
            return entry.second;
    }
    made.emplace_back(n, makeWorkload(n));
    return made.back().second;
}

void BM_Grouping_ReCreatReadVarList(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    resetDriver(info, kMaxPerFrame, 2);
    QList<Keyboard> keys = workload(n).keys;
    int blocks = 0;
    for (auto _ : state)
        blocks = ReCreatReadVarList(keys);
    state.counters["blocks"] = blocks;
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_Grouping_PlainStableSort(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<Piece>& pieces = workload(n).pieces;
    std::vector<Piece> work;
    for (auto _ : state) {
        work = pieces;
        std::stable_sort(work.begin(), work.end(), [](const Piece& a, const Piece& b) {
            return a.area != b.area ? a.area < b.area : a.start < b.start;
        });
        benchmark::DoNotOptimize(work.data());
    }
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_Grouping_ReCreatReadVarList)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_Grouping_PlainStableSort)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oAuto);

} // namespace

BENCHMARK_MAIN();
