// plcsim's command line: what each option asks for, checked before anything starts.
// SPDX-License-Identifier: MIT
#include "options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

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
  --link PATH           with --pty: also make a symlink PATH to it (removed at
                        exit); a link that another running plcsim holds is
                        refused, one left by a plcsim that died is replaced
  --listen [HOST:]PORT  serve TCP, up to 16 clients at once on one memory;
                        HOST, an IPv4 address, defaults to 127.0.0.1; PORT is
                        0 to 65535, 0 picks a free port; prints
                        "listening HOST:PORT" as the first line of standard output

Wire timing:
  --baud N              pace replies as a line of N baud would, any rate from
                        50 to 4000000 (0, the default: no pacing); the request's
                        own transfer time is counted too
  --bits-per-char N     bits per character on the line, 1 to 64 (default 10)
  --turnaround MS       the device's reaction time before it replies,
                        0 to 600000 (default 0)
  --strict-baud         with --pty and --baud: a request sent while the host's
                        end of the pseudo-terminal is set to another rate is
                        noise to the PLC, as on a real line: no reply (a
                        pseudo-terminal carries the rate, not the framing)

Values:
  --load FILE           preset memory from lines such as "D100 = 1234", "M5 = 1",
                        "X17 = 1" (X and Y octal), "32CV200 = 70000"; '#' comments;
                        "@HHHH = 0xHH" sets a raw byte that no area names
  --dump FILE           write every non-zero element in the same form at exit
  --count ADDR          add 1 to a word element (D, SD, TV, CV, 32CV) every tick;
                        may be given more than once
  --toggle ADDR         flip a bit element (X, Y, M, SM, S, T, C) every tick;
                        may be given more than once
  --tick MS             period of --count and --toggle, 1 to 3600000 (default 100)

Faults (at most one per frame; probabilities add up to 1 at most):
  --fault KIND=P        inject KIND with probability P (between 0 and 1) per
                        frame; KIND is one of
                          noreply   no reply at all
                          checksum  a wrong checksum (an ACK becomes another byte)
                          nak       NAK instead of the reply; the request is not executed
                          truncate  only the first part of the reply
                          garbage   1 to 8 extra bytes after the reply
                          delay     the reply comes --delay-ms later
                        may be given once per kind
  --delay-ms MS         extra delay of a "delay" fault, 0 to 600000 (default 1000)
  --fail-next N         fail exactly the next N frames with --fail-kind,
                        0 to 1000000000
  --fail-kind KIND      the fault of --fail-next (default noreply)
  --seed N              seed of the fault draws, 0 to 18446744073709551615, for
                        repeatable runs (default: random; the summary shows it)

Output:
  --log                 print every frame received and sent, with a timestamp,
                        on standard error
  --help                this text
  --version             print "plcsim VERSION" and exit

At exit a one-line summary of frames per command and faults injected goes to
standard error. Exit status: 0 on a clean end, 2 for bad flags or files.
)";

// The options the parser knows; the help above describes them.
struct Flag {
    const char* name;
    const char* valueName; // nullptr: a switch without a value
};

const Flag kFlags[] = {
    {"pty", nullptr},
    {"link", "PATH"},
    {"listen", "[HOST:]PORT"},
    {"baud", "N"},
    {"bits-per-char", "N"},
    {"turnaround", "MS"},
    {"load", "FILE"},
    {"dump", "FILE"},
    {"count", "ADDR"},
    {"toggle", "ADDR"},
    {"tick", "MS"},
    {"fault", "KIND=P"},
    {"delay-ms", "MS"},
    {"fail-next", "N"},
    {"fail-kind", "KIND"},
    {"seed", "N"},
    {"log", nullptr},
    {"version", nullptr},
    {"strict-baud", nullptr},
};

const Flag* findFlag(const QString& name)
{
    for (const Flag& f : kFlags) {
        if (name == QLatin1String(f.name))
            return &f;
    }
    return nullptr;
}

QString dashed(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// The parser's failure in this program's words: an unknown flag as it was
// typed, a switch given a value, a value missing at the end.
QString parseError(const QCommandLineParser& parser, const QStringList& args)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString flag = dashed(unknown.first());
        for (const QString& a : args) {
            const bool shortGroup = flag.size() == 2 && a.size() > 1 && a[0] == QLatin1Char('-') &&
                                    a[1] != QLatin1Char('-') && a.contains(flag[1]);
            if (a == flag || a.startsWith(flag + QLatin1Char('=')) || shortGroup)
                return QStringLiteral("unknown flag '%1'").arg(a);
        }
        return QStringLiteral("unknown flag '%1'").arg(flag);
    }
    for (const QString& a : args) {
        if (a == QLatin1String("--"))
            break;
        const int eq = a.indexOf(QLatin1Char('='));
        if (!a.startsWith(QLatin1String("--")) || eq < 0)
            continue;
        const Flag* f = findFlag(a.mid(2, eq - 2));
        if (f && !f->valueName)
            return QStringLiteral("%1 takes no value").arg(a.left(eq));
    }
    if (!args.isEmpty() && args.last().startsWith(QLatin1String("--"))) {
        const Flag* f = findFlag(args.last().mid(2));
        if (f && f->valueName)
            return QStringLiteral("%1 needs a value").arg(args.last());
    }
    return parser.errorText();
}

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

// The rates a serial line can be set to; plcsim paces any of them exactly.
constexpr qint64 kLowestBaud = 50;
constexpr qint64 kHighestBaud = 4000000;

// What the other numeric options take; --help states the same.
struct Range {
    qint64 low;
    qint64 high;
};
constexpr Range kPorts{0, 65535};
constexpr Range kBitsPerChar{1, 64};
constexpr Range kMilliseconds{0, 600000}; // --turnaround, --delay-ms: up to ten minutes
constexpr Range kTickMs{1, 3600000};      // up to an hour
constexpr Range kFrameCount{0, 1000000000};

qint64 baudRate(const QCommandLineParser& parser)
{
    qint64 baud = 0;
    for (const QString& text : parser.values(QStringLiteral("baud"))) {
        bool ok = false;
        baud = text.toLongLong(&ok, 10);
        if (!ok || (baud != 0 && (baud < kLowestBaud || baud > kHighestBaud)))
            usage(QStringLiteral("--baud: '%1' is not a rate from %2 to %3 (or 0, no pacing)")
                      .arg(text)
                      .arg(kLowestBaud)
                      .arg(kHighestBaud));
    }
    return baud;
}

// Every value given is checked; the last one counts.
qint64 lastNumber(const QCommandLineParser& parser, const char* name, Range range, qint64 unset)
{
    qint64 v = unset;
    for (const QString& text : parser.values(QLatin1String(name)))
        v = number(QStringLiteral("--") + QLatin1String(name), text, range.low, range.high);
    return v;
}

void parseListen(const QString& v, Options* o)
{
    o->listen = true;
    const int colon = v.lastIndexOf(QLatin1Char(':'));
    if (colon > 0)
        o->host = v.left(colon);
    if (o->host == QLatin1String("localhost"))
        o->host = QStringLiteral("127.0.0.1");
    in_addr probe{};
    if (inet_pton(AF_INET, qPrintable(o->host), &probe) != 1)
        usage(QStringLiteral("--listen: '%1' is not an IPv4 address").arg(o->host));
    o->port = int(number(QStringLiteral("--listen"), v.mid(colon + 1), kPorts.low, kPorts.high));
}

std::pair<Fault, double> parseFaultSpec(const QString& v)
{
    const int sep = v.indexOf(QLatin1Char('='));
    Fault kind = Fault::None;
    if (sep < 0 || !parseFault(v.left(sep), &kind) || kind == Fault::None)
        usage(QStringLiteral("--fault: expected KIND=P with KIND one of noreply checksum nak "
                             "truncate garbage delay, got '%1'")
                  .arg(v));
    bool ok = false;
    const double p = v.mid(sep + 1).toDouble(&ok);
    if (!ok || !(p >= 0.0 && p <= 1.0))
        usage(
            QStringLiteral("--fault: probability '%1' is not between 0 and 1").arg(v.mid(sep + 1)));
    return {kind, p};
}

} // namespace

void usage(const QString& message)
{
    std::fprintf(stderr, "plcsim: %s\nTry 'plcsim --help'.\n", qPrintable(message));
    std::exit(2);
}

Options parseOptions(const QStringList& args)
{
    QCommandLineParser parser;
    for (const Flag& f : kFlags) {
        parser.addOption(f.valueName ? QCommandLineOption(QLatin1String(f.name), QString(),
                                                          QLatin1String(f.valueName))
                                     : QCommandLineOption(QLatin1String(f.name)));
    }
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
    // parse() takes the program name first.
    if (!parser.parse(QStringList(QStringLiteral("plcsim")) + args))
        usage(parseError(parser, args));
    if (!parser.positionalArguments().isEmpty())
        usage(QStringLiteral("unknown flag '%1'").arg(parser.positionalArguments().first()));
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(kHelp, stdout);
        std::exit(0);
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("plcsim %s\n", QEN_VERSION);
        std::exit(0);
    }

    Options o;
    auto text = [&](const char* name) { return parser.value(QLatin1String(name)); };
    o.pty = parser.isSet(QStringLiteral("pty"));
    o.link = text("link");
    for (const QString& v : parser.values(QStringLiteral("listen")))
        parseListen(v, &o);
    o.baud = baudRate(parser);
    o.bitsPerChar = int(lastNumber(parser, "bits-per-char", kBitsPerChar, o.bitsPerChar));
    o.turnaroundMs = int(lastNumber(parser, "turnaround", kMilliseconds, o.turnaroundMs));
    o.load = text("load");
    o.dump = text("dump");
    o.counters = parser.values(QStringLiteral("count"));
    o.toggles = parser.values(QStringLiteral("toggle"));
    o.tickMs = int(lastNumber(parser, "tick", kTickMs, o.tickMs));
    for (const QString& v : parser.values(QStringLiteral("fault"))) {
        const auto fault = parseFaultSpec(v);
        for (const auto& earlier : o.faults) {
            // A second probability for the same kind would silently win.
            if (earlier.first == fault.first)
                usage(QStringLiteral("--fault: %1 given more than once")
                          .arg(QLatin1String(faultName(fault.first))));
        }
        o.faults.push_back(fault);
    }
    o.delayMs = int(lastNumber(parser, "delay-ms", kMilliseconds, o.delayMs));
    o.failNext = int(lastNumber(parser, "fail-next", kFrameCount, o.failNext));
    for (const QString& v : parser.values(QStringLiteral("fail-kind"))) {
        if (!parseFault(v, &o.failKind) || o.failKind == Fault::None)
            usage(QStringLiteral("--fail-kind: unknown fault '%1'").arg(v));
    }
    for (const QString& v : parser.values(QStringLiteral("seed"))) {
        bool ok = false;
        o.seed = v.toULongLong(&ok, 10);
        if (!ok)
            usage(QStringLiteral("--seed: '%1' is not a number from 0 to %2")
                      .arg(v)
                      .arg(std::numeric_limits<quint64>::max()));
        o.seedSet = true;
    }
    o.log = parser.isSet(QStringLiteral("log"));
    o.strictBaud = parser.isSet(QStringLiteral("strict-baud"));

    if (o.pty == o.listen)
        usage(QStringLiteral("give exactly one of --pty and --listen"));
    if (!o.link.isEmpty() && !o.pty)
        usage(QStringLiteral("--link needs --pty"));
    if (o.strictBaud && (!o.pty || o.baud <= 0))
        usage(QStringLiteral("--strict-baud needs --pty and --baud"));
    return o;
}

} // namespace plcsim
