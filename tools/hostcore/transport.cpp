// Serial, pseudo-terminal and TCP lines on plain file descriptors, one table
// of calls per kind, with deadlines on every wait.
// SPDX-License-Identifier: MIT
#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace hostcore
{

namespace
{

// Carries one request and its reply at a time over a non-blocking descriptor, serial or TCP.
// openSerial and openTcp store their parameters and hand over to reopen, which sets fd_ only once
// the line is ready for use. An exchange then runs clearInput, send and collect in that order on
// one Exchange, which gathers the discarded bytes, the times, the reply and the error. Waits for
// readiness go through waitFd with an absolute monotonic deadline. A failed read or send closes
// the descriptor, so later calls find the line lost.
constexpr char kNak = 0x15;
constexpr int kStaleShown = 64;    // discarded bytes kept for the trace
constexpr qint64 kDrainCap = 4096; // more waiting than this: the line is busy

struct Speed {
    int baud;
    speed_t code;
};
// Keep the rates rising: supportedBauds hands them out in this order.
const Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}};

// Matches exactly, without rounding: 9601 is refused. On false, *out is left unset.
bool speedConstant(int baud, speed_t* out)
{
    for (const Speed& e : kSpeeds) {
        if (e.baud == baud) {
            *out = e.code;
            return true;
        }
    }
    return false;
}

// Call it before anything else can change errno; the error paths here build their message first
// and close the descriptor after.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Waits for fd to become ready until deadlineNs; false on timeout.
bool waitFd(int fd, short events, qint64 deadlineNs, short* revents)
{
    for (;;) {
        // Worked out again on each pass, so a signal that interrupts the wait does not lengthen
        // it.
        const qint64 left = deadlineNs - nowNs();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        // 1.5 s left becomes tv_sec 1 and tv_nsec 500000000.
        timespec ts{time_t(left / 1000000000), long(left % 1000000000)};
        const int n = ppoll(&p, 1, &ts, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        *revents = p.revents;
        // An error or a hangup also counts as ready; the caller's next read, write or SO_ERROR
        // query tells which it was.
        return true;
    }
}

// Asks without waiting. poll reports the hangup and error bits even though only POLLIN is
// requested.
bool hungUp(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace

qint64 nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened before the multiplication, which would overflow 32 bits from 3 s on.
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Transport::~Transport()
{
    closeFd();
}

void Transport::closeFd()
{
    if (fd_ >= 0)
        backend_->close(fd_);
    fd_ = -1;
}

QList<int> supportedBauds()
{
    QList<int> bauds;
    for (const Speed& e : kSpeeds)
        bauds << e.baud;
    return bauds;
}

bool isSupportedBaud(int baud)
{
    speed_t ignored;
    return speedConstant(baud, &ignored);
}

bool parseTcpUrl(const QString& url, QString* host, quint16* port, QString* error)
{
    constexpr int kLastPort = 65535;
    const QString rest = url.mid(int(std::strlen("tcp://")));
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    const QString portText = colon >= 0 ? rest.mid(colon + 1) : QString();
    bool ok = false;
    // Parsed wider than a port, so that 70000 is reported as out of range and not as something
    // other than a number.
    const qlonglong number = portText.toLongLong(&ok, 10);
    QString why;
    if (!url.startsWith(QLatin1String("tcp://")))
        why = QStringLiteral("expected tcp://HOST:PORT");
    else if (colon <= 0)
        why = colon < 0 || portText.isEmpty() ? QStringLiteral("the port is missing")
                                              : QStringLiteral("the host is missing");
    else if (portText.isEmpty())
        why = QStringLiteral("the port is missing");
    else if (!ok)
        why = QStringLiteral("'%1' is not a port number").arg(portText);
    else if (number < 1 || number > kLastPort)
        why = QStringLiteral("port %1 is out of range 1 to %2").arg(number).arg(kLastPort);
    // The first failing test above has set the reason; *host and *port are written only when there
    // is none.
    if (!why.isEmpty()) {
        *error = QStringLiteral("%1: %2; expected tcp://HOST:PORT").arg(url, why);
        return false;
    }
    *host = rest.left(colon);
    *port = quint16(number);
    return true;
}

namespace
{

// The descriptor of a terminal device, non-blocking; -1 with the reason.
int openTerminal(const QString& path, QString* error)
{
    const QByteArray p = path.toLocal8Bit();
    const int fd = ::open(p.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        *error = QStringLiteral("%1: %2").arg(path, errnoText());
    return fd;
}

// The character framing of a real line: data bits, parity, stop bits.
tcflag_t framingFlags(const LineSettings& o)
{
    tcflag_t c = o.dataBits == 5 ? CS5 : o.dataBits == 6 ? CS6 : o.dataBits == 7 ? CS7 : CS8;
    if (o.parity != 'N')
        c |= PARENB;
    if (o.parity == 'O')
        c |= PARODD;
    if (o.stopBits == 2)
        c |= CSTOPB;
    return c;
}

// Puts the terminal in raw mode at the target's speed, with this character
// framing; closes it and returns -1 with the reason when it cannot.
int setRaw(int fd, const LineTarget& target, tcflag_t framing, QString* error)
{
    const QString& path = target.path;
    termios t;
    speed_t speed = B0;
    QString why;
    if (tcgetattr(fd, &t) != 0)
        why = QStringLiteral("%1: not a serial device (%2)").arg(path, errnoText());
    else if (!speedConstant(target.settings.baud, &speed))
        why = QStringLiteral("%1: a serial line cannot run at %2 baud")
                  .arg(path)
                  .arg(target.settings.baud);
    if (why.isEmpty()) {
        cfmakeraw(&t);
        t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        t.c_cflag |= CLOCAL | CREAD | framing;
        t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
        // With the descriptor non-blocking, a read of an empty line then
        // fails with EAGAIN at once, and reads 0 only on a hangup, which
        // spares a poll for the hangup after every read that finds nothing.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        if (tcsetattr(fd, TCSANOW, &t) != 0)
            why = QStringLiteral("%1: cannot set the line (%2)").arg(path, errnoText());
    }
    if (why.isEmpty())
        return fd;
    *error = why;
    ::close(fd);
    return -1;
}

int openSerialLine(const LineTarget& t, QString* error)
{
    const int fd = openTerminal(t.path, error);
    return fd < 0 ? -1 : setRaw(fd, t, framingFlags(t.settings), error);
}

// A pseudo-terminal has no character framing: Linux keeps it at 8 bits
// without parity and refuses other framings once it has been set.
int openPtyLine(const LineTarget& t, QString* error)
{
    const int fd = openTerminal(t.path, error);
    return fd < 0 ? -1 : setRaw(fd, t, CS8, error);
}

// Starts a non-blocking connect to one address and waits for it until the
// target's timeout; -1 with the reason.
int connectOne(const addrinfo& a, int timeoutMs, QString* why)
{
    const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0)
        return -1;
    if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS) {
        *why = errnoText();
        ::close(fd);
        return -1;
    }
    short revents = 0;
    if (!waitFd(fd, POLLOUT, nowNs() + qint64(timeoutMs) * 1000000, &revents)) {
        *why = QStringLiteral("connection timed out");
        ::close(fd);
        return -1;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
        *why = QString::fromLocal8Bit(std::strerror(soError));
        ::close(fd);
        return -1;
    }
    // A frame is one short write that waits for its reply: no coalescing.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

QString describeTcp(const LineTarget& t)
{
    return QStringLiteral("tcp://%1:%2").arg(t.host).arg(t.port);
}

// Each address the host resolves to, in turn, until one connects.
int openTcpLine(const LineTarget& t, QString* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const QByteArray host = t.host.toLocal8Bit();
    const QByteArray port = QByteArray::number(t.port);
    const int rc = getaddrinfo(host.constData(), port.constData(), &hints, &res);
    if (rc != 0) {
        *error =
            QStringLiteral("%1: %2").arg(describeTcp(t), QString::fromLocal8Bit(gai_strerror(rc)));
        return -1;
    }
    QString why = QStringLiteral("no address");
    int fd = -1;
    for (const addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next)
        fd = connectOne(*a, t.connectTimeoutMs, &why);
    freeaddrinfo(res);
    if (fd < 0)
        *error = QStringLiteral("%1: %2").arg(describeTcp(t), why);
    return fd;
}

// A terminal in raw mode reads 0 when nothing waits; only a hangup (the
// other side of a pty closed, an adapter unplugged) ends it.
int readTerminal(int fd, char* buf, int size, QString* error)
{
    for (;;) {
        const ssize_t n = ::read(fd, buf, size_t(size));
        if (n > 0)
            return int(n);
        if (n < 0 && errno == EINTR)
            continue;
        if ((n < 0 && errno == EAGAIN) || (n == 0 && !hungUp(fd)))
            return 0;
        *error = n == 0 ? QStringLiteral("the other side closed the line")
                        : QStringLiteral("read: %1").arg(errnoText());
        return -1;
    }
}

int readSocket(int fd, char* buf, int size, QString* error)
{
    for (;;) {
        const ssize_t n = ::read(fd, buf, size_t(size));
        if (n > 0)
            return int(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        *error = n == 0 ? QStringLiteral("the other side closed the line")
                        : QStringLiteral("read: %1").arg(errnoText());
        return -1;
    }
}

// What the write of a line found: bytes taken, 0 when it would wait.
int writeResult(ssize_t n, QString* error)
{
    if (n >= 0 || errno == EAGAIN)
        return n > 0 ? int(n) : 0;
    *error = QStringLiteral("send: %1").arg(errnoText());
    return -1;
}

int writeTerminal(int fd, const char* bytes, int size, QString* error)
{
    ssize_t n;
    do
        n = ::write(fd, bytes, size_t(size));
    while (n < 0 && errno == EINTR);
    return writeResult(n, error);
}

// A peer that went away must fail the send, not raise SIGPIPE.
int writeSocket(int fd, const char* bytes, int size, QString* error)
{
    ssize_t n;
    do
        n = ::send(fd, bytes, size_t(size), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return writeResult(n, error);
}

void closeDescriptor(int fd)
{
    ::close(fd);
}

QString describeSerial(const LineTarget& t)
{
    const LineSettings& o = t.settings;
    return QStringLiteral("%1 %2 %3%4%5")
        .arg(t.path)
        .arg(o.baud)
        .arg(o.dataBits)
        .arg(QLatin1Char(o.parity))
        .arg(o.stopBits);
}

const LineBackend kSerialLine = {"serial",      openSerialLine,  readTerminal,
                                 writeTerminal, closeDescriptor, describeSerial};
const LineBackend kPtyLine = {"pty",         openPtyLine,     readTerminal,
                              writeTerminal, closeDescriptor, describeSerial};
const LineBackend kTcpLine = {"tcp",       openTcpLine,     readSocket,
                              writeSocket, closeDescriptor, describeTcp};

// Unix98 pseudo-terminal slaves have the majors 136 to 143.
bool isPtySlave(const QString& path)
{
    struct stat st;
    return stat(path.toLocal8Bit().constData(), &st) == 0 && S_ISCHR(st.st_mode) &&
           major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

} // namespace

bool Transport::openSerial(const QString& path, const LineSettings& o, QString* error)
{
    LineTarget t;
    t.path = path;
    t.settings = o;
    return open(isPtySlave(path) ? kPtyLine : kSerialLine, t, error);
}

bool Transport::openTcp(const QString& url, int timeoutMs, QString* error)
{
    LineTarget t;
    if (!parseTcpUrl(url, &t.host, &t.port, error))
        return false;
    t.connectTimeoutMs = timeoutMs;
    return open(kTcpLine, t, error);
}

bool Transport::open(const LineBackend& backend, const LineTarget& target, QString* error)
{
    closeFd();
    backend_ = &backend;
    name_ = backend.describe(target);
    fd_ = backend.open(target, error);
    return fd_ >= 0;
}

bool Transport::sendAll(const QByteArray& frame, qint64 deadlineNs, QString* error)
{
    int done = 0;
    while (done < frame.size()) {
        const int n = backend_->write(fd_, frame.constData() + done, frame.size() - done, error);
        if (n < 0)
            return false;
        done += n;
        short revents = 0;
        if (n == 0 && !waitFd(fd_, POLLOUT, deadlineNs, &revents)) {
            *error = QStringLiteral("the line takes no more bytes");
            return false;
        }
    }
    return true;
}

int Transport::readSome(char* buf, int size, qint64 deadlineNs, QString* error)
{
    if (fd_ < 0) {
        *error = QStringLiteral("the line is closed");
        return -1;
    }
    for (;;) {
        const int n = backend_->read(fd_, buf, size, error);
        if (n > 0)
            return n;
        if (n < 0) {
            closeFd();
            return -1;
        }
        short revents = 0;
        if (deadlineNs <= nowNs() || !waitFd(fd_, POLLIN, deadlineNs, &revents))
            return 0;
    }
}

void Transport::discard(const char* bytes, int n, Exchange* ex)
{
    const int keep = std::min(n, kStaleShown - int(ex->stale.size()));
    if (keep > 0)
        ex->stale.append(bytes, keep);
    if (n > 0 && ex->staleCount == 0)
        ex->firstStaleNs = nowNs();
    ex->staleCount += n;
}

Input Transport::clearInput(qint64 quietNs, qint64 deadlineNs, Exchange* ex)
{
    char buf[512];
    qint64 drained = 0;
    for (;;) {
        // Without a quiet time only what is waiting now is taken.
        const qint64 until = quietNs > 0 ? std::min(deadlineNs, nowNs() + quietNs) : 0;
        const int n = readSome(buf, int(sizeof buf), until, &ex->error);
        if (n < 0) {
            ex->lost = true;
            return Input::Lost;
        }
        // No bytes came, but the deadline may have cut the wait short: with 20 ms of quiet asked
        // and 5 ms left, silence proves too little and the result is Busy.
        if (n == 0)
            return quietNs > 0 && nowNs() >= deadlineNs ? Input::Busy : Input::Quiet;
        discard(buf, n, ex);
        drained += n;
        // Bounds the loop on a line that never stops sending, by amount as well as by time.
        if (drained > kDrainCap || nowNs() >= deadlineNs)
            return Input::Busy;
    }
}

bool Transport::send(const QByteArray& frame, qint64 deadlineNs, Exchange* ex)
{
    // Taken before the first byte goes out, so the time up to doneNs includes writing the frame.
    ex->sentNs = nowNs();
    ex->sent = true;
    if (fd_ < 0 || !sendAll(frame, deadlineNs, &ex->error)) {
        // A timeout closes the line too, since part of the frame may already be out and cannot be
        // taken back.
        closeFd();
        ex->lost = true;
        return false;
    }
    return true;
}

void Transport::collect(int replyLen, qint64 deadlineNs, Exchange* ex)
{
    char buf[1024];
    while (ex->reply.size() < replyLen) {
        // Never asks beyond the reply's end: with 4 of 6 bytes in, it asks for 2. Anything further
        // stays queued for the next clearInput to count as stale.
        const int want = std::min<int>(int(sizeof buf), replyLen - ex->reply.size());
        const int n = readSome(buf, want, deadlineNs, &ex->error);
        if (n < 0) {
            ex->lost = true;
            break;
        }
        // The deadline passed: the reply stays short or empty, and the line is not marked lost.
        if (n == 0)
            break;
        ex->reply.append(buf, n);
        // A NAK is the whole of a refusal; nothing follows it.
        if (ex->reply.at(0) == kNak)
            break;
    }
    // Set however the loop ended, so a timeout or a lost line has an end time as well.
    ex->doneNs = nowNs();
}

} // namespace hostcore
