// qenhost's command line: Qt's parser for the syntax, then each value checked
// with the message the user needs.
// SPDX-License-Identifier: MIT
#include "options.h"

#include "hostCodes.h"

#include <QCommandLineParser>

#include <climits>

namespace qenhost
{

using namespace hostcore;

namespace
{

// Where the help's descriptions start, and its width.
constexpr int kHelpColumn = 24;
constexpr int kHelpWidth = 78;
// The run's own limits (the line's are in lineOptions.cpp).
constexpr int kMaxPollMs = 3600000;     // a read cycle at least once an hour
constexpr int kMinIntervalMs = 10;      // --watch redraws at most a hundred times a second
constexpr int kMaxIntervalMs = 3600000; // and at least once an hour
// At this limit, duration * 1e9 is 1e16 ns, well inside the 9.2e18 that main.cpp's qint64 times
// can hold.
constexpr double kMaxDurationS = 1e7;   // about 115 days; keeps the end time exact in ns

// helpText() puts the line options in place of %LINE%. The rates and framings under --scan are
// typed by hand and must follow kRates and kFramings in lineScan.cpp. In this raw string quotes
// and backslashes stand as they are, but a closing parenthesis directly before a double quote
// would end it.
const char kHelp[] = R"(usage: qenhost [options] --read ADDR[:N][:FORMAT]... --write ADDR=VALUE...
       qenhost --port DEVICE --scan
       qenhost [options] --compare FILE

Loads the driver as the panel runtime does (dlopen, entry points by name),
reads and writes PLC memory through it over a serial port, TCP, or the
built-in simulator, and prints the values and the statistics.

Addresses are typed as on the panel and checked by the driver itself:
  X17 Y10 (octal), M0, SM8000, S0, T0, C0 (bits); D100, SD8000, TV0, CV0
  (16-bit); 32CV200 (32-bit counters 200 to 255).

What to do:
  -r, --read ADDR[:N][:FORMAT]
                        read N values from ADDR (default 1), shown in FORMAT
                        (default --format); repeatable
                          --read D100:10  --read M0:16  --read X17  --read 32CV200:3
                          --read D0:4:hex  --read D10:2:float32 (D10 to D13)
  -w, --write ADDR=VALUE  write, sent one after the other, each reported; values
                        decimal, negative, 0x hex or 0b binary; repeatable
                          --write D0=1234  --write D1=-5  --write D2=0x1F
                          --write M5=1  --write Y10=0  --write 32CV201=70000
                          --write D0:3=1,2,3        block of three registers
                        a list takes its count: D100=1,5 is an error, not
                        two registers (a float takes a decimal point: 1.5)
                          --write D10:int32=70000   D10 and D11 (also uint32)
                          --write D20:float32=1.5   D20 and D21
                          --write D100.3=1          bit 3 of D100 only
                        a value outside its type's range is an error
  --verify              read each written range back after the writes and
                        report "confirmed" or the value found
  --dry-run             list the registers and bits each --write would set,
                        with their values, and send nothing

Values:
  --format F            how 16-bit values show: signed (default), unsigned,
                        hex, bin, or int32, uint32, float32 (two registers
                        per value); the same in the table, --json, --log
                        and --ndjson
                          --format unsigned
  --word-order O        low-first (default: the first register holds the low 16
                        bits) or high-first, for int32, uint32 and float32
                          --word-order high-first

How long:
  --cycles N            stop after N read cycles (default 1 without --watch
                        or --duration); counted once every write is reported
                          --cycles 10
  --duration S          stop after S seconds          --duration 2.5
  --poll MS             start a read cycle every MS ms (default: back to back);
                        writes still go out at once   --poll 1000
                        a run with --duration, --poll, --log or --ndjson
                        rides out failed cycles (rows marked stale) and a
                        lost serial or TCP line (opened again with back-off,
                        rows marked lost), and ends with status 1 when any
                        cycle was bad or the line was lost
  --watch               live table, redrawn in place on a terminal (plain
                        periodic lines otherwise); runs until Ctrl-C unless
                        --cycles or --duration ends it earlier
                          --watch --read D0:8
  --interval MS         refresh period of --watch (default 500)   --interval 250

Memory files (the form of plcsim --load):
  --save FILE           after the run, write every element of the --read
                        ranges to FILE ("D100 = 1234" lines, with the ranges
                        named); refused unless all were read good
                          --save plant.txt --read D0:512 --read M0:1024
  --compare FILE        read the ranges FILE names (or the --read ones) and
                        print what differs from it instead of the values;
                        exit status 1 when anything differs
                          --compare plant.txt
  A saved file is a PLC for plcsim: plcsim --pty --load plant.txt

Output:
  --trace[=text|hex]    every frame and reply, timestamped (one clock: the times
                        never go back); as readable text, or with =hex as
                        rows of offset, hex bytes and printable characters;
                        with --watch on a terminal it goes to standard error,
                        or below the table when that is the same terminal
                          --trace --read D100   (-> <STX>E00 40C8 02<ETX>E9 ...)
                          --trace=hex --read D100
  --json                one JSON object at the end on standard output (values by
                        typed address, writes with statuses, statistics); the
                        live table and the trace then go to standard error;
                        also when the line cannot be opened (with "error"
                        and "reachable": false)
                          --json --read D100:4 > values.json
  --log FILE            append one CSV line per read cycle: time (ISO 8601, ms),
                        per value a column and its quality (good, stale,
                        unknown), the cycle's quality (good, stale, lost);
                        flushed every cycle           --log values.csv
  --log-time iso|spreadsheet  the CSV's time: ISO 8601 with the UTC offset
                        (default), or local "2026-03-01 14:05:09.250", which
                        spreadsheets import as a time  --log-time spreadsheet
  --ndjson              one JSON object per read cycle on standard output
                        (values, qualities per value, the cycle's quality),
                        flushed every cycle; the rest goes to standard error
                          --ndjson --poll 1000 --watch | jq .values
  --quiet               no statistics and no write list: values and problems
  --lang en|zh          language of the driver's address messages (default en)
                          --lang zh
  --log-level LEVEL     messages on standard error of this level and above:
                        error, warning, notice, info (default) or debug
                          --log-level error

Line (default: the built-in simulator, which every report names as such):
  --scan                with --port DEVICE: find the line's settings, trying
                        9600 19200 38400 57600 115200 4800 2400 1200 baud,
                        each as 7E1 8N1 8E1 7O1 8O1, one read of D0 each (a
                        timeout long, so under 10 s), stop at the first clean
                        reply and print it as options; what each failed try
                        saw: silence (port or rate), bytes with bit 7 set
                        (parity or data bits); a pseudo-terminal carries no
                        framing: rates only. Exit status 1 when none answered
                          --scan --port /dev/ttyUSB0
%LINE%  Without --port the built-in simulator runs on a pseudo-terminal, paced at
  the baud; --sim and --sim-opt are for it alone.

  -h, --help            this text
  --version             the program's version

Write statuses: ok (acknowledged), unconfirmed (went out, no acknowledgement
came back: the PLC may have carried it out), failed (never went out, or
refused with a NAK), not queued, unanswered (the run ended first).

Exit status: 0 when every value shown is fresh and every write acknowledged
(or confirmed by --verify); 1 when the PLC could not be reached, a value is
stale or was never read, a write failed or is unconfirmed, a read-back found
another value, the line was lost or flooded, or standard output could not be
written (a reader that goes away, as head -1 does, ends the run at once);
2 for usage errors.

Examples:
  qenhost -r D100:4
  qenhost -p /dev/ttyUSB0 -b 19200 -r D0:10 -w M5=1 --trace
  qenhost -p tcp://127.0.0.1:5020 -r X0:16 --watch --duration 10
  qenhost -p /dev/ttyUSB0 -r D0:8:unsigned -r D20:2:float32 --poll 1000 \
          --log plant.csv --watch
  qenhost -p /dev/ttyUSB0 --scan
  qenhost -p /dev/ttyUSB0 -w D100=1500 --verify
  qenhost -p /dev/ttyUSB0 -r D0:512 -r M0:1024 --save plant.txt
  qenhost -p /dev/ttyUSB0 --compare plant.txt
)";

// Every option: its names (the long one first), whether it takes a value,
// and whether it may be given more than once.
struct OptionSpec {
    QStringList names;
    bool valued;
    bool repeatable;
};

// The one table behind three jobs: parseOptions registers the parser's options from it, givenTwice
// looks up what may repeat, and describeFailure tells values from flags. It is built at the first
// call and stays unchanged, so the pointers that findSpec returns remain valid.
const QList<OptionSpec>& optionSpecs()
{
    static const QList<OptionSpec> specs = [] {
        QList<OptionSpec> l;
        const auto add = [&](QStringList names, bool valued, bool repeatable = false) {
            l.append({names, valued, repeatable});
        };
        add({QStringLiteral("read"), QStringLiteral("r")}, true, true);
        add({QStringLiteral("write"), QStringLiteral("w")}, true, true);
        // The line's options come from the shared lineSettings() table, as their help does, so a
        // setting added there needs no entry here.
        for (const LineSetting& s : lineSettings()) {
            QStringList names{QLatin1String(s.option)};
            if (s.shortName != nullptr)
                names << QLatin1String(s.shortName);
            // A setting whose value is a list of texts may be repeated; for the others a second
            // value is refused by givenTwice.
            add(names, true, s.value == LineValue::Texts);
        }
        for (const char* name : {"cycles", "duration", "interval", "poll", "format", "word-order",
                                 "log", "log-time", "save", "compare", "lang", "log-level"})
            add({QLatin1String(name)}, true);
        add({QStringLiteral("help"), QStringLiteral("h")}, false);
        // trace is a plain flag here, because parseOptions has already taken off its "=text" or
        // "=hex".
        for (const char* name :
             {"watch", "trace", "json", "ndjson", "quiet", "version", "verify", "dry-run", "scan"})
            add({QLatin1String(name)}, false);
        return l;
    }();
    return specs;
}

// Finds an option by its long or its short name, given without dashes; nullptr when the table has
// none.
const OptionSpec* findSpec(const QString& name)
{
    for (const OptionSpec& s : optionSpecs()) {
        if (s.names.contains(name))
            return &s;
    }
    return nullptr;
}
// An unknown name is false here and in isFlag too, and that is how describeFailure recognizes an
// argument it must call unknown.
bool isValued(const QString& name)
{
    const OptionSpec* s = findSpec(name);
    return s != nullptr && s->valued;
}
bool isFlag(const QString& name)
{
    const OptionSpec* s = findSpec(name);
    return s != nullptr && !s->valued;
}

// A single-valued option given twice: which value holds would be a guess.
QString givenTwice(const QCommandLineParser& p)
{
    QStringList seen;
    // The parser lists one name per occurrence, in the form the user typed, so -r and --read
    // arrive as different names.
    for (const QString& name : p.optionNames()) {
        const OptionSpec* s = findSpec(name);
        // A flag given twice means the same as once, and repeatable options collect their values,
        // so neither is an error.
        if (s == nullptr || s->repeatable || !s->valued)
            continue;
        // Both spellings are brought to the long name before they are compared: "-b 9600 --baud
        // 19200" is caught, and the message says --baud.
        const QString canonical = s->names.first();
        if (seen.contains(canonical))
            return QStringLiteral("--%1 given more than once").arg(canonical);
        seen << canonical;
    }
    return QString();
}

// The parser says that something is wrong; this says what, in the words the
// user typed: the first argument, in order, that is not understood.
QString describeFailure(const QStringList& args, const QString& parserText)
{
    // Walks the arguments much as the parser does, with the program's name already removed by the
    // caller.
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Splits "--poll=1000" into the flag, which the messages quote, and its value. An '=' in
        // first place is not a separator.
        const int eq = a.indexOf(QLatin1Char('='));
        const QString flag = eq > 0 ? a.left(eq) : a;
        QString name = flag;
        while (name.startsWith(QLatin1Char('-')))
            name = name.mid(1);
        // A dash alone, or two, leaves an empty name and so counts as an unknown argument, not as
        // an option.
        const bool option = a.startsWith(QLatin1Char('-')) && !name.isEmpty();
        if (option && isValued(name)) {
            // The value is attached, as in --poll=1000, so the next argument is not part of this
            // option.
            if (eq > 0)
                continue;
            // "--read" as the last argument ends here with "--read needs a value".
            if (i + 1 >= args.size())
                return QStringLiteral("%1 needs a value").arg(flag);
            // Steps over the option's value, which must not be judged itself: in "--write D0=1
            // --wach" D0=1 is skipped and --wach is named.
            ++i;
            continue;
        }
        if (option && isFlag(name)) {
            // For example "--watch=1" gives "--watch: takes no value".
            if (eq > 0)
                return QStringLiteral("%1: takes no value").arg(flag);
            continue;
        }
        return QStringLiteral("unknown argument '%1'").arg(a);
    }
    // Each argument looked right to this simpler walk, so the parser's own words are the best
    // there is.
    return parserText;
}

// Reads decimal only, both limits included. On failure *out keeps what it had.
bool toInt(const QString& text, int low, int high, int* out)
{
    bool ok = false;
    // Parsed in 64 bits, so that 3000000000 is a valid number that fails the range test and is not
    // cut to an int. Text beyond 64 bits clears ok.
    const qlonglong v = text.toLongLong(&ok, 10);
    if (!ok || v < low || v > high)
        return false;
    *out = int(v);
    return true;
}

// Checks of the values, each with the option's name in its message.
class Values
{
  public:
    Values(const QCommandLineParser& p, QString* error) : p_(p), error_(error) {}

    // Asked by the long name, and true as well when the short one was typed, since the parser
    // knows them as one option.
    bool given(const char* name) const { return p_.isSet(QLatin1String(name)); }
    // The parser returns the last value when there are several; givenTwice has run before, so for
    // a single-valued option there is just one.
    QString text(const char* name) const { return p_.value(QLatin1String(name)); }
    QStringList all(const char* name) const { return p_.values(QLatin1String(name)); }

    // Returns false in each case, so that a check can set its message and fail in one statement:
    // return v.bad(...).
    bool bad(const char* name, const QString& why)
    {
        *error_ = QStringLiteral("--%1: %2").arg(QLatin1String(name), why);
        return false;
    }
    // An option that was not given passes and leaves *out alone, so the default already in Options
    // stands.
    bool number(const char* name, int low, int high, int* out)
    {
        if (!given(name))
            return true;
        const QString v = text(name);
        if (!toInt(v, low, high, out))
            return bad(
                name,
                QStringLiteral("'%1' is not a number from %2 to %3").arg(v).arg(low).arg(high));
        return true;
    }
    // Tells --log "" from no --log at all. The rest of the program takes an empty path as "not
    // asked for", so an empty one typed by the user would otherwise be dropped without a word.
    bool nonEmpty(const char* name, const QString& why, QString* out)
    {
        if (!given(name))
            return true;
        *out = text(name);
        return !out->isEmpty() || bad(name, why);
    }

    // For takeLineOptions, which takes the parser itself and not this wrapper.
    const QCommandLineParser& parser() const { return p_; }

  private:
    // Held by reference, as the message is by pointer: the parser and the error text must outlive
    // this object, which they do in parseOptions.
    const QCommandLineParser& p_;
    QString* error_;
};

// A search of the raw text, done before the driver has parsed any address: it finds
// "D10:2:float32" among the reads and "D10:int32=70000" among the writes. The result serves just
// for the --word-order warning, so it decides nothing about the run.
bool namesPairFormat(const QStringList& texts)
{
    for (const QString& t : texts) {
        for (const char* f : {":int32", ":uint32", ":float32"}) {
            if (t.contains(QLatin1String(f)))
                return true;
        }
    }
    return false;
}

// Options that are accepted but change nothing as given.
void noteUseless(Values& v, Options& o)
{
    // The texts are collected, not printed: main logs them once the addresses have been accepted
    // as well.
    const auto warn = [&](const QString& text) { o.warnings << text; };
    if (v.given("interval") && !o.watch)
        warn(QStringLiteral("--interval sets the redraw of --watch; without --watch it does "
                            "nothing (--poll sets the read period)"));
    // --compare counts as reading, because main fills the empty reads from the ranges its file
    // names.
    if (o.reads.isEmpty() && o.comparePath.isEmpty()) {
        for (const char* name : {"poll", "log", "ndjson", "format", "log-time"}) {
            if (v.given(name))
                warn(QStringLiteral("--%1 does nothing without --read").arg(QLatin1String(name)));
        }
    }
    if (v.given("log-time") && !v.given("log"))
        warn(QStringLiteral("--log-time sets the time column of --log; without --log it does "
                            "nothing"));
    // A pair format can come from --format, from a single read or from a single write, so all
    // three are looked at before the order is called useless.
    if (v.given("word-order") && !isPair(o.format) && !namesPairFormat(o.reads) &&
        !namesPairFormat(o.writes))
        warn(QStringLiteral("--word-order does nothing without an int32, uint32 or float32 "
                            "value"));
    if (o.port.startsWith(QLatin1String("tcp://"))) {
        // --baud is not in this list: on a TCP line it still has an effect, as linePaced in
        // main.cpp takes a given baud as the line's pace.
        for (const char* name : {"data-bits", "parity", "stop-bits"}) {
            if (v.given(name))
                warn(QStringLiteral("--%1 does nothing on a TCP line").arg(QLatin1String(name)));
        }
    }
}

// The flags and the lists as given; nothing to check in them yet.
void takeFlags(Values& v, Options* o)
{
    // Both lists are kept as typed; main.cpp has the driver check their addresses later, once it
    // is loaded.
    o->reads = v.all("read");
    o->writes = v.all("write");
    o->watch = v.given("watch");
    o->trace = v.given("trace");
    o->json = v.given("json");
    o->ndjson = v.given("ndjson");
    o->quiet = v.given("quiet");
    // Kept apart from the rate itself, so that a default rate can be told from the same one typed
    // by the user; linePaced depends on it.
    o->baudGiven = v.given("baud");
    o->verify = v.given("verify");
    o->dryRun = v.given("dry-run");
    o->scan = v.given("scan");
}

// What the run shows and keeps: the output forms, the values' format and
// the files.
bool takeOutputs(Values& v, Options* o)
{
    // The flags come from takeFlags, which must have run before. Two JSON forms on one stream
    // could not be told apart by a reader.
    if (o->json && o->ndjson)
        return v.bad("ndjson",
                     QStringLiteral("cannot go with --json: both write to standard output"));
    if (o->dryRun && (o->json || o->ndjson))
        return v.bad("dry-run", QStringLiteral("prints a list as text; not with --json or "
                                               "--ndjson"));
    if (!v.number("poll", 1, kMaxPollMs, &o->pollMs))
        return false;
    // A format that parseFormat does not know is refused with the list from formatNames(), the one
    // that parseReadForm in main.cpp quotes too.
    if (v.given("format") && !parseFormat(v.text("format"), &o->format))
        return v.bad("format",
                     QStringLiteral("'%1' is not one of %2").arg(v.text("format"), formatNames()));
    if (v.given("word-order")) {
        // The spelling must match exactly, capitals included; without the option, the order set in
        // Options stays.
        const QString t = v.text("word-order");
        if (t == QLatin1String("low-first"))
            o->wordOrder = WordOrder::LowFirst;
        else if (t == QLatin1String("high-first"))
            o->wordOrder = WordOrder::HighFirst;
        else
            return v.bad("word-order",
                         QStringLiteral("'%1' is not low-first or high-first").arg(t));
    }
    // The first failing check ends the chain, so one message is set even when several paths are
    // empty.
    if (!v.nonEmpty("log", QStringLiteral("empty path"), &o->logPath) ||
        !v.nonEmpty("save", QStringLiteral("empty path"), &o->savePath) ||
        !v.nonEmpty("compare", QStringLiteral("empty path"), &o->comparePath))
        return false;
    if (v.given("log-time")) {
        const QString t = v.text("log-time");
        if (t == QLatin1String("iso"))
            o->logTime = LogTime::Iso;
        else if (t == QLatin1String("spreadsheet"))
            o->logTime = LogTime::Spreadsheet;
        else
            return v.bad("log-time", QStringLiteral("'%1' is not iso or spreadsheet").arg(t));
    }
    return true;
}

// How long the run lasts, how often the table is drawn, the driver's
// language, what is logged.
bool takeRun(Values& v, Options* o, QString* error)
{
    // From 1 up, which leaves 0 free: main.cpp tests cycles > 0 to see whether there is a limit at
    // all.
    if (!v.number("cycles", 1, INT_MAX, &o->cycles))
        return false;
    if (v.given("duration")) {
        const QString t = v.text("duration");
        bool ok = false;
        const double d = t.toDouble(&ok);
        if (!ok || !(d > 0.0 && d <= kMaxDurationS))
            return v.bad("duration",
                         QStringLiteral("'%1' is not a number of seconds above 0").arg(t));
        // Set just for a value above 0, so 0.0 can stand for "no limit" and checkWork may compare
        // with it exactly.
        o->duration = d;
    }
    if (!v.number("interval", kMinIntervalMs, kMaxIntervalMs, &o->intervalMs))
        return false;
    // The chosen code goes with each address to the driver, whose messages about bad addresses are
    // then in that language.
    if (v.given("lang")) {
        const QString t = v.text("lang");
        if (t == QLatin1String("en"))
            o->language = qen::LanguageEnglish;
        else if (t == QLatin1String("zh"))
            o->language = qen::LanguageChinese;
        else
            return v.bad("lang", QStringLiteral("'%1' is not en or zh").arg(t));
    }
    // logLevelOption is given error to write its message to, so nothing is added here.
    if (v.given("log-level") && !logLevelOption(v.text("log-level"), &o->logLevel, error))
        return false;
    return true;
}

// Whether the options together ask for work that can be done; the cycles'
// default and the warnings once they do.
bool checkWork(Values& v, Options* o, QString* error)
{
    // A scan is a run of its own: main starts it before a driver is looked for, so the checks
    // further down, on reads, writes and the simulator, do not apply.
    if (o->scan) {
        // No port means the built-in simulator, and a TCP stream has no rate or framing to find.
        if (o->port.isEmpty() || o->port.startsWith(QLatin1String("tcp://")))
            return v.bad("scan", QStringLiteral("looks for a serial line's settings: give --port "
                                                "DEVICE"));
        if (!o->reads.isEmpty() || !o->writes.isEmpty() || o->json || o->ndjson || o->watch ||
            !o->logPath.isEmpty())
            return v.bad("scan", QStringLiteral("only looks for the line's settings; run the "
                                                "reads and writes with the options it prints"));
        // Leaves before the default for cycles and before noteUseless, so a scan gets none of
        // those warnings.
        return true;
    }
    // Applies with --compare too: the ranges from its file reach the reads later, in main, and do
    // not count here.
    if (!o->savePath.isEmpty() && o->reads.isEmpty())
        return v.bad("save", QStringLiteral("saves the --read ranges; give --read D0:512 ..."));
    // Options such as --watch or --poll say how to run, not what to do, so alone they end here.
    if (o->reads.isEmpty() && o->writes.isEmpty() && o->comparePath.isEmpty()) {
        *error = QStringLiteral("nothing to do: give --read or --write");
        return false;
    }
    *error = simulatorOptionsMisplaced(*o);
    // An empty text means that no simulator option is out of place. The assignment has replaced
    // whatever error held.
    if (!error->isEmpty())
        return false;
    // One cycle unless the user set another end. --poll or --log alone does not lift this: "--poll
    // 1000 -r D0" still stops after one cycle, while --duration 5 leaves the count open.
    if (!v.given("cycles") && o->duration == 0.0 && !o->watch)
        o->cycles = 1;
    // Comes last, so that warnings are gathered just for a command line that has passed the other
    // checks.
    noteUseless(v, *o);
    return true;
}

// In this order, so that the first wrong option given is the one named; the
// line and the driver's settings come from their table.
bool takeValues(Values& v, Options* o, QString* error)
{
    // Must come first, as the later steps read these fields: takeOutputs looks at json and dryRun,
    // checkWork at scan, watch and the lists.
    takeFlags(v, o);
    return takeOutputs(v, o) && takeRun(v, o, error) && takeLineOptions(v.parser(), o, error) &&
           checkWork(v, o, error);
}

} // namespace

// The text shown for --help. The block for the line options is laid out anew at each call, with
// the column and width of the text around it.
QString helpText()
{
    return QString::fromUtf8(kHelp).replace(QStringLiteral("%LINE%"),
                                            lineSettingsHelp(kHelpColumn, kHelpWidth));
}

// Works in stages, each of which may end it: the form of --trace, the parser's syntax, a request
// that needs no run, options given twice, and last the values. On a usage error, *o may already be
// partly filled and must not be used.
ParseResult parseOptions(int argc, char** argv, Options* o, QString* error)
{
    QStringList args;
    // The program's name is kept as the first entry, because the parser expects it there and skips
    // it.
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // --trace takes its form only after '=': "--trace D100" stays a flag.
    for (QString& a : args) {
        // The parser would refuse a value on a flag, so the form is read here and the argument
        // then cut down to a bare --trace.
        if (!a.startsWith(QLatin1String("--trace=")))
            continue;
        // Skips the eight characters of the prefix. "--trace=" with nothing after it gives an
        // empty form, which is refused like any other unknown one.
        const QString form = a.mid(int(qstrlen("--trace=")));
        if (form == QLatin1String("hex"))
            o->traceHex = true;
        else if (form != QLatin1String("text")) {
            *error = QStringLiteral("--trace: '%1' is not text or hex").arg(form);
            return ParseResult::UsageError;
        }
        // a refers to the entry in args, so this changes the list that the parser gets.
        a = QStringLiteral("--trace");
    }

    QCommandLineParser p;
    for (const OptionSpec& s : optionSpecs()) {
        // The name for the value is what makes the parser expect one; without it the option is a
        // flag. The description is left empty because the help comes from kHelp.
        if (s.valued)
            p.addOption(QCommandLineOption(s.names, QString(), QStringLiteral("value")));
        else
            p.addOption(QCommandLineOption(s.names));
    }
    // parse() reports a failure by returning false, where process() would print its own message
    // and end the program.
    if (!p.parse(args)) {
        *error = describeFailure(args.mid(1), p.errorText());
        return ParseResult::UsageError;
    }
    // Any answer but Run returns at once, before repeated options or wrong values are looked at.
    const ParseResult asked = askedFor(p, error);
    if (asked != ParseResult::Run)
        return asked;
    *error = givenTwice(p);
    // This has to come before the values are taken, as the parser would otherwise hand out the
    // last of two without a sign of the first.
    if (!error->isEmpty())
        return ParseResult::UsageError;
    Values v(p, error);
    return takeValues(v, o, error) ? ParseResult::Run : ParseResult::UsageError;
}

} // namespace qenhost
