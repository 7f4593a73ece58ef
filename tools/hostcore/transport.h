// The byte line to the PLC: a serial device (a pseudo-terminal included) or
// a TCP stream. One exchange = discard stale input, send the frame, collect
// the reply until it is complete or the deadline passes.
#pragma once

#include <QByteArray>
#include <QString>

qint64 nowNs(); // monotonic clock

// Framing of a serial line.
struct LineSettings {
    int baud = 9600;
    int dataBits = 7;
    char parity = 'E'; // 'N', 'E' or 'O'
    int stopBits = 1;

    // Start bit, data bits, parity bit, stop bits.
    int bitsPerChar() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
};

// Splits "tcp://HOST:PORT"; false with a message when it is not of that form.
bool parseTcpUrl(const QString& url, QString* host, quint16* port, QString* error);

struct Exchange {
    QByteArray stale; // bytes that were waiting before the request went out
    QByteArray reply; // exactly what came, empty when nothing did
    qint64 sentNs = 0;
    qint64 doneNs = 0;
    QString error; // the line failed (reply then stays empty)
};

class Transport
{
  public:
    Transport() = default;
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // A serial device, raw, with these line settings.
    bool openSerial(const QString& path, const LineSettings& line, QString* error);
    // "tcp://HOST:PORT".
    bool openTcp(const QString& url, int timeoutMs, QString* error);

    // Sends frame and collects up to replyLen bytes for at most timeoutNs.
    // With settleNs > 0 the line must first be quiet that long (after a
    // damaged exchange the rest of a reply may still be on its way); what
    // comes meanwhile is stale, like anything waiting before the request.
    void exchange(const QByteArray& frame, int replyLen, qint64 timeoutNs, qint64 settleNs,
                  Exchange* ex);

    QString name() const { return name_; }

  private:
    bool reopen(QString* error);
    void closeFd();
    QByteArray drain();
    void settle(qint64 quietNs, qint64 deadlineNs, QByteArray* stale);
    bool sendAll(const QByteArray& frame, qint64 deadlineNs, QString* error);

    enum class Kind { None, Serial, Tcp } kind_ = Kind::None;
    int fd_ = -1;
    QString name_;
    QString path_; // serial
    QString host_; // tcp
    quint16 port_ = 0;
    int connectTimeoutMs_ = 1000;
    LineSettings settings_; // serial
};
