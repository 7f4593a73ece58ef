// CSV and NDJSON lines of the read cycles.
// SPDX-License-Identifier: MIT
#include "cycleLog.h"

#include "hostLoop.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace qenhost
{

using namespace hostcore;

namespace
{

// Wall-clock time in nanoseconds since 1970. It follows changes of the system clock, so a later
// line can carry an earlier time.
qint64 realNowNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before the multiplication, so the product is computed in 64 bits whatever the width
    // of time_t.
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What a cell's quality column says: good, stale (its last refresh
// failed), unknown (never read), lost (no line).
const char* valueQuality(const ShownValue& v)
{
    // The order decides: a value that was never read is unknown even if its stale flag is set.
    return !v.known ? "unknown" : v.stale ? "stale" : "good";
}

} // namespace

// The views are kept by reference, so the caller's vector must outlive the log and keep its layout
// once the header is written.
CycleLog::CycleLog(const std::vector<ReadView>& views, bool ndjson, LogTime time)
    : views_(views), ndjson_(ndjson), time_(time)
{
}

CycleLog::~CycleLog()
{
    // Null when no CSV was opened; fclose must not be given a null pointer.
    if (csv_ != nullptr)
        std::fclose(csv_);
}

QString CycleLog::isoTime(qint64 realNs)
{
    const time_t secs = time_t(realNs / 1000000000);
    tm local;
    localtime_r(&secs, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const int offsetMin = int(local.tm_gmtoff / 60);
    // Sign and size are split because / and % on a negative number would both give negative parts:
    // -210 minutes prints as "-", then 210 / 60 = 03 and 210 % 60 = 30, so -03:30.
    const int offset = offsetMin < 0 ? -offsetMin : offsetMin;
    char text[80];
    std::snprintf(text, sizeof text, "%s.%03d%c%02d:%02d", date, int((realNs / 1000000) % 1000),
                  offsetMin < 0 ? '-' : '+', offset / 60 % 100, offset % 60);
    return QString::fromLatin1(text);
}

QString CycleLog::spreadsheetTime(qint64 realNs)
{
    const time_t secs = time_t(realNs / 1000000000);
    tm local;
    localtime_r(&secs, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    char text[48];
    // Milliseconds are cut, not rounded: 1250900000 ns gives 1250 % 1000 = 250. Rounding up could
    // show 1000 without carrying into the seconds.
    std::snprintf(text, sizeof text, "%s.%03d", date, int((realNs / 1000000) % 1000));
    return QString::fromLatin1(text);
}

QString CycleLog::header() const
{
    QStringList columns{QStringLiteral("time")};
    for (const ReadView& v : views_) {
        // The columns must keep the order in which writeLine() fills its cells. Two values give 1
        // + 2 x 2 + 1 = 6 columns.
        for (int j = 0; j < v.values(); ++j)
            columns << v.address(j) << v.address(j) + QStringLiteral(" quality");
    }
    columns << QStringLiteral("quality");
    return columns.join(QLatin1Char(','));
}

bool CycleLog::openCsv(const QString& path, QString* error)
{
    const QByteArray name = path.toLocal8Bit();
    const QByteArray wanted = header().toUtf8();
    // Only a regular file has a header to compare with; a pipe or a device
    // gets one every time. The look is bounded: a first line longer than
    // any header of ours is not ours.
    struct stat st;
    // st is filled only when stat succeeds, so each later look at st_size is guarded by this flag.
    // A path that does not exist yet counts as not regular and gets a header.
    const bool regular = stat(name.constData(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly)) {
            // The two extra bytes leave room for a CR LF line end, which trimmed() removes before
            // the comparison.
            const QByteArray first = existing.readLine(wanted.size() + 2).trimmed();
            if (first != wanted) {
                *error = QStringLiteral("--log %1: the file holds other columns (%2); give a "
                                        "new file")
                             .arg(path, QString::fromUtf8(first.left(80)));
                return false;
            }
        }
    }
    csv_ = std::fopen(name.constData(), "a");
    if (csv_ == nullptr) {
        *error =
            QStringLiteral("--log %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    path_ = path;
    if (!regular || st.st_size == 0) {
        // Flushed here so that a full disk is reported at opening, not at the first cycle.
        if (std::fprintf(csv_, "%s\n", wanted.constData()) < 0 || std::fflush(csv_) != 0) {
            *error = QStringLiteral("--log %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    return true;
}

void CycleLog::cycleEnded(const HostLoop& loop, bool good)
{
    // This is the quality of the whole cycle; in a stale cycle, single values can still be good.
    writeLine(&loop, good ? "good" : "stale");
}

void CycleLog::lineLost()
{
    writeLine(nullptr, "lost");
}

void CycleLog::writeLine(const HostLoop* loop, const char* quality)
{
    if (!active())
        return;
    // Lost lines are counted too, so the NDJSON cycle number grows with every line.
    ++cycles_;
    const qint64 now = realNowNs();
    const QString iso = isoTime(now);
    // Values are collected once, view by view, so that both outputs show the same state under the
    // same time.
    std::vector<std::pair<ShownValue, const char*>> shown;
    for (const ReadView& v : views_) {
        for (int j = 0; j < v.values(); ++j) {
            if (loop == nullptr) {
                ShownValue none;
                // An explicit null keeps the address as a key in the NDJSON values.
                none.json = QJsonValue(QJsonValue::Null);
                shown.emplace_back(none, "lost");
            } else {
                const ShownValue s = v.value(*loop, j);
                shown.emplace_back(s, valueQuality(s));
            }
        }
    }
    if (csv_ != nullptr) {
        QStringList cells{time_ == LogTime::Spreadsheet ? spreadsheetTime(now) : iso};
        for (const auto& s : shown)
            cells << (s.first.known ? s.first.text : QString()) << QLatin1String(s.second);
        cells << QLatin1String(quality);
        const bool written =
            std::fprintf(csv_, "%s\n", cells.join(QLatin1Char(',')).toUtf8().constData()) > 0 &&
            std::fflush(csv_) == 0;
        // The first failure is kept; later cycles still try to write.
        if (!written && failure_.isEmpty()) {
            // Reported once, at the end, and in the exit status: a log that
            // silently stopped would pass for a quiet plant.
            failure_ = QStringLiteral("--log %1: %2")
                           .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    if (ndjson_) {
        QJsonObject values, qualities;
        // k runs through shown in the order it was filled, so these loops must match the ones
        // above. An address that occurs twice keeps its last value here, while the CSV has a
        // column for each.
        size_t k = 0;
        for (const ReadView& v : views_) {
            for (int j = 0; j < v.values(); ++j, ++k) {
                values[v.address(j)] = shown[k].first.json;
                qualities[v.address(j)] = QLatin1String(shown[k].second);
            }
        }
        QJsonObject line;
        line[QStringLiteral("time")] = iso;
        line[QStringLiteral("cycle")] = double(cycles_);
        line[QStringLiteral("values")] = values;
        line[QStringLiteral("qualities")] = qualities;
        line[QStringLiteral("quality")] = QLatin1String(quality);
        // Compact output holds no line breaks, which keeps each object on one line.
        const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact);
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fputc('\n', stdout);
        // Standard output into a pipe is usually block buffered, and a reader would otherwise get
        // the lines late.
        std::fflush(stdout);
    }
}

} // namespace qenhost
