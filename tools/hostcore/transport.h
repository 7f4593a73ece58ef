// The byte line to the PLC: a serial device (a pseudo-terminal included) or
// a TCP stream, with bounded input: clear what waits, send a frame, collect
// its reply until it is complete or the deadline passes.
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace hostcore
{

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

// The rates a serial line can be set to, rising.
QList<int> supportedBauds();
bool isSupportedBaud(int baud);

// Splits "tcp://HOST:PORT"; false with a message when it is not of that form.
bool parseTcpUrl(const QString& url, QString* host, quint16* port, QString* error);

// What clearing the input before a request found.
enum class Input {
    Quiet, // nothing more came for the quiet time (or nothing was waiting)
    Busy,  // bytes kept coming until the deadline, or more were waiting than a reply can hold
    Lost,  // the line is gone: closed by the other side or failed
};

// One request and its reply, or a request held back. Only a bounded part of
// what is discarded is kept; the rest is counted.
struct Exchange {
    QByteArray stale;        // the first bytes discarded before the request, for the trace
    qint64 staleCount = 0;   // every byte discarded before the request
    qint64 firstStaleNs = 0; // when the first of them was discarded, about when they came
    QByteArray reply;        // exactly what came, at most the reply's length; empty when nothing
    qint64 sentNs = 0;
    qint64 doneNs = 0;
    bool sent = false; // the frame went out (false: held back, or the line failed first)
    bool busy = false; // the line did not go quiet before the request
    bool lost = false; // the line is gone
    QString error;     // what failed on the line

    void clear() { *this = Exchange(); }
};

// Where a line is opened: the device and its framing, or the TCP peer.
struct LineTarget {
    QString path;          // serial device or pseudo-terminal
    LineSettings settings; // their framing
    QString host;          // tcp
    quint16 port = 0;
    int connectTimeoutMs = 1000;
};

// One kind of line, as a table of what differs between kinds; the waiting,
// the deadlines and what a lost line means stay in Transport. read and write
// return the bytes moved, 0 when the descriptor would wait, -1 with the
// reason when the line is gone.
struct LineBackend {
    const char* kind;                                 // "serial", "pty" or "tcp"
    int (*open)(const LineTarget& t, QString* error); // the descriptor, or -1
    int (*read)(int fd, char* buf, int size, QString* error);
    int (*write)(int fd, const char* bytes, int size, QString* error);
    void (*close)(int fd);
    QString (*describe)(const LineTarget& t); // the line's name for the user
};

class Transport
{
  public:
    Transport() = default;
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // A serial device or a pseudo-terminal, raw, with these line settings.
    bool openSerial(const QString& path, const LineSettings& line, QString* error);
    // "tcp://HOST:PORT".
    bool openTcp(const QString& url, int timeoutMs, QString* error);

    // Discards what waits on the line. With quietNs > 0 it goes on until the
    // line has been quiet that long (the rest of a damaged or late reply may
    // still be on its way); Busy when it never was before deadlineNs.
    Input clearInput(qint64 quietNs, qint64 deadlineNs, Exchange* ex);
    // Sends the frame; false when the line is lost.
    bool send(const QByteArray& frame, qint64 deadlineNs, Exchange* ex);
    // Collects up to replyLen bytes until deadlineNs; a NAK ends a reply.
    void collect(int replyLen, qint64 deadlineNs, Exchange* ex);
    // The bytes that come until deadlineNs, at most size; 0 when none came,
    // -1 when the line is lost (with the reason in *error).
    int readSome(char* buf, int size, qint64 deadlineNs, QString* error);
    // Counts bytes as discarded, keeping the first few for the trace.
    static void discard(const char* bytes, int n, Exchange* ex);

    QString name() const { return name_; }

  private:
    bool open(const LineBackend& backend, const LineTarget& target, QString* error);
    void closeFd();
    bool sendAll(const QByteArray& frame, qint64 deadlineNs, QString* error);

    const LineBackend* backend_ = nullptr;
    int fd_ = -1;
    QString name_;
};

} // namespace hostcore
