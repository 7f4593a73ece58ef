// Loopback ports for programs under test and a wait for a condition, for
// the gateway's tests and its benchmark alike.
// SPDX-License-Identifier: MIT
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

namespace gwtest
{

// The loopback address at a port (0: bind lets the kernel choose).
inline sockaddr_in loopback(int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// A port that nothing listens on right now (the kernel's choice).
inline int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// A port below the kernel's ephemeral range, free right now: the servers
// that tests start on port 0 cannot take it between the choice and the
// bind of the broker it is chosen for.
inline int freeLowPort()
{
    constexpr int kFirst = 20000, kCount = 12000;
    static std::mt19937 pick(std::random_device{}());
    for (;;) {
        const int port = kFirst + int(pick() % kCount);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in sa = loopback(port);
        const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (free)
            return port;
    }
}

inline bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sa = loopback(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Until the condition holds or the time is up; true when it held.
template <typename F> bool eventually(F condition, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace gwtest
