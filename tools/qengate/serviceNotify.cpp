// The service manager's notification protocol through libsystemd.
// SPDX-License-Identifier: MIT
#include "serviceNotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace qengate
{

namespace
{

// Tells a service manager through sd_notify that the gateway is ready, what state it is in and
// that its loop still turns. The constructor decides once whether to talk and how often; ready()
// sets both deadlines, and tick() then compares a steady clock with them and sends what is due.
constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kStatusCheckNs = 250LL * 1000000; // a state change shows this late at most
constexpr int kPingsPerPeriod = 2;                  // as the manager's documentation advises

int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ServiceNotify::ServiceNotify(std::function<QString()> status) : status_(std::move(status))
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active_ = socket != nullptr && *socket != '\0';
    uint64_t usec = 0;
    // Also checks WATCHDOG_PID: a keep-alive asked of another process is not ours.
    if (active_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdogNs_ = std::max<int64_t>(1, int64_t(usec) * kNsPerUs / kPingsPerPeriod);
    // A 30 s watchdog gives a ping every 15 s and leaves the 250 ms check; a 200 ms one brings
    // both down to 100 ms.
    checkNs_ = watchdogNs_ > 0 ? std::min(kStatusCheckNs, watchdogNs_) : kStatusCheckNs;
}

void ServiceNotify::send(const QString& message)
{
    sd_notify(0, message.toUtf8().constData());
}

void ServiceNotify::ready()
{
    if (!active_)
        return;
    sent_ = status_();
    send(QStringLiteral("READY=1\nSTATUS=") + sent_);
    const int64_t now = monotonicNs();
    nextCheckNs_ = now + checkNs_;
    // Due at once, so the tick() below sends the first keep-alive; INT64_MAX leaves tick()'s early
    // return to the state check alone.
    nextPingNs_ = watchdogNs_ > 0 ? now : INT64_MAX;
    tick();
}

void ServiceNotify::tick()
{
    if (!active_)
        return;
    const int64_t now = monotonicNs();
    if (now < nextCheckNs_ && now < nextPingNs_)
        return;
    if (now >= nextCheckNs_) {
        nextCheckNs_ = now + checkNs_;
        const QString s = status_();
        if (s != sent_) {
            sent_ = s;
            send(QStringLiteral("STATUS=") + s);
        }
    }
    if (watchdogNs_ > 0 && now >= nextPingNs_) {
        // Counted from now, so a late loop sends one keep-alive, not a burst.
        nextPingNs_ = now + watchdogNs_;
        send(QStringLiteral("WATCHDOG=1"));
    }
}

void ServiceNotify::stopping()
{
    if (active_)
        send(QStringLiteral("STOPPING=1\nSTATUS=stopping"));
}

} // namespace qengate
