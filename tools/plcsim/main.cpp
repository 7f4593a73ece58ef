// plcsim: a PLC at the far end of a pseudo-terminal or a TCP socket.
#include "plcsim_core.h"

#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>

using namespace plcsim;

namespace
{

const char kHelp[] = R"(usage: plcsim (--pty [--link PATH] | --listen [HOST:]PORT) [options]

A PLC that answers the ASCII programming-port protocol: block read (E00),
block write (E10), force on/off (E7/E8). Bad frames get NAK (0x15); bytes
before STX are dropped. Ends cleanly on SIGINT or SIGTERM.

Transport (exactly one):
  --pty                 open a pseudo-terminal (raw mode); its device path is
                        the first line of standard output
  --link PATH           with --pty: also make a symlink PATH to it (removed at exit)
  --listen [HOST:]PORT  serve TCP, one client at a time; HOST defaults to
                        127.0.0.1, PORT 0 picks a free port; prints
                        "listening HOST:PORT" as the first line of standard output

Wire timing:
  --baud N              pace replies as a line of N baud would (0: no pacing, the
                        default); the request's own transfer time is counted too
  --bits-per-char N     bits per character on the line (default 10)
  --turnaround MS       the device's reaction time before it replies (default 0)

Values:
  --load FILE           preset memory from lines such as "D100 = 1234", "M5 = 1",
                        "X17 = 1" (X and Y octal), "32CV200 = 70000"; '#' comments;
                        "@HHHH = 0xHH" sets a raw byte that no area names
  --dump FILE           write every non-zero element in the same form at exit
  --count ADDR          add 1 to a word element (D, SD, TV, CV, 32CV) every tick;
                        may be given more than once
  --toggle ADDR         flip a bit element (X, Y, M, SM, S, T, C) every tick;
                        may be given more than once
  --tick MS             period of --count and --toggle (default 100)

Faults (at most one per frame; probabilities add up to 1 at most):
  --fault KIND=P        inject KIND with probability P per frame; KIND is one of
                          noreply   no reply at all
                          checksum  a wrong checksum (an ACK becomes another byte)
                          nak       NAK instead of the reply; the request is not executed
                          truncate  only the first part of the reply
                          garbage   1 to 8 extra bytes after the reply
                          delay     the reply comes --delay-ms later
                        may be given once per kind
  --delay-ms MS         extra delay of a "delay" fault (default 1000)
  --fail-next N         fail exactly the next N frames with --fail-kind
  --fail-kind KIND      the fault of --fail-next (default noreply)
  --seed N              seed of the fault draws, for repeatable runs (default:
                        random; the summary shows it)

Output:
  --log                 print every frame received and sent, with a timestamp,
                        on standard error
  --help                this text

At exit a one-line summary of frames per command and faults injected goes to
standard error. Exit status: 0 on a clean end, 2 for bad flags or files.
)";

[[noreturn]] void usage(const QString& message)
{
    std::fprintf(stderr, "plcsim: %s\nTry 'plcsim --help'.\n", qPrintable(message));
    std::exit(2);
}

struct Options {
    bool pty = false;
    QString link;
    bool listen = false;
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;
    qint64 baud = 0;
    int bitsPerChar = 10;
    int turnaroundMs = 0;
    QString load;
    QString dump;
    QStringList counters;
    QStringList toggles;
    int tickMs = 100;
    std::vector<std::pair<Fault, double>> faults;
    int delayMs = 1000;
    int failNext = 0;
    Fault failKind = Fault::NoReply;
    bool seedSet = false;
    quint64 seed = 0;
    bool log = false;
};

qint64 number(const QString& flag, const QString& text, qint64 low, qint64 high)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok, 10);
    if (!ok || v < low || v > high)
        usage(QStringLiteral("%1: '%2' is not a number from %3 to %4")
                  .arg(flag, text)
                  .arg(low)
                  .arg(high));
    return v;
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    for (int i = 0; i < args.size(); ++i) {
        QString flag = args[i];
        QString value;
        bool inlineValue = false;
        const int eq = flag.indexOf(QLatin1Char('='));
        if (flag.startsWith(QLatin1String("--")) && eq > 0) {
            value = flag.mid(eq + 1);
            flag = flag.left(eq);
            inlineValue = true;
        }
        auto arg = [&]() -> QString {
            if (inlineValue)
                return value;
            if (i + 1 >= args.size())
                usage(QStringLiteral("%1 needs a value").arg(flag));
            return args[++i];
        };
        auto noValue = [&]() {
            if (inlineValue)
                usage(QStringLiteral("%1 takes no value").arg(flag));
        };
        if (flag == QLatin1String("--help") || flag == QLatin1String("-h")) {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (flag == QLatin1String("--pty")) {
            noValue();
            o.pty = true;
        } else if (flag == QLatin1String("--link")) {
            o.link = arg();
        } else if (flag == QLatin1String("--listen")) {
            o.listen = true;
            const QString v = arg();
            const int colon = v.lastIndexOf(QLatin1Char(':'));
            if (colon > 0)
                o.host = v.left(colon);
            if (o.host == QLatin1String("localhost"))
                o.host = QStringLiteral("127.0.0.1");
            in_addr probe{};
            if (inet_pton(AF_INET, qPrintable(o.host), &probe) != 1)
                usage(QStringLiteral("--listen: '%1' is not an IPv4 address").arg(o.host));
            o.port = int(number(flag, v.mid(colon + 1), 0, 65535));
        } else if (flag == QLatin1String("--baud")) {
            o.baud = number(flag, arg(), 0, 100000000);
        } else if (flag == QLatin1String("--bits-per-char")) {
            o.bitsPerChar = int(number(flag, arg(), 1, 64));
        } else if (flag == QLatin1String("--turnaround")) {
            o.turnaroundMs = int(number(flag, arg(), 0, 600000));
        } else if (flag == QLatin1String("--load")) {
            o.load = arg();
        } else if (flag == QLatin1String("--dump")) {
            o.dump = arg();
        } else if (flag == QLatin1String("--count")) {
            o.counters << arg();
        } else if (flag == QLatin1String("--toggle")) {
            o.toggles << arg();
        } else if (flag == QLatin1String("--tick")) {
            o.tickMs = int(number(flag, arg(), 1, 3600000));
        } else if (flag == QLatin1String("--fault")) {
            const QString v = arg();
            const int sep = v.indexOf(QLatin1Char('='));
            Fault kind = Fault::None;
            if (sep < 0 || !parseFault(v.left(sep), &kind) || kind == Fault::None)
                usage(
                    QStringLiteral("--fault: expected KIND=P with KIND one of noreply checksum nak "
                                   "truncate garbage delay, got '%1'")
                        .arg(v));
            bool ok = false;
            const double p = v.mid(sep + 1).toDouble(&ok);
            if (!ok || !(p >= 0.0 && p <= 1.0))
                usage(QStringLiteral("--fault: probability '%1' is not between 0 and 1")
                          .arg(v.mid(sep + 1)));
            o.faults.emplace_back(kind, p);
        } else if (flag == QLatin1String("--delay-ms")) {
            o.delayMs = int(number(flag, arg(), 0, 600000));
        } else if (flag == QLatin1String("--fail-next")) {
            o.failNext = int(number(flag, arg(), 0, 1000000000));
        } else if (flag == QLatin1String("--fail-kind")) {
            const QString v = arg();
            if (!parseFault(v, &o.failKind) || o.failKind == Fault::None)
                usage(QStringLiteral("--fail-kind: unknown fault '%1'").arg(v));
        } else if (flag == QLatin1String("--seed")) {
            bool ok = false;
            o.seed = arg().toULongLong(&ok, 10);
            if (!ok)
                usage(QStringLiteral("--seed: not a non-negative integer"));
            o.seedSet = true;
        } else if (flag == QLatin1String("--log")) {
            noValue();
            o.log = true;
        } else {
            usage(QStringLiteral("unknown flag '%1'").arg(args[i]));
        }
    }
    if (o.pty == o.listen)
        usage(QStringLiteral("give exactly one of --pty and --listen"));
    if (!o.link.isEmpty() && !o.pty)
        usage(QStringLiteral("--link needs --pty"));
    return o;
}

qint64 nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool logging = false;

void logLine(const QString& text)
{
    if (!logging)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    std::fprintf(stderr, "%02d:%02d:%02d.%03ld %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                 ts.tv_nsec / 1000000, qPrintable(text));
}

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    const ssize_t ignored = write(signalPipe[1], &c, 1);
    (void)ignored;
}

void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A reply on its way out: byte i is handed over once it would have fully
// arrived on the line, at start + (i + 1) * charNs.
struct Segment {
    qint64 start;
    QByteArray bytes;
    int sent = 0;
    QString log;
};

class Server
{
  public:
    Server(Device& device, const Options& o) : device_(device), o_(o)
    {
        charNs_ = o.baud > 0 ? qint64(o.bitsPerChar) * 1000000000 / o.baud : 0;
    }

    // Sets up the transport and prints the readiness line.
    void open()
    {
        if (o_.pty)
            openPty();
        else
            openListener();
    }

    void run()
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
            fds[n++] = {signalPipe[0], POLLIN, 0};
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

    void close()
    {
        if (!o_.link.isEmpty())
            unlink(qPrintable(o_.link));
    }

  private:
    void openPty()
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
                std::fprintf(stderr, "plcsim: --link %s: %s\n", link.constData(),
                             std::strerror(errno));
                std::exit(2);
            }
        }
        std::printf("%s\n", device.constData());
        std::fflush(stdout);
    }

    void openListener()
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

    void acceptClient()
    {
        client_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client_ < 0)
            return;
        const int one = 1;
        setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        logLine(QStringLiteral("client connected"));
    }

    void dropClient()
    {
        ::close(client_);
        client_ = -1;
        out_.clear();
        blocked_ = false;
        rxFree_ = txFree_ = 0;
        device_.resetStream();
        logLine(QStringLiteral("client disconnected"));
    }

    void receive()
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

    qint64 dueTime(const Segment& s) const { return s.start + (s.sent + 1) * charNs_; }

    // Writes every byte whose time has come, in as few writes as possible.
    void flushDue()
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

    Device& device_;
    const Options& o_;
    qint64 charNs_ = 0;
    int listener_ = -1;
    int client_ = -1;
    int slave_ = -1; // held open so that the pty outlives its clients
    bool blocked_ = false;
    qint64 rxFree_ = 0; // when the line has delivered the last received byte
    qint64 txFree_ = 0; // when the line has carried the last reply byte
    std::deque<Segment> out_;
};

} // namespace

int main(int argc, char** argv)
{
    const Options o = parseOptions(argc, argv);
    logging = o.log;

    Device device;
    QString error;
    if (!o.dump.isEmpty()) {
        // Find out now, not at the end of a long run, that the dump cannot be written.
        const QString dir = QFileInfo(o.dump).absolutePath();
        if (access(QFile::encodeName(dir).constData(), W_OK) != 0)
            usage(QStringLiteral("--dump %1: folder %2 cannot be written").arg(o.dump, dir));
    }
    if (!o.load.isEmpty() && !device.memory().loadFile(o.load, &error))
        usage(QStringLiteral("--load %1").arg(error));
    for (const QString& a : o.counters) {
        if (!device.addCounter(a, &error))
            usage(QStringLiteral("--count %1").arg(error));
    }
    for (const QString& a : o.toggles) {
        if (!device.addToggle(a, &error))
            usage(QStringLiteral("--toggle %1").arg(error));
    }
    for (const auto& f : o.faults) {
        if (!device.setFaultProbability(f.first, f.second, &error))
            usage(QStringLiteral("--fault %1=%2: %3")
                      .arg(QLatin1String(faultName(f.first)))
                      .arg(f.second)
                      .arg(error));
    }
    device.setSeed(o.seedSet ? o.seed
                             : (quint64(std::random_device()()) << 32) ^ std::random_device()());
    device.setDelayMs(o.delayMs);
    if (o.failNext > 0)
        device.failNext(o.failNext, o.failKind);

    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("plcsim: pipe");
        return 1;
    }
    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Server server(device, o);
    server.open();
    server.run();
    server.close();

    int status = 0;
    if (!o.dump.isEmpty() && !device.memory().dumpFile(o.dump, &error)) {
        std::fprintf(stderr, "plcsim: --dump %s\n", qPrintable(error));
        status = 1;
    }
    std::fprintf(stderr, "%s\n", qPrintable(device.summary()));
    return status;
}
