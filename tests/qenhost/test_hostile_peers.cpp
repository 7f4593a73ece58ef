// qenhost against peers that misbehave, each a real process: a stream of
// bytes that never forms a reply, a PLC killed by its pid mid-run, replies
// later than the timeout. Each run has its bound: exit status, seconds,
// memory read from /proc, and values and writes held against the PLC's memory.
// SPDX-License-Identifier: MIT
#include "peers.h"
#include "testFiles.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace
{

const std::string kQenhost = QENHOST_PATH;
const std::string kPlcsim = PLCSIM_PATH;
const std::string kStreamPeer = STREAM_PEER_PATH;

// qenhost loads Qt and the driver: some 15 MB resident. A host that keeps
// what floods in grows without bound.
constexpr long kMemoryBoundKb = 64 * 1024;

using clock_type = std::chrono::steady_clock;

TEST(HostilePeers, EachRunEndsWithinItsBound)
{
    TempDir dir;
    const std::string preset = dir.file("p.txt", "D0 = 1111\nD1 = 2222\n");
    enum Peer_ { Stream, Plcsim, BuiltIn };
    struct Case {
        const char* name;
        Peer_ peer;
        std::vector<std::string> peerArgs;
        std::vector<std::string> hostArgs;
        bool killPeer;       // SIGKILL the PLC by its pid once its values are shown
        double seconds;      // bound on the run, or on the time after the kill
        const char* message; // on standard error
    };
    const Case cases[] = {
        {"endless stream over TCP",
         Stream,
         {"--listen"},
         {"--read", "D0", "--timeout", "200"},
         false,
         5,
         "the line floods with bytes that form no reply"},
        {"endless stream over a pty",
         Stream,
         {"--pty"},
         {"--read", "D0", "--timeout", "200"},
         false,
         5,
         "the line floods with bytes that form no reply"},
        {"endless stream, watched",
         Stream,
         {"--pty"},
         {"--read", "D0", "--watch"},
         false,
         5,
         "the line floods with bytes that form no reply"},
        {"PLC killed over a pty",
         Plcsim,
         {"--pty", "--baud", "9600", "--load", preset},
         {"--read", "D0:2", "--cycles", "200", "--watch", "--interval", "50"},
         true,
         2,
         "the line was lost: "},
        {"PLC killed over TCP",
         Plcsim,
         {"--listen", "127.0.0.1:0", "--baud", "9600", "--load", preset},
         {"--read", "D0:2", "--cycles", "200", "--watch", "--interval", "50"},
         true,
         2,
         "the line was lost: "},
        {"built-in simulator killed",
         BuiltIn,
         {},
         {"--read", "D0:2", "--watch", "--interval", "50", "--sim-opt", "--load=" + preset},
         true,
         2,
         "the simulator ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        std::vector<std::string> argv{kQenhost};
        if (c.peer != BuiltIn) {
            std::vector<std::string> peerArgv{c.peer == Stream ? kStreamPeer : kPlcsim};
            peerArgv.insert(peerArgv.end(), c.peerArgs.begin(), c.peerArgs.end());
            ASSERT_TRUE(peer.start(peerArgv));
            argv.insert(argv.end(), {"--port", peer.port()});
        }
        argv.insert(argv.end(), c.hostArgs.begin(), c.hostArgs.end());

        clock_type::time_point killed{};
        const std::regex shown("^D0 +1111 +2222$");
        const Sampled r = runSampled(argv, 20000, [&](const std::string& line, pid_t host) {
            if (!c.killPeer || !std::regex_match(line, shown))
                return true;
            const pid_t plc = c.peer == BuiltIn ? childOf(host) : peer.pid();
            EXPECT_GT(plc, 0);
            if (plc > 0)
                kill(plc, SIGKILL);
            killed = clock_type::now();
            return false;
        });
        const auto end = clock_type::now();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_GT(r.peakKb, 0);
        EXPECT_LT(r.peakKb, kMemoryBoundKb);
        if (!c.killPeer) {
            EXPECT_LT(r.seconds, c.seconds);
            continue;
        }
        ASSERT_NE(killed.time_since_epoch().count(), 0) << "the values were never shown\n" << r.out;
        EXPECT_LT(std::chrono::duration<double>(end - killed).count(), c.seconds);
        // The last table shows the values as stale and the line as lost.
        std::string lastRow, lastState;
        for (const std::string& l : lines(r.out)) {
            if (l.rfind("D0 ", 0) == 0)
                lastRow = l;
            if (l.rfind("line ", 0) == 0)
                lastState = l;
        }
        EXPECT_TRUE(std::regex_match(lastRow, std::regex("^D0 +1111\\* +2222\\*$"))) << lastRow;
        EXPECT_EQ(lastState.rfind("line lost", 0), 0u) << lastState;
    }
}

// Late replies, seed after seed: the PLC delays some replies by 2 to 10
// times the timeout and refuses others, and the three reads have replies of
// one length, so a reply taken for the next frame's would swap their values.
constexpr int kSeeds = 24;
constexpr int kTimeoutMs = 20;
const std::map<std::string, long> kPreset = {{"D0", 1111}, {"D100", 2222}, {"D200", 3333}};

struct SeedRun {
    int status = -1;
    std::string out, err, dump, plcErr;
};

SeedRun runSeed(int seed, const std::string& dir)
{
    SeedRun run;
    const std::string preset = dir + "/preset-" + std::to_string(seed);
    const std::string dump = dir + "/dump-" + std::to_string(seed);
    {
        std::ofstream out(preset);
        for (const auto& p : kPreset)
            out << p.first << " = " << p.second << "\n";
    }
    const int delayMs = kTimeoutMs * (2 + seed % 9);
    Peer plc;
    if (!plc.start({kPlcsim, "--pty", "--baud", "115200", "--load", preset, "--dump", dump,
                    "--seed", std::to_string(seed), "--fault", "delay=0.25", "--fault", "nak=0.1",
                    "--delay-ms", std::to_string(delayMs)}))
        return run;
    qen_test::ChildProcess host;
    if (!host.start({kQenhost,
                     "--port",
                     plc.port(),
                     "--baud",
                     "115200",
                     "--timeout",
                     std::to_string(kTimeoutMs),
                     "--retries",
                     "2",
                     "--read",
                     "D0",
                     "--read",
                     "D100",
                     "--read",
                     "D200",
                     "--write",
                     "D300=" + std::to_string(seed),
                     "--write",
                     "D301=-" + std::to_string(seed),
                     "--write",
                     "M9=1",
                     "--write",
                     "Y3=1",
                     "--cycles",
                     "8",
                     "--watch",
                     "--interval",
                     "10",
                     "--json"}))
        return run;
    run.status = host.wait(30000);
    plc.stop();
    run.out = host.out();
    run.err = host.err();
    run.dump = readFile(dump);
    run.plcErr = plc.err();
    return run;
}

TEST(LateReplies, NoWrongValueShownGoodAndNoMissingWriteReportedOkOverManySeeds)
{
    TempDir dir;
    std::vector<SeedRun> runs(kSeeds);
    std::vector<std::thread> threads;
    const std::string base = dir.file("");
    for (int seed = 0; seed < kSeeds; ++seed)
        threads.emplace_back([&, seed] { runs[size_t(seed)] = runSeed(seed + 1, base); });
    for (std::thread& t : threads)
        t.join();

    int delayed = 0;
    int totalShownGood = 0;
    const std::regex row(R"(^(D\d+) +(\S+)$)");
    for (int seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const SeedRun& run = runs[size_t(seed - 1)];
        ASSERT_NE(run.status, -1) << run.err;
        const std::smatch none;
        std::smatch g;
        if (std::regex_search(run.plcErr, g, std::regex(R"(delay=(\d+))")))
            delayed += std::stoi(g[1]);

        // Every table: a value not marked stale (*) or unknown (?) is the PLC's.
        int shownGood = 0;
        for (const std::string& l : lines(run.err)) {
            if (!std::regex_match(l, g, row) || !kPreset.count(g[1]))
                continue;
            const std::string v = g[2];
            if (v == "?" || v.back() == '*')
                continue;
            ++shownGood;
            EXPECT_EQ(std::stol(v), kPreset.at(g[1])) << l;
        }
        totalShownGood += shownGood;

        const QJsonObject json =
            QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
        ASSERT_FALSE(json.isEmpty()) << run.out;
        const QJsonObject values = json.value(QStringLiteral("values")).toObject();
        const QJsonObject qualities = json.value(QStringLiteral("qualities")).toObject();
        for (const auto& p : kPreset) {
            const QString key = QString::fromStdString(p.first);
            if (qualities.value(key).toString() == QStringLiteral("good")) {
                EXPECT_EQ(values.value(key).toDouble(), double(p.second)) << p.first;
            }
        }
        // A write reported ok is in the PLC's memory.
        const std::map<std::string, std::string> dumped = {
            {"D300", "D300 = " + std::to_string(seed)},
            {"D301", "D301 = " + std::to_string(65536 - seed)},
            {"M9", "M9 = 1"},
            {"Y3", "Y3 = 1"}};
        for (const QJsonValue& w : json.value(QStringLiteral("writes")).toArray()) {
            const QJsonObject o = w.toObject();
            const std::string address = o.value(QStringLiteral("address")).toString().toStdString();
            if (o.value(QStringLiteral("status")).toString() != QStringLiteral("ok"))
                continue;
            EXPECT_NE(run.dump.find("\n" + dumped.at(address) + "\n"), std::string::npos)
                << address << " reported ok but not in the PLC's memory:\n"
                << run.dump;
        }
    }
    // The seeds did delay replies past the timeout, and values were shown.
    EXPECT_GT(delayed, kSeeds);
    EXPECT_GT(totalShownGood, kSeeds);
}

} // namespace
