// plcsim's transports: the pseudo-terminal or TCP listener, and replies paced
// as a serial line would carry them.
// SPDX-License-Identifier: MIT
#include "server.h"

#include "log.h"
#include "wireLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plcsim
{

namespace
{

constexpr qint64 kNsPerMs = 1000000;
constexpr qint64 kNsPerSecond = 1000000000;

// The rate the host set on its end of the pseudo-terminal: Linux answers a
// termios query on the master with the slave's settings. 0 when unknown.
qint64 hostRate(int masterFd)
{
    static const struct {
        speed_t code;
        qint64 baud;
    } kSpeeds[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    termios t;
    if (tcgetattr(masterFd, &t) != 0)
        return 0;
    const speed_t code = cfgetospeed(&t);
    for (const auto& e : kSpeeds) {
        if (e.code == code)
            return e.baud;
    }
    return 0;
}

void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

QString faultNote(const Response& r)
{
    return r.fault == Fault::None
               ? QString()
               : QStringLiteral("  [fault %1]").arg(QLatin1String(faultName(r.fault)));
}

// What came in: bytes dropped before the frame, the frame, and "tx nothing"
// when it gets no reply.
void logReceived(const Response& r)
{
    if (r.skippedCount > 0)
        logLine(QStringLiteral("rx skipped %1 bytes: %2%3")
                    .arg(r.skippedCount)
                    .arg(describe(r.skipped), r.skippedCount > quint64(r.skipped.size())
                                                  ? QStringLiteral("...")
                                                  : QString()));
    logLine(QStringLiteral("rx ") + describe(r.request));
    if (r.reply.isEmpty())
        logLine(QStringLiteral("tx nothing") + faultNote(r));
}

// Exit statuses of a transport that cannot be set up: a flag that names
// something unusable, or the system refusing a pseudo-terminal.
constexpr int kBadFlagStatus = 2;
constexpr int kSystemStatus = 1;

QString systemError(const char* call)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(call),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

Server::Server(Device& device, const Options& o) : device_(device), o_(o)
{
    charNs_ = o.baud > 0 ? qint64(o.bitsPerChar) * kNsPerSecond / o.baud : 0;
}

bool Server::open(QString* error, int* status)
{
    return o_.pty ? openPty(error, status) : openListener(error, status);
}

void Server::run(int stopFd)
{
    const qint64 period = qint64(o_.tickMs) * kNsPerMs;
    const bool ticking = !o_.counters.isEmpty() || !o_.toggles.isEmpty();
    qint64 nextTick = nowNs() + period;
    std::vector<pollfd> fds;
    for (;;) {
        for (auto& c : clients_)
            flushDue(*c);
        removeGone();

        fds.clear();
        fds.push_back({stopFd, POLLIN, 0});
        if (listener_ >= 0)
            fds.push_back({listener_, POLLIN, 0});
        const size_t firstClient = fds.size();
        for (const auto& c : clients_)
            fds.push_back({c->fd, events(*c), 0});

        const qint64 deadline = nextDeadline(ticking ? nextTick : -1);
        timespec timeout{};
        timespec* tp = nullptr;
        if (deadline >= 0) {
            const qint64 wait = std::max<qint64>(0, deadline - nowNs());
            timeout.tv_sec = time_t(wait / kNsPerSecond);
            timeout.tv_nsec = long(wait % kNsPerSecond);
            tp = &timeout;
        }
        const int ready = ppoll(fds.data(), nfds_t(fds.size()), tp, nullptr);
        if (ready < 0 && errno != EINTR) {
            hostcore::logLine(
                hostcore::LogLevel::Error,
                QStringLiteral("poll: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN))
            return;
        if (ticking && nowNs() >= nextTick) {
            device_.tick();
            while (nextTick <= nowNs())
                nextTick += period;
        }
        if (ready <= 0)
            continue;
        for (size_t i = firstClient; i < fds.size(); ++i) {
            Client& c = *clients_[i - firstClient];
            if (fds[i].revents & POLLOUT)
                c.blocked = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                receive(c);
        }
        if (listener_ >= 0 && (fds[1].revents & POLLIN))
            acceptClient();
    }
}

short Server::events(const Client& c) const
{
    return short((c.unsent < kOutputCap ? POLLIN : 0) | (c.blocked ? POLLOUT : 0));
}

// When to wake for the earliest reply byte due on a line that takes bytes,
// or for the next tick; -1 when only input can wake us. While a peer takes
// no bytes, POLLOUT wakes us, not the clock.
qint64 Server::nextDeadline(qint64 nextTick) const
{
    qint64 deadline = nextTick;
    for (const auto& c : clients_) {
        if (c->out.empty() || c->blocked)
            continue;
        const qint64 wake = wakeTime(c->out.front());
        if (deadline < 0 || wake < deadline)
            deadline = wake;
    }
    return deadline;
}

qint64 Server::wakeTime(const Segment& s) const
{
    const bool lastByte = s.sent + 1 == s.bytes.size();
    return lastByte && charNs_ > 0 ? dueTime(s) - kLastByteGuardNs : dueTime(s);
}

void Server::close()
{
    // Bytes that connected clients left without a frame count in the summary too.
    for (auto& c : clients_)
        device_.resetStream(c->stream);
    link_.release();
}

bool Server::openPty(QString* error, int* status)
{
    QString why;
    const auto linkFailed = [&] {
        *error = QStringLiteral("--link %1: %2").arg(o_.link, why);
        *status = kBadFlagStatus;
        return false;
    };
    if (!o_.link.isEmpty() && !link_.claim(o_.link, &why))
        return linkFailed();
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        *error = systemError("openpty");
        *status = kSystemStatus;
        return false;
    }
    // Raw, so that STX, ETX, ACK and NAK pass unchanged. Keeping the slave
    // open lets clients close and reopen the device without a hang-up.
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    slave_ = slave;
    setNonBlocking(master);
    clients_.push_back(std::make_unique<Client>());
    clients_.back()->fd = master;
    const char* path = ttyname(slave);
    if (!path) {
        *error = systemError("ttyname");
        *status = kSystemStatus;
        return false;
    }
    const QByteArray device(path);
    if (!o_.link.isEmpty() && !link_.point(device, &why))
        return linkFailed();
    std::printf("%s\n", device.constData());
    std::fflush(stdout);
    return true;
}

bool Server::openListener(QString* error, int* status)
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(o_.port));
    inet_pton(AF_INET, qPrintable(o_.host), &addr.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, int(kMaxClients)) != 0) {
        *error = QStringLiteral("--listen %1:%2: %3")
                     .arg(o_.host)
                     .arg(o_.port)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        *status = kBadFlagStatus;
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("listening %s:%d\n", qPrintable(o_.host), ntohs(addr.sin_port));
    std::fflush(stdout);
    return true;
}

void Server::acceptClient()
{
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    removeGone();
    if (clients_.size() >= kMaxClients) {
        // Refused at once rather than left waiting in the backlog for a reply
        // that would not come.
        ::close(fd);
        logLine(QStringLiteral("client refused: %1 clients are connected").arg(clients_.size()));
        return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients_.push_back(std::make_unique<Client>());
    clients_.back()->fd = fd;
    logLine(QStringLiteral("client connected"));
}

void Server::drop(Client& c)
{
    ::close(c.fd);
    c.gone = true;
    // Its partial frame goes with it: it must not be glued to another's bytes.
    device_.resetStream(c.stream);
    logLine(QStringLiteral("client disconnected"));
}

void Server::removeGone()
{
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const std::unique_ptr<Client>& c) { return c->gone; }),
                   clients_.end());
}

void Server::receive(Client& c)
{
    if (c.unsent >= kOutputCap) {
        // Only a hang-up or an error woke us: a TCP peer that went away while
        // its replies were stuck will take none of them.
        if (!o_.pty)
            drop(c);
        return;
    }
    char buf[4096];
    const ssize_t got = read(c.fd, buf, sizeof buf);
    // A pty is never dropped: its clients come and go behind the slave we hold.
    if (got < 0 && (errno == EAGAIN || errno == EINTR || o_.pty))
        return;
    if (got <= 0) {
        if (!o_.pty)
            drop(c);
        return;
    }
    queueReplies(c, QByteArray(buf, int(got)));
}

void Server::queueReplies(Client& c, const QByteArray& chunk)
{
    // A UART at one rate makes nothing of characters sent at another: no
    // frame begins, and no partial one survives them.
    if (o_.strictBaud) {
        const qint64 rate = hostRate(c.fd);
        if (rate != o_.baud) {
            device_.resetStream(c.stream);
            logLine(QStringLiteral("rx %1 bytes at %2 baud, not %3: noise, no reply")
                        .arg(chunk.size())
                        .arg(rate)
                        .arg(o_.baud));
            return;
        }
    }
    const qint64 now = nowNs();
    // The bytes came in one write; on the line they follow each other.
    const qint64 chunkStart = std::max(now, c.rxFree);
    c.rxFree = chunkStart + chunk.size() * charNs_;
    for (Response& r : device_.feed(c.stream, chunk)) {
        // The log's texts are made only when they will be printed.
        if (logging())
            logReceived(r);
        if (r.reply.isEmpty())
            continue;
        const qint64 rxEnd = chunkStart + r.endOffset * charNs_;
        const qint64 start =
            std::max(rxEnd + (qint64(o_.turnaroundMs) + r.delayMs) * kNsPerMs, c.txFree);
        c.txFree = start + r.reply.size() * charNs_;
        const QString log =
            logging() ? QStringLiteral("tx ") + describe(r.reply) + faultNote(r) : QString();
        c.out.push_back({start, r.reply, 0, log});
        c.unsent += r.reply.size();
    }
}

// Writes every byte whose time has come, in as few writes as possible.
void Server::flushDue(Client& c)
{
    while (!c.out.empty() && !c.gone && !c.blocked) {
        Segment& s = c.out.front();
        const qint64 now = nowNs();
        if (dueTime(s) > now)
            return;
        int due = s.bytes.size();
        if (charNs_ > 0)
            due = int(std::min<qint64>(s.bytes.size(), (now - s.start) / charNs_));
        if (s.sent == 0)
            logLine(s.log);
        const char* p = s.bytes.constData() + s.sent;
        const ssize_t w = o_.pty ? write(c.fd, p, size_t(due - s.sent))
                                 : send(c.fd, p, size_t(due - s.sent), MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EAGAIN)
                c.blocked = true;
            else if (!o_.pty && errno != EINTR)
                drop(c);
            return;
        }
        s.sent += int(w);
        c.unsent -= w;
        if (s.sent == s.bytes.size())
            c.out.pop_front();
    }
}

} // namespace plcsim
