// The byte line to the PLC: a serial device (a pseudo-terminal included) or
// a TCP stream. One exchange = discard stale input, send the frame, collect
// the reply until it is complete or the deadline passes.
#pragma once

#include <QByteArray>
#include <QString>

struct Options;

qint64 nowNs(); // monotonic clock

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

    // A serial device, raw, with the line settings of the options.
    bool openSerial(const QString& path, const Options& o, QString* error);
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
    const Options* options_ = nullptr;
};
