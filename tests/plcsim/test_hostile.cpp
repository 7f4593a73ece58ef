// Hostile clients against the plcsim program: each keeps plcsim within its
// memory bound, and a well-behaved client is still served afterwards; a
// client that only reads late loses nothing.
// SPDX-License-Identifier: MIT
#include "frames.h"
#include "simulator.h"

#include <gtest/gtest.h>

using namespace plcsim_test;

#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_UNDER_ASAN 1
#endif
#endif

namespace
{

// AddressSanitizer keeps freed blocks in a quarantine of 256 MB, which would
// be counted as plcsim's own; the child gets a small one, still checked.
void boundQuarantine()
{
#ifdef HOSTILE_UNDER_ASAN
    const char* now = getenv("ASAN_OPTIONS");
    std::string options = now ? now : "";
    if (options.find("quarantine_size_mb") == std::string::npos) {
        options += (options.empty() ? "" : ":") + std::string("quarantine_size_mb=1");
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
#endif
}

// What plcsim may hold whatever a client does, and what one client may add to
// what it held before (its queued replies are capped far below that).
constexpr long kMemoryBoundKb = 64 * 1024;
#ifdef HOSTILE_UNDER_ASAN
// Its shadow memory and allocator caches add some 10 MB of their own once a
// client keeps plcsim busy; an unbounded queue outgrows this within a second.
constexpr long kGrowthBoundKb = 24 * 1024;
#else
constexpr long kGrowthBoundKb = 8 * 1024;
#endif
// How soon a second client must have its reply.
constexpr int kServedWithinMs = 1000;
// How long a flooding client keeps on.
constexpr int kFloodMs = 2000;

// A count of plcsim's exit summary, "... NAME=N ..."; -1 when missing.
long long summaryCount(const std::string& err, const std::string& name)
{
    const size_t at = err.find(" " + name + "=", err.rfind("plcsim: frames"));
    return at == std::string::npos ? -1 : std::stoll(err.substr(at + name.size() + 2));
}

QByteArray repeated(const QByteArray& b, int times)
{
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += b;
    return out;
}

enum class Via { Tcp, Pty };

struct Hostile {
    const char* name;
    Via via;
    QByteArray sends; // what the client writes
    int floodMs;      // how long it keeps writing it; 0: once, then silence
    // The summary's proof that plcsim took the flood: at least this many of
    // it, more than plcsim may keep queued or grow by.
    const char* taken;
    long long atLeast;
};

// The longest reply for the least request: 13 bytes ask for 514.
const QByteArray kLongestReads = repeated(readFrame(0x4000, 255), 300);
const QByteArray kNoFrame(4096, 'A');
const QByteArray kHalfFrame = readFrame(0x4000, 2).left(6);
// More longest replies than plcsim may keep queued for one client.
constexpr long long kManyReplies = 100;
// As many dropped bytes as plcsim may grow by: kept, they would outgrow it.
constexpr long long kManyBytes = kGrowthBoundKb * 1024;

void PrintTo(const Hostile& h, std::ostream* os)
{
    *os << h.name;
}

class HostileClient : public ::testing::TestWithParam<Hostile>
{
};

TEST_P(HostileClient, PlcsimStaysBoundedAndServesTheNextClient)
{
    const Hostile& h = GetParam();
    boundQuarantine();
    Simulator sim;
    ASSERT_TRUE(sim.start(h.via == Via::Tcp ? std::vector<std::string>{"--listen", "127.0.0.1:0"}
                                            : std::vector<std::string>{"--pty"}));
    const std::string ready = sim.readLine();
    const int port = listeningPort(ready);
    auto connect = [&](Line& line) {
        return h.via == Via::Tcp ? line.connectTcp(port) : line.openPty(ready);
    };

    const long before = sim.statusKb("VmRSS");
    ASSERT_GT(before, 0);
    Line hostile;
    ASSERT_TRUE(connect(hostile)) << ready;
    if (h.floodMs > 0)
        EXPECT_GT(hostile.flood(h.sends, h.floodMs), 0);
    else
        ASSERT_TRUE(hostile.send(h.sends));

    // The hostile client stays connected, reading nothing, while another asks.
    Line next;
    ASSERT_TRUE(connect(next));
    if (h.via == Via::Pty) {
        // One line for both: what plcsim had queued for the hostile client is
        // read away (so it takes the rest of its requests), then two bytes end
        // any frame it left cut.
        next.drain(100);
        next.send(bytes("zz"));
        next.drain(100);
    }
    const long long asked = msNow();
    const QByteArray reply = next.exchange(readFrame(0x4000, 2), 8, kServedWithinMs);
    EXPECT_EQ(show(reply), show(frame("0000")))
        << "a second client was not served within " << kServedWithinMs << " ms";
    EXPECT_LE(msNow() - asked, kServedWithinMs);

    const long peak = sim.statusKb("VmHWM");
    EXPECT_LT(peak, kMemoryBoundKb) << "plcsim's peak resident memory in kB";
    EXPECT_LT(peak - before, kGrowthBoundKb) << "kB, from " << before << " kB";
    EXPECT_EQ(sim.stop(), 0);
    if (h.taken) {
        EXPECT_GE(summaryCount(sim.err(), h.taken), h.atLeast) << sim.err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Program, HostileClient,
    ::testing::Values(
        Hostile{"NeverReadsOverTcp", Via::Tcp, kLongestReads, kFloodMs, "E00", kManyReplies},
        Hostile{"NeverReadsOverPty", Via::Pty, kLongestReads, kFloodMs, "E00", kManyReplies},
        Hostile{"StreamsBytesWithoutFramesOverTcp", Via::Tcp, kNoFrame, kFloodMs, "bytes",
                kManyBytes},
        Hostile{"StreamsBytesWithoutFramesOverPty", Via::Pty, kNoFrame, kFloodMs, "bytes",
                kManyBytes},
        Hostile{"HalfFrameThenSilenceOverTcp", Via::Tcp, kHalfFrame, 0, nullptr, 0}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

TEST(SlowReader, OverTcpGetsEveryReplyOnceItReadsAgain)
{
    // plcsim stops taking requests while its replies pile up, instead of
    // dropping the client: every whole request sent is answered in the end.
    Simulator sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:0"}));
    const int port = listeningPort(sim.readLine());
    // A small receive buffer and about 20 MB of replies: far more than the
    // socket buffers hold, so plcsim has to stop taking requests, and still
    // an amount that takes seconds, not minutes, under emulation.
    constexpr int kReceiveBuffer = 64 * 1024;
    constexpr long long kPileUpRequests = 40000;
    Line client;
    ASSERT_TRUE(client.connectTcp(port, kReceiveBuffer));
    const QByteArray request = readFrame(0x4000, 255);
    const long long taken = client.flood(kLongestReads, 500, kPileUpRequests * request.size());
    const long long requests = taken / request.size();
    ASSERT_GT(requests, kManyReplies);
    const int replyLen = 2 * 255 + 4;
    const QByteArray got = client.receive(int(requests * replyLen), 20000);
    EXPECT_EQ(got.size(), requests * replyLen) << requests << " requests sent";
    EXPECT_EQ(sim.stop(), 0);
}

TEST(DepartedClient, ItsPartialFrameCountsInTheSummary)
{
    // Six bytes of a frame, then the client goes; the next client's
    // exchange shows that plcsim has moved on.
    Simulator sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:0"}));
    const int port = listeningPort(sim.readLine());
    {
        Line gone;
        ASSERT_TRUE(gone.connectTcp(port));
        ASSERT_TRUE(gone.send(kHalfFrame));
    }
    Line next;
    ASSERT_TRUE(next.connectTcp(port));
    EXPECT_EQ(show(next.exchange(readFrame(0x4000, 2), 8)), show(frame("0000")));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(summaryCount(sim.err(), "bytes"), kHalfFrame.size()) << sim.err();
}

} // namespace
