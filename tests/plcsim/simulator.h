// Starting build/bin/plcsim for a test, and talking to it as a host would.
// SPDX-License-Identifier: MIT
#pragma once

#include "childProcess.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace plcsim_test
{

inline long long msNow()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// plcsim as a test's child. Its log goes to a file, never to a pipe that
// fills while the test talks to it over the line. Its deadlines stretch by
// the build's time scale; Line's are the host's reply timeouts, part of what
// a test checks.
class Simulator
{
  public:
    static constexpr int kReadyMs = 5000; // the readiness line
    static constexpr int kEndMs = 5000;   // the end, on its own or after SIGTERM

    bool start(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{PLCSIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return child_.start(argv, qen_test::ChildProcess::Errors::File);
    }

    // One line of standard output (the readiness line: a device path or
    // "listening HOST:PORT"); empty when none came in time.
    std::string readLine(int timeoutMs = kReadyMs)
    {
        std::string line;
        return child_.readLine(&line, timeoutMs) ? line : std::string();
    }

    // Stops the simulator by its pid and returns its exit status.
    int stop() { return child_.terminate(kEndMs); }
    // The exit status once it has ended; see ChildProcess::wait().
    int wait(int timeoutMs = kEndMs) { return child_.wait(timeoutMs); }
    bool signal(int sig) { return child_.signal(sig); }

    const std::string& err() const { return child_.err(); }
    const std::string& out() const { return child_.out(); }
    pid_t pid() const { return child_.pid(); }
    long statusKb(const std::string& field) const { return child_.statusKb(field); }

  private:
    qen_test::ChildProcess child_;
};

// The host end of a pty or a TCP connection.
class Line
{
  public:
    Line() = default;
    Line(const Line&) = delete;
    ~Line()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    bool openPty(const std::string& path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0)
            return false;
        termios t;
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        return tcsetattr(fd_, TCSANOW, &t) == 0;
    }

    // receiveBuffer > 0 fixes the socket's receive buffer, which loopback
    // would otherwise grow to tens of MB.
    bool connectTcp(int port, int receiveBuffer = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        socket_ = true;
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    void closeLine()
    {
        close(fd_);
        fd_ = -1;
    }

    bool send(const QByteArray& b)
    {
        return write(fd_, b.constData(), size_t(b.size())) == b.size();
    }

    // Reads until n bytes came or the time is up; returns what came.
    QByteArray receive(int n, int timeoutMs = 2000)
    {
        QByteArray got;
        const long long end = msNow() + timeoutMs;
        while (got.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            const long long left = end - msNow();
            if (left <= 0 || poll(&p, 1, int(left)) <= 0)
                break;
            // Large reads: under emulation each read costs far more than its bytes.
            char buf[64 * 1024];
            const ssize_t r = read(fd_, buf, size_t(std::min<int>(n - got.size(), sizeof buf)));
            if (r <= 0)
                break;
            got.append(buf, int(r));
        }
        return got;
    }

    // Throws away what arrives until the line has been quiet for quietMs
    // (at most maxMs in all); returns how many bytes went.
    int drain(int quietMs = 0, int maxMs = 3000)
    {
        int dropped = 0;
        const long long end = msNow() + maxMs;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const long long left = end - msNow();
            if (left <= 0 || poll(&p, 1, int(std::min<long long>(quietMs, left))) <= 0)
                return dropped;
            char buf[256];
            const ssize_t r = read(fd_, buf, sizeof buf);
            if (r <= 0)
                return dropped;
            dropped += int(r);
        }
    }

    QByteArray exchange(const QByteArray& request, int replyLen, int timeoutMs = 2000)
    {
        send(request);
        return receive(replyLen, timeoutMs);
    }

    // A peer that never reads: writes these bytes over and over for ms
    // milliseconds, waiting only while the line takes nothing. Returns how many
    // bytes the line took.
    long long flood(const QByteArray& b, int ms, long long maxBytes = LLONG_MAX)
    {
        const int flags = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        long long taken = 0;
        int offset = 0;
        const long long end = msNow() + ms;
        while (msNow() < end && taken < maxBytes) {
            const char* p = b.constData() + offset;
            const size_t n = size_t(std::min<long long>(b.size() - offset, maxBytes - taken));
            const ssize_t w = socket_ ? ::send(fd_, p, n, MSG_NOSIGNAL) : write(fd_, p, n);
            if (w > 0) {
                taken += w;
                offset = int((offset + w) % b.size());
            } else if (w < 0 && errno == EAGAIN) {
                pollfd q{fd_, POLLOUT, 0};
                poll(&q, 1, 10);
            } else {
                break;
            }
        }
        fcntl(fd_, F_SETFL, flags);
        return taken;
    }

  private:
    int fd_ = -1;
    bool socket_ = false;
};

// The port of a "listening 127.0.0.1:PORT" readiness line, -1 for anything else.
inline int listeningPort(const std::string& line)
{
    const std::string prefix = "listening 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0 || line.size() == prefix.size() ||
        line.size() > prefix.size() + 5)
        return -1;
    for (size_t i = prefix.size(); i < line.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return -1;
    }
    return std::stoi(line.substr(prefix.size()));
}

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace plcsim_test
