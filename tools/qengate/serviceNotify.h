// Readiness, state and liveness for a service manager that asked for them
// (NOTIFY_SOCKET): nothing is sent when the gateway runs by hand.
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

namespace qengate
{

class ServiceNotify
{
  public:
    // status: the text of the gateway's state now, asked for at most a few
    // times a second.
    explicit ServiceNotify(std::function<QString()> status);

    // Everything is open or being tried: the manager may start what
    // depends on the gateway.
    void ready();
    // From the polling loop, as often as it likes: sends the state when it
    // changed and the watchdog's keep-alive when one is due, so that a loop
    // that stops turning stops the keep-alives.
    void tick();
    void stopping();

  private:
    void send(const QString& message);

    std::function<QString()> status_;
    bool active_ = false;
    int64_t checkNs_ = 0;    // between two looks at the state
    int64_t watchdogNs_ = 0; // between two keep-alives; 0: no watchdog
    int64_t nextCheckNs_ = 0;
    int64_t nextPingNs_ = 0;
    QString sent_;
};

} // namespace qengate
