// The history file's cost at qenpanel's default settings (--history-days and
// --history-mib as the panel takes them when not given): how many bytes a
// trend sample takes in the file, and how long History::flush spends per
// sample, batched once a second as the panel does, while the file grows and
// once it is at its bound (the oldest tenth of the samples going).
//
//   bench_history --file PATH [--rate N] [--seconds S] [--full-seconds S] [--json OUT]
//
// Time is simulated: each second's samples are stamped with it and flushed
// with it as "now", so hours of history take seconds; the flushes themselves
// are timed on the steady clock. The file is made afresh.
// SPDX-License-Identifier: MIT
#include "history.h"
#include "options.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace qenpanel;

namespace
{

constexpr qint64 kMsPerSecond = 1000;
constexpr qint64 kMsPerDay = 86400000;
constexpr qint64 kStartMs = 1700000000000; // any wall-clock time; only differences count
// Samples flushed at once while the file is filled up to its bound: the
// filling is not measured, only made quick.
constexpr int kFillBatch = 20000;
// The demo's trend, as the panel names it in the file: id|address|format.
const QString kTrendKey = QStringLiteral("trend|D100|dec");

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct Phase {
    std::vector<double> flushUs; // one a second
    qint64 samples = 0;
    double addUs = 0; // all addSample calls
    qint64 bytesFrom = 0, bytesTo = 0;
};

// One simulated second after another at rate samples a second, flushed
// once a second as the panel's timer does.
bool runSeconds(History& h, int rate, int seconds, qint64* clockMs, Phase* ph)
{
    ph->bytesFrom = h.fileBytes();
    for (int s = 0; s < seconds; ++s) {
        const auto a0 = Clock::now();
        for (int i = 0; i < rate; ++i)
            h.addSample(kTrendKey, *clockMs + i * kMsPerSecond / rate, double(s * rate + i));
        const auto a1 = Clock::now();
        *clockMs += kMsPerSecond;
        if (!h.flush(*clockMs)) {
            std::fprintf(stderr, "bench_history: %s\n", qPrintable(h.status()));
            return false;
        }
        const auto a2 = Clock::now();
        ph->addUs += std::chrono::duration<double, std::micro>(a1 - a0).count();
        ph->flushUs.push_back(std::chrono::duration<double, std::micro>(a2 - a1).count());
        ph->samples += rate;
    }
    ph->bytesTo = h.fileBytes();
    return true;
}

QJsonObject phaseJson(const Phase& ph)
{
    double total = 0;
    for (double us : ph.flushUs)
        total += us;
    const double perSample = ph.samples > 0 ? (total + ph.addUs) / double(ph.samples) : 0;
    return QJsonObject{
        {QStringLiteral("seconds"), double(ph.flushUs.size())},
        {QStringLiteral("samples"), double(ph.samples)},
        {QStringLiteral("flush_p50_us"), percentile(ph.flushUs, 0.50)},
        {QStringLiteral("flush_p99_us"), percentile(ph.flushUs, 0.99)},
        {QStringLiteral("flush_max_us"), percentile(ph.flushUs, 1.0)},
        {QStringLiteral("cost_per_sample_us"), perSample},
        {QStringLiteral("file_bytes_before"), double(ph.bytesFrom)},
        {QStringLiteral("file_bytes_after"), double(ph.bytesTo)},
    };
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString file, jsonOut;
    int rate = 27; // the demo's D100 at a 37 ms tick
    int seconds = 600;
    int fullSeconds = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& k = args[i];
        const QString& v = args[i + 1];
        if (k == QLatin1String("--file"))
            file = v;
        else if (k == QLatin1String("--json"))
            jsonOut = v;
        else if (k == QLatin1String("--rate"))
            rate = std::max(1, v.toInt());
        else if (k == QLatin1String("--seconds"))
            seconds = std::max(1, v.toInt());
        else if (k == QLatin1String("--full-seconds"))
            fullSeconds = std::max(0, v.toInt());
    }
    if (file.isEmpty() || args.size() % 2 == 0) {
        std::fprintf(stderr, "usage: bench_history --file PATH [--rate N] [--seconds S] "
                             "[--full-seconds S] [--json OUT]\n");
        return 2;
    }
    QFile::remove(file);
    QFile::remove(file + QStringLiteral("-journal"));

    const Options defaults;
    const HistorySettings settings{file, defaults.historyDays * kMsPerDay,
                                   qint64(defaults.historyMiB) << 20};
    History h;
    qint64 clockMs = kStartMs;
    QString why;
    if (!h.open(settings, clockMs, &why)) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(why));
        return 1;
    }

    Phase growing;
    if (!runSeconds(h, rate, seconds, &clockMs, &growing))
        return 1;
    const double bytesPerSample =
        double(growing.bytesTo - growing.bytesFrom) / double(std::max<qint64>(1, growing.samples));

    QJsonObject out{
        {QStringLiteral("history_days"), defaults.historyDays},
        {QStringLiteral("history_mib"), defaults.historyMiB},
        {QStringLiteral("rate_per_s"), rate},
        {QStringLiteral("growing"), phaseJson(growing)},
        {QStringLiteral("bytes_per_sample"), bytesPerSample},
    };

    if (fullSeconds > 0) {
        // Up to the bound: a batch that does not fit is rolled back, the
        // oldest tenth goes, and the file stops growing.
        qint64 filled = growing.samples;
        const qint64 fillStartMs = clockMs;
        for (qint64 before = -1; h.fileBytes() > before;) {
            before = h.fileBytes();
            for (int i = 0; i < kFillBatch; ++i)
                h.addSample(kTrendKey, clockMs + i * kMsPerSecond / rate, double(i));
            clockMs += kFillBatch * kMsPerSecond / rate;
            filled += kFillBatch;
            if (!h.flush(clockMs)) {
                std::fprintf(stderr, "bench_history: %s\n", qPrintable(h.status()));
                return 1;
            }
            if (clockMs - fillStartMs > settings.keepMs)
                break; // the age bound came first: the file never fills
        }
        Phase full;
        if (!runSeconds(h, rate, fullSeconds, &clockMs, &full))
            return 1;
        out.insert(QStringLiteral("samples_at_bound"), double(filled));
        out.insert(QStringLiteral("hours_to_bound"), double(filled) / rate / 3600.0);
        out.insert(QStringLiteral("full"), phaseJson(full));
    }

    const QByteArray json = QJsonDocument(out).toJson();
    if (!jsonOut.isEmpty()) {
        QFile f(jsonOut);
        if (!f.open(QIODevice::WriteOnly) || f.write(json) != json.size()) {
            std::fprintf(stderr, "bench_history: cannot write %s\n", qPrintable(jsonOut));
            return 1;
        }
    }
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    return 0;
}
