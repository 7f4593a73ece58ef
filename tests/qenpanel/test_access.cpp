// Which Host and Origin headers name the panel, and how token guesses are paced.
// SPDX-License-Identifier: MIT
#include "access.h"

#include <gtest/gtest.h>

using namespace qenpanel;

namespace
{

// One row of the table below: the address the panel listens on, a Host header value and whether
// that pair must be accepted.
struct HostCase {
    const char* listen;
    const char* header;
    bool allowed;
};

TEST(HostAllowList, AcceptsOnlyNamesOfThisPanel)
{
    const HostCase cases[] = {
        {"127.0.0.1", "127.0.0.1:8620", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.1.2.3:8620", true}, // all of 127/8 is loopback
        {"127.0.0.1", "localhost:8620", true},
        {"127.0.0.1", "LocalHost.:8620", true},
        {"127.0.0.1", "[::1]:8620", true},
        {"127.0.0.1", "panel.example:8620", true}, // given with --allow-host
        {"127.0.0.1", "PANEL.EXAMPLE.", true},
        {"127.0.0.1", "evil.example:8620", false},
        {"127.0.0.1", "localhost.evil.example:8620", false},
        {"127.0.0.1", "panel.example.evil:8620", false},
        {"127.0.0.1", "192.168.1.5:8620", false},
        {"127.0.0.1", "localhost:86x0", false},
        {"127.0.0.1", "[::1", false},
        {"127.0.0.1", "[::1]x", false},
        {"127.0.0.1", "", false},
        {"192.168.1.5", "192.168.1.5:8620", true}, // the listen address itself
        {"192.168.1.5", "192.168.1.6:8620", false},
        {"0.0.0.0", "127.0.0.1:8620", true},
        {"0.0.0.0", "203.0.113.9:8620", false}, // not one of this machine's
    };
    for (const HostCase& c : cases) {
        // Each row gets its own list because the listen address varies. The extra name is given in
        // mixed case while the rows ask for it in lower and upper case, so a match has to ignore
        // case on both sides.
        const HostAllowList allow(QHostAddress(QLatin1String(c.listen)),
                                  {QStringLiteral("Panel.Example")});
        EXPECT_EQ(allow.allowsHost(c.header), c.allowed) << c.listen << " " << c.header;
    }
}

TEST(HostAllowList, AnOriginIsThePageOfTheSameAllowedHost)
{
    const HostAllowList allow(QHostAddress::LocalHost, {});
    EXPECT_TRUE(allow.allowsOrigin("http://127.0.0.1:8620", "127.0.0.1:8620"));
    EXPECT_TRUE(allow.allowsOrigin("http://localhost:8620", "LOCALHOST:8620"));
    EXPECT_FALSE(allow.allowsOrigin("", "127.0.0.1:8620"));
    EXPECT_FALSE(allow.allowsOrigin("null", "127.0.0.1:8620"));
    EXPECT_FALSE(allow.allowsOrigin("https://127.0.0.1:8620", "127.0.0.1:8620"));
    // Either name would pass as a Host on its own; the pair is refused because the two differ.
    EXPECT_FALSE(allow.allowsOrigin("http://localhost:8620", "127.0.0.1:8620"));
    // Here origin and Host agree, yet agreement is not enough: the host itself must be on the
    // list, which has no extra names in this test.
    EXPECT_FALSE(allow.allowsOrigin("http://evil.example:8620", "evil.example:8620"));
    // The whole authority, not a prefix of it, is the page's own.
    EXPECT_FALSE(allow.allowsOrigin("http://localhost:8620.evil.example", "localhost:8620"));
    EXPECT_FALSE(allow.allowsOrigin("http://127.0.0.1:86201", "127.0.0.1:8620"));
}

TEST(GuessThrottle, AWrongTokenMakesThePeerWaitLongerEachTime)
{
    GuessThrottle t;
    const QHostAddress peer(QStringLiteral("192.0.2.7"));
    const QHostAddress other(QStringLiteral("192.0.2.8"));
    qint64 wait = 0;
    qint64 now = 1000000;
    EXPECT_TRUE(t.mayTry(peer, now, &wait));
    // The wait doubles with each failure and stays at 16000 once there. The first failure at
    // 1000000 blocks until 1001000, so a try at 1000999 is refused with 1 left.
    const qint64 expected[] = {1000, 2000, 4000, 8000, 16000, 16000};
    for (qint64 w : expected) {
        t.failed(peer, now);
        EXPECT_FALSE(t.mayTry(peer, now + w - 1, &wait));
        EXPECT_EQ(wait, 1);
        EXPECT_TRUE(t.mayTry(peer, now + w, &wait));
        EXPECT_TRUE(t.mayTry(other, now, &wait));
        // The next failure comes just as the wait ends, so the doubling shows that an expired wait
        // does not clear the count.
        now += w;
    }
    // Without this reset a seventh failure would cost 16000, and the try 1000 later would be
    // refused.
    t.succeeded(peer);
    t.failed(peer, now);
    EXPECT_TRUE(t.mayTry(peer, now + 1000, &wait)); // afresh after the right one
}

TEST(GuessThrottle, OneIpv6HostIsOnePeer)
{
    GuessThrottle t;
    qint64 wait = 0;
    // The second address shares the first four groups, 2001:db8:1:2, and must wait too; the third
    // differs in the fourth group and is free to try.
    t.failed(QHostAddress(QStringLiteral("2001:db8:1:2::1")), 0);
    EXPECT_FALSE(t.mayTry(QHostAddress(QStringLiteral("2001:db8:1:2:ffff::9")), 10, &wait));
    EXPECT_TRUE(t.mayTry(QHostAddress(QStringLiteral("2001:db8:1:3::1")), 10, &wait));
}

TEST(GuessThrottle, ManyPeersKeepTheTableBounded)
{
    GuessThrottle t;
    qint64 wait = 0;
    const quint32 many = 6000;
    for (quint32 i = 0; i < many; ++i)
        t.failed(QHostAddress(0x0A000000u + i), 0);
    EXPECT_LE(t.peers(), 4096u);
    // The most recent ones still wait.
    EXPECT_FALSE(t.mayTry(QHostAddress(0x0A000000u + many - 1), 10, &wait));
}

TEST(Token, ComparedWhole)
{
    EXPECT_TRUE(sameToken("s3cret", "s3cret"));
    EXPECT_FALSE(sameToken("s3cre", "s3cret"));
    EXPECT_FALSE(sameToken("s3cret!", "s3cret"));
    EXPECT_FALSE(sameToken("", "s3cret"));
    const QByteArray a = newToken(), b = newToken();
    EXPECT_EQ(a.size(), 32);
    EXPECT_NE(a, b);
    // fromHex skips characters that aren't hex digits and toHex writes lower case, so only a token
    // made of lower-case hex digits survives the round trip.
    EXPECT_EQ(QByteArray::fromHex(a).toHex(), a);
}

} // namespace
