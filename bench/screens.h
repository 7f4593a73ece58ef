// Screen threads for the contention figures: each reads and writes the
// register image as fast as it can until told to stop.
// SPDX-License-Identifier: MIT
#ifndef QEN_BENCH_SCREENS_H
#define QEN_BENCH_SCREENS_H

#include "benchSupport.h"

#include "Func_GetOrSetData.h"

#include <atomic>
#include <thread>
#include <vector>

namespace qenbench
{

// One screen: reads 16 registers and writes 4, over and over, on the block
// the communication loop refreshes.
inline void screenThread(int id, const std::atomic<bool>& stop, std::atomic<int>& running,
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

// Starts n screen threads and stops them when it goes out of scope; the
// calls they made are counted in calls().
class Screens
{
  public:
    explicit Screens(int n)
    {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back(screenThread, i, std::cref(stop_), std::ref(running_),
                                  std::ref(calls_));
        while (running_.load() < n)
            std::this_thread::yield();
    }
    ~Screens() { stop(); }
    void stop()
    {
        stop_.store(true);
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }
    long calls() const { return calls_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> running_{0};
    std::atomic<long> calls_{0};
    std::vector<std::thread> threads_;
};

} // namespace qenbench

#endif
