// The scan: the same tiny read (one byte of D0) at each setting, judged by
// what came back: a clean reply, silence, bytes with bit 7 set, or noise.
// SPDX-License-Identifier: MIT
#include "lineScan.h"

#include "resync.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QStringList>

namespace qenhost
{

using namespace hostcore;

namespace
{

// The rates a PLC's programming port is commonly set to, the default first.
const int kRates[] = {9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200};
// Data bits, parity, stop bits: the family's own 7E1 first.
const struct {
    int dataBits;
    char parity;
    int stopBits;
} kFramings[] = {{7, 'E', 1}, {8, 'N', 1}, {8, 'E', 1}, {7, 'O', 1}, {8, 'O', 1}};

constexpr int kScanBytes = 1; // one byte of D0: the shortest read
constexpr qint64 kReactionNs =
    100LL * 1000000;                         // the PLC's reaction, as a frame's timeout counts it
constexpr qint64 kSettleNs = 20LL * 1000000; // quiet wanted before a try: an earlier reply ends
constexpr char kNak = 0x15;
constexpr quint8 kBit7 = 0x80;

QString judge(const QByteArray& reply, int replyLen, bool* clean)
{
    *clean = false;
    if (reply.isEmpty())
        return QStringLiteral("silence: wrong port or rate (or cabling)");
    if (reply.size() == replyLen && isDataReply(reply.constData(), replyLen)) {
        *clean = true;
        return QStringLiteral("a clean reply");
    }
    if (reply.at(0) == kNak)
        return QStringLiteral("a refusal (NAK): the PLC read something, but not the request; "
                              "parity or data bits may be wrong");
    int high = 0;
    for (char c : reply)
        high += (quint8(c) & kBit7) != 0 ? 1 : 0;
    if (high > 0)
        return QStringLiteral("%1 bytes, %2 with bit 7 set: wrong parity or data bits")
            .arg(reply.size())
            .arg(high);
    return QStringLiteral("%1 bytes that form no reply: wrong framing or noise on the line")
        .arg(reply.size());
}

} // namespace

bool isPseudoTerminal(const QString& path)
{
    struct stat st;
    return stat(path.toLocal8Bit().constData(), &st) == 0 && S_ISCHR(st.st_mode) &&
           major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

QString settingsText(const LineSettings& s)
{
    return QStringLiteral("%1 %2%3%4")
        .arg(s.baud)
        .arg(s.dataBits)
        .arg(QLatin1Char(s.parity))
        .arg(s.stopBits);
}

QString settingsOptions(const LineSettings& s)
{
    const QString parity = s.parity == 'N'   ? QStringLiteral("none")
                           : s.parity == 'E' ? QStringLiteral("even")
                                             : QStringLiteral("odd");
    return QStringLiteral("--baud %1 --data-bits %2 --parity %3 --stop-bits %4")
        .arg(s.baud)
        .arg(s.dataBits)
        .arg(parity)
        .arg(s.stopBits);
}

bool scanLine(const QString& port, int timeoutMs, const volatile sig_atomic_t* stop,
              const std::function<void(const ScanTry&)>& tried, QString* error)
{
    const bool ratesOnly = isPseudoTerminal(port);
    const QByteArray frame = probeFrame(kScanBytes);
    const int replyLen = dataReplyLen(kScanBytes);
    bool opened = false;
    for (int rate : kRates) {
        for (const auto& f : kFramings) {
            if (*stop != 0)
                return true;
            ScanTry t;
            t.settings.baud = rate;
            t.settings.dataBits = f.dataBits;
            t.settings.parity = f.parity;
            t.settings.stopBits = f.stopBits;
            Transport line;
            QString why;
            if (!line.openSerial(port, t.settings, &why)) {
                // A port that opens at no setting is the wrong port.
                if (!opened) {
                    *error = why;
                    return false;
                }
                t.seen = QStringLiteral("cannot be set: %1").arg(why);
                tried(t);
                continue;
            }
            opened = true;
            const qint64 charNs = qint64(t.settings.bitsPerChar()) * 1000000000 / rate;
            const qint64 timeoutNs = timeoutMs >= 0
                                         ? qint64(timeoutMs) * 1000000
                                         : (frame.size() + replyLen) * charNs + kReactionNs;
            Exchange ex;
            line.clearInput(std::max(kSettleNs, 3 * charNs), nowNs() + timeoutNs, &ex);
            ex = Exchange();
            if (line.send(frame, nowNs() + timeoutNs, &ex))
                line.collect(replyLen, ex.sentNs + timeoutNs, &ex);
            t.seen = ex.lost ? QStringLiteral("the line failed: %1").arg(ex.error)
                             : judge(ex.reply, replyLen, &t.clean);
            tried(t);
            if (t.clean)
                return true;
            if (ratesOnly)
                break; // the framing does not reach the other end
        }
    }
    return true;
}

} // namespace qenhost
