// Host and Origin allow-list, token guessing pace, token comparison.
// SPDX-License-Identifier: MIT
#include "access.h"

#include <QCryptographicHash>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>

namespace qenpanel
{

namespace
{

// Decides which Host and Origin headers are accepted, how soon a peer may guess a token again, and
// whether a guess matches. hostPart reduces a header to a bare name, which HostAllowList compares
// with its configured names and the machine's addresses. GuessThrottle keeps one entry per peer
// key: failed sets the time before which mayTry refuses, and succeeded removes the entry. All
// times passed to it must come from the same clock.
constexpr qint64 kFirstWaitMs = 1000;
constexpr qint64 kLastWaitMs = 16000;
constexpr size_t kMaxPeers = 4096;
constexpr int kIpv6PrefixBits = 64;
constexpr int kTokenBytes = 16;

// The host part of "name", "name:port" or "[v6]:port", lower case and
// without a final dot; empty when the text is not of that form.
QString hostPart(const QByteArray& authority)
{
    QByteArray host = authority;
    QByteArray port;
    // An IPv6 address is full of colons, so only brackets can separate it from the port. Without
    // them the text is cut at its first colon and the rest fails the digit check below.
    if (host.startsWith('[')) {
        const int close = host.indexOf(']');
        if (close < 0)
            return QString();
        port = host.mid(close + 1);
        host = host.mid(1, close - 1);
        if (!port.isEmpty() && !port.startsWith(':'))
            return QString();
        port = port.mid(1);
    } else {
        const int colon = host.indexOf(':');
        if (colon >= 0) {
            port = host.mid(colon + 1);
            host = host.left(colon);
        }
    }
    // An empty port passes, so "Panel.:8080" and "panel:" both give "panel".
    for (char c : port) {
        if (c < '0' || c > '9')
            return QString();
    }
    if (host.endsWith('.'))
        host.chop(1);
    return QString::fromLatin1(host).toLower();
}

} // namespace

HostAllowList::HostAllowList(const QHostAddress& listen, const QStringList& names) : listen_(listen)
{
    // Names get the same lower case and dropped final dot as hostPart gives, or a configured
    // "Panel." would never match.
    for (QString n : names) {
        n = n.toLower();
        if (n.endsWith(QLatin1Char('.')))
            n.chop(1);
        names_ << n;
    }
}

bool HostAllowList::allowsName(const QString& name) const
{
    if (name.isEmpty())
        return false;
    if (name == QLatin1String("localhost") || names_.contains(name))
        return true;
    // A name not on the list must be a literal address. None is looked up in DNS, so what a name
    // resolves to cannot get it accepted.
    QHostAddress a;
    if (!a.setAddress(name))
        return false;
    if (a.isLoopback() || a.isEqual(listen_, QHostAddress::ConvertV4MappedToIPv4))
        return true;
    // Listening on every address: each of the machine's own is this panel.
    const bool any = listen_ == QHostAddress::Any || listen_ == QHostAddress::AnyIPv4 ||
                     listen_ == QHostAddress::AnyIPv6;
    if (!any)
        return false;
    // The addresses are fetched on each call, so a change in the machine's network needs no
    // restart.
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    return std::any_of(own.begin(), own.end(), [&](const QHostAddress& o) {
        return o.isEqual(a, QHostAddress::ConvertV4MappedToIPv4);
    });
}

bool HostAllowList::allowsHost(const QByteArray& hostHeader) const
{
    return allowsName(hostPart(hostHeader));
}

bool HostAllowList::allowsOrigin(const QByteArray& origin, const QByteArray& hostHeader) const
{
    const QByteArray scheme = "http://";
    if (!origin.startsWith(scheme))
        return false;
    const QByteArray authority = origin.mid(scheme.size());
    // The Origin must name the same host and port as the Host header, and that host must itself be
    // allowed; matching each other is not enough.
    return authority.toLower() == hostHeader.toLower() && allowsHost(authority);
}

QString GuessThrottle::peerKey(const QHostAddress& peer)
{
    bool v4 = false;
    // An IPv4 address mapped into IPv6 converts too, so a peer has the same key whichever kind of
    // socket it came through.
    const quint32 ip4 = peer.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(ip4).toString();
    // One machine can usually choose among the addresses of its /64 network, so the whole network
    // shares one entry. parseSubnet clears the lower 64 bits.
    const QString subnet = QStringLiteral("%1/%2")
                               .arg(QHostAddress(peer.toIPv6Address()).toString())
                               .arg(kIpv6PrefixBits);
    return QHostAddress::parseSubnet(subnet).first.toString() + QStringLiteral("/64");
}

bool GuessThrottle::mayTry(const QHostAddress& peer, qint64 nowMs, qint64* waitMs) const
{
    const auto it = peers_.find(peerKey(peer));
    // The entry stays after its wait is over, so the next failure continues the count. *waitMs is
    // set only on refusal.
    if (it == peers_.end() || nowMs >= it->second.nextMs)
        return true;
    *waitMs = it->second.nextMs - nowMs;
    return false;
}

void GuessThrottle::failed(const QHostAddress& peer, qint64 nowMs)
{
    // Both steps make room before the insertion below, which keeps the table at kMaxPeers entries
    // at most. A removed peer starts its count again.
    if (peers_.size() >= kMaxPeers) {
        // Those whose wait is over would be let in at once anyway.
        for (auto it = peers_.begin(); it != peers_.end();)
            it = it->second.nextMs <= nowMs ? peers_.erase(it) : std::next(it);
    }
    if (peers_.size() >= kMaxPeers) {
        // Still full: the one let in soonest goes.
        const auto soonest =
            std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
                return a.second.nextMs < b.second.nextMs;
            });
        peers_.erase(soonest);
    }
    Entry& e = peers_[peerKey(peer)];
    // Failures 0, 1, 2, 3 and 4 give 1, 2, 4, 8 and 16 seconds; after that the wait stays at 16.
    // Capping the shift at 8 keeps it in range however high the count goes.
    const qint64 wait = std::min(kLastWaitMs, kFirstWaitMs << std::min(e.failures, 8));
    ++e.failures;
    e.nextMs = nowMs + wait;
}

void GuessThrottle::succeeded(const QHostAddress& peer)
{
    peers_.erase(peerKey(peer));
}

bool sameToken(const QByteArray& guess, const QByteArray& token)
{
    // Hashes of equal length: neither the length nor the first difference shows.
    const QByteArray a = QCryptographicHash::hash(guess, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(token, QCryptographicHash::Sha256);
    // Differences are gathered over all the bytes without leaving early, so the loop takes as many
    // steps for a wrong guess as for a right one.
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

QByteArray newToken()
{
    // The array gets its full size first, as generate only fills existing bytes. Sixteen bytes
    // from the system generator become 32 hex characters.
    QByteArray raw(kTokenBytes, '\0');
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    return raw.toHex();
}

} // namespace qenpanel
