// plcsim's transports: the pseudo-terminal or TCP listener, and replies paced
// as a serial line would carry them.
#include "server.h"
#include "wireLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plcsim
{

namespace
{

void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

Server::Server(Device& device, const Options& o) : device_(device), o_(o)
{
    charNs_ = o.baud > 0 ? qint64(o.bitsPerChar) * 1000000000 / o.baud : 0;
}

void Server::open()
{
    if (o_.pty)
        openPty();
    else
        openListener();
}

void Server::run(int stopFd)
{
    qint64 nextTick = nowNs() + qint64(o_.tickMs) * 1000000;
    const bool ticking = !o_.counters.isEmpty() || !o_.toggles.isEmpty();
    for (;;) {
        flushDue();
        qint64 deadline = -1;
        // While the peer does not take bytes, POLLOUT wakes us, not the clock.
        if (!out_.empty() && !blocked_)
            deadline = dueTime(out_.front());
        if (ticking && (deadline < 0 || nextTick < deadline))
            deadline = nextTick;

        pollfd fds[2];
        int n = 0;
        fds[n++] = {stopFd, POLLIN, 0};
        const int io = client_ >= 0 ? client_ : listener_;
        short events = POLLIN;
        if (client_ >= 0 && blocked_)
            events |= POLLOUT;
        fds[n++] = {io, events, 0};
        timespec timeout{};
        timespec* tp = nullptr;
        if (deadline >= 0) {
            const qint64 wait = std::max<qint64>(0, deadline - nowNs());
            timeout.tv_sec = time_t(wait / 1000000000);
            timeout.tv_nsec = long(wait % 1000000000);
            tp = &timeout;
        }
        const int ready = ppoll(fds, nfds_t(n), tp, nullptr);
        if (ready < 0 && errno != EINTR) {
            std::perror("plcsim: poll");
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN))
            return;
        if (ticking && nowNs() >= nextTick) {
            device_.tick();
            const qint64 period = qint64(o_.tickMs) * 1000000;
            while (nextTick <= nowNs())
                nextTick += period;
        }
        if (ready <= 0)
            continue;
        if (fds[1].revents & POLLOUT)
            blocked_ = false;
        if (client_ < 0) {
            if (fds[1].revents & POLLIN)
                acceptClient();
        } else if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            receive();
        }
    }
}

void Server::close()
{
    if (!o_.link.isEmpty())
        unlink(qPrintable(o_.link));
}

void Server::openPty()
{
    int slave = -1;
    if (openpty(&client_, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("plcsim: openpty");
        std::exit(1);
    }
    // Raw, so that STX, ETX, ACK and NAK pass unchanged. Keeping the slave
    // open lets clients close and reopen the device without a hang-up.
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    slave_ = slave;
    setNonBlocking(client_);
    const char* path = ttyname(slave);
    if (!path) {
        std::perror("plcsim: ttyname");
        std::exit(1);
    }
    const QByteArray device(path);
    if (!o_.link.isEmpty()) {
        const QByteArray link = o_.link.toLocal8Bit();
        struct stat st;
        if (lstat(link.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            unlink(link.constData());
        if (symlink(device.constData(), link.constData()) != 0) {
            std::fprintf(stderr, "plcsim: --link %s: %s\n", link.constData(), std::strerror(errno));
            std::exit(2);
        }
    }
    std::printf("%s\n", device.constData());
    std::fflush(stdout);
}

void Server::openListener()
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(o_.port));
    inet_pton(AF_INET, qPrintable(o_.host), &addr.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0) {
        std::fprintf(stderr, "plcsim: --listen %s:%d: %s\n", qPrintable(o_.host), o_.port,
                     std::strerror(errno));
        std::exit(2);
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("listening %s:%d\n", qPrintable(o_.host), ntohs(addr.sin_port));
    std::fflush(stdout);
}

void Server::acceptClient()
{
    client_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client_ < 0)
        return;
    const int one = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    logLine(QStringLiteral("client connected"));
}

void Server::dropClient()
{
    ::close(client_);
    client_ = -1;
    out_.clear();
    blocked_ = false;
    rxFree_ = txFree_ = 0;
    device_.resetStream();
    logLine(QStringLiteral("client disconnected"));
}

void Server::receive()
{
    char buf[4096];
    const ssize_t got = read(client_, buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EINTR || o_.pty))
        return;
    if (got <= 0) {
        if (!o_.pty)
            dropClient();
        return;
    }
    const qint64 now = nowNs();
    const QByteArray chunk(buf, int(got));
    // The bytes came in one write; on the line they follow each other.
    const qint64 chunkStart = std::max(now, rxFree_);
    rxFree_ = chunkStart + chunk.size() * charNs_;
    for (Response& r : device_.feed(chunk)) {
        if (!r.skipped.isEmpty())
            logLine(QStringLiteral("rx skipped %1 bytes: %2")
                        .arg(r.skipped.size())
                        .arg(describe(r.skipped)));
        logLine(QStringLiteral("rx ") + describe(r.request));
        const QString note =
            r.fault == Fault::None
                ? QString()
                : QStringLiteral("  [fault %1]").arg(QLatin1String(faultName(r.fault)));
        if (r.reply.isEmpty()) {
            logLine(QStringLiteral("tx nothing") + note);
            continue;
        }
        const qint64 rxEnd = chunkStart + r.endOffset * charNs_;
        const qint64 start =
            std::max(rxEnd + (qint64(o_.turnaroundMs) + r.delayMs) * 1000000, txFree_);
        txFree_ = start + r.reply.size() * charNs_;
        out_.push_back({start, r.reply, 0, QStringLiteral("tx ") + describe(r.reply) + note});
    }
}

void Server::flushDue()
{
    while (!out_.empty() && client_ >= 0 && !blocked_) {
        Segment& s = out_.front();
        const qint64 now = nowNs();
        if (dueTime(s) > now)
            return;
        int due = s.bytes.size();
        if (charNs_ > 0)
            due = int(std::min<qint64>(s.bytes.size(), (now - s.start) / charNs_));
        if (s.sent == 0)
            logLine(s.log);
        const char* p = s.bytes.constData() + s.sent;
        const ssize_t w = o_.pty ? write(client_, p, size_t(due - s.sent))
                                 : send(client_, p, size_t(due - s.sent), MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EAGAIN) {
                blocked_ = true;
            } else if (!o_.pty) {
                dropClient();
            }
            return;
        }
        s.sent += int(w);
        if (s.sent == s.bytes.size())
            out_.pop_front();
    }
}

} // namespace plcsim
