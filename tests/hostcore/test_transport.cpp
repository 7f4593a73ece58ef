// Each kind of line the tools open, seen from its far end: a pseudo-terminal
// pair and a TCP peer on loopback, and the message of each open that fails.
// SPDX-License-Identifier: MIT
#include "transport.h"

#include "../qengate/loopback.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace hostcore;

namespace
{

// Drives a Transport on one end of a local line while the test holds the other, without a second
// thread. That works because the kernel buffers what is written and completes a TCP connection
// before accept is called, so the two ends can act in turn. What send puts out is read back with
// readUpTo, and what writeAll puts in is taken by collect or readSome. The test's own reads and
// accepts are bounded by a poll, so a missing byte fails a check instead of hanging the run.
constexpr qint64 kWaitNs = 2000000000; // far more than loopback ever takes
constexpr int kWaitMs = 2000;

qint64 soon()
{
    // An absolute time on the nowNs clock, worked out afresh at each call; a loop that must end
    // has to keep one value.
    return nowNs() + kWaitNs;
}

// What comes on fd within the wait, up to n bytes.
std::string readUpTo(int fd, size_t n)
{
    std::string got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The wait applies to each chunk, not to the whole. A timeout, end of file or error
        // returns the bytes so far, so the caller's comparison shows what is missing.
        if (poll(&p, 1, kWaitMs) != 1)
            break;
        char buf[256];
        // Asks for no more than is still wanted, so later bytes stay queued for the next read.
        const ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (k <= 0)
            break;
        got.append(buf, size_t(k));
    }
    return got;
}

void writeAll(int fd, const std::string& bytes)
{
    // A short write fails here, but the assertion returns only from this helper, not from the
    // calling test.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

std::string text(const QString& s)
{
    return s.toStdString();
}

// A pseudo-terminal whose slave the transport opens by its path; the test
// holds the master, as the simulator does.
class PtyLine : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        // The path stays usable after the slave descriptor is closed below, which leaves the
        // transport's own open as the only one on that side.
        path_ = QString::fromLocal8Bit(ptsname(master_));
        ::close(slave);
    }
    void TearDown() override
    {
        if (master_ >= 0)
            ::close(master_);
    }

    int master_ = -1;
    QString path_;
};

TEST_F(PtyLine, OpensRawAtEightBitsWhateverFramingWasAskedAndCarriesBytesBothWays)
{
    LineSettings s;
    s.dataBits = 7;
    s.parity = 'O';
    s.stopBits = 2;
    Transport line;
    QString error;
    ASSERT_TRUE(line.openSerial(path_, s, &error)) << text(error);
    // The name keeps the framing asked for, though the terminal is checked below to run at 8 bits
    // without parity. The 9600 is the default of LineSettings, as no rate is set here.
    EXPECT_EQ(text(line.name()), text(path_) + " 9600 7O2");

    termios t;
    // On Linux, asking the master gives the slave's settings, which are the ones the transport
    // made.
    ASSERT_EQ(tcgetattr(master_, &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CSTOPB), tcflag_t(0));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
    EXPECT_EQ(t.c_oflag & OPOST, tcflag_t(0));

    // Bytes a cooked terminal would change: CR, a NAK, a DEL.
    const std::string frame = "\x05"
                              "00FF\r\x15\x7f";
    Exchange ex;
    ASSERT_TRUE(line.send(QByteArray(frame.data(), int(frame.size())), soon(), &ex));
    EXPECT_EQ(readUpTo(master_, frame.size()), frame);

    writeAll(master_, "\x02reply\r");
    line.collect(7, soon(), &ex);
    EXPECT_EQ(ex.reply.toStdString(), "\x02reply\r");
    EXPECT_FALSE(ex.lost);

    // Nothing waiting: the deadline passes with nothing read, the line up.
    char buf[8];
    EXPECT_EQ(line.readSome(buf, int(sizeof buf), nowNs() + 20000000, &error), 0);
}

TEST_F(PtyLine, TheFarEndClosingIsALostLineWithItsReason)
{
    Transport line;
    QString error;
    ASSERT_TRUE(line.openSerial(path_, LineSettings(), &error)) << text(error);
    ::close(master_);
    // Without this, TearDown would close the same number again, by then perhaps another file's.
    master_ = -1;
    char buf[8];
    // A lost line gives -1, where a deadline that merely passes gives 0.
    EXPECT_EQ(line.readSome(buf, int(sizeof buf), soon(), &error), -1);
    EXPECT_EQ(text(error), "the other side closed the line");
    // Closed for good: nothing is read from or sent on a descriptor reused since.
    error.clear();
    EXPECT_EQ(line.readSome(buf, int(sizeof buf), soon(), &error), -1);
    EXPECT_EQ(text(error), "the line is closed");
    Exchange ex;
    EXPECT_FALSE(line.send(QByteArrayLiteral("x"), soon(), &ex));
    EXPECT_TRUE(ex.lost);
}

// A listener on loopback and the peer it accepted.
class TcpLine : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system pick a free port, so getsockname has to follow bind to learn the
        // number for the URL.
        sockaddr_in sa = gwtest::loopback(0);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        socklen_t len = sizeof sa;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        url_ = QStringLiteral("tcp://127.0.0.1:%1").arg(ntohs(sa.sin_port));
    }
    void TearDown() override
    {
        closePeer();
        ::close(listener_);
    }
    void acceptPeer()
    {
        pollfd p{listener_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
        peer_ = accept(listener_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
    }
    void closePeer()
    {
        if (peer_ >= 0)
            ::close(peer_);
        // Lets TearDown call this again after a test has closed the peer itself.
        peer_ = -1;
    }

    int listener_ = -1;
    int peer_ = -1;
    QString url_;
};

TEST_F(TcpLine, CarriesBytesBothWaysAndSeesThePeerClose)
{
    Transport line;
    QString error;
    ASSERT_TRUE(line.openTcp(url_, kWaitMs, &error)) << text(error);
    EXPECT_EQ(line.name(), url_);
    acceptPeer();

    Exchange ex;
    ASSERT_TRUE(line.send(QByteArrayLiteral("\x05"
                                            "00FF\r"),
                          soon(), &ex));
    EXPECT_EQ(readUpTo(peer_, 6), "\x05"
                                  "00FF\r");
    writeAll(peer_, "\x06");
    line.collect(1, soon(), &ex);
    EXPECT_EQ(ex.reply.toStdString(), "\x06");

    closePeer();
    char buf[8];
    EXPECT_EQ(line.readSome(buf, int(sizeof buf), soon(), &error), -1);
    EXPECT_EQ(text(error), "the other side closed the line");
}

// Without MSG_NOSIGNAL the second send to a reset peer raises SIGPIPE and
// kills the tool; it must fail the send instead.
TEST_F(TcpLine, SendingToAPeerThatWentAwayFailsWithoutASignal)
{
    Transport line;
    QString error;
    ASSERT_TRUE(line.openTcp(url_, kWaitMs, &error)) << text(error);
    acceptPeer();
    closePeer();
    Exchange ex;
    const qint64 end = soon();
    // The first send after the close normally succeeds, since the kernel only queues the byte; the
    // peer's reset then makes a later one fail. ex is cleared only after a success, so the failed
    // exchange keeps its flag and error for the checks. The fixed end stops the loop if no send
    // ever fails.
    while (line.send(QByteArrayLiteral("x"), end, &ex) && nowNs() < end)
        ex.clear();
    EXPECT_TRUE(ex.lost);
    EXPECT_NE(text(ex.error).find("send: "), std::string::npos) << text(ex.error);
}

TEST(TransportOpen, AFailedOpenSaysWhatAndWhy)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string pty = ptsname(master);
    LineSettings odd;
    odd.baud = 12345;
    const std::string closedPort = "tcp://127.0.0.1:" + std::to_string(gwtest::freePort());
    // The odd rate is tried on a real pseudo-terminal, so that the rate is the only thing wrong in
    // its row. System reasons come from strerror, to match the platform's own wording.
    const struct {
        const char* what;
        std::string port;
        LineSettings settings;
        std::string message;
    } cases[] = {
        {"no such device", "/nonexistent/ttyQ0", LineSettings(),
         "/nonexistent/ttyQ0: " + std::string(std::strerror(ENOENT))},
        {"not a terminal", "/dev/null", LineSettings(),
         "/dev/null: not a serial device (" + std::string(std::strerror(ENOTTY)) + ")"},
        {"a rate no line has", pty, odd, pty + ": a serial line cannot run at 12345 baud"},
        {"nothing listens", closedPort, LineSettings(),
         closedPort + ": " + std::strerror(ECONNREFUSED)},
        {"no port", "tcp://127.0.0.1", LineSettings(),
         "tcp://127.0.0.1: the port is missing; expected tcp://HOST:PORT"},
    };
    for (const auto& k : cases) {
        Transport line;
        QString error;
        const QString port = QString::fromStdString(k.port);
        const bool opened = port.startsWith(QLatin1String("tcp://"))
                                ? line.openTcp(port, kWaitMs, &error)
                                : line.openSerial(port, k.settings, &error);
        EXPECT_FALSE(opened) << k.what;
        EXPECT_EQ(text(error), k.message) << k.what;
        char buf[4];
        QString after;
        // A failed open has to leave the transport closed. The separate string shows that the
        // message comes from this read, not from the open.
        EXPECT_EQ(line.readSome(buf, int(sizeof buf), soon(), &after), -1) << k.what;
        EXPECT_EQ(text(after), "the line is closed") << k.what;
    }
    ::close(slave);
    ::close(master);
}

} // namespace
