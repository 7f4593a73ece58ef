// Prints the summary table of one ./run bench: every figure beside its
// reference, their ratio and the target, from the JSON files of the run.
//
//   bench_summary DIR     (DIR holds exchange.json, grouping.json, ...)
// SPDX-License-Identifier: MIT
#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>

namespace
{

// Turns the JSON results of the separate benchmark programs into six printed sections, each judged
// against fixed targets. Every section loads its own files from dir, picks benchmarks or
// statistics by exact name and hands finished text to row(), which decides the verdict and keeps
// the two tallies. A figure that cannot be found travels as NaN from the lookup helpers to the
// printout, so a lacking result shows as n/a instead of as a plausible zero. main() must set dir
// before the first section runs and prints the tallies after the last.
QString dir;
int missed = 0;
// Targets whose figure was lacking, kept apart from missed so that a benchmark that did not run is
// not mistaken for a slow one. Rows without a target do not count here, even when they print n/a.
int unknown = 0;

// Failure is reported on stderr and yields an empty object, not an exit: lookups in it then give
// NaN or empty objects, and the remaining sections still print.
QJsonObject load(const char* name)
{
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench_summary: no %s\n", qPrintable(f.fileName()));
        return QJsonObject();
    }
    // Google Benchmark writes NaN and Infinity for undefined statistics
    // (the variation of a counter that is always 0), which JSON lacks.
    QByteArray text = f.readAll();
    // The colon and space in each pattern tie the match to the start of a value, so a benchmark
    // name containing NaN is left alone. The null put in its place is not a number, which
    // counter() turns back into NaN.
    for (const char* bad : {": -NaN", ": NaN", ": -Infinity", ": Infinity"})
        text.replace(bad, ": null");
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        std::fprintf(stderr, "bench_summary: %s: %s at %d\n", qPrintable(f.fileName()),
                     qPrintable(error.errorString()), error.offset);
    // After a parse error the document is null and its object empty, the same result as for a file
    // that could not be opened.
    return doc.object();
}

// Nanoseconds are the common unit for ratios between benchmarks reported in different units. A
// unit of "ns", or one not listed here, leaves the value as it is; 12.5 with "us" becomes 12500.
double toNs(double value, const QString& unit)
{
    if (unit == QLatin1String("us"))
        return value * 1e3;
    if (unit == QLatin1String("ms"))
        return value * 1e6;
    if (unit == QLatin1String("s"))
        return value * 1e9;
    return value;
}

// The run of a Google Benchmark file with this name: the median of the
// repetitions when there were several, otherwise the one run.
QJsonObject run(const QJsonObject& file, const QString& name)
{
    // The first plain run is only remembered, not returned, because a median may still follow in
    // the array. Other aggregates, such as the mean, are passed over.
    QJsonObject single;
    for (const QJsonValue& v : file.value(QLatin1String("benchmarks")).toArray()) {
        const QJsonObject b = v.toObject();
        if (b.value(QLatin1String("run_name")).toString() != name &&
            b.value(QLatin1String("name")).toString() != name)
            continue;
        if (b.value(QLatin1String("run_type")).toString() == QLatin1String("aggregate")) {
            if (b.value(QLatin1String("aggregate_name")).toString() == QLatin1String("median"))
                return b;
        } else if (single.isEmpty()) {
            single = b;
        }
    }
    return single;
}

// The empty check matters: a missing real_time would otherwise read as 0, and a ratio built on it
// would look like a measurement.
double realNs(const QJsonObject& b)
{
    if (b.isEmpty())
        return NAN;
    return toNs(b.value(QLatin1String("real_time")).toDouble(),
                b.value(QLatin1String("time_unit")).toString());
}

// Tells a counter that is 0 from one that is absent or null. The allocation target is exactly 0,
// so a default of 0 would report a missing counter as met.
double counter(const QJsonObject& b, const char* name)
{
    const QJsonValue v = b.value(QLatin1String(name));
    return v.isDouble() ? v.toDouble() : NAN;
}

QString num(double v, int decimals = 0)
{
    if (std::isnan(v))
        return QStringLiteral("n/a");
    return QString::number(v, 'f', decimals);
}

// The switch to microseconds comes at 10000 ns, not 1000, which keeps short times in whole
// nanoseconds: 9500 prints as "9500 ns", 12500 as "12.5 us" and 2500000 as "2.50 ms".
QString timeText(double ns)
{
    if (std::isnan(ns))
        return QStringLiteral("n/a");
    if (ns >= 1e6)
        return QString::number(ns / 1e6, 'f', 2) + QStringLiteral(" ms");
    if (ns >= 1e4)
        return QString::number(ns / 1e3, 'f', 1) + QStringLiteral(" us");
    return QString::number(ns, 'f', 0) + QStringLiteral(" ns");
}

void heading(const char* text)
{
    std::printf("\n%s\n", text);
}

// One line: what, measured, reference, ratio, target and its verdict.
void row(const QString& what, const QString& measured, const QString& reference = QString(),
         const QString& ratio = QString(), const QString& target = QString(),
         std::function<bool()> met = nullptr, bool known = true)
{
    QString verdict;
    // Without a met function the row is purely informative: no verdict, no tally, and known is
    // ignored. With one, known is tested first, since a comparison with NaN is false and would be
    // tallied as missed.
    if (met) {
        if (!known) {
            verdict = QStringLiteral("n/a");
            ++unknown;
        } else if (met()) {
            verdict = QStringLiteral("met");
        } else {
            verdict = QStringLiteral("MISSED");
            ++missed;
        }
    }
    std::printf("  %-44s %12s %12s %7s  %-10s %s\n", qPrintable(what), qPrintable(measured),
                qPrintable(reference), qPrintable(ratio), qPrintable(target), qPrintable(verdict));
}

// Uses the column widths of row(); change both formats together or the titles drift off their
// columns.
void header(const char* measured, const char* reference)
{
    std::printf("  %-44s %12s %12s %7s  %-10s %s\n", "", measured, reference, "ratio", "target",
                "");
}

void exchangeCost()
{
    heading("1. Cost per exchange, driver only (ComCommunication + good reply + DataCom)");
    const QJsonObject file = load("exchange.json");
    header("time", "allocs");
    const struct {
        const char* name;
        const char* what;
    } cases[] = {
        {"BM_Exchange_Read_D_1word", "cyclic read, 1 word of D"},
        {"BM_Exchange_Read_D_32words", "cyclic read, 32 words of D"},
        {"BM_Exchange_Read_M_64bytes", "cyclic read, 64 bytes of M"},
        {"BM_Exchange_Write_D_32words", "write of 32 words (queued per exchange)"},
        {"BM_Exchange_Force_Y", "force frame, Y (queued per exchange)"},
    };
    // These rows carry no target; the two judged figures of the 32-word read follow below.
    for (const auto& c : cases) {
        const QJsonObject b = run(file, QLatin1String(c.name));
        row(QLatin1String(c.what), timeText(realNs(b)), num(counter(b, "allocs_per_exchange"), 2));
    }
    const QJsonObject read32 = run(file, QStringLiteral("BM_Exchange_Read_D_32words"));
    const double allocs = counter(read32, "allocs_per_exchange");
    row(
        QStringLiteral("32-word read: heap allocations / exchange"), num(allocs, 2), QString(),
        QString(), QStringLiteral("0"), [=] { return allocs == 0.0; }, !std::isnan(allocs));
    const QJsonObject cg = load("callgrind.json");
    // NAN is the default on purpose: with 0, a missing callgrind result would pass the limit of
    // 1000 instructions.
    const double instr = cg.value(QLatin1String("driver32"))
                             .toObject()
                             .value(QLatin1String("per_exchange"))
                             .toDouble(NAN);
    row(
        QStringLiteral("32-word read: instructions / exchange (cg)"), num(instr), QString(),
        QString(), QStringLiteral("<= 1000"), [=] { return instr <= 1000.0; }, !std::isnan(instr));
}

void peer()
{
    heading("2. The same 32-register exchange over a pty: ours against libmodbus's master");
    const QJsonObject cg = load("callgrind.json");
    auto per = [&](const char* c) {
        return cg.value(QLatin1String(c))
            .toObject()
            .value(QLatin1String("per_exchange"))
            .toDouble(NAN);
    };
    const double ours = per("host32");
    const double modbus = per("modbus32");
    header("ours", "libmodbus");
    // The verdict uses the unrounded ratio, so 1.0004 prints as 1.000 and is still MISSED. Both
    // sides must be present for the target to count as measured.
    row(
        QStringLiteral("instructions / exchange, master side (cg)"), num(ours), num(modbus),
        num(ours / modbus, 3), QStringLiteral("<= 1.0"), [=] { return ours / modbus <= 1.0; },
        !std::isnan(ours) && !std::isnan(modbus));
    const QJsonObject file = load("peer.json");
    // The /real_time suffix is what Google Benchmark appends for UseRealTime(); dropping that
    // setting in the benchmark means dropping it from these names too.
    const double oursNs = realNs(run(file, QStringLiteral("BM_Pty_Read32_Ours/real_time")));
    const double modbusNs = realNs(run(file, QStringLiteral("BM_Pty_Read32_Libmodbus/real_time")));
    row(QStringLiteral("time / exchange (kernel, both threads)"), timeText(oursNs),
        timeText(modbusNs), num(oursNs / modbusNs, 2));
    // Typed in, not measured, so a change to either exchange must be carried over by hand. For
    // Modbus RTU the request is 1 + 1 + 2 + 2 + 2 = 8 bytes and the reply 1 + 1 + 1 + 64 + 2 = 69.
    row(QStringLiteral("bytes on the wire / exchange"), QStringLiteral("13 + 132"),
        QStringLiteral("8 + 69"));
}

void grouping()
{
    heading("3. Read grouping: ReCreatReadVarList against a plain stable sort of the pieces");
    const QJsonObject file = load("grouping.json");
    header("grouping", "sort");
    double last = NAN;
    // These sizes must be ones the grouping benchmark runs: its range from 100 to 100000 with
    // multiplier 10 gives exactly these four. Only the largest is held to the target.
    for (int n : {100, 1000, 10000, 100000}) {
        const double g =
            realNs(run(file, QStringLiteral("BM_Grouping_ReCreatReadVarList/%1").arg(n)));
        const double s = realNs(run(file, QStringLiteral("BM_Grouping_PlainStableSort/%1").arg(n)));
        last = g / s;
        row(QStringLiteral("%1 host variables").arg(n), timeText(g), timeText(s), num(last, 2),
            n == 100000 ? QStringLiteral("<= 3") : QString(),
            n == 100000 ? std::function<bool()>([=] { return last <= 3.0; }) : nullptr,
            !std::isnan(last));
    }
    // The fit entries need a lookup by full name: run() would pass them over, as it accepts no
    // aggregate but the median.
    auto fit = [&](const char* name) {
        for (const QJsonValue& v : file.value(QLatin1String("benchmarks")).toArray()) {
            const QJsonObject b = v.toObject();
            if (b.value(QLatin1String("name")).toString() == QLatin1String(name))
                return b;
        }
        return QJsonObject();
    };
    const QJsonObject gBig = fit("BM_Grouping_ReCreatReadVarList_BigO");
    const QJsonObject sBig = fit("BM_Grouping_PlainStableSort_BigO");
    const QJsonObject gRms = fit("BM_Grouping_ReCreatReadVarList_RMS");
    const QString order = gBig.value(QLatin1String("big_o")).toString();
    const double rms = gRms.value(QLatin1String("rms")).toDouble(NAN);
    row(
        QStringLiteral("complexity fit (coefficient in ns)"),
        num(gBig.value(QLatin1String("real_coefficient")).toDouble(NAN), 2) + QLatin1Char(' ') +
            order,
        num(sBig.value(QLatin1String("real_coefficient")).toDouble(NAN), 2) + QLatin1Char(' ') +
            sBig.value(QLatin1String("big_o")).toString(),
        QString(), QStringLiteral("<= NlgN"),
        [=] {
            // Google Benchmark picks the order that fits best.
            for (const char* ok : {"(1)", "lgN", "N", "NlgN"}) {
                // The order is compared as text, so the list must hold Google Benchmark's own
                // spellings. Any other order, such as N^2, is a miss.
                if (order == QLatin1String(ok))
                    return true;
            }
            return false;
        },
        !gBig.isEmpty());
    // The RMS is a fraction, hence the factor of 100: 0.034 prints as 3.4%.
    row(QStringLiteral("fit error (RMS) of the grouping"), num(100 * rms, 1) + QLatin1Char('%'));
}

void contention()
{
    heading("4. Contention: loop's exchange rate alone and with 8 threads calling "
            "Get/SetRegisterData");
    header("with 8", "alone");
    const struct {
        const char* file;
        const char* name;
        const char* what;
    } cases[] = {
        {"contention.json", "BM_Contention_CommLoop", "in-process loop (prebuilt replies) /s"},
        {"peer.json", "BM_Contention_PtyLoop", "host loop over a pty, simulator /s"},
    };
    for (const auto& c : cases) {
        const QJsonObject file = load(c.file);
        // One iteration is taken as one exchange, so 1e9 over its nanoseconds is a rate per
        // second. With 10000 ns alone and 10500 ns busy, the rates are 100000 and 95238, and the
        // ratio of 0.952 meets 0.9.
        const double alone =
            1e9 /
            realNs(run(file,
                       QStringLiteral("%1/screen_threads:0/real_time").arg(QLatin1String(c.name))));
        const double busy =
            1e9 /
            realNs(run(file,
                       QStringLiteral("%1/screen_threads:8/real_time").arg(QLatin1String(c.name))));
        const double r = busy / alone;
        row(
            QLatin1String(c.what), num(busy), num(alone), num(r, 3), QStringLiteral(">= 0.9"),
            [=] { return r >= 0.9; }, !std::isnan(r));
    }
    // The other side: a screen's call while the in-process loop runs flat out.
    const QJsonObject file = load("contention.json");
    header("p50", "p99");
    for (int threads : {1, 8}) {
        const QJsonObject b =
            run(file, QStringLiteral("BM_HostCall_Latency/screen_threads:%1/iterations:1/real_time")
                          .arg(threads));
        row(QStringLiteral("host call, %1 screen thread(s), loop flat out").arg(threads),
            timeText(counter(b, "call_p50_ns")), timeText(counter(b, "call_p99_ns")));
    }
}

void wire()
{
    heading("5. The wire's limit: qenhost against plcsim over a pty, paced by the simulator");
    header("achieved/s", "limit/s");
    const struct {
        int baud;
        double target;
    } runs[] = {{9600, 0.97}, {115200, 0.99}, {921600, 0}};
    // Keeps each run's statistics for the second table, so the files are read once. Its size must
    // follow the number of entries in runs.
    QJsonObject turnarounds[3];
    for (size_t i = 0; i < std::size(runs); ++i) {
        const int baud = runs[i].baud;
        const QJsonObject stats = load(qPrintable(QStringLiteral("wire_%1.json").arg(baud)))
                                      .value(QLatin1String("statistics"))
                                      .toObject();
        turnarounds[i] = stats;
        const double exchanges = stats.value(QLatin1String("exchanges")).toDouble(NAN);
        const double elapsed = stats.value(QLatin1String("elapsed_s")).toDouble(NAN);
        const double bytes = stats.value(QLatin1String("bytes_sent")).toDouble(NAN) +
                             stats.value(QLatin1String("bytes_received")).toDouble(NAN);
        const double bits = stats.value(QLatin1String("bits_per_char")).toDouble(NAN);
        // The limit: every byte of the run back to back on the line.
        const double lineSeconds = bytes * bits / baud;
        // The exchange count cancels out of the ratio, leaving line time over elapsed time. Say
        // 100 exchanges of 145 bytes at 10 bits and 9600 baud: 15.10 s of line time, a limit of
        // 6.62/s; 15.5 s elapsed gives 6.45/s and a ratio of 0.974, above 0.97.
        const double achieved = exchanges / elapsed;
        const double limit = exchanges / lineSeconds;
        const double r = achieved / limit;
        // At 921600 baud the ratio follows the kernel's pseudo-terminal more
        // than this code: shown, with the host's own share below as its figure.
        const double target = runs[i].target;
        // A target of 0 marks a speed that is shown without a verdict.
        if (target > 0)
            row(
                QStringLiteral("%1 baud, 32 words of D per exchange").arg(baud), num(achieved, 2),
                num(limit, 2), num(r, 3), QStringLiteral(">= %1").arg(target, 0, 'f', 2),
                [=] { return r >= target; }, !std::isnan(r));
        else
            row(QStringLiteral("%1 baud, 32 words of D per exchange").arg(baud), num(achieved, 2),
                num(limit, 2), num(r, 3), QStringLiteral("(shown)"));
    }
    header("p50", "p99");
    for (size_t i = 0; i < std::size(runs); ++i) {
        const QJsonObject& stats = turnarounds[i];
        // A negative figure is treated like a missing one, so it prints as n/a and cannot pass the
        // share target below.
        const auto us = [&](const char* key) {
            const QJsonValue v = stats.value(QLatin1String(key));
            return v.isDouble() && v.toDouble() >= 0 ? v.toDouble() : NAN;
        };
        // The line time of one exchange: its frame and reply, back to back.
        const double exchanges = stats.value(QLatin1String("exchanges")).toDouble(NAN);
        const double bytes = stats.value(QLatin1String("bytes_sent")).toDouble(NAN) +
                             stats.value(QLatin1String("bytes_received")).toDouble(NAN);
        const double bits = stats.value(QLatin1String("bits_per_char")).toDouble(NAN);
        // With 145 bytes an exchange at 10 bits, this is about 151042 us at 9600 baud but 1573 us
        // at 921600. The same turnaround therefore weighs most at the fastest speed, the one
        // judged: there p99 must stay under about 15.7 us.
        const double lineUs = 1e6 * bytes / exchanges * bits / runs[i].baud;
        const double p50 = us("turnaround_p50_us");
        const double p99 = us("turnaround_p99_us");
        row(QStringLiteral("host turnaround at %1 baud").arg(runs[i].baud),
            num(p50, 1) + QStringLiteral(" us"), num(p99, 1) + QStringLiteral(" us"));
        // The host's share of a cycle: turnaround against the line time.
        const bool fast = runs[i].baud == 921600;
        const double share = p99 / lineUs;
        row(QStringLiteral("  its share of the %1 us line time").arg(num(lineUs, 0)),
            num(100 * p50 / lineUs, 2) + QLatin1Char('%'), num(100 * share, 2) + QLatin1Char('%'),
            QString(), fast ? QStringLiteral("p99 < 1%") : QString(),
            fast ? std::function<bool()>([=] { return share < 0.01; }) : nullptr,
            !std::isnan(share));
        row(QStringLiteral("  reply beyond its line time at %1").arg(runs[i].baud),
            num(us("reply_excess_p50_us"), 1) + QStringLiteral(" us"),
            num(us("reply_excess_p99_us"), 1) + QStringLiteral(" us"));
    }
}

void memory()
{
    heading("6. Heap in use under mixed traffic (reads, writes, once-reads, lost replies)");
    const QJsonObject b =
        run(load("exchange.json"), QStringLiteral("BM_Heap_MixedTraffic/iterations:1"));
    const double longRun = counter(b, "long_run_exchanges");
    header("after long", "after 1k");
    const double after1k = counter(b, "heap_bytes_after_1k");
    const double afterLong = counter(b, "heap_bytes_after_long");
    // No tolerance is given: a single byte more after the long run than after the first 1000
    // exchanges is a miss. Blocks are judged separately below, because their number can rise while
    // the bytes do not.
    row(
        QStringLiteral("heap bytes in use, %1 exchanges").arg(num(longRun)), num(afterLong),
        num(after1k), num(afterLong / after1k, 3), QStringLiteral("no growth"),
        [=] { return afterLong <= after1k; }, !std::isnan(afterLong) && !std::isnan(after1k));
    const double blocks1k = counter(b, "live_blocks_after_1k");
    const double blocksLong = counter(b, "live_blocks_after_long");
    row(
        QStringLiteral("heap blocks in use"), num(blocksLong), num(blocks1k), QString(),
        QStringLiteral("no growth"), [=] { return blocksLong <= blocks1k; },
        !std::isnan(blocksLong) && !std::isnan(blocks1k));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_summary DIR\n");
        return 2;
    }
    dir = QString::fromLocal8Bit(argv[1]);
    std::printf("Morlisk_Qen benchmarks, results in %s\n", argv[1]);
    exchangeCost();
    peer();
    grouping();
    contention();
    wire();
    memory();
    // Missed targets do not change the exit status, which is 0 once the table is printed; a script
    // that wants to fail on them has to read this line.
    std::printf("\ntargets missed: %d, not measured: %d\n", missed, unknown);
    return 0;
}
