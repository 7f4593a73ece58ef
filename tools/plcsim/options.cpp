// plcsim's command line: what each option asks for, checked before anything starts.
#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

namespace plcsim
{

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

} // namespace

void usage(const QString& message)
{
    std::fprintf(stderr, "plcsim: %s\nTry 'plcsim --help'.\n", qPrintable(message));
    std::exit(2);
}

Options parseOptions(const QStringList& args)
{
    Options o;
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

} // namespace plcsim
