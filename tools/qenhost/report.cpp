// What qenhost shows of a run: the trace, the live table, the final report.
// SPDX-License-Identifier: MIT
#include "report.h"

#include "log.h"
#include "options.h"
#include "hostCodes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace qenhost
{

using namespace hostcore;

namespace
{

// Formats a run's events and results as lines of text or one JSON object, chooses the stream for
// each and derives the exit status. During the run, trace() and resynced() turn exchanges into
// timed lines, noteOwed() and noteLate() measure replies that miss the timeout, and between()
// redraws the table when its interval is due. At the end finish() judges the read-backs first,
// because the status, the write lines and the problems all use those verdicts, then prints and
// reports the problems. Writes, read-backs, verdicts and JSON forms are separate lists matched by
// index, so their order must agree. The drawing code shares the count of lines last drawn and the
// kept tail of the trace.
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
        // Printable ASCII stands for itself; other bytes become two hex digits, so 0x0A gives
        // <0x0A> and 0x80 gives <0x80>. The parameter is unsigned, so bytes from 0x80 up can't
        // pass as negative numbers.
        if (c >= 0x20 && c < 0x7F)
            return QString(QChar(c));
        return QStringLiteral("<0x%1>").arg(
            QString::number(c, 16).toUpper().rightJustified(2, QLatin1Char('0')));
    }
}

// Where a request frame's fields begin, for spacing them apart.
bool fieldBreak(const QByteArray& b, int i)
{
    // The length test comes first because the tests after it index bytes 0 to 3. ETX never gets a
    // space in front, so it stays attached to the last field.
    if (b.size() < 4 || b.at(0) != 0x02 || b.at(1) != 'E' || b.at(i) == 0x03)
        return false;
    const char cmd = b.at(2);
    // Four address digits follow the command at 4 to 7 and two count digits at 8 and 9. With
    // command '1' the data starts at 10, which is a third break; with '0' there is none.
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
    // An area the table does not know can't be typed or sized, so its bare name is shown and the
    // lines below may rely on a being set.
    if (a == nullptr)
        return v.areaName;
    // Tested before the plain read, so that a word fetched for the sake of a bit write is not
    // shown as a read the user asked for.
    if (v.bitWriteMark == qen::kWordBitReadMark)
        return QStringLiteral("read %1 for a bit write").arg(typedAddress(*a, v.startAddr));
    if (v.operation == qen::OperationRead) {
        const BlockRead b = blockOf(v, a);
        // The last element is included: first 100 with count 4 gives last 103 and a range, while
        // count 1 gives last 100 and a single address.
        const int first = b.first, last = b.first + b.count - 1;
        const QString from = typedAddress(*a, first);
        return QStringLiteral("read %1").arg(
            last > first ? from + QStringLiteral("..") + typedAddress(*a, last) : from);
    }
    // Not used by the word-bit case that follows, where startAddr counts bits: 165 is word 10 (165
    // / 16), bit 5 (165 % 16).
    const QString where = typedAddress(*a, v.startAddr);
    // Bytes beyond the end of the data read as 0, so short data can't be indexed out of range.
    // Going through quint8 keeps 0xFF at 255; a signed char would widen to a value with all the
    // high bits set and spoil the shifts below.
    const auto byte = [&](int i) { return i < v.data.size() ? quint32(quint8(v.data.at(i))) : 0u; };
    // A word-bit write carries the bit number and one byte: 1 sets, 0 clears.
    if (a->kind == Kind::Word16 && v.data.size() == 1)
        return QStringLiteral("write %1.%2 = %3")
            .arg(typedAddress(*a, v.startAddr / 16))
            .arg(v.startAddr % 16)
            .arg(byte(0) == 1 ? 1 : 0);
    if (a->kind == Kind::Bit)
        return QStringLiteral("force %1 %2")
            .arg(where, byte(0) == 1 ? QStringLiteral("on") : QStringLiteral("off"));
    // A block of several words shows only its range. It has to be caught before the next case,
    // which would show the first word as if it were the whole write.
    if (a->kind == Kind::Word16 && v.count > 1)
        return QStringLiteral("write %1..%2")
            .arg(where, typedAddress(*a, v.startAddr + v.count - 1));
    // The low byte comes first and the result is signed: bytes FE FF make 0xFFFE, shown as -2.
    if (a->kind == Kind::Word16)
        return QStringLiteral("write %1 = %2")
            .arg(where)
            .arg(qint16(quint16(byte(0) | byte(1) << 8)));
    // What is left is a 32-bit element: four bytes, low byte first, shown as signed.
    return QStringLiteral("write %1 = %2")
        .arg(where)
        .arg(qint32(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24));
}

QString number(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

// Both streams end on the same terminal: whatever goes to one scrolls the other.
bool sameTerminal(std::FILE* a, std::FILE* b)
{
    struct stat sa, sb;
    // isatty() must hold for both streams before the device numbers mean anything: two regular
    // files could have equal st_rdev values without being a terminal at all.
    return isatty(fileno(a)) && isatty(fileno(b)) && fstat(fileno(a), &sa) == 0 &&
           fstat(fileno(b), &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// A refusal is this one byte, so a reply that starts with it is complete however long the expected
// reply was; noteOwed() depends on that.
constexpr char kNakByte = 0x15;
// The PLC's reaction time in the default timeout, as the loop counts it.
constexpr qint64 kReactionNs = 100LL * 1000000;
// Trace lines kept for the space below a live table.
constexpr int kTraceTailLines = 200;
// Words per table row by how wide a value shows, so that a row fits 80 columns.
int wordsPerRow(Format f, Kind kind)
{
    // Goes together with wordWidth() and the 9-column address: 9 + 2 * 35 = 79 for wide binary, 9
    // + 3 * 19 = 66 for narrow, 9 + 4 * 15 = 69 for floats. Change one of the two functions and
    // the sum has to be checked again.
    if (f == Format::Bin)
        return kind == Kind::Word32 ? 2 : 3;
    return kind == Kind::Word32 || isPair(f) ? 4 : 8;
}
// Columns per value, including the space before it. The longest signed values still leave one
// free: -32768 takes 6 of 7 columns and -2147483648 takes 11 of 12. wordLines() needs that spare
// column for the stale mark.
int wordWidth(Format f, Kind kind)
{
    const bool wide = kind == Kind::Word32 || isPair(f);
    if (f == Format::Bin)
        return wide ? 35 : 19;
    if (f == Format::Hex)
        return wide ? 11 : 7;
    if (f == Format::Float32)
        return 15;
    return wide ? 12 : 7;
}

// The line's state as the watch shows it.
QString lineStateText(const HostLoop& loop, qint64 nowNs)
{
    const Stats& s = loop.stats();
    // Until a first good reply the silence is counted from the start of the exchanges. If both
    // times are 0 nothing has been sent yet, and no duration is shown.
    const qint64 since = s.lastGoodNs > 0 ? s.lastGoodNs : s.firstNs;
    const QString quiet =
        since > 0 ? QStringLiteral(", no good reply for %1 s").arg(number((nowNs - since) / 1e9, 1))
                  : QString();
    switch (loop.lineState()) {
    case LineState::Up:
        return QStringLiteral("up");
    case LineState::Failing:
        return QStringLiteral("failing") + quiet;
    case LineState::OutOfStep:
        return QStringLiteral("out of step, resynchronising") + quiet;
    case LineState::Lost:
        return QStringLiteral("lost: ") + loop.result().lineError;
    case LineState::Flooded:
        return QStringLiteral("flooded with bytes that form no reply");
    }
    return QString();
}

// These words go into the JSON report as line_state, so programs that read the report see a change
// here. lineStateText() has the longer wording for the table.
const char* lineStateName(LineState state)
{
    switch (state) {
    case LineState::Up:
        return "up";
    case LineState::Failing:
        return "failing";
    case LineState::OutOfStep:
        return "out of step";
    case LineState::Lost:
        return "lost";
    case LineState::Flooded:
        return "flooded";
    }
    return "?";
}

// What a run that never got a good reply saw of the PLC.
QString unreachableText(const Stats& s, const QString& line)
{
    // The case with both counts must come first; either single test would also match and hide the
    // other half of the picture.
    if (s.refused > 0 && s.garbled() > 0)
        return QStringLiteral("the PLC refused or garbled every request: %1 NAK replies, %2 "
                              "garbled replies (%3)")
            .arg(s.refused)
            .arg(s.garbled())
            .arg(line);
    if (s.refused > 0)
        return QStringLiteral("the PLC refused every request: %1 NAK replies (%2)")
            .arg(s.refused)
            .arg(line);
    if (s.garbled() > 0)
        return QStringLiteral("the PLC's replies were garbled: %1 with a wrong checksum, "
                              "envelope or length (%2)")
            .arg(s.garbled())
            .arg(line);
    return QStringLiteral("the PLC did not answer (%1)").arg(line);
}

void printLines(std::FILE* f, const QStringList& lines)
{
    // The text is passed as an argument and not as the format, so a percent sign in a trace or
    // value prints as it is. The temporary UTF-8 array lives until the call has returned.
    for (const QString& l : lines)
        std::fprintf(f, "%s\n", l.toUtf8().constData());
}

} // namespace

// Each row has its offset in hex, 16 byte columns and the same bytes as text. 18 bytes give rows
// 0000 and 0010, the second with two bytes and 14 blank columns. Empty input gives no rows.
QStringList hexDump(const QByteArray& bytes)
{
    constexpr int kPerRow = 16;
    QStringList rows;
    for (int row = 0; row < bytes.size(); row += kPerRow) {
        QString hex, text;
        for (int i = row; i < row + kPerRow; ++i) {
            if (i >= bytes.size()) {
                // As wide as one byte with its space, so the text column of a short last row lines
                // up with the rows above.
                hex += QStringLiteral("   ");
                continue;
            }
            const quint8 c = quint8(bytes.at(i));
            hex += QStringLiteral("%1 ").arg(uint(c), 2, 16, QLatin1Char('0')).toUpper();
            text += c >= 0x20 && c < 0x7F ? QChar(c) : QLatin1Char('.');
        }
        // hex and text go in with one call, which replaces both places at once. With two calls, a
        // "%3" among the dumped characters could be taken for a place to fill.
        rows << QStringLiteral("    %1  %2 %3").arg(row, 4, 16, QLatin1Char('0')).arg(hex, text);
    }
    return rows;
}

// One string without line breaks. The bytes 02 45 30 30 31 30 43 38 30 32 03 read as "<STX>E00
// 10C8 02<ETX>": the breaks fall before bytes 4 and 8, and none before the ETX at 10.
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

// The writes are kept by pointer: the deque must outlive the report, and status changes made in it
// during the run show up in the next table and in the final report.
Report::Report(const Options& o, const std::vector<ReadView>& views,
               const std::vector<WriteForm>& forms, const std::deque<WriteItem>& writes)
    : o_(o), views_(views), forms_(forms), writes_(&writes), log_(views, o.ndjson, o.logTime)
{
    // With --json or --ndjson standard output is kept for the objects, so that a program can parse
    // it; table and trace move to standard error.
    liveOut_ = o.json || o.ndjson ? stderr : stdout;
    traceOut_ = liveOut_;
    // Redrawing in place needs cursor moves, which would be clutter in a file or pipe. There
    // draw() appends whole tables instead.
    inPlace_ = o.watch && isatty(fileno(liveOut_));
    // A live table must not be scrolled away by the trace: the trace goes
    // to standard error, or below the table when that is the same terminal.
    if (inPlace_ && o.trace) {
        // When the trace can't be separated from the table it is collected by traceLines() and
        // painted by draw(), not printed directly.
        traceBelow_ = liveOut_ == stderr || sameTerminal(stderr, liveOut_);
        traceOut_ = stderr;
    }
    startNs_ = nowNs();
    // On a terminal the table is there at once; in a log the first table
    // waits for the first interval, when there is something in it.
    nextDrawNs_ = inPlace_ ? startNs_ : startNs_ + qint64(o.intervalMs) * 1000000;
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    // The distance from the loop's clock to the wall clock, taken once. Stamps add it to the
    // loop's times, so they keep the true intervals between exchanges even if the system time is
    // set during the run.
    wallOffsetNs_ = (qint64(real.tv_sec) * 1000000000 + real.tv_nsec) - nowNs();
}

// Local time of day with milliseconds. The division drops what is below a millisecond: 7.9 ms past
// the second shows as .007.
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

void Report::note(LogLevel level, const QString& text)
{
    logLine(level, text);
}

// Changes lastTraceNs_, so it must be called in the order in which the lines appear. After a stamp
// for 100 ms, an event at 90 ms is also shown at 100.
QString Report::stamp(qint64 monoNs)
{
    // One clock for the whole trace: a line never shows an earlier time than
    // the one before it, whichever exchange or probe it comes from.
    lastTraceNs_ = std::max(lastTraceNs_, monoNs);
    return wallTime(lastTraceNs_);
}

QString Report::bytesText(const QByteArray& bytes) const
{
    if (bytes.isEmpty())
        return QStringLiteral("nothing");
    // With --trace=hex only the size stands in the line, because the bytes follow in the rows of
    // appendHex(). The two belong together: a caller that leaves out the second shows no bytes in
    // that mode.
    return o_.traceHex ? QStringLiteral("%1 bytes").arg(bytes.size()) : readable(bytes);
}

void Report::appendHex(QStringList* lines, const QByteArray& bytes) const
{
    if (o_.traceHex)
        *lines << hexDump(bytes);
}

// The caller passes the time, since trace() dates the discarding at the send and resynced() at the
// end of the probe. staleCount can exceed the bytes kept in ex.stale; the closing dots then say
// that the list is not complete.
QString Report::discarded(qint64 ns, const Exchange& ex)
{
    return QStringLiteral("%1 discarded %2 stale bytes%3%4")
        .arg(stamp(ns))
        .arg(ex.staleCount)
        .arg(o_.traceHex ? QString() : QStringLiteral(": ") + readable(ex.stale))
        .arg(ex.staleCount > ex.stale.size() ? QStringLiteral("...") : QString());
}

// Remembers a request whose reply was missing or short at the timeout, so that noteLate() can
// recognise the rest when it is discarded later. Only the latest such request is kept.
void Report::noteOwed(const TraceRecord& t, const Exchange& ex)
{
    const bool cut = ex.sent && ex.reply.size() < t.replyLen &&
                     (ex.reply.isEmpty() || ex.reply.at(0) != kNakByte);
    if (!cut) {
        // A complete but bad reply, a NAK or a frame that was not sent leaves the remembered
        // request alone, because its reply may still be on the way.
        if (t.result == qen::kCodeGood)
            owedSentNs_ = 0; // in step: what comes next is not a late reply
        return;
    }
    // Line time of one character; the baud must not be 0. 10 bits at 9600 baud give 1041666 ns, a
    // little over a millisecond.
    const qint64 charNs = qint64(o_.bitsPerChar()) * 1000000000 / o_.line.baud;
    owedSentNs_ = ex.sentNs;
    owedReplyNs_ = t.replyLen * charNs;
    // A negative timeoutMs means none was given, and the default is worked out: the line time of
    // request and reply plus the reaction time. With 13 bytes out, 8 back and 1041666 ns each that
    // is 21.9 ms + 100 ms, about 122 ms.
    owedTimeoutNs_ = o_.timeoutMs >= 0 ? qint64(o_.timeoutMs) * 1000000
                                       : (t.frame.size() + t.replyLen) * charNs + kReactionNs;
}

// Works out how long the reply to the remembered request really took, from the time its first
// bytes were thrown away as stale.
void Report::noteLate(const Exchange& ex)
{
    // Nothing is measured without an owed reply or without stale bytes. Bytes that came in no
    // later than the request was sent belong to something older and would give a negative or
    // meaningless time.
    if (owedSentNs_ == 0 || ex.staleCount == 0 || ex.firstStaleNs <= owedSentNs_)
        return;
    // The late reply began about when its first bytes were discarded, and
    // takes its own line time from there.
    const qint64 replyNs = ex.firstStaleNs - owedSentNs_ + owedReplyNs_;
    // Sent at 0, first stale byte at 150 ms and 8 ms of reply make 158 ms; against a timeout of
    // 122 ms that is 36 ms late. Within the timeout, the request stays remembered.
    if (replyNs <= owedTimeoutNs_)
        return;
    // Both are maxima over the whole run, for lateText() at the end; they may come from different
    // exchanges if the timeouts differ.
    lateReplyNs_ = std::max(lateReplyNs_, replyNs);
    lateNs_ = std::max(lateNs_, replyNs - owedTimeoutNs_);
    owedSentNs_ = 0; // the rest of it, discarded later, would look later still
}

QString Report::lateText() const
{
    // A third more than the slowest reply seen, in steps of 50 ms.
    const qint64 stepMs = 50;
    // Rounded up to the next step: a slowest reply of 158 ms gives 158 * 4 / 3 = 210, and (210 +
    // 49) / 50 * 50 = 250. An exact multiple of 50 stays as it is.
    const qint64 wantedMs = (lateReplyNs_ * 4 / 3 / 1000000 + stepMs - 1) / stepMs * stepMs;
    // The lateness is rounded up to whole milliseconds, so a reply late by 0.2 ms reads "1 ms
    // late" and not 0.
    return QStringLiteral("replies still arriving at the timeout (%1 ms late): try --timeout %2")
        .arg((lateNs_ + 999999) / 1000000)
        .arg(wantedMs);
}

void Report::trace(const TraceRecord& t, const Exchange& ex)
{
    if (!o_.trace)
        return;
    QStringList lines;
    // Stale bytes were cleared away before the frame went out, so their line comes first and
    // carries the send time.
    if (ex.staleCount > 0) {
        lines << discarded(ex.sentNs, ex);
        appendHex(&lines, ex.stale);
    }
    if (!ex.sent) {
        // Held back: decided at the end of the wait, after any probe's lines.
        lines << QStringLiteral("%1 -- %2  %3  not sent%4")
                     .arg(stamp(ex.doneNs), bytesText(t.frame), describeVar(t.var),
                          t.verdict[0] != '\0' ? QStringLiteral(", ") + QLatin1String(t.verdict)
                                               : QString());
        // The error is added to the line just made, so this has to stay ahead of appendHex(),
        // after which the last line would be a row of the dump.
        if (!ex.error.isEmpty())
            lines.last() += QStringLiteral("  [line: %1]").arg(ex.error);
        appendHex(&lines, t.frame);
        traceLines(lines);
        return;
    }
    lines << QStringLiteral("%1 -> %2  %3")
                 .arg(stamp(ex.sentNs), bytesText(t.frame), describeVar(t.var));
    appendHex(&lines, t.frame);
    QString line =
        QStringLiteral("%1 <- %2  (%3 ms, %4 of %5 bytes)  %6")
            .arg(stamp(ex.doneNs), bytesText(ex.reply), number((ex.doneNs - ex.sentNs) / 1e6, 1))
            .arg(ex.reply.size())
            .arg(t.replyLen)
            .arg(QLatin1String(t.verdict));
    // A good reply gets no addition. A resend is kept apart from other failures because the job is
    // still alive then; any other code means it was given up.
    if (t.result == qen::kCodeResend)
        line += QStringLiteral(", resend");
    else if (t.result != qen::kCodeGood)
        line += QStringLiteral(", job given up (code %1)").arg(t.result);
    if (!ex.error.isEmpty())
        line += QStringLiteral("  [line: %1]").arg(ex.error);
    lines << line;
    appendHex(&lines, ex.reply);
    traceLines(lines);
}

void Report::traceLines(const QStringList& lines)
{
    // Printed and flushed at once, so that the trace keeps pace with the run even when it goes to
    // a file or pipe.
    if (!traceBelow_) {
        printLines(traceOut_, lines);
        std::fflush(traceOut_);
        return;
    }
    // Nothing is shown here: the lines wait for the next draw(), which paints as many of the
    // newest as fit. Beyond 200 lines the oldest are dropped, so a long run does not grow the list
    // without end.
    traceTail_ << lines;
    if (traceTail_.size() > kTraceTailLines)
        traceTail_.erase(traceTail_.begin(), traceTail_.end() - kTraceTailLines);
}

void Report::resynced(const HostLoop&, const QByteArray& probe, bool answered, const Exchange& ex)
{
    // Stands before the trace test because the timeout advice in problems() needs the measurement
    // whether or not --trace was given.
    noteLate(ex);
    if (!o_.trace)
        return;
    QStringList lines;
    // When the probe was not sent this time, an earlier one is still being waited for, and the
    // line says so in place of an arrow.
    if (ex.sent)
        lines << QStringLiteral("%1 -> %2  resynchronising read")
                     .arg(stamp(ex.sentNs), bytesText(probe));
    else
        lines << QStringLiteral("%1 .. %2  resynchronising read, still waited for")
                     .arg(stamp(ex.sentNs), bytesText(probe));
    appendHex(&lines, probe);
    if (ex.staleCount > 0) {
        lines << discarded(ex.doneNs, ex);
        appendHex(&lines, ex.stale);
    }
    lines << QStringLiteral("%1 <- %2  (%3 ms)  %4")
                 .arg(stamp(ex.doneNs),
                      answered ? bytesText(ex.reply) : QStringLiteral("no whole reply"),
                      number((ex.doneNs - ex.sentNs) / 1e6, 1),
                      answered ? QStringLiteral("the line is in step")
                               : QStringLiteral("still out of step"));
    if (!ex.error.isEmpty())
        lines.last() += QStringLiteral("  [line: %1]").arg(ex.error);
    if (answered)
        appendHex(&lines, ex.reply);
    traceLines(lines);
}

QStringList Report::valueLines(const HostLoop& loop) const
{
    QStringList lines;
    int headerBase = 0; // the base of the column header right above, 0: none
    for (const ReadView& v : views_) {
        const HostArea& a = *v.item->area;
        if (a.kind != Kind::Bit) {
            lines << wordLines(loop, v);
            // Word rows push the last header out of sight, so the next bit read has to print its
            // own again even for the same base.
            headerBase = 0;
            continue;
        }
        // Bit reads one after the other share the header of their base.
        lines << bitLines(loop, v, headerBase != a.base);
        headerBase = a.base;
    }
    // The finished lines are searched for the mark, so the footnote depends on bitLines() and
    // wordLines() writing '*' for stale values. Another use of '*' in a line would bring up the
    // footnote too.
    if (std::any_of(lines.begin(), lines.end(),
                    [](const QString& l) { return l.contains(QLatin1Char('*')); }))
        lines << QStringLiteral("* stale: the last refresh of these values failed");
    return lines;
}

// Bits as a PLC monitor shows them: rows that start at a round address
// (8 columns for octal areas, 10 for decimal), under a header of the
// column's last digit, so that every column's address can be read off.
QStringList Report::bitLines(const HostLoop& loop, const ReadView& v, bool header) const
{
    const ReadItem& item = *v.item;
    const HostArea& a = *item.area;
    const int perRow = a.base;
    const int typedFirst = item.start + a.typedOffset;
    // Rounded down to a full row in typed addresses. In an octal area, typed start 19 with 5 bits
    // gives rowStart 16 and typedEnd 24: one row, its first three cells blank.
    const int rowStart = typedFirst - typedFirst % perRow;
    const int typedEnd = typedFirst + item.count;
    // Nine blanks match the 9-column address that starts each row; a change to one needs the
    // other, or the digits no longer stand over their bits.
    QString head = QString(9, QLatin1Char(' '));
    for (int c = 0; c < perRow; ++c)
        head += QLatin1Char(' ') + QString::number(c, a.base);
    QStringList lines;
    if (header)
        lines << head;
    for (int row = rowStart; row < typedEnd; row += perRow) {
        QString line = QStringLiteral("%1").arg(typedAddress(a, row - a.typedOffset), -9);
        bool staleBits = false;
        for (int c = 0; c < perRow; ++c) {
            const int i = row + c - typedFirst;
            line += QLatin1Char(' ');
            // Cells outside the read range stay blank, because a 0 there would look like a bit
            // that was read. The check also keeps v.value() within the item's elements.
            if (i < 0 || i >= item.count) {
                line += QLatin1Char(' ');
            } else {
                const ShownValue shown = v.value(loop, i);
                line += shown.text;
                // One stale bit marks the entire row, as a cell of one character has no room for a
                // mark of its own.
                staleBits = staleBits || shown.stale;
            }
        }
        // Blank cells after the last bit are cut off before the mark is added, so the mark follows
        // the bits directly.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        if (staleBits)
            line += QStringLiteral("  * stale");
        lines << line;
    }
    return lines;
}

QStringList Report::wordLines(const HostLoop& loop, const ReadView& v) const
{
    const Kind kind = v.item->area->kind;
    const int perRow = wordsPerRow(v.format, kind);
    const int width = wordWidth(v.format, kind);
    QStringList lines;
    // Counts shown values and not words, which differ when a format joins two words. With 10
    // values and 8 per row, the rows start at 0 and 8 and the second holds two.
    const int n = v.values();
    for (int row = 0; row < n; row += perRow) {
        QString line = QStringLiteral("%1").arg(v.address(row), -9);
        for (int j = row; j < std::min(n, row + perRow); ++j) {
            // A stale value keeps its column: the mark takes the place of a space.
            const ShownValue shown = v.value(loop, j);
            line += shown.stale ? QStringLiteral("%1*").arg(shown.text, width - 1)
                                : QStringLiteral("%1").arg(shown.text, width);
        }
        lines << line;
    }
    return lines;
}

// The one place that words a write's outcome, used by the table, the text, the JSON and the
// problems. A line that never opened outranks the item's own status.
QString Report::writeStatus(const WriteItem& w) const
{
    if (!openError_.isEmpty())
        return QStringLiteral("failed"); // it never went out
    // A failure after the frame may have reached the PLC is kept apart from a plain one, since the
    // write may have taken effect there.
    if (w.status == WriteItem::Failed && w.mayBeCarriedOut)
        return QStringLiteral("unconfirmed");
    return QLatin1String(statusName(w.status));
}

bool Report::writeDone(size_t i) const
{
    const WriteItem& w = (*writes_)[i];
    // A read-back that got a value decides over the write's own status: a write without
    // acknowledgement counts as done when the value is confirmed, and an acknowledged one does not
    // when the value differs. Without a verdict, or when nothing was read, the status decides.
    if (i < verdicts_.size() && verdicts_[i].kind != Verdict::NotRead)
        return verdicts_[i].kind == Verdict::Confirmed;
    return w.status == WriteItem::Ok;
}

// Read-back i belongs to write i. The list is rebuilt from empty, so a second call adds nothing
// twice; with no read-backs it stays empty and writeDone() goes by status alone.
void Report::checkReadBacks(const HostLoop& loop)
{
    verdicts_.clear();
    for (size_t i = 0; i < readBacks_.size() && i < writes_->size(); ++i)
        verdicts_.push_back(verdictOf(loop, (*writes_)[i], *readBacks_[i]));
}

QStringList Report::writeLines() const
{
    QStringList lines;
    for (size_t i = 0; i < writes_->size(); ++i) {
        const WriteItem& w = (*writes_)[i];
        // Pads to 28 columns so that the statuses line up; a longer address and value are not cut
        // and just push the status to the right.
        QString line = QStringLiteral("  %1 = %2").arg(w.address, w.valueText).leftJustified(28) +
                       writeStatus(w);
        if (i < verdicts_.size())
            line += QStringLiteral(", read back: ") + verdicts_[i].text;
        if (simulated_)
            line += QStringLiteral(" (built-in simulator)");
        lines << line;
    }
    // The heading is added only to a list with something in it, so an empty result means no writes
    // and printText() can test for that.
    if (!lines.isEmpty())
        lines.prepend(QStringLiteral("writes"));
    return lines;
}

QStringList Report::comparisonLines() const
{
    QStringList lines;
    lines << QStringLiteral("compare %1: %2 of %3 elements differ")
                 .arg(o_.comparePath)
                 .arg(differences_.size())
                 .arg(compared_);
    for (const Difference& d : differences_)
        lines << QStringLiteral("  %1 %2 -> %3")
                     .arg(d.address, -9)
                     .arg(d.saved)
                     .arg(d.read ? QString::number(d.now) : QStringLiteral("? (not read)"));
    return lines;
}

QStringList Report::statisticsLines(const Stats& s) const
{
    const int bpc = o_.bitsPerChar();
    const double limit = s.wireLimit(o_.line.baud, bpc);
    // In percent, and 0 when no limit can be worked out, which avoids dividing by zero. 20
    // exchanges/s on a line that carries 25 give 80.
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
    if (s.refused > 0)
        lines << QStringLiteral("  refused      %1 NAK replies").arg(s.refused);
    lines << QStringLiteral("  given up     %1 jobs").arg(s.givenUp);
    if (s.resyncs > 0)
        lines << QStringLiteral("  resync       %1 probes, %2 answered; %3 frames held back")
                     .arg(s.resyncs)
                     .arg(s.resyncsAnswered)
                     .arg(s.heldBack);
    lines << QStringLiteral("  read cycles  %1, mean %2 ms")
                 .arg(s.cycles)
                 .arg(number(s.meanCycleMs(), 1));
    lines << QStringLiteral("  bytes        sent %1, received %2, stale discarded %3")
                 .arg(s.bytesSent)
                 .arg(s.bytesReceived)
                 .arg(s.staleBytes);
    // Only a paced line is bound to the baud; otherwise a limit and a percentage would be numbers
    // about a line that isn't there.
    if (paced_)
        lines << QStringLiteral(
                     "  rate         %1 exchanges/s; the line carries %2/s at %3 baud, %4 "
                     "bits per character (%5%)")
                     .arg(number(s.rate(), 1), number(limit, 1))
                     .arg(o_.line.baud)
                     .arg(bpc)
                     .arg(number(ratio, 0));
    else
        lines << QStringLiteral("  rate         %1 exchanges/s (give --baud for the line's limit)")
                     .arg(number(s.rate(), 1));
    if (s.turnaround.count() > 0)
        lines << QStringLiteral(
                     "  turnaround   p50 %1 us, p99 %2 us (last reply byte to next frame)")
                     .arg(number(s.turnaround.percentileUs(0.5), 1),
                          number(s.turnaround.percentileUs(0.99), 1));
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
    lines << QStringLiteral("exchanges %1: good %2, bad %3, given up %4   %5/s")
                     .arg(s.exchanges)
                     .arg(s.good)
                     .arg(s.badReply + s.noReply + s.wrongLength)
                     .arg(s.givenUp)
                     .arg(number(s.rate(), 1)) +
                 (paced_ ? QStringLiteral(" of %1/s").arg(number(limit, 1)) : QString());
    lines << QStringLiteral("line %1").arg(lineStateText(loop, nowNs));
    lines << QString();
    lines << valueLines(loop);
    // Writes side by side, so that the table stays within a screen.
    if (!(*writes_).empty()) {
        lines << QString();
        QString row =
            simulated_ ? QStringLiteral("writes (built-in simulator)") : QStringLiteral("writes");
        for (const WriteItem& w : (*writes_)) {
            const QString item =
                QStringLiteral("%1=%2 %3").arg(w.address, w.valueText, writeStatus(w));
            // Wraps before column 78, but never while the row holds just the word "writes" or the
            // six-blank indent. An item too long for any row therefore gets a row of its own and
            // leaves no empty one above it.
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
        // A terminal may report 0 columns or rows when it does not know its size, which counts as
        // unknown.
        const bool sized =
            ioctl(fileno(liveOut_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0;
        // The last column stays free, since a line that fills it may wrap and take two rows. 1000
        // in effect means uncut.
        const int width = sized ? ws.ws_col - 1 : 1000;
        QByteArray out;
        if (drawnLines_ == 0)
            out += "\x1b[?25l"; // no cursor flicker while redrawing
        // Each line ends in a newline, so a table of 24 lines already scrolls a screen of 24 rows;
        // hence >= and not >.
        if (sized && lines.size() >= ws.ws_row)
            out += "\x1b[H\x1b[2J";
        else if (drawnLines_ > 0)
            out += "\x1b[" + QByteArray::number(drawnLines_) + "A";
        QStringList shown = lines;
        if (traceBelow_ && !traceTail_.isEmpty()) {
            // What is left of the screen below the table, one line kept free.
            const int room = sized ? ws.ws_row - 2 - lines.size() : 0;
            if (room > 0)
                shown << QString() << traceTail_.mid(std::max(0, int(traceTail_.size()) - room));
        }
        for (const QString& l : shown)
            out += "\x1b[2K" + l.left(width).toUtf8() + "\n";
        // Clears what an earlier, taller drawing left below this one.
        out += "\x1b[J";
        // Undoes the hiding done at the first drawing, so a run in place has to end with a final
        // draw or the terminal is left without a cursor.
        if (final)
            out += "\x1b[?25h";
        std::fwrite(out.constData(), 1, size_t(out.size()), liveOut_);
        // Counts the trace lines as well, because the next drawing moves up over everything
        // painted here.
        drawnLines_ = shown.size();
    } else {
        printLines(liveOut_, lines);
        std::fputc('\n', liveOut_);
    }
    std::fflush(liveOut_);
}

// Flushing brings a write error to light now and not when the process ends. The first error is
// kept and later calls return at once.
void Report::checkOutput()
{
    if (!outputError_.isEmpty() || (std::fflush(stdout) == 0 && !std::ferror(stdout)))
        return;
    outputError_ = QStringLiteral("standard output could not be written (its reader went "
                                  "away): the run ends");
    // Only asks the run to end; whoever owns the flag has to look at it. Without a flag the error
    // still reaches the exit status through finish().
    if (stopFlag_ != nullptr)
        *stopFlag_ = 1;
}

void Report::between(const HostLoop& loop, qint64 nowNs)
{
    // Done ahead of the watch test, so that a reader that went away is noticed without --watch
    // too.
    checkOutput();
    if (!o_.watch || nowNs < nextDrawNs_)
        return;
    const qint64 period = qint64(o_.intervalMs) * 1000000;
    // Skips the intervals that were missed: due at 1000 ms with a period of 500, a call at 2300
    // draws once and sets the next to 2500. The interval must be above 0, or the loop would not
    // end.
    while (nextDrawNs_ <= nowNs)
        nextDrawNs_ += period;
    draw(tableLines(loop, loop.stats(), nowNs), false);
}

QStringList Report::problems(const HostLoop& loop, const RunResult& r) const
{
    const Stats& s = r.stats;
    QStringList problems;
    // A slow PLC looks like silence or garbage; its late replies say otherwise.
    const bool late = lateReplyNs_ > 0 && (s.givenUp > 0 || r.unreachable);
    // Late replies explain both silence and garbage, so the timeout advice takes the place of the
    // unreachable text, which would send the user looking for the wrong cause.
    if (late)
        problems << lateText();
    else if (r.unreachable)
        problems << unreachableText(s, lineName_);
    // One entry at most for the line: the two ends that broke the run come first, and the last
    // case covers an error the run got past.
    if (r.end == RunEnd::Flooded)
        problems << QStringLiteral("%1 (%2 bytes discarded)").arg(r.lineError).arg(s.staleBytes);
    else if (r.end == RunEnd::LineLost)
        problems << QStringLiteral("the line was lost: %1").arg(r.lineError);
    else if (!r.lineError.isEmpty())
        problems << QStringLiteral("line: %1").arg(r.lineError);
    // Refusals and garbled replies that a resend made good are no problem, so a job must have been
    // given up. An unreachable PLC has been described above.
    if (!r.unreachable && (s.refused > 0 || s.garbled() > 0) && s.givenUp > 0)
        problems << QStringLiteral("the PLC refused %1 requests (NAK) and garbled %2 replies")
                        .arg(s.refused)
                        .arg(s.garbled());
    for (size_t i = 0; i < writes_->size(); ++i) {
        const WriteItem& w = (*writes_)[i];
        const QString what = QStringLiteral("write %1=%2").arg(w.address, w.valueText);
        if (i < verdicts_.size() && verdicts_[i].kind == Verdict::Differs)
            problems << QStringLiteral("%1 %2, but its read-back %3")
                            .arg(what, writeStatus(w), verdicts_[i].text);
        // An acknowledged write whose read-back differs gets past this test but matches neither
        // case below, so it is reported once, with its read-back.
        if (writeDone(i))
            continue;
        if (w.status == WriteItem::Failed && w.mayBeCarriedOut)
            problems << QStringLiteral("%1 unconfirmed: it went out but no acknowledgement came "
                                       "back; the PLC may have carried it out (--verify reads it "
                                       "back)")
                            .arg(what);
        else if (w.status != WriteItem::Ok)
            problems << QStringLiteral("%1 %2").arg(what, writeStatus(w));
    }
    int unread = 0, stale = 0;
    for (const ReadView& v : views_) {
        for (int i = 0; i < v.item->count; ++i) {
            // Counted per element and not per shown value, so a value made of two words can count
            // twice.
            const Quality q = loop.quality(*v.item, i);
            unread += q == Quality::Never ? 1 : 0;
            stale += q == Quality::Stale ? 1 : 0;
        }
    }
    problems << laterProblems_;
    if (compared_ >= 0 && !differences_.empty())
        problems << QStringLiteral("%1 of %2 elements differ from %3")
                        .arg(differences_.size())
                        .arg(compared_)
                        .arg(o_.comparePath);
    if (linesLost_ > 0)
        problems << QStringLiteral("the line was lost %1 times and opened again; the rows of "
                                   "that time are marked lost")
                        .arg(linesLost_);
    if (o_.logging() && badCycles_ > 0)
        problems << QStringLiteral("%1 of %2 read cycles were bad: a block was given up (their "
                                   "rows are marked)")
                        .arg(badCycles_)
                        .arg(cycles_);
    // With an unreachable PLC nothing could be read, and saying so again would add nothing.
    if (unread > 0 && !r.unreachable)
        problems << QStringLiteral("%1 values were never read").arg(unread);
    if (stale > 0)
        problems
            << QStringLiteral("%1 values shown are stale: their last refresh failed").arg(stale);
    return problems;
}

int Report::exitStatus(const RunResult& r) const
{
    bool writesDone = true;
    for (size_t i = 0; i < writes_->size(); ++i)
        writesDone = writesDone && writeDone(i);
    // Ends that cut the run short. They count as failure even if the values read before were
    // fresh.
    const bool lineDead = r.end == RunEnd::SimulatorEnded || r.end == RunEnd::LineLost ||
                          r.end == RunEnd::Flooded || r.end == RunEnd::NoReadBlock;
    // Relies on the verdicts through writeDone(), so checkReadBacks() must have run. Bad cycles
    // count only in logging runs, while a lost line counts in any run, even after it was opened
    // again. Differences from a saved memory also give 1.
    const bool bad = r.unreachable || !r.allFresh || lineDead || !writesDone ||
                     !log_.failure().isEmpty() || (o_.logging() && badCycles_ > 0) ||
                     linesLost_ > 0 || !laterProblems_.isEmpty() ||
                     (compared_ >= 0 && !differences_.empty());
    return bad ? 1 : 0;
}

void Report::lineLost(const QString& why)
{
    ++linesLost_;
    note(LogLevel::Warning, QStringLiteral("%1: lost (%2); opening it again").arg(lineName_, why));
}

// Goes through finish() with an empty result, so a line that could not be opened yields the same
// kind of report as a finished run. openError_ must be set first: it turns the writes to "failed"
// and line_state to "not opened".
int Report::finishUnopened(const HostLoop& loop, const QString& error)
{
    openError_ = error;
    RunResult r;
    r.unreachable = true;
    r.allFresh = false;
    return finish(loop, r);
}

// What went wrong, for standard error and the JSON's problems.
QStringList Report::finalProblems(const HostLoop& loop, const RunResult& r) const
{
    // An open error stands alone; the usual checks would add that the PLC did not answer, though
    // it was never asked.
    QStringList problems = openError_.isEmpty() ? this->problems(loop, r) : QStringList{openError_};
    // --quiet shows no line: what came from the simulator is still said.
    if (o_.quiet && simulated_)
        problems.prepend(QStringLiteral("the values%1 are the built-in simulator's, not a PLC's "
                                        "(give --port for a PLC)")
                             .arg((*writes_).empty() ? QString() : QStringLiteral(" and writes")));
    if (!log_.failure().isEmpty())
        problems << log_.failure();
    return problems;
}

void Report::jsonValues(const HostLoop& loop, QJsonObject* values, QJsonObject* qualities) const
{
    for (const ReadView& v : views_) {
        for (int j = 0; j < v.values(); ++j) {
            // Values are keyed by address, so where two reads cover the same one the later view's
            // value and quality remain. A value that was never read is reported as such before
            // staleness is looked at.
            const ShownValue shown = v.value(loop, j);
            (*values)[v.address(j)] = shown.json;
            (*qualities)[v.address(j)] = QLatin1String(qualityName(!shown.known  ? Quality::Never
                                                                   : shown.stale ? Quality::Stale
                                                                                 : Quality::Good));
        }
    }
}

QJsonArray Report::jsonWrites() const
{
    QJsonArray writes;
    for (size_t i = 0; i < writes_->size(); ++i) {
        const WriteItem& w = (*writes_)[i];
        QJsonObject o;
        // The forms carry the value as it was typed and are matched by index; a write without a
        // form falls back to its raw number.
        o[QStringLiteral("address")] = w.address;
        o[QStringLiteral("value")] =
            i < forms_.size() ? forms_[i].json : QJsonValue(double(w.value));
        o[QStringLiteral("status")] = writeStatus(w);
        if (i < verdicts_.size())
            o[QStringLiteral("read_back")] = verdicts_[i].text;
        writes.append(o);
    }
    return writes;
}

QJsonObject Report::jsonStatistics(const Stats& s) const
{
    const double limit = s.wireLimit(o_.line.baud, o_.bitsPerChar());
    QJsonObject st;
    // JSON numbers are doubles here, which hold whole counts exactly up to 2^53.
    st[QStringLiteral("exchanges")] = double(s.exchanges);
    st[QStringLiteral("good")] = double(s.good);
    st[QStringLiteral("bad_reply")] = double(s.badReply);
    st[QStringLiteral("no_reply")] = double(s.noReply);
    st[QStringLiteral("wrong_length")] = double(s.wrongLength);
    st[QStringLiteral("refused")] = double(s.refused);
    st[QStringLiteral("given_up")] = double(s.givenUp);
    st[QStringLiteral("held_back")] = double(s.heldBack);
    st[QStringLiteral("resyncs")] = double(s.resyncs);
    st[QStringLiteral("resyncs_answered")] = double(s.resyncsAnswered);
    st[QStringLiteral("stale_bytes")] = double(s.staleBytes);
    st[QStringLiteral("bytes_sent")] = double(s.bytesSent);
    st[QStringLiteral("bytes_received")] = double(s.bytesReceived);
    st[QStringLiteral("read_cycles")] = double(s.cycles);
    st[QStringLiteral("mean_cycle_ms")] = s.meanCycleMs();
    st[QStringLiteral("elapsed_s")] = s.elapsedSeconds();
    st[QStringLiteral("rate")] = s.rate();
    // Without a pace the baud says nothing of the line: no limit then.
    st[QStringLiteral("wire_limit")] = paced_ ? QJsonValue(limit) : QJsonValue();
    // A fraction, unlike the percentage in the text report: 20 of 25 exchanges/s is 0.8 here and
    // 80% there.
    st[QStringLiteral("wire_ratio")] =
        paced_ ? QJsonValue(limit > 0 ? s.rate() / limit : 0.0) : QJsonValue();
    st[QStringLiteral("turnaround_p50_us")] = s.turnaround.percentileUs(0.50);
    st[QStringLiteral("turnaround_p99_us")] = s.turnaround.percentileUs(0.99);
    st[QStringLiteral("reply_excess_p50_us")] = s.replyExcess.percentileUs(0.50);
    st[QStringLiteral("reply_excess_p99_us")] = s.replyExcess.percentileUs(0.99);
    st[QStringLiteral("baud")] = o_.line.baud;
    st[QStringLiteral("bits_per_char")] = o_.bitsPerChar();
    return st;
}

QJsonObject Report::jsonComparison() const
{
    QJsonArray list;
    for (const Difference& d : differences_) {
        QJsonObject o;
        o[QStringLiteral("address")] = d.address;
        o[QStringLiteral("saved")] = double(d.saved);
        // An element that could not be read gets null, which can't be mistaken for a value of 0.
        o[QStringLiteral("now")] = d.read ? QJsonValue(double(d.now)) : QJsonValue();
        list.append(o);
    }
    QJsonObject c;
    c[QStringLiteral("file")] = o_.comparePath;
    c[QStringLiteral("elements")] = compared_;
    c[QStringLiteral("differences")] = list;
    return c;
}

// --json: the whole report as one object on standard output.
void Report::printJson(const HostLoop& loop, const RunResult& r, const QStringList& problems,
                       int status) const
{
    QJsonObject values;
    QJsonObject qualities;
    jsonValues(loop, &values, &qualities);
    QJsonObject top;
    top[QStringLiteral("line")] = lineName_;
    top[QStringLiteral("simulator")] = simulated_;
    top[QStringLiteral("line_state")] = openError_.isEmpty()
                                            ? QLatin1String(lineStateName(loop.lineState()))
                                            : QLatin1String("not opened");
    top[QStringLiteral("values")] = values;
    top[QStringLiteral("qualities")] = qualities;
    top[QStringLiteral("writes")] = jsonWrites();
    top[QStringLiteral("statistics")] = jsonStatistics(r.stats);
    // Judged by the line's state at the end, so a run with good replies still reports false if the
    // line was then lost or flooded.
    top[QStringLiteral("reachable")] = !r.unreachable && loop.lineState() != LineState::Lost &&
                                       loop.lineState() != LineState::Flooded;
    top[QStringLiteral("problems")] = QJsonArray::fromStringList(problems);
    if (!openError_.isEmpty())
        top[QStringLiteral("error")] = openError_;
    if (compared_ >= 0)
        top[QStringLiteral("compare")] = jsonComparison();
    top[QStringLiteral("exit_status")] = status;
    const QByteArray text = QJsonDocument(top).toJson(QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
}

// Without --json: the values, the writes and the statistics as text.
void Report::printText(const HostLoop& loop, const Stats& s) const
{
    QStringList lines;
    if (!o_.quiet && !o_.watch)
        lines << QStringLiteral("line  %1").arg(lineName_);
    if (compared_ >= 0)
        lines << comparisonLines(); // instead of the values: what changed
    // With --watch the values and writes already stand in the final table, so only a comparison
    // and the statistics are added.
    if (!o_.watch) {
        if (compared_ < 0)
            lines << valueLines(loop);
        const QStringList w = writeLines();
        if (!w.isEmpty() && !o_.quiet)
            lines << w;
    }
    if (!o_.quiet) {
        if (inPlace_)
            lines << QString(); // a log already has one after its last table
        lines << statisticsLines(s);
    }
    // With --ndjson standard output carries the objects only.
    printLines(o_.ndjson ? stderr : stdout, lines);
}

int Report::finish(const HostLoop& loop, const RunResult& r)
{
    // Must come before the status, the final table and the problems, which all read the verdicts.
    checkReadBacks(loop);
    // Fixed before printing because the JSON object carries it.
    const int status = exitStatus(r);
    if (o_.watch)
        draw(tableLines(loop, r.stats, nowNs()), true);
    QStringList problems = finalProblems(loop, r);
    if (o_.json)
        printJson(loop, r, problems, status);
    else
        printText(loop, r.stats);
    // Flushes the report just written, which may be the first output to fail. That failure comes
    // too late for the JSON, so it is added to the messages and turns the returned status into 1.
    checkOutput();
    if (!outputError_.isEmpty())
        problems << outputError_;
    // What made the run fail: why the exit status is not 0.
    for (const QString& p : problems)
        note(LogLevel::Error, p);
    return outputError_.isEmpty() ? status : 1;
}

} // namespace qenhost
