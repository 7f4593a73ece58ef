// plcsim's transports: the pseudo-terminal or TCP listener, and replies paced
// as a serial line would carry them.
#pragma once

#include "options.h"
#include "plcsim_core.h"

#include <deque>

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

class Server
{
  public:
    Server(Device& device, const Options& o);

    // Sets up the transport and prints the readiness line.
    void open();
    // Serves until a byte arrives on stopFd (the signal handler's pipe).
    void run(int stopFd);
    void close();

  private:
    void openPty();
    void openListener();
    void acceptClient();
    void dropClient();
    void receive();
    qint64 dueTime(const Segment& s) const { return s.start + (s.sent + 1) * charNs_; }
    void flushDue();

    Device& device_;
    const Options& o_;
    qint64 charNs_ = 0;
    int listener_ = -1;
    int client_ = -1;
    int slave_ = -1; // held open so that the pty outlives its clients
    bool blocked_ = false;
    qint64 rxFree_ = 0; // when the line has delivered the last received byte
    qint64 txFree_ = 0; // when the line has carried the last reply byte
    std::deque<Segment> out_;
};

} // namespace plcsim
