// Who may use the panel: the names a request may give as its Host and its
// Origin, the pace at which one peer may guess tokens, and the comparison.
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <map>

namespace qenpanel
{

// A page of another site can make the browser send any Host it likes by
// pointing its own name at this machine (DNS rebinding), so only names that
// mean this panel are served: the address it listens on, loopback, the
// machine's own addresses when it listens on all of them, and names the
// operator allowed.
class HostAllowList
{
  public:
    HostAllowList(const QHostAddress& listen, const QStringList& names);

    // hostHeader: "name", "name:port", "[v6]:port".
    bool allowsHost(const QByteArray& hostHeader) const;
    // A WebSocket needs an Origin of the same page: "http://" and an allowed Host.
    bool allowsOrigin(const QByteArray& origin, const QByteArray& hostHeader) const;

  private:
    bool allowsName(const QString& name) const;

    QHostAddress listen_;
    QStringList names_;
};

// Failed token attempts slow the peer down: after the n-th failure in a
// row the next attempt from the same peer is taken only after a wait that
// doubles up to a cap. Peers are keyed by address (an IPv6 peer by its /64,
// which one host commonly holds whole), and the table has a bounded size.
class GuessThrottle
{
  public:
    // Whether the peer may try now; if not, *waitMs says for how long not.
    bool mayTry(const QHostAddress& peer, qint64 nowMs, qint64* waitMs) const;
    void failed(const QHostAddress& peer, qint64 nowMs);
    void succeeded(const QHostAddress& peer);

    static QString peerKey(const QHostAddress& peer);
    size_t peers() const { return peers_.size(); }

  private:
    struct Entry {
        int failures = 0;
        qint64 nextMs = 0;
    };
    std::map<QString, Entry> peers_;
};

// Compares in a time that depends on neither the token nor the guess.
bool sameToken(const QByteArray& guess, const QByteArray& token);
// A token of 128 random bits, in hex.
QByteArray newToken();
// The shortest token taken from a file when the panel listens beyond loopback.
constexpr int kMinRemoteTokenChars = 32;

} // namespace qenpanel
