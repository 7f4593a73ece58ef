#include "options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace
{

const char kHelp[] = R"(usage: qenhost [options] --read ADDR[:N]... --write ADDR=VALUE...

Loads the driver as the panel runtime does (dlopen, entry points by name),
reads and writes PLC memory through it over a serial port, TCP, or the
built-in simulator, and prints the values and the statistics.

Addresses are typed as on the panel and checked by the driver itself:
  X17 Y10 (octal), M0, SM8000, S0, T0, C0 (bits); D100, SD8000, TV0, CV0
  (16-bit); 32CV200 (32-bit counters 200 to 255).

What to do:
  --read ADDR[:N]       read N elements from ADDR (default 1); repeatable
                          --read D100:10  --read M0:16  --read X17  --read 32CV200:3
  --write ADDR=VALUE    write one element; decimal, negative or 0x hex values;
                        repeatable, sent one after the other, each reported
                          --write D0=1234  --write D1=-5  --write D2=0x1F
                          --write M5=1  --write Y10=0  --write 32CV201=70000

How long:
  --cycles N            stop after N read cycles (default 1 without --watch
                        or --duration); counted once every write is reported
                          --cycles 10
  --duration S          stop after S seconds          --duration 2.5
  --watch               live table, redrawn in place on a terminal (plain
                        periodic lines otherwise); runs until Ctrl-C unless
                        --cycles or --duration ends it earlier
                          --watch --read D0:8
  --interval MS         refresh period of --watch (default 500)   --interval 250

Output:
  --trace               every frame and reply as readable text, timestamped
                          --trace --read D100   (-> <STX>E00 40C8 02<ETX>E9 ...)
  --json                one JSON object at the end on standard output (values by
                        typed address, writes with statuses, statistics); the
                        live table and the trace then go to standard error
                          --json --read D100:4 > values.json
  --lang en|zh          language of the driver's address messages (default en)
                          --lang zh

Line (default: the built-in simulator):
  --port DEVICE         serial device                 --port /dev/ttyUSB0
  --port tcp://HOST:PORT  a TCP byte stream           --port tcp://127.0.0.1:5020
  --baud N              300 ... 921600 (default 9600)  --baud 19200
  --data-bits N         5 to 8 (default 7)            --data-bits 8
  --parity none|even|odd  (default even)              --parity none
  --stop-bits 1|2       (default 1)                   --stop-bits 2
  --timeout MS          reply timeout counted from sending the request
                        (default: the line time of the request and its reply at
                        --baud, plus 100 ms)          --timeout 300

Driver settings:
  --max-per-frame N     most bytes (bit areas) or 16-bit units (word areas) per
                        frame, 1 to 64 (default 32)   --max-per-frame 16
  --retries N           bad replies tolerated before a job is given up
                        (default 2)                   --retries 0
  --station N           station value (default 0)     --station 1
  --driver PATH         driver library (default ../lib/libMorlisk_Qen.so.1
                        beside this program)          --driver ./libMorlisk_Qen.so.1

Built-in simulator (used when --port is not given):
  --sim PATH            simulator program (default plcsim beside this program)
                          --sim build/bin/plcsim
  --sim-opt ARG         pass ARG on to the simulator; repeatable
                          --sim-opt --load=preset.txt --sim-opt --count=D100
  The simulator runs on a pseudo-terminal, paced at --baud.

  --help                this text

Exit status: 0 when every value was read and every write acknowledged, 1 when
the PLC could not be reached or a write failed, 2 for usage errors.

Examples:
  qenhost --read D100:4
  qenhost --port /dev/ttyUSB0 --baud 19200 --read D0:10 --write M5=1 --trace
  qenhost --port tcp://127.0.0.1:5020 --read X0:16 --watch --duration 10
)";

bool toInt(const QString& text, int low, int high, int* out)
{
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok, 10);
    if (!ok || v < low || v > high)
        return false;
    *out = int(v);
    return true;
}

} // namespace

bool parseOptions(int argc, char** argv, Options* o, QString* error)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    bool cyclesGiven = false;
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
        bool missing = false;
        auto arg = [&]() -> QString {
            if (inlineValue)
                return value;
            if (i + 1 >= args.size()) {
                missing = true;
                return QString();
            }
            return args[++i];
        };
        auto bad = [&](const QString& why) {
            *error = missing ? QStringLiteral("%1 needs a value").arg(flag)
                             : QStringLiteral("%1: %2").arg(flag, why);
            return false;
        };
        auto number = [&](int low, int high, int* out) {
            const QString v = arg();
            if (missing || !toInt(v, low, high, out))
                return bad(
                    QStringLiteral("'%1' is not a number from %2 to %3").arg(v).arg(low).arg(high));
            return true;
        };
        auto flagOnly = [&]() {
            if (inlineValue)
                return bad(QStringLiteral("takes no value"));
            return true;
        };

        if (flag == QLatin1String("--help") || flag == QLatin1String("-h")) {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (flag == QLatin1String("--read")) {
            const QString v = arg();
            if (missing)
                return bad(QString());
            o->reads << v;
        } else if (flag == QLatin1String("--write")) {
            const QString v = arg();
            if (missing)
                return bad(QString());
            o->writes << v;
        } else if (flag == QLatin1String("--cycles")) {
            if (!number(1, INT_MAX, &o->cycles))
                return false;
            cyclesGiven = true;
        } else if (flag == QLatin1String("--duration")) {
            const QString v = arg();
            bool ok = false;
            const double d = v.toDouble(&ok);
            if (missing || !ok || !(d > 0.0 && d <= 1e7))
                return bad(QStringLiteral("'%1' is not a number of seconds above 0").arg(v));
            o->duration = d;
        } else if (flag == QLatin1String("--watch")) {
            if (!flagOnly())
                return false;
            o->watch = true;
        } else if (flag == QLatin1String("--interval")) {
            if (!number(10, 3600000, &o->intervalMs))
                return false;
        } else if (flag == QLatin1String("--trace")) {
            if (!flagOnly())
                return false;
            o->trace = true;
        } else if (flag == QLatin1String("--json")) {
            if (!flagOnly())
                return false;
            o->json = true;
        } else if (flag == QLatin1String("--lang")) {
            const QString v = arg();
            if (v == QLatin1String("en"))
                o->language = 1;
            else if (v == QLatin1String("zh"))
                o->language = 0;
            else
                return bad(QStringLiteral("'%1' is not en or zh").arg(v));
        } else if (flag == QLatin1String("--port")) {
            o->port = arg();
            if (missing || o->port.isEmpty())
                return bad(QStringLiteral("empty device"));
        } else if (flag == QLatin1String("--baud")) {
            if (!number(50, 4000000, &o->line.baud))
                return false;
        } else if (flag == QLatin1String("--data-bits")) {
            if (!number(5, 8, &o->line.dataBits))
                return false;
        } else if (flag == QLatin1String("--parity")) {
            const QString v = arg().toLower();
            if (v == QLatin1String("none") || v == QLatin1String("n"))
                o->line.parity = 'N';
            else if (v == QLatin1String("even") || v == QLatin1String("e"))
                o->line.parity = 'E';
            else if (v == QLatin1String("odd") || v == QLatin1String("o"))
                o->line.parity = 'O';
            else
                return bad(QStringLiteral("'%1' is not none, even or odd").arg(v));
        } else if (flag == QLatin1String("--stop-bits")) {
            if (!number(1, 2, &o->line.stopBits))
                return false;
        } else if (flag == QLatin1String("--timeout")) {
            if (!number(1, 600000, &o->timeoutMs))
                return false;
        } else if (flag == QLatin1String("--max-per-frame")) {
            // 64 keeps every frame's byte count within its two hex digits:
            // 128 bytes for 16-bit areas, 4 x 63 = 252 for 32-bit counters.
            if (!number(1, 64, &o->maxPerFrame))
                return false;
        } else if (flag == QLatin1String("--retries")) {
            if (!number(0, 1000, &o->retries))
                return false;
        } else if (flag == QLatin1String("--station")) {
            if (!number(INT_MIN, INT_MAX, &o->station))
                return false;
        } else if (flag == QLatin1String("--driver")) {
            o->driverPath = arg();
            if (missing || o->driverPath.isEmpty())
                return bad(QStringLiteral("empty path"));
        } else if (flag == QLatin1String("--sim")) {
            o->simProgram = arg();
            if (missing || o->simProgram.isEmpty())
                return bad(QStringLiteral("empty path"));
        } else if (flag == QLatin1String("--sim-opt")) {
            const QString v = arg();
            if (missing)
                return bad(QString());
            o->simArgs << v;
        } else {
            *error = QStringLiteral("unknown argument '%1'").arg(args[i]);
            return false;
        }
    }
    if (o->reads.isEmpty() && o->writes.isEmpty()) {
        *error = QStringLiteral("nothing to do: give --read or --write");
        return false;
    }
    if (!o->port.isEmpty() && (!o->simArgs.isEmpty() || !o->simProgram.isEmpty())) {
        *error =
            QStringLiteral("--sim and --sim-opt are for the built-in simulator, not for --port");
        return false;
    }
    if (!cyclesGiven && o->duration == 0.0 && !o->watch)
        o->cycles = 1;
    return true;
}
