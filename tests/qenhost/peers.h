// Peers of qenhost in its tests: a program that prints where it can be
// reached (a device path, or "listening HOST:PORT") and is stopped by its pid.
// SPDX-License-Identifier: MIT
#pragma once

#include "childProcess.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class Peer
{
  public:
    // Starts argv and takes its readiness line: the device path of a pty, or
    // "listening HOST:PORT", which becomes "tcp://HOST:PORT".
    bool start(const std::vector<std::string>& argv)
    {
        std::string line;
        if (!process_.start(argv) || !process_.readLine(&line))
            return false;
        const std::string prefix = "listening ";
        if (line.rfind(prefix, 0) == 0)
            port_ = "tcp://" + line.substr(prefix.size());
        else if (line.rfind("/dev/", 0) == 0)
            port_ = line;
        return !port_.empty();
    }
    const std::string& port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    int stop() { return process_.terminate(); }
    int wait() { return process_.wait(); }
    const std::string& err() const { return process_.err(); }

  private:
    qen_test::ChildProcess process_;
    std::string port_;
};

// The first child of a process (qenhost's simulator), or -1.
inline pid_t childOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

// The process group of a process, or -1.
inline pid_t processGroup(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = -1, group = -1;
    fields >> state >> parent >> group;
    return group;
}

// A program run to its end while its peak memory is sampled from /proc.
struct Sampled {
    int status = -1;
    double seconds = 0;
    long peakKb = -1; // VmHWM, the resident high-water mark
    std::string out;
    std::string err;
};

// Runs argv until it ends or timeoutMs passes; onLine(line, pid) sees every
// line of its standard output as it comes (return false to stop looking).
template <typename OnLine>
Sampled runSampled(const std::vector<std::string>& argv, int timeoutMs, OnLine onLine)
{
    using clock = std::chrono::steady_clock;
    Sampled r;
    qen_test::ChildProcess p;
    const auto t0 = clock::now();
    if (!p.start(argv))
        return r;
    const auto deadline = t0 + std::chrono::milliseconds(timeoutMs);
    bool looking = true;
    while (p.running() && clock::now() < deadline) {
        const long hwm = p.statusKb("VmHWM");
        r.peakKb = hwm > r.peakKb ? hwm : r.peakKb;
        std::string line;
        if (p.readLine(&line, 20) && looking)
            looking = onLine(line, p.pid());
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    r.status = p.wait(int(left > 0 ? left : 1));
    r.seconds = std::chrono::duration<double>(clock::now() - t0).count();
    r.out = p.out();
    r.err = p.err();
    return r;
}
