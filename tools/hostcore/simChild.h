// The built-in simulator: plcsim started as a child on a pseudo-terminal.
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace hostcore
{

class SimChild
{
  public:
    SimChild() = default;
    ~SimChild() { stop(); }
    SimChild(const SimChild&) = delete;
    SimChild& operator=(const SimChild&) = delete;

    // Starts program with args and waits for its readiness line, the path of
    // its pseudo-terminal.
    bool start(const QString& program, const QStringList& args, QString* device, QString* error);
    // Still running? (false once it has ended by itself)
    bool alive();
    // Whether it ends within that time (it is then reaped).
    bool endsWithin(qint64 ns);
    // SIGTERM by pid, then wait for it.
    void stop();
    // The exit status it ended with by itself, -1 when killed or not ended.
    int exitStatus() const { return exitStatus_; }

  private:
    void noteExit(int status);
    void reap(qint64 ns);

    pid_t pid_ = -1;
    int out_ = -1;
    int exitStatus_ = -1;
};

} // namespace hostcore
