// plcsim's transports: the pseudo-terminal or TCP listener, and replies paced
// as a serial line would carry them.
// SPDX-License-Identifier: MIT
#pragma once

#include "options.h"
#include "plcsim_core.h"
#include "ptyLink.h"

#include <deque>
#include <memory>
#include <vector>

namespace plcsim
{

// A reply on its way out: byte i is handed over once it would have fully
// arrived on the line, at start + (i + 1) * charNs.
struct Segment {
    qint64 start;
    QByteArray bytes;
    int sent = 0;
    QString log;
};

// One peer and the line to it: its own partial frame, its own timing and its
// replies on their way out. Every client shares the one PLC memory.
struct Client {
    int fd = -1;
    Stream stream;
    std::deque<Segment> out;
    qint64 unsent = 0;    // bytes in out not yet written
    bool blocked = false; // the peer takes no bytes until POLLOUT says so
    bool gone = false;    // dropped; removed after the current pass
    qint64 rxFree = 0;    // when the line has delivered the last received byte
    qint64 txFree = 0;    // when the line has carried the last reply byte
};

class Server
{
  public:
    // TCP clients served at once; one more is closed as soon as it connects.
    static constexpr size_t kMaxClients = 16;
    // A client is not read while this much of its output waits: one that sends
    // and never reads stops the server taking its requests, not memory.
    static constexpr qint64 kOutputCap = 16 * 1024;
    // A sleeping thread wakes late, by tens of microseconds on a virtual
    // machine. The host times a reply by its last byte, so that byte is aimed
    // at by waking this much early and polling the rest of the way; the bytes
    // before it may come late, as the ones due by then go out together.
    static constexpr qint64 kLastByteGuardNs = 50 * 1000;

    Server(Device& device, const Options& o);

    // Sets up the transport and prints the readiness line; false with the
    // message and the exit status it calls for.
    bool open(QString* error, int* status);
    // Serves until a byte arrives on stopFd (the signal handler's pipe).
    void run(int stopFd);
    void close();

  private:
    bool openPty(QString* error, int* status);
    bool openListener(QString* error, int* status);
    void acceptClient();
    void drop(Client& c);
    void removeGone();
    short events(const Client& c) const;
    qint64 nextDeadline(qint64 nextTick) const;
    void receive(Client& c);
    void queueReplies(Client& c, const QByteArray& chunk);
    qint64 dueTime(const Segment& s) const { return s.start + (s.sent + 1) * charNs_; }
    qint64 wakeTime(const Segment& s) const;
    void flushDue(Client& c);

    Device& device_;
    const Options& o_;
    qint64 charNs_ = 0;
    int listener_ = -1;
    int slave_ = -1; // held open so that the pty outlives its clients
    PtyLink link_;
    std::vector<std::unique_ptr<Client>> clients_;
};

} // namespace plcsim
