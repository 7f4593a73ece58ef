// plcsim's command line: what each option asks for, checked before anything starts.
// SPDX-License-Identifier: MIT
#include "options.h"

#include "log.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <limits>

namespace plcsim
{

namespace
{

// Turns the command-line arguments into an Options record, a request for help or version, or one
// error message. parseOptions() registers the kFlags table with Qt's parser, and parseError()
// words what that parser refuses. takeValues() then reads the options one by one through a Reader,
// whose error string is the state they share: empty means that all is well so far, and the first
// message stays. The rules between options are checked last, once each value has passed. Options
// may be partly filled after an error, so use it only when the result is Asked::Run.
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
    // Decides how parseOptions() registers the option, and lets parseError() tell a switch given a
    // value from an option that lacks one.
    const char* valueName; // nullptr: a switch without a value
};

// A new option needs a row here, a line in takeValues() and its text in kHelp. --help is
// registered separately in parseOptions(), so findFlag() does not know it.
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

// Qt reports unknown names without their dashes; this puts them back, one for a single letter and
// two for longer names.
QString dashed(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// The parser's failure in this program's words: an unknown flag as it was
// typed, a switch given a value, a value missing at the end.
QString parseError(const QCommandLineParser& parser, const QStringList& args)
{
    // Unknown names go first, and the argument is quoted as typed where it can be found. Qt reads
    // "-xyz" as three one-letter options, so an unknown x becomes "-x" and shortGroup finds the
    // whole "-xyz". For "--foo=3" the test with the equals sign matches.
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString flag = dashed(unknown.first());
        for (const QString& a : args) {
            const bool shortGroup = flag.size() == 2 && a.size() > 1 && a[0] == QLatin1Char('-') &&
                                    a[1] != QLatin1Char('-') && a.contains(flag[1]);
            if (a == flag || a.startsWith(flag + QLatin1Char('=')) || shortGroup)
                return QStringLiteral("unknown flag '%1'").arg(a);
        }
        // Reached when no argument matches the rebuilt flag; the name alone still tells the user
        // what was refused.
        return QStringLiteral("unknown flag '%1'").arg(flag);
    }
    for (const QString& a : args) {
        // After a bare "--" the parser treats everything as positional, so nothing beyond it can
        // be a switch with a value.
        if (a == QLatin1String("--"))
            break;
        const int eq = a.indexOf(QLatin1Char('='));
        if (!a.startsWith(QLatin1String("--")) || eq < 0)
            continue;
        // The name lies between the two dashes and the equals sign: in "--pty=1" eq is 5, and
        // mid(2, 3) gives "pty".
        const Flag* f = findFlag(a.mid(2, eq - 2));
        if (f && !f->valueName)
            return QStringLiteral("%1 takes no value").arg(a.left(eq));
    }
    // A value can be missing only at the end, because elsewhere the parser takes the next argument
    // as the value.
    if (!args.isEmpty() && args.last().startsWith(QLatin1String("--"))) {
        const Flag* f = findFlag(args.last().mid(2));
        if (f && f->valueName)
            return QStringLiteral("%1 needs a value").arg(args.last());
    }
    return parser.errorText();
}

// The rates plcsim paces exactly: it plays the PLC's end of any line.
constexpr qint64 kLowestBaud = 50;
constexpr qint64 kHighestBaud = 4000000;
// The exit status that kHelp promises for bad flags or files; keep the two in step.
constexpr int kUsageStatus = 2;

// What the other numeric options take; --help states the same.
struct Range {
    // Both ends are allowed values: number() refuses only what lies below low or above high.
    qint64 low;
    qint64 high;
};
constexpr Range kPorts{0, 65535};
constexpr Range kBitsPerChar{1, 64};
constexpr Range kMilliseconds{0, 600000}; // --turnaround, --delay-ms: up to ten minutes
constexpr Range kTickMs{1, 3600000};      // up to an hour
// The upper bounds here all fit in an int, which the narrowing casts in last() and parseListen()
// rely on. A larger bound would need a wider field in Options.
constexpr Range kFrameCount{0, 1000000000};

// Checks each value with the option's name in its message; the first
// fault found is kept, and every check after it does nothing.
class Reader
{
  public:
    // Keeps a reference and a pointer, so the parser and the string must outlive it. The string
    // must be empty at the start, or ok() is false before any check has run.
    Reader(const QCommandLineParser& parser, QString* error) : parser_(parser), error_(error) {}

    bool ok() const { return error_->isEmpty(); }
    // Returns false so that a check can end with "return fail(...)". The message must not be
    // empty, since ok() judges by the text alone.
    bool fail(const QString& message)
    {
        if (ok())
            *error_ = message;
        return false;
    }
    // Gives every value in the order typed, and an empty list for an option not given. Loops over
    // it then do nothing, which leaves the default in Options.
    QStringList values(const char* name) const { return parser_.values(QLatin1String(name)); }

    // *out is written only when the text is a number within the range. Empty text, stray letters
    // and a value too big for 64 bits all clear good and end in the same message.
    bool number(const QString& flag, const QString& text, Range range, qint64* out)
    {
        bool good = false;
        const qint64 v = text.toLongLong(&good, 10);
        if (!good || v < range.low || v > range.high)
            return fail(QStringLiteral("%1: '%2' is not a number from %3 to %4")
                            .arg(flag, text)
                            .arg(range.low)
                            .arg(range.high));
        *out = v;
        return true;
    }
    // Every value given is checked; the last one counts.
    template <class T> void last(const char* name, Range range, T* out)
    {
        // With "--tick 50 --tick 200" the result is 200. With "--tick 50 --tick 0" the second
        // value is reported even though the first was fine.
        for (const QString& text : values(name)) {
            qint64 v = 0;
            if (!number(QStringLiteral("--") + QLatin1String(name), text, range, &v))
                return;
            *out = T(v);
        }
    }

  private:
    const QCommandLineParser& parser_;
    QString* error_;
};

// Does not use last() because the accepted values are not one range: 0 turns pacing off, 1 to 49
// are refused, and 50 to 4000000 pass.
void baudRate(Reader& r, qint64* baud)
{
    for (const QString& text : r.values("baud")) {
        bool ok = false;
        const qint64 v = text.toLongLong(&ok, 10);
        if (!ok || (v != 0 && (v < kLowestBaud || v > kHighestBaud))) {
            r.fail(QStringLiteral("--baud: '%1' is not a rate from %2 to %3 (or 0, no pacing)")
                       .arg(text)
                       .arg(kLowestBaud)
                       .arg(kHighestBaud));
            return;
        }
        *baud = v;
    }
}

void parseListen(Reader& r, const QString& v, Options* o)
{
    o->listen = true;
    const int colon = v.lastIndexOf(QLatin1Char(':'));
    if (colon > 0)
        o->host = v.left(colon);
    // inet_pton() takes only dotted numbers and resolves no names, so this one name is translated
    // by hand.
    if (o->host == QLatin1String("localhost"))
        o->host = QStringLiteral("127.0.0.1");
    // Serves only to test the text; the host is kept as a string in Options.
    in_addr probe{};
    if (inet_pton(AF_INET, qPrintable(o->host), &probe) != 1) {
        r.fail(QStringLiteral("--listen: '%1' is not an IPv4 address").arg(o->host));
        return;
    }
    qint64 port = 0;
    if (r.number(QStringLiteral("--listen"), v.mid(colon + 1), kPorts, &port))
        o->port = int(port);
}

// Adds one KIND=P pair to the list, so "nak=0.25" appends the NAK fault with 0.25. Nothing is
// appended unless the kind, the probability and the check for repeats all pass.
void parseFaultSpec(Reader& r, const QString& v, Options* o)
{
    const int sep = v.indexOf(QLatin1Char('='));
    Fault kind = Fault::None;
    // Fault::None is refused even if parseFault() accepts a name for it, since it would inject
    // nothing.
    if (sep < 0 || !parseFault(v.left(sep), &kind) || kind == Fault::None) {
        r.fail(QStringLiteral("--fault: expected KIND=P with KIND one of noreply checksum nak "
                              "truncate garbage delay, got '%1'")
                   .arg(v));
        return;
    }
    bool ok = false;
    const double p = v.mid(sep + 1).toDouble(&ok);
    if (!ok || !(p >= 0.0 && p <= 1.0)) {
        r.fail(
            QStringLiteral("--fault: probability '%1' is not between 0 and 1").arg(v.mid(sep + 1)));
        return;
    }
    for (const auto& earlier : o->faults) {
        // A second probability for the same kind would silently win.
        if (earlier.first == kind) {
            r.fail(QStringLiteral("--fault: %1 given more than once")
                       .arg(QLatin1String(faultName(kind))));
            return;
        }
    }
    o->faults.emplace_back(kind, p);
}

// Parses by itself because Reader::number() works in signed 64 bits, while a seed may use the full
// unsigned range.
void parseSeed(Reader& r, Options* o)
{
    for (const QString& v : r.values("seed")) {
        bool ok = false;
        o->seed = v.toULongLong(&ok, 10);
        if (!ok) {
            r.fail(QStringLiteral("--seed: '%1' is not a number from 0 to %2")
                       .arg(v)
                       .arg(std::numeric_limits<quint64>::max()));
            return;
        }
        // Tells "--seed 0" apart from no seed at all, as both leave seed at 0.
        o->seedSet = true;
    }
}

// The options that only make sense together.
void checkCombinations(Reader& r, const Options& o)
{
    // Equal flags mean neither or both were given, and either is an error. From the next branch
    // on, exactly one transport is set.
    if (o.pty == o.listen)
        r.fail(QStringLiteral("give exactly one of --pty and --listen"));
    else if (!o.link.isEmpty() && !o.pty)
        r.fail(QStringLiteral("--link needs --pty"));
    else if (o.strictBaud && (!o.pty || o.baud <= 0))
        r.fail(QStringLiteral("--strict-baud needs --pty and --baud"));
}

// The order of the calls decides which error is shown: with both --baud and --tick wrong, the
// message names --baud, whatever order they were typed in.
void takeValues(Reader& r, const QCommandLineParser& parser, Options* o)
{
    // Qt's value() returns the last one given, or an empty string if there was none.
    const auto text = [&](const char* name) { return parser.value(QLatin1String(name)); };
    o->pty = parser.isSet(QStringLiteral("pty"));
    o->link = text("link");
    for (const QString& v : r.values("listen")) {
        // Stops parsing further addresses once something has failed, so the rest cannot alter the
        // options.
        if (r.ok())
            parseListen(r, v, o);
    }
    baudRate(r, &o->baud);
    r.last("bits-per-char", kBitsPerChar, &o->bitsPerChar);
    r.last("turnaround", kMilliseconds, &o->turnaroundMs);
    o->load = text("load");
    o->dump = text("dump");
    // Kept as text in the order typed; the addresses are not parsed here.
    o->counters = r.values("count");
    o->toggles = r.values("toggle");
    r.last("tick", kTickMs, &o->tickMs);
    for (const QString& v : r.values("fault")) {
        if (r.ok())
            parseFaultSpec(r, v, o);
    }
    r.last("delay-ms", kMilliseconds, &o->delayMs);
    r.last("fail-next", kFrameCount, &o->failNext);
    for (const QString& v : r.values("fail-kind")) {
        // The ok() test comes first so that parseFault() no longer writes to failKind after an
        // error.
        if (r.ok() && (!parseFault(v, &o->failKind) || o->failKind == Fault::None))
            r.fail(QStringLiteral("--fail-kind: unknown fault '%1'").arg(v));
    }
    parseSeed(r, o);
    o->log = parser.isSet(QStringLiteral("log"));
    o->strictBaud = parser.isSet(QStringLiteral("strict-baud"));
    // Runs only on values that passed, so a bad value is reported before a bad combination.
    if (r.ok())
        checkCombinations(r, *o);
}

} // namespace

// Hands back the status so that the caller can print the message and return from main in one
// statement.
int usageError(const QString& message)
{
    hostcore::logLine(hostcore::LogLevel::Error,
                      message + QStringLiteral("\nTry 'plcsim --help'."));
    return kUsageStatus;
}

const char* helpText()
{
    return kHelp;
}

Asked parseOptions(const QStringList& args, Options* o, QString* error)
{
    QCommandLineParser parser;
    // Registers each table row, with a value name only where the option takes a value; that is
    // what makes the parser expect one.
    for (const Flag& f : kFlags) {
        parser.addOption(f.valueName ? QCommandLineOption(QLatin1String(f.name), QString(),
                                                          QLatin1String(f.valueName))
                                     : QCommandLineOption(QLatin1String(f.name)));
    }
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
    // parse() takes the program name first.
    if (!parser.parse(QStringList(QStringLiteral("plcsim")) + args)) {
        *error = parseError(parser, args);
        // Syntax errors win over --help: "--help --bogus" ends here and not in the help text.
        return Asked::UsageError;
    }
    // plcsim takes no positional arguments, so a stray word such as "foo" is reported as if it
    // were a flag.
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unknown flag '%1'").arg(parser.positionalArguments().first());
        return Asked::UsageError;
    }
    // Answered before any value is looked at, so "--help --baud 7" still shows the help and *o is
    // left untouched. If both are given, help wins over version.
    if (parser.isSet(QStringLiteral("help")))
        return Asked::Help;
    if (parser.isSet(QStringLiteral("version")))
        return Asked::Version;
    // Reader takes any text in the string as a failure, so a message left from earlier use would
    // turn a good command line into a usage error.
    error->clear();
    Reader r(parser, error);
    takeValues(r, parser, o);
    return r.ok() ? Asked::Run : Asked::UsageError;
}

} // namespace plcsim
