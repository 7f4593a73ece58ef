// qengate under a service manager: the test's own notification socket
// stands in for it, as NOTIFY_SOCKET names it, with the real program,
// plcsim as the PLC and Debian's broker.
// SPDX-License-Identifier: MIT
#include "gatewayTest.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace gwtest;

namespace
{

using Clock = std::chrono::steady_clock;

// The manager's end: a datagram socket that collects what the gateway says.
class NotifySocket
{
  public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        // The kernel's time of arrival: a test descheduled on a busy machine
        // must not see the gateway's keep-alives bunched or spread.
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }

    struct Message {
        std::string text;
        std::chrono::nanoseconds at; // since the epoch, as the kernel took it in
    };
    // Every message until one contains text, that one included; false when
    // none did in time.
    bool until(const std::string& text, int timeoutMs = 10000)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                return false;
            char buf[4096];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, 0);
            if (n < 0)
                return false;
            std::chrono::nanoseconds at = std::chrono::system_clock::now().time_since_epoch();
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
                }
            }
            messages.push_back({std::string(buf, size_t(n)), at});
            if (messages.back().text.find(text) != std::string::npos)
                return true;
        }
    }
    std::vector<Message> messages;
    // Every message so far, for a failure's report.
    std::string all() const
    {
        std::string out;
        for (const Message& m : messages)
            out += "[" + m.text + "] ";
        return out;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// The variable for the children started while it lives.
class ScopedEnv
{
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }

  private:
    const char* name_;
};

constexpr int kWatchdogUs = 1000000;

} // namespace

TEST(GatewayService, TellsTheManagerReadyStateKeepAliveAndStoppingInOrder)
{
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.start());
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    const std::string config = dir.file(
        "gw.json", "{\"mqtt\":{\"port\":" + std::to_string(broker.port()) +
                       ",\"base\":\"plant/l1\"},\"modbus\":{\"port\":0},"
                       "\"tags\":[{\"name\":\"speed\",\"address\":\"D100\",\"type\":\"int16\"}]}");
    qen_test::ChildProcess gateway;
    {
        ScopedEnv socketVar("NOTIFY_SOCKET", dir.file("notify"));
        ScopedEnv watchdogVar("WATCHDOG_USEC", std::to_string(kWatchdogUs));
        ASSERT_TRUE(gateway.start({QENGATE_PATH, "--config", config, "--port", "sim"}));
    }
    std::string ready;
    ASSERT_TRUE(gateway.readLine(&ready, 20000)) << gateway.err();

    // Ready with the state in the same message, then the state as it
    // settles, with keep-alives all along.
    ASSERT_TRUE(manager.until("READY=1")) << manager.all();
    EXPECT_EQ(manager.messages.size(), 1u) << manager.messages.front().text;
    EXPECT_NE(manager.messages.back().text.find("STATUS=line "), std::string::npos);
    // On a slow machine the broker is reached before READY=1, whose status
    // then says so already.
    const std::string connected =
        "STATUS=line up, MQTT broker 127.0.0.1:" + std::to_string(broker.port()) + " connected";
    const bool connectedAtReady = manager.messages.back().text.find(connected) != std::string::npos;
    ASSERT_TRUE(connectedAtReady || manager.until(connected)) << manager.all();
    for (int pings = 0; pings < 3; ++pings)
        ASSERT_TRUE(manager.until("WATCHDOG=1")) << manager.all();
    broker.stop();
    ASSERT_TRUE(manager.until(" lost")) << manager.all();
    ASSERT_TRUE(manager.until("WATCHDOG=1"))
        << manager.all(); // the loop turns on without its broker
    EXPECT_TRUE(gateway.signal(SIGTERM));
    ASSERT_TRUE(manager.until("STOPPING=1")) << manager.all();
    EXPECT_EQ(gateway.wait(), 0) << gateway.err();
    EXPECT_FALSE(manager.until("", 100)) << "a message after STOPPING=1: " << manager.all();

    // Keep-alives far enough apart to cost nothing, near enough that the
    // manager never sees the interval pass without one.
    std::vector<std::chrono::nanoseconds> pings;
    for (const auto& m : manager.messages) {
        if (m.text == "WATCHDOG=1")
            pings.push_back(m.at);
    }
    ASSERT_GE(pings.size(), 4u);
    for (size_t i = 1; i < pings.size(); ++i)
        EXPECT_LT(pings[i] - pings[i - 1], std::chrono::microseconds(kWatchdogUs))
            << "ping " << i << " came " << (pings[i] - pings[i - 1]).count()
            << " ns after the last";
    EXPECT_EQ(std::count_if(manager.messages.begin(), manager.messages.end(),
                            [](const NotifySocket::Message& m) {
                                return m.text.find("READY=1") != std::string::npos;
                            }),
              1);
}
