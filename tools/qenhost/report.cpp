// What qenhost shows of a run: the trace, the live table, the final report.
#include "report.h"

#include "options.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>

namespace
{

QString controlName(quint8 c)
{
    switch (c) {
    case 0x02:
        return QStringLiteral("<STX>");
    case 0x03:
        return QStringLiteral("<ETX>");
    case 0x06:
        return QStringLiteral("<ACK>");
    case 0x15:
        return QStringLiteral("<NAK>");
    default:
        if (c >= 0x20 && c < 0x7F)
            return QString(QChar(c));
        return QStringLiteral("<0x%1>").arg(
            QString::number(c, 16).toUpper().rightJustified(2, QLatin1Char('0')));
    }
}

// Where a request frame's fields begin, for spacing them apart.
bool fieldBreak(const QByteArray& b, int i)
{
    if (b.size() < 4 || b.at(0) != 0x02 || b.at(1) != 'E' || b.at(i) == 0x03)
        return false;
    const char cmd = b.at(2);
    if ((cmd == '0' || cmd == '1') && b.at(3) == '0')
        return i == 4 || i == 8 || (cmd == '1' && i == 10);
    if (cmd == '7' || cmd == '8')
        return i == 3;
    return false;
}

// The elements a driver variable covers, in typed form.
QString describeVar(const RW_VAR& v)
{
    const HostArea* a = findHostArea(v.areaName);
    if (a == nullptr)
        return v.areaName;
    if (v.operation == 0) {
        int first = v.startAddr, last = v.startAddr;
        if (a->kind == Kind::Bit)
            last = v.startAddr + 8 * v.count - 1;
        else if (a->kind == Kind::Word16)
            last = v.startAddr + v.count - 1;
        else
            last = v.startAddr + v.count - 2;
        const QString from = typedAddress(*a, first);
        return QStringLiteral("read %1").arg(
            last > first ? from + QStringLiteral("..") + typedAddress(*a, last) : from);
    }
    const QString where = typedAddress(*a, v.startAddr);
    const auto byte = [&](int i) { return i < v.data.size() ? quint32(quint8(v.data.at(i))) : 0u; };
    if (a->kind == Kind::Bit)
        return QStringLiteral("force %1 %2")
            .arg(where, byte(0) == 1 ? QStringLiteral("on") : QStringLiteral("off"));
    if (a->kind == Kind::Word16)
        return QStringLiteral("write %1 = %2")
            .arg(where)
            .arg(qint16(quint16(byte(0) | byte(1) << 8)));
    return QStringLiteral("write %1 = %2")
        .arg(where)
        .arg(qint32(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24));
}

QString number(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

void printLines(std::FILE* f, const QStringList& lines)
{
    for (const QString& l : lines)
        std::fprintf(f, "%s\n", l.toUtf8().constData());
}

} // namespace

QString readable(const QByteArray& bytes)
{
    QString out;
    for (int i = 0; i < bytes.size(); ++i) {
        if (i > 0 && fieldBreak(bytes, i))
            out += QLatin1Char(' ');
        out += controlName(quint8(bytes.at(i)));
    }
    return out;
}

Report::Report(const Options& o, const std::vector<ReadItem>& reads,
               const std::vector<WriteItem>& writes)
    : o_(o), reads_(reads), writes_(writes)
{
    liveOut_ = o.json ? stderr : stdout;
    inPlace_ = o.watch && !o.trace && isatty(fileno(liveOut_));
    startNs_ = nowNs();
    // On a terminal the table is there at once; in a log the first table
    // waits for the first interval, when there is something in it.
    nextDrawNs_ = inPlace_ ? startNs_ : startNs_ + qint64(o.intervalMs) * 1000000;
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    wallOffsetNs_ = (qint64(real.tv_sec) * 1000000000 + real.tv_nsec) - nowNs();
}

QString Report::wallTime(qint64 monoNs) const
{
    const qint64 wall = monoNs + wallOffsetNs_;
    const time_t secs = time_t(wall / 1000000000);
    tm local;
    localtime_r(&secs, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  int((wall / 1000000) % 1000));
    return QString::fromLatin1(buf);
}

void Report::note(const QString& text)
{
    std::fprintf(stderr, "qenhost: %s\n", text.toUtf8().constData());
}

void Report::exchanged(const HostLoop&, const TraceRecord& t, const Exchange& ex)
{
    if (!o_.trace)
        return;
    QStringList lines;
    if (!ex.stale.isEmpty())
        lines << QStringLiteral("%1 discarded %2 stale bytes: %3")
                     .arg(wallTime(ex.sentNs))
                     .arg(ex.stale.size())
                     .arg(readable(ex.stale));
    lines << QStringLiteral("%1 -> %2  %3")
                 .arg(wallTime(ex.sentNs), readable(t.frame), describeVar(t.var));
    const QString got = ex.reply.isEmpty() ? QStringLiteral("nothing") : readable(ex.reply);
    QString line = QStringLiteral("%1 <- %2  (%3 ms, %4 of %5 bytes)  %6")
                       .arg(wallTime(ex.doneNs), got, number((ex.doneNs - ex.sentNs) / 1e6, 1))
                       .arg(ex.reply.size())
                       .arg(t.replyLen)
                       .arg(QLatin1String(t.verdict));
    if (t.result == 0)
        line += QStringLiteral(", resend");
    else if (t.result != 1)
        line += QStringLiteral(", job given up (code %1)").arg(t.result);
    if (!ex.error.isEmpty())
        line += QStringLiteral("  [line: %1]").arg(ex.error);
    lines << line;
    printLines(liveOut_, lines);
    std::fflush(liveOut_);
}

QStringList Report::valueLines(const HostLoop& loop) const
{
    QStringList lines;
    for (const ReadItem& item : reads_) {
        const HostArea& a = *item.area;
        const int perRow = a.kind == Kind::Bit ? 32 : a.kind == Kind::Word16 ? 8 : 4;
        for (int row = 0; row < item.count; row += perRow) {
            QString line = QStringLiteral("%1").arg(typedAddress(a, item.start + row), -9);
            const int end = std::min(item.count, row + perRow);
            for (int i = row; i < end; ++i) {
                const bool known = loop.elementRead(item, i);
                const qint64 v = known ? loop.value(item, i) : 0;
                if (a.kind == Kind::Bit) {
                    if ((i - row) % 8 == 0)
                        line += QLatin1Char(' ');
                    line += known ? QString::number(v) : QStringLiteral("?");
                } else {
                    const int width = a.kind == Kind::Word16 ? 7 : 12;
                    line += QStringLiteral("%1").arg(
                        known ? QString::number(v) : QStringLiteral("?"), width);
                }
            }
            lines << line;
        }
    }
    return lines;
}

QStringList Report::writeLines() const
{
    QStringList lines;
    for (const WriteItem& w : writes_)
        lines << QStringLiteral("  %1 = %2").arg(w.address, w.valueText).leftJustified(28) +
                     QLatin1String(statusName(w.status));
    if (!lines.isEmpty())
        lines.prepend(QStringLiteral("writes"));
    return lines;
}

QStringList Report::statisticsLines(const Stats& s) const
{
    const int bpc = o_.bitsPerChar();
    const double limit = s.wireLimit(o_.line.baud, bpc);
    const double ratio = limit > 0 ? 100.0 * s.rate() / limit : 0.0;
    QStringList lines;
    lines << QStringLiteral("statistics");
    lines << QStringLiteral(
                 "  exchanges    %1 in %2 s: good %3, bad reply %4, no reply %5, wrong length %6")
                 .arg(s.exchanges)
                 .arg(number(s.elapsedSeconds(), 2))
                 .arg(s.good)
                 .arg(s.badReply)
                 .arg(s.noReply)
                 .arg(s.wrongLength);
    lines << QStringLiteral("  given up     %1 jobs").arg(s.givenUp);
    lines << QStringLiteral("  read cycles  %1, mean %2 ms")
                 .arg(s.cycles)
                 .arg(number(s.meanCycleMs(), 1));
    lines << QStringLiteral("  bytes        sent %1, received %2, stale discarded %3")
                 .arg(s.bytesSent)
                 .arg(s.bytesReceived)
                 .arg(s.staleBytes);
    lines << QStringLiteral("  rate         %1 exchanges/s; the line carries %2/s at %3 baud, %4 "
                            "bits per character (%5%)")
                 .arg(number(s.rate(), 1), number(limit, 1))
                 .arg(o_.line.baud)
                 .arg(bpc)
                 .arg(number(ratio, 0));
    return lines;
}

QStringList Report::tableLines(const HostLoop& loop, const Stats& s, qint64 nowNs) const
{
    QStringList lines;
    const double limit = s.wireLimit(o_.line.baud, o_.bitsPerChar());
    lines << QStringLiteral("qenhost  %1   %2 s   cycles %3 (mean %4 ms)")
                 .arg(lineName_, number((nowNs - startNs_) / 1e9, 1))
                 .arg(s.cycles)
                 .arg(number(s.meanCycleMs(), 1));
    lines << QStringLiteral("exchanges %1: good %2, bad %3, given up %4   %5/s of %6/s")
                 .arg(s.exchanges)
                 .arg(s.good)
                 .arg(s.badReply + s.noReply + s.wrongLength)
                 .arg(s.givenUp)
                 .arg(number(s.rate(), 1), number(limit, 1));
    lines << QString();
    lines << valueLines(loop);
    // Writes side by side, so that the table stays within a screen.
    if (!writes_.empty()) {
        lines << QString();
        QString row = QStringLiteral("writes");
        for (const WriteItem& w : writes_) {
            const QString item =
                QStringLiteral("%1=%2 %3")
                    .arg(w.address, w.valueText, QLatin1String(statusName(w.status)));
            if (row.trimmed().size() > 6 && row.size() + 2 + item.size() > 78) {
                lines << row;
                row = QString(6, QLatin1Char(' '));
            }
            row += QStringLiteral("  ") + item;
        }
        lines << row;
    }
    return lines;
}

void Report::draw(const QStringList& lines, bool final)
{
    if (inPlace_) {
        // Lines that wrap or a table taller than the screen would defeat the
        // cursor moves: cut lines to the width, and repaint from the top of a
        // cleared screen when the table does not fit.
        winsize ws{};
        const bool sized =
            ioctl(fileno(liveOut_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0;
        const int width = sized ? ws.ws_col - 1 : 1000;
        QByteArray out;
        if (drawnLines_ == 0)
            out += "\x1b[?25l"; // no cursor flicker while redrawing
        if (sized && lines.size() >= ws.ws_row)
            out += "\x1b[H\x1b[2J";
        else if (drawnLines_ > 0)
            out += "\x1b[" + QByteArray::number(drawnLines_) + "A";
        for (const QString& l : lines)
            out += "\x1b[2K" + l.left(width).toUtf8() + "\n";
        out += "\x1b[J";
        if (final)
            out += "\x1b[?25h";
        std::fwrite(out.constData(), 1, size_t(out.size()), liveOut_);
        drawnLines_ = lines.size();
    } else {
        printLines(liveOut_, lines);
        std::fputc('\n', liveOut_);
    }
    std::fflush(liveOut_);
}

void Report::between(const HostLoop& loop, qint64 nowNs)
{
    if (!o_.watch || nowNs < nextDrawNs_)
        return;
    const qint64 period = qint64(o_.intervalMs) * 1000000;
    while (nextDrawNs_ <= nowNs)
        nextDrawNs_ += period;
    draw(tableLines(loop, loop.stats(), nowNs), false);
}

void Report::finish(const HostLoop& loop, const RunResult& r)
{
    const Stats& s = r.stats;
    if (o_.watch)
        draw(tableLines(loop, s, nowNs()), true);

    QStringList problems;
    if (r.unreachable)
        problems << QStringLiteral("the PLC did not answer (%1)").arg(lineName_);
    if (!r.lineError.isEmpty())
        problems << QStringLiteral("line: %1").arg(r.lineError);
    for (const WriteItem& w : writes_) {
        if (w.status != WriteItem::Ok)
            problems << QStringLiteral("write %1=%2 %3")
                            .arg(w.address, w.valueText, QLatin1String(statusName(w.status)));
    }
    int unread = 0;
    for (const ReadItem& item : reads_) {
        for (int i = 0; i < item.count; ++i)
            unread += loop.elementRead(item, i) ? 0 : 1;
    }
    if (unread > 0 && !r.unreachable)
        problems << QStringLiteral("%1 values were never read").arg(unread);

    if (o_.json) {
        QJsonObject values;
        for (const ReadItem& item : reads_) {
            for (int i = 0; i < item.count; ++i) {
                const QString key = typedAddress(*item.area, item.start + i);
                values[key] = loop.elementRead(item, i) ? QJsonValue(double(loop.value(item, i)))
                                                        : QJsonValue(QJsonValue::Null);
            }
        }
        QJsonArray writes;
        for (const WriteItem& w : writes_) {
            QJsonObject o;
            o[QStringLiteral("address")] = w.address;
            o[QStringLiteral("value")] = double(w.value);
            o[QStringLiteral("status")] = QLatin1String(statusName(w.status));
            writes.append(o);
        }
        const double limit = s.wireLimit(o_.line.baud, o_.bitsPerChar());
        QJsonObject st;
        st[QStringLiteral("exchanges")] = double(s.exchanges);
        st[QStringLiteral("good")] = double(s.good);
        st[QStringLiteral("bad_reply")] = double(s.badReply);
        st[QStringLiteral("no_reply")] = double(s.noReply);
        st[QStringLiteral("wrong_length")] = double(s.wrongLength);
        st[QStringLiteral("given_up")] = double(s.givenUp);
        st[QStringLiteral("stale_bytes")] = double(s.staleBytes);
        st[QStringLiteral("bytes_sent")] = double(s.bytesSent);
        st[QStringLiteral("bytes_received")] = double(s.bytesReceived);
        st[QStringLiteral("read_cycles")] = double(s.cycles);
        st[QStringLiteral("mean_cycle_ms")] = s.meanCycleMs();
        st[QStringLiteral("elapsed_s")] = s.elapsedSeconds();
        st[QStringLiteral("rate")] = s.rate();
        st[QStringLiteral("wire_limit")] = limit;
        st[QStringLiteral("wire_ratio")] = limit > 0 ? s.rate() / limit : 0.0;
        st[QStringLiteral("turnaround_p50_us")] = s.turnaround.percentileUs(0.50);
        st[QStringLiteral("turnaround_p99_us")] = s.turnaround.percentileUs(0.99);
        st[QStringLiteral("baud")] = o_.line.baud;
        st[QStringLiteral("bits_per_char")] = o_.bitsPerChar();
        QJsonObject top;
        top[QStringLiteral("line")] = lineName_;
        top[QStringLiteral("values")] = values;
        top[QStringLiteral("writes")] = writes;
        top[QStringLiteral("statistics")] = st;
        top[QStringLiteral("reachable")] = !r.unreachable;
        top[QStringLiteral("problems")] = QJsonArray::fromStringList(problems);
        top[QStringLiteral("exit_status")] = r.exitStatus;
        const QByteArray text = QJsonDocument(top).toJson(QJsonDocument::Indented);
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    } else {
        QStringList lines;
        if (!o_.watch) {
            lines << valueLines(loop);
            const QStringList w = writeLines();
            if (!w.isEmpty())
                lines << w;
        }
        if (inPlace_)
            lines << QString(); // a log already has one after its last table
        lines << statisticsLines(s);
        printLines(stdout, lines);
    }
    std::fflush(stdout);
    for (const QString& p : problems)
        note(p);
}
