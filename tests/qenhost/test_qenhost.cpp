// qenhost end to end: the program loads the built driver and talks to plcsim
// over a pseudo-terminal, TCP or its built-in simulator.
// SPDX-License-Identifier: MIT
#include "peers.h"
#include "hostRun.h"
#include "childProcess.h"
#include "testFiles.h"
#include "usageCases.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace
{

using namespace host_test;

// A report without statistics, or output that did not parse, gives an empty object here, so a
// lookup in it yields its default and does not crash.
QJsonObject stats(const Outcome& r)
{
    return r.json.value(QStringLiteral("statistics")).toObject();
}
// The index follows the order of the writes array in the report, which the tests take to be the
// order of the --write options. An index past the end gives an undefined value and so an empty
// string, which equals none of the statuses the tests expect.
QString writeStatus(const Outcome& r, int i)
{
    return r.json.value(QStringLiteral("writes"))
        .toArray()
        .at(i)
        .toObject()
        .value(QStringLiteral("status"))
        .toString();
}
// The default of -1 sets a missing statistic apart from one that is 0: a test that expects 0 fails
// when the key is absent or renamed.
double stat(const Outcome& r, const char* key)
{
    return stats(r).value(QLatin1String(key)).toDouble(-1);
}

// Preset values of every area kind, as plcsim loads them and as qenhost
// reports them (16-bit and 32-bit values signed).
struct Preset {
    // One spelling serves both sides: it is written to the simulator's preset file and looked up
    // as a key of the JSON values.
    const char* address;
    // Signed, as qenhost shows it: D100 is loaded and expected as -5, not as 65531.
    long long value;
};
// The entries sit on the edges of the areas where a wrong offset would show, such as X0 and X377
// or M0 and M7999. Each address must also lie in a range of kEveryAreaReads, because the read test
// demands a value for each of them.
const Preset kPresets[] = {
    {"X0", 1},       {"X17", 1},    {"X377", 1},  {"Y7", 1},        {"Y10", 1},
    {"M0", 1},       {"M15", 1},    {"M7999", 1}, {"SM8000", 1},    {"SM8255", 1},
    {"S500", 1},     {"S999", 1},   {"T0", 1},    {"T255", 1},      {"C7", 1},
    {"C200", 1},     {"D0", 1234},  {"D100", -5}, {"D7999", 32767}, {"SD8000", 7},
    {"SD8255", 300}, {"TV0", 1000}, {"TV255", 2}, {"CV0", 9},       {"CV199", -1},
};
// The number after the colon counts elements, while X and Y addresses are octal: X0:256 ends at
// X377 and Y0:16 at Y17. The ranges do not overlap, so their lengths add up to the number of
// values the read test expects. A range added or resized here changes that total.
const char* const kEveryAreaReads[] = {
    "X0:256", "Y0:16", "M0:16", "M7990:10", "SM8000:256", "S490:20", "S990:10", "T0:256",
    "C0:256", "D0:4",  "D100",  "D7999",    "SD8000:256", "TV0:256", "CV0:200", "32CV200:56",
};

// Builds the text that plcsim loads, one "ADDRESS = value" line per element. The counters run from
// 32CV200 = 300000 to 32CV255 = 355000, which do not fit in 16 bits, so a lost upper half shows as
// well.
std::string presetFile()
{
    std::string text;
    for (const Preset& p : kPresets)
        text += std::string(p.address) + " = " + std::to_string(p.value) + "\n";
    // Every counter distinct, so that a counter lost or shifted between two
    // read frames shows.
    for (int c = 200; c <= 255; ++c)
        text += "32CV" + std::to_string(c) + " = " + std::to_string(100000 + 1000 * c) + "\n";
    return text;
}

// Gives the value that presetFile() loaded for a key: first from the table, then by the counter
// formula, which must stay the same as the one there. For example, 32CV201 gives 100000 + 1000 *
// 201 = 301000.
long long expectedPreset(const std::string& key)
{
    for (const Preset& p : kPresets) {
        if (key == p.address)
            return p.value;
    }
    // The prefix test keeps the 16-bit keys such as CV0 out of the formula; substr(4) drops "32CV"
    // and leaves the number.
    if (key.rfind("32CV", 0) == 0)
        return 100000 + 1000LL * std::stoi(key.substr(4));
    // An element that was not preset starts at 0 in the simulator, so neighbours of the presets
    // are checked too, not only the presets.
    return 0;
}

// Reads every range of kEveryAreaReads in one run per frame size and compares each reported value
// with expectedPreset(). The same values must come back however the ranges are cut into frames.
TEST(Reads, PresetValuesOfEveryAreaKindAtSeveralFrameSizes)
{
    TempDir dir;
    const std::string preset = dir.file("preset.txt", presetFile());
    // 2: the smallest frames that still carry a counter; 7: counter chunks of 6
    // cut a run of 56 unevenly; 64: the largest frames.
    for (const int perFrame : {2, 7, 64}) {
        SCOPED_TRACE("max-per-frame " + std::to_string(perFrame));
        // A new simulator for each frame size, so no state is carried from one run to the next.
        Plc plc;
        ASSERT_TRUE(plc.startPty({"--load", preset, "--baud", "115200"}));
        std::vector<std::string> args{"--port", plc.port(),        "--baud",
                                      "115200", "--max-per-frame", std::to_string(perFrame),
                                      "--json"};
        for (const char* r : kEveryAreaReads)
            args.insert(args.end(), {"--read", r});
        const Outcome r = qenhost(args);
        // Fatal, because after a failed run the comparisons below would only report the same
        // failure again for each value.
        ASSERT_EQ(r.status, 0) << r.err;
        const QJsonObject values = r.json.value(QStringLiteral("values")).toObject();
        // 256 + 16 + 16 + 10 + 256 + 20 + 10 + 256 + 256 + 4 + 1 + 1 + 256 + 256 + 200 + 56
        EXPECT_EQ(values.size(), 1870);
        for (auto it = values.begin(); it != values.end(); ++it) {
            const std::string key = it.key().toStdString();
            ASSERT_TRUE(it.value().isDouble()) << key << " was not read";
            // JSON numbers are doubles, which hold every 32-bit value exactly, so comparing for
            // equality is sound.
            EXPECT_EQ(it.value().toDouble(), double(expectedPreset(key))) << key;
        }
        // The loop above goes by the keys that were reported. This one goes the other way, so a
        // preset address reported under another name, or not at all, is noticed.
        for (const Preset& p : kPresets)
            EXPECT_TRUE(values.contains(QLatin1String(p.address))) << p.address;
        plc.stop();
    }
}

// Checks each write twice: in the simulator's own memory dump, and as qenhost reads it back within
// the same run. The dump shows that the PLC holds the value, the read-back that qenhost decodes it
// again with the right sign.
TEST(Writes, LandInTheSimulatorsMemoryAndReadBack)
{
    TempDir dir;
    const std::string dump = dir.file("dump.txt");
    Plc plc;
    // Y10 starts at 1 so that the case writing 0 to it has something to change. From a start of 0,
    // a write that got lost would look the same as one carried out.
    ASSERT_TRUE(plc.startPty(
        {"--load", dir.file("preset.txt", "Y10 = 1\n"), "--dump", dump, "--baud", "115200"}));
    struct Case {
        const char* write;
        const char* dumped;   // the simulator's dump line, unsigned; null: element is 0
        const char* readBack; // typed address read afterwards
        long long readValue;  // as qenhost shows it (signed)
    };
    // The dump is unsigned and qenhost's values are signed: D1=-5 is stored as 65536 - 5 = 65531,
    // and 65535 written to D7999 reads back as -1. The value 70000 needs more than 16 bits, so it
    // tests both halves of a 32-bit counter.
    const Case cases[] = {
        {"D0=1234", "D0 = 1234", "D0", 1234},
        {"D1=-5", "D1 = 65531", "D1", -5},
        {"D2=0x1F", "D2 = 31", "D2", 31},
        {"D7999=65535", "D7999 = 65535", "D7999", -1},
        {"SD8001=42", "SD8001 = 42", "SD8001", 42},
        {"TV3=300", "TV3 = 300", "TV3", 300},
        {"CV4=7", "CV4 = 7", "CV4", 7},
        {"32CV201=70000", "32CV201 = 70000", "32CV201", 70000},
        {"32CV255=-1", "32CV255 = 4294967295", "32CV255", -1},
        {"M5=1", "M5 = 1", "M5", 1},
        {"M7999=1", "M7999 = 1", "M7999", 1},
        {"SM8003=1", "SM8003 = 1", "SM8003", 1},
        {"S7=1", "S7 = 1", "S7", 1},
        {"T8=1", "T8 = 1", "T8", 1},
        {"C9=1", "C9 = 1", "C9", 1},
        {"Y17=1", "Y17 = 1", "Y17", 1},
        {"Y10=0", nullptr, "Y10", 0},
    };
    std::vector<std::string> args{"--port", plc.port(), "--baud", "115200", "--json"};
    // All writes and their read-backs go into one command line, so the values compared below must
    // be those read after the writes took effect.
    for (const Case& c : cases)
        args.insert(args.end(), {"--write", c.write, "--read", c.readBack});
    const Outcome r = qenhost(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The simulator has to end before its dump is read, and a status other than 0 means the dump
    // cannot be relied on.
    ASSERT_EQ(plc.stop(), 0);

    // One report entry per case is what lets the loop below use the same index for the case and
    // for its status.
    ASSERT_EQ(r.json.value(QStringLiteral("writes")).toArray().size(), int(std::size(cases)));
    const std::string memory = readFile(dump);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.write);
        EXPECT_EQ(writeStatus(r, int(i)), QStringLiteral("ok"));
        // The default -999 is a value no case expects. With -1 a missing value would pass for
        // D7999 and 32CV255, whose right answer is -1.
        EXPECT_EQ(value(r, c.readBack).toDouble(-999), double(c.readValue));
        // The newlines on both sides make the whole line match. Without the first, "D1 = 65531"
        // would also be found inside "SD1 = 65531"; without the last, a longer number beginning
        // with the same digits would do.
        if (c.dumped != nullptr) {
            EXPECT_NE(memory.find(std::string("\n") + c.dumped + "\n"), std::string::npos)
                << memory;
        } else {
            // The dump leaves out elements that are 0, so a cleared output is recognised by having
            // no line whatever its value.
            EXPECT_EQ(memory.find(std::string("\n") + c.readBack + " = "), std::string::npos)
                << memory;
        }
    }
}

// Counts what a run costs when nothing answers: each job uses up its first try and its retries, is
// given up, and the run then ends at once with status 1.
TEST(Unreachable, SilentPlcGivesStatusOneOnceEveryJobIsGivenUp)
{
    // Two read blocks and one write, each given up after retries + 1 timeouts.
    for (const int retries : {0, 2}) {
        SCOPED_TRACE("retries " + std::to_string(retries));
        Plc plc;
        // The count is far above the number of frames the run can send, so the simulator stays
        // silent to the end.
        ASSERT_TRUE(plc.startPty({"--fail-next", "1000000"}));
        const int timeoutMs = 40;
        const Outcome r = qenhost({"--port", plc.port(), "--read", "D0:4", "--read", "M0:8",
                                   "--write", "D5=1", "--timeout", std::to_string(timeoutMs),
                                   "--retries", std::to_string(retries), "--json"});
        EXPECT_EQ(r.status, 1) << r.err;
        // Three jobs with retries + 1 tries each: 3 exchanges without retries, 9 with two. A
        // resend that is held back counts as an exchange without a reply too, so the total does
        // not depend on how many frames really went out.
        const int exchanges = 3 * (retries + 1);
        EXPECT_EQ(stat(r, "exchanges"), exchanges);
        EXPECT_EQ(stat(r, "no_reply"), exchanges);
        EXPECT_EQ(stat(r, "given_up"), 3);
        // The default is the opposite of the expected value, so a report without the key fails.
        EXPECT_EQ(r.json.value(QStringLiteral("reachable")).toBool(true), false);
        // The write went out; a silent PLC may still have carried it out.
        EXPECT_EQ(writeStatus(r, 0), QStringLiteral("unconfirmed"));
        // A value never read is null in the report; a 0 here would look like a reading.
        EXPECT_TRUE(value(r, "D0").isNull());
        // It waited out every timeout, and stopped right after the last one.
        EXPECT_GE(stat(r, "elapsed_s"), exchanges * timeoutMs / 1000.0);
        // With two retries the waiting alone takes 9 * 40 ms = 0.36 s, so the run must end within
        // 3.36 s. The 3 seconds are slack for what a run needs besides its timeouts.
        EXPECT_LT(r.seconds, exchanges * timeoutMs / 1000.0 + 3.0);
        EXPECT_NE(r.err.find("the PLC did not answer"), std::string::npos) << r.err;
        plc.stop();
    }
}

// A PLC whose replies are whole but late must be reported as slow, not as silent or garbled, and
// the timeout that qenhost suggests must be long enough to make the same command succeed.
TEST(Unreachable, ASlowPlcIsToldApartFromABadLineWithATimeoutToTry)
{
    // The default timeout allows the PLC 100 ms; these take longer, and
    // their replies come whole, only late.
    struct Case {
        std::vector<std::string> args;
        const char* turnaround;
    };
    const Case cases[] = {
        {{"-r", "D0:4"}, "--turnaround=150"},
        {{"-r", "D0:64", "-b", "19200"}, "--turnaround=300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.turnaround);
        // A copy, since the list grows twice: first by the simulator's delay, then by the
        // suggested timeout for the second run.
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--sim-opt", c.turnaround});
        const Outcome slow = qenhost(args);
        EXPECT_EQ(slow.status, 1);
        // The match refers to characters inside slow.err, so that string has to stay alive and
        // unchanged until m[2] has been used below.
        std::smatch m;
        // Group 1 is how late the replies were and group 2 the timeout to try. The check is fatal
        // because the second run is built from group 2.
        ASSERT_TRUE(std::regex_search(
            slow.err, m,
            std::regex(
                R"(replies still arriving at the timeout \((\d+) ms late\): try --timeout (\d+))")))
            << slow.err;
        EXPECT_GT(std::stoi(m[1]), 0);
        // The three diagnoses exclude each other: a late reply is neither a missing nor a damaged
        // one, and naming two causes would send the user the wrong way.
        EXPECT_EQ(slow.err.find("did not answer"), std::string::npos) << slow.err;
        EXPECT_EQ(slow.err.find("garbled"), std::string::npos) << slow.err;
        // The suggestion works.
        args.insert(args.end(), {"--timeout", m[2].str()});
        const Outcome suggested = qenhost(args);
        EXPECT_EQ(suggested.status, 0) << suggested.err;
        // The longer timeout must also remove the hint, or the user would be told to raise it
        // again after a good run.
        EXPECT_EQ(suggested.err.find("replies still arriving"), std::string::npos);
    }
}

// Ties the meaning of --retries to the help text. A job ends after retries + 1 bad replies whether
// they are missing or damaged; only the number of frames that reach the wire differs.
TEST(Unreachable, RetriesCountSilentAndGarbledRepliesAsTheHelpSays)
{
    // N + 1 bad replies either way; after a silence the resends wait for a
    // probe (held back), after a garbled reply they go out.
    for (const int retries : {0, 1, 4}) {
        for (const char* kind : {"noreply", "checksum"}) {
            SCOPED_TRACE(std::string(kind) + " retries " + std::to_string(retries));
            const bool silent = std::string(kind) == "noreply";
            // At most 5 exchanges are made here, so 1000 failures cover the whole run.
            const Outcome r = qenhost({"-r", "D0", "--retries", std::to_string(retries),
                                       "--timeout", "30", "--json", "--sim-opt", "--fail-next=1000",
                                       "--sim-opt", std::string("--fail-kind=") + kind});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(stat(r, "exchanges"), retries + 1);
            EXPECT_EQ(stat(r, "given_up"), 1);
            // With 4 retries, a silent PLC gets one frame and the other 4 are held back, while a
            // PLC with wrong checksums gets all 5. Both count as 5 exchanges.
            EXPECT_EQ(stat(r, "held_back"), silent ? retries : 0);
        }
    }
    // The help wraps its lines; the sentence is read across them.
    const std::string help =
        std::regex_replace(qenhost({"--help"}).out, std::regex("\\s+"), std::string(" "));
    // This sentence of the help describes the held-back resends counted above, so a change to
    // either one has to be carried into the other.
    EXPECT_NE(help.find("a PLC that stays silent sees one frame"), std::string::npos);
}

// The PLC does send something in both cases, so the message must say what came and how often. The
// count is taken from the run's own statistics and put into the expected text, which keeps the
// test independent of the default number of retries.
TEST(Unreachable, APlcThatOnlyRefusesOrGarblesIsSaidToDoSoWithTheCounts)
{
    struct Case {
        const char* kind;
        // A printf format with exactly one %d, as it is handed to snprintf together with a single
        // int.
        const char* message;
        const char* counter; // the statistic whose count the message gives
    };
    const Case cases[] = {
        {"nak", "the PLC refused every request: %d NAK replies", "refused"},
        {"checksum", "the PLC's replies were garbled: %d with a wrong checksum", "bad_reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const Outcome r =
            qenhost({"--read", "D0", "--timeout", "40", "--json", "--sim-opt",
                     "--fail-next=1000000", "--sim-opt", std::string("--fail-kind=") + c.kind});
        EXPECT_EQ(r.status, 1) << r.err;
        // A missing statistic comes back as -1 and is caught by the next check, before it can
        // become part of the expected message.
        const int n = int(stat(r, c.counter));
        EXPECT_GT(n, 0);
        char expected[128];
        // Both messages fit the buffer with room to spare. A longer one would be cut off, and the
        // search below would then compare only its beginning.
        std::snprintf(expected, sizeof expected, c.message, n);
        EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("did not answer"), std::string::npos) << r.err;
    }
}

// One job that fails is enough for status 1, even when the PLC answers everything else. The
// failures are used up by the write, so the read that follows gets its value.
TEST(Unreachable, WriteGivenUpWhileReadsSucceedGivesStatusOne)
{
    // The first three frames (the write and its two resends) get no reply.
    const Outcome r = qenhost({"--read", "D100", "--write", "D0=1", "--retries", "2", "--timeout",
                               "40", "--sim-opt", "--fail-next=3", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(writeStatus(r, 0), QStringLiteral("unconfirmed"));
    // Compared as a JSON value, so that a null, which means never read, does not pass for the 0
    // the simulator holds.
    EXPECT_EQ(value(r, "D100"), QJsonValue(0.0));
    // Only the write was abandoned; the read does not add to the count.
    EXPECT_EQ(stat(r, "given_up"), 1);
    EXPECT_NE(r.err.find("write D0=1 unconfirmed"), std::string::npos) << r.err;
}

// Checks that the process status, the exit_status in the report, the line state and the quality of
// each value tell the same story for a clean, a silent, a refusing and a partly refusing PLC.
TEST(Unreachable, TheStatusAndTheLineStateSayHowTheRunEnded)
{
    // Each case: what the built-in simulator does, the status, the line
    // state at the end (nullptr: not checked), and the qualities of D0, M0.
    struct Case {
        std::vector<std::string> sim;
        int status;
        // A null pointer marks the case whose final line state is left open; it must not reach the
        // string comparison below.
        const char* lineState;
        const char* d0;
        const char* m0;
    };
    const Case cases[] = {
        {{}, 0, "up", "good", "good"},
        // A silent PLC owes a reply: frames wait for a probe's answer.
        {{"--sim-opt", "--fail-next=1000000"}, 1, "out of step", "unknown", "unknown"},
        // A refusal is the request's own answer: the line stays in step.
        {{"--sim-opt", "--fault=nak=1"}, 1, "failing", "unknown", "unknown"},
        // The seed refuses M0's last reads: a value gone stale fails the
        // run though the PLC answered.
        {{"--sim-opt", "--fault=nak=0.5", "--sim-opt", "--seed=1"}, 1, nullptr, "good", "stale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim.empty() ? std::string("clean") : c.sim.back());
        // With no retries a single refusal costs a read its cycle. The seeded case counts on this
        // order of reads and on the three cycles: another request in the list would shift which
        // ones are refused.
        std::vector<std::string> args{"-r",        "D0", "-r",        "M0", "--cycles", "3",
                                      "--retries", "0",  "--timeout", "40", "--json"};
        args.insert(args.end(), c.sim.begin(), c.sim.end());
        const Outcome r = qenhost(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The status inside the report must be the one the process returns, for callers that see
        // only one of the two.
        EXPECT_EQ(r.json.value(QStringLiteral("exit_status")).toInt(), c.status);
        if (c.lineState != nullptr) {
            EXPECT_EQ(r.json.value(QStringLiteral("line_state")).toString().toStdString(),
                      c.lineState);
        }
        const QJsonObject q = r.json.value(QStringLiteral("qualities")).toObject();
        // A value that was read once and then refused is "stale", one that was never read is
        // "unknown". Only the seeded case gets far enough to tell them apart.
        EXPECT_EQ(q.value(QStringLiteral("D0")).toString().toStdString(), c.d0);
        EXPECT_EQ(q.value(QStringLiteral("M0")).toString().toStdString(), c.m0);
    }
}

// Compares the reported status with what the simulator's memory really holds. A lost or damaged
// acknowledgement leaves the outcome open, so "failed" would be wrong there: the value may be in
// the PLC already.
TEST(Writes, AWriteThatWentOutUnacknowledgedIsUnconfirmedNotFailed)
{
    // Every acknowledgement lost or garbled: the PLC carried the write out.
    // A refusal (NAK) is the one answer that says it did not.
    struct Case {
        const char* fault;
        const char* status;
        bool carriedOut;
    };
    const Case cases[] = {
        {"noreply=1", "unconfirmed", true},
        {"checksum=1", "unconfirmed", true},
        {"nak=1", "failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Each fault gets its own directory and simulator, so a D100 written in an earlier case
        // cannot be taken for this one's.
        TempDir dir;
        const std::string dump = dir.file("dump.txt");
        Plc plc;
        // A rate of 1 applies the fault to every reply, so no retry can succeed and change the
        // status.
        ASSERT_TRUE(plc.startPty({"--fault", c.fault, "--dump", dump}));
        const Outcome r =
            qenhost({"-p", plc.port(), "-w", "D100=1500", "--timeout", "40", "--json"});
        ASSERT_EQ(plc.stop(), 0);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.json.value(QStringLiteral("exit_status")).toInt(), 1);
        EXPECT_EQ(writeStatus(r, 0).toStdString(), c.status);
        // The presence of the line is compared with the expectation, which covers both directions:
        // the value must be there for noreply and checksum, and must not be there for nak.
        EXPECT_EQ(readFile(dump).find("\nD100 = 1500\n") != std::string::npos, c.carriedOut)
            << readFile(dump);
        EXPECT_NE(r.err.find(std::string("write D100=1500 ") + c.status), std::string::npos)
            << r.err;
    }
}

TEST(Writes, AWriteStillWaitingForItsAnswerWhenTheRunEndsIsUnconfirmedNotOk)
{
    // The run's time is up while the write waits out its timeout: no
    // acknowledgement came, but the frame went out, so it may have been
    // carried out.
    Plc plc;
    ASSERT_TRUE(plc.startPty({"--fail-next", "1000000"}));
    // The run lasts 0.3 s and the timeout is 1 s, so the end always falls into the first wait for
    // a reply, before the write could have been given up.
    const Outcome r = qenhost({"-p", plc.port(), "-r", "D0", "-w", "D5=1", "--timeout", "1000",
                               "--duration", "0.3", "--json"});
    plc.stop();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(writeStatus(r, 0), QStringLiteral("unconfirmed"));
    EXPECT_NE(r.err.find("write D5=1 unconfirmed"), std::string::npos) << r.err;
}

// A read-back settles what a missing acknowledgement leaves open. If it finds the written value
// the run succeeds, even though the write itself stays unconfirmed; if it finds another value the
// run fails, even though the write was acknowledged.
TEST(Writes, VerifyReadsEachWrittenRangeBackAndSaysWhatItFound)
{
    // The write and its two resends lose their acknowledgements, then the
    // line is clean: the read-back confirms what the PLC did.
    const Outcome lost =
        qenhost({"-w", "D100=1500", "-w", "D5.3=1", "-w", "M3:2=1,0", "-w", "32CV201=70000",
                 "--verify", "--timeout", "40", "--json", "--sim-opt", "--fail-next=3"});
    EXPECT_EQ(lost.status, 0) << lost.err;
    const QJsonArray writes = lost.json.value(QStringLiteral("writes")).toArray();
    // One entry per --write option, not per element: M3:2=1,0 sets two bits and is reported once.
    ASSERT_EQ(writes.size(), 4);
    // Only the first write meets the three failures; the line is clean again for the others.
    EXPECT_EQ(writeStatus(lost, 0), QStringLiteral("unconfirmed"));
    for (int i = 0; i < writes.size(); ++i)
        EXPECT_EQ(writes.at(i).toObject().value(QStringLiteral("read_back")).toString(),
                  QStringLiteral("confirmed"))
            << i;
    // Read-backs are not values the user asked for.
    EXPECT_TRUE(lost.json.value(QStringLiteral("values")).toObject().isEmpty());

    // A PLC program that changes the value at once: acknowledged, but the
    // read-back finds another value, and the run says so.
    const Outcome moved = qenhost(
        {"-w", "D100=1500", "--verify", "--sim-opt", "--count=D100", "--sim-opt", "--tick=1"});
    EXPECT_EQ(moved.status, 1) << moved.err;
    // The match points into moved.out, which therefore has to outlive its last use below.
    std::smatch found;
    ASSERT_TRUE(std::regex_search(moved.out, found,
                                  std::regex("D100 = 1500 +ok, read back: found D100 = (\\d+)")))
        << moved.out;
    // The simulator counts D100 upwards from the written 1500, so the value found must be larger.
    // A smaller one would mean that the write had not landed at all.
    EXPECT_GT(std::stol(found[1]), 1500);
    EXPECT_NE(moved.err.find("write D100=1500 ok, but its read-back found D100 = "),
              std::string::npos)
        << moved.err;
}

// A dry run must show the exact elements and values a real run would set, and leave the PLC alone.
// The listing is checked as a whole and the simulator's memory afterwards.
TEST(Writes, ADryRunListsWhatEachWriteSetsAndSendsNothing)
{
    TempDir dir;
    const std::string dump = dir.file("dump.txt");
    Plc plc;
    ASSERT_TRUE(plc.startPty({"--dump", dump}));
    const Outcome r =
        qenhost({"-p", plc.port(), "--dry-run", "-w", "D100:2=1,5", "-w", "D10:float32=1.5", "-w",
                 "D20.3=1", "-w", "M10:2=1,0", "-w", "32CV201=70000", "-r", "D0"});
    ASSERT_EQ(plc.stop(), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    // A 32-bit value is split with its low word first: 1.5 as a float is 0x3FC00000, so D10 gets
    // 0x0000 and D11 gets 0x3FC0, which is 16320. The counter stays one element, with all 32 bits
    // shown: 70000 is 0x00011170.
    const std::string expected = "dry run: nothing is sent\n"
                                 "  D100:2=1,5\n"
                                 "    D100 = 1 (0x0001)\n"
                                 "    D101 = 5 (0x0005)\n"
                                 "  D10:float32=1.5\n"
                                 "    D10 = 0 (0x0000)\n"
                                 "    D11 = 16320 (0x3FC0)\n"
                                 "  D20.3=1\n"
                                 "    D20.3 = 1 (D20 read and written back, its other bits kept)\n"
                                 "  M10:2=1,0\n"
                                 "    M10 = 1\n"
                                 "    M11 = 0\n"
                                 "  32CV201=70000\n"
                                 "    32CV201 = 70000 (0x00011170)\n";
    // The whole output is compared, so the extra -r D0 must leave no trace in it either.
    EXPECT_EQ(r.out, expected);
    // The simulator saw no frame: its memory is as it started.
    EXPECT_EQ(readFile(dump).find(" = "), std::string::npos) << readFile(dump);
}

TEST(Usage, ErrorsGiveStatusTwoWithTheReason)
{
    // Many values lie just outside a limit. D0 takes -32768 to 65535, signed and unsigned
    // together, so -32769 and 65536 are the first ones refused, and 4294967296 is one more than 32
    // bits hold. X370:16 shows the octal count: only 8 elements are left from X370 to X377. A
    // 32-bit counter does not fit into frames limited to one element, hence the minimum of 2.
    const UsageCase cases[] = {
        {{"--read", "D8000"}, "--read D8000: Address Format:dddd, range:0~7999"},
        {{"--read", "D7999:2"}, "Address Format:dddd, range:0~7999"},
        {{"--read", "X8"}, "Address Format:ooo, range:0~377"},
        {{"--read", "SM100"}, "Address Format:dddd, range:8000~8255"},
        {{"--read", "32CV256"}, "Address Format:ddd, range:200~255"},
        {{"--read", "Q1"}, "Didn't have this register!"},
        {{"--read", "d100"}, "Didn't have this register!"},
        {{"--read", "D1 0"}, "The register address can not contain spaces!"},
        {{"--read", "D8000", "--lang", "zh"}, "地址格式:dddd, 范围:0~7999"},
        {{"--read", "100"}, "starts with its area"},
        // The driver's number reader passes over a final newline; qenhost does not.
        {{"--read", "D100\n"}, "address 'D100\\n' is not an area name followed by a number"},
        {{"--read", "D0:0"}, "count after ':'"},
        {{"--read", "32CV200", "--max-per-frame", "1"}, "--max-per-frame 2 or more"},
        {{"--write", "X0=1"}, "cannot be written"},
        {{"--write", "M5=2"}, "a bit takes 0 or 1"},
        {{"--write", "D0=65536"}, "from -32768 to 65535"},
        {{"--write", "D0=-32769"}, "from -32768 to 65535"},
        {{"--write", "32CV200=4294967296"}, "32-bit counter"},
        {{"--write", "D0=12abc"}, "is not a number"},
        {{"--write", "D0"}, "expected ADDRESS=VALUE"},
        {{"--write", "D0:2=1"}, "D0:2 takes 2 values, 1 given"},
        {{"--read", "D0", "--baud", "fast"}, "--baud: 'fast' is not a number"},
        {{"--read", "D0", "--parity", "mark"}, "--parity"},
        {{"--read", "D0", "--max-per-frame", "65"}, "--max-per-frame"},
        {{"--read", "D0", "--cycles"}, "--cycles needs a value"},
        {{"--read", "D0", "--lang", "fr"}, "--lang"},
        {{"--read", "D0", "--log-level", "loud"},
         "--log-level: 'loud' is not error, warning, notice, info or debug"},
        {{"--read", "D0", "--port", "/dev/null", "--sim-opt", "--log"}, "--sim-opt"},
        {{"--frobnicate"}, "unknown argument '--frobnicate'"},
        {{}, "nothing to do"},
        // Beside the driver's message, what qenhost sees in the address.
        {{"--read", "d100"}, "(area names are upper case: D100)"},
        {{"--write", "sm8003=1"}, "(area names are upper case: SM8003)"},
        {{"--read", "Y19"}, "(Y is numbered in octal, with the digits 0 to 7 only)"},
        {{"--read", "D7999:2"}, "(2 elements from D7999 run past D7999, the last address of D)"},
        {{"--read", "X370:16"}, "run past X377"},
        // Line settings refused before anything is opened.
        {{"--read", "D0", "--baud", "12345"}, "--baud: 12345 is not a rate the line supports"},
        {{"--read", "D0", "--port", "tcp://127.0.0.1"}, "the port is missing"},
        {{"--read", "D0", "--port", "tcp://127.0.0.1:70000"}, "port 70000 is out of range"},
        {{"--read", "D0", "--port", "tcp://127.0.0.1:0"}, "port 0 is out of range"},
        {{"--read", "D0", "--sim-opt", "--frobnicate"}, "the simulator refused its arguments"},
    };
    expectUsageErrors(cases, [](const std::vector<std::string>& args) { return qenhost(args); });
}

TEST(Usage, HelpShowsExamplesAndExitsZero)
{
    const Outcome r = qenhost({"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 looks only at the start of the text, so the usage line must come
    // first, on standard output.
    EXPECT_EQ(r.out.rfind("usage: qenhost", 0), 0u);
    EXPECT_NE(r.out.find("--read D100:10"), std::string::npos);
}

// The help and the error message each list the supported rates. Both lists are read as numbers and
// compared, so that neither can fall behind the other.
TEST(Usage, TheRatesInTheHelpAreThoseTheBaudErrorNames)
{
    // Returns the numbers that directly follow a phrase, up to the first word that is not a
    // number. They must be separated by white space alone; a comma would end the list early.
    const auto rates = [](const std::string& text, const std::string& after) {
        std::vector<long> out;
        const size_t at = text.find(after);
        // A phrase that is not found gives an empty text and so an empty list, where substr() with
        // npos would be an error.
        std::istringstream in(at == std::string::npos ? "" : text.substr(at + after.size()));
        for (long v; in >> v;)
            out.push_back(v);
        return out;
    };
    const Outcome help = qenhost({"--help"});
    const Outcome error = qenhost({"--read", "D0", "--baud", "12345"});
    EXPECT_EQ(error.status, 2);
    const std::vector<long> inHelp = rates(help.out, "one of the line's rates:");
    const std::vector<long> inError = rates(error.err, "its rates are:");
    // Guards the comparison below: if both phrases were reworded, two empty lists would be equal.
    EXPECT_GE(inHelp.size(), 20u) << help.out;
    EXPECT_EQ(inHelp, inError) << error.err;
    for (long rate : {300L, 9600L, 19200L, 115200L})
        EXPECT_NE(std::find(inHelp.begin(), inHelp.end(), rate), inHelp.end()) << rate;
}

TEST(Usage, VersionIsTheProjectsVersion)
{
    const Outcome r = qenhost({"--version"});
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so nothing else may be printed around the version, and scripts
    // can rely on it.
    EXPECT_EQ(r.out, std::string("qenhost ") + QEN_VERSION + "\n");
}

// The arguments are well formed here but the driver, the line or the simulator cannot be used.
// That is status 1, while status 2 is kept for mistakes in the command line.
TEST(Startup, UnusableDriverOrLineGivesStatusOne)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--driver", "/nonexistent/libMorlisk_Qen.so.1", "--read", "D0"},
         "cannot load the driver"},
        // The driver built for the other Qt: refused by its version, not called.
        {{"--driver", OTHER_QT_DRIVER, "--read", "D0"}, "no entry point SetComInfo of version"},
        {{"--port", "/nonexistent/ttyUSB9", "--read", "D0"}, "/nonexistent/ttyUSB9"},
        {{"--port", "/dev/null", "--read", "D0"}, "not a serial device"},
        {{"--sim", "/nonexistent/plcsim", "--read", "D0"}, "built-in simulator"},
        // Port 1 on the loopback: nothing listens there.
        {{"--port", "tcp://127.0.0.1:1", "--read", "D0"}, "tcp://127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        // The second argument is the path or address that differs from case to case, so every case
        // needs at least two arguments.
        SCOPED_TRACE(c.args[1]);
        const Outcome r = qenhost(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A caller that asked for JSON must get a complete report even when no exchange took place: the
// reason, the line state, and an entry for each value and write it asked for.
TEST(Startup, JsonStillAnswersWhenTheLineCannotBeOpened)
{
    struct Case {
        std::vector<std::string> line;
        const char* message;
    };
    const Case cases[] = {
        {{"--port", "/nonexistent/ttyUSB9"}, "/nonexistent/ttyUSB9"},
        {{"--port", "/dev/null"}, "not a serial device"},
        {{"--port", "tcp://127.0.0.1:1"}, "tcp://127.0.0.1:1"},
        {{"--sim", "/nonexistent/plcsim"}, "built-in simulator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line[1]);
        std::vector<std::string> args{"--read", "D0", "--write", "D1=2", "--json"};
        args.insert(args.end(), c.line.begin(), c.line.end());
        const Outcome r = qenhost(args);
        EXPECT_EQ(r.status, 1);
        // Fatal, since an empty object means that the output was no JSON object and each lookup
        // below would fail for that one reason.
        ASSERT_FALSE(r.json.isEmpty()) << r.out;
        // The default is true, so the key must be present and false to pass.
        EXPECT_FALSE(r.json.value(QStringLiteral("reachable")).toBool(true));
        EXPECT_EQ(r.json.value(QStringLiteral("exit_status")).toInt(), 1);
        EXPECT_EQ(r.json.value(QStringLiteral("line_state")).toString(),
                  QStringLiteral("not opened"));
        EXPECT_NE(r.json.value(QStringLiteral("error")).toString().toStdString().find(c.message),
                  std::string::npos);
        EXPECT_TRUE(value(r, "D0").isNull());
        // The frame never left, so the write certainly was not carried out. That makes it
        // "failed", unlike a write that was sent and not acknowledged.
        EXPECT_EQ(writeStatus(r, 0), QStringLiteral("failed"));
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(Transports, PseudoTerminalServesOneRunAfterAnother)
{
    // The first run leaves the terminal set up; the next ones must still
    // open it, whatever framing they ask for.
    Plc plc;
    ASSERT_TRUE(plc.startPty({}));
    // The first two runs use the default framing, to show that a plain second run can open the
    // terminal again; the others change the framing on a terminal already set up.
    const std::vector<std::vector<std::string>> framings = {
        {}, {}, {"--data-bits", "8", "--parity", "none", "--stop-bits", "2"}, {"--parity", "odd"}};
    for (const auto& framing : framings) {
        std::vector<std::string> args{"--port", plc.port(), "--write", "D7=3",
                                      "--read", "D7",       "--json"};
        args.insert(args.end(), framing.begin(), framing.end());
        const Outcome r = qenhost(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(value(r, "D7"), QJsonValue(3.0));
    }
    plc.stop();
}

TEST(Transports, TcpStream)
{
    TempDir dir;
    Plc plc;
    ASSERT_TRUE(plc.startTcp({"--load", dir.file("p.txt", "D100 = 4321\nM3 = 1\n")}));
    // M0:8 covers a bit that was preset and its neighbour that was not. Together M3 = 1 and M4 = 0
    // show that the bits are not shifted by one.
    const Outcome r = qenhost({"--port", plc.port(), "--read", "D100", "--read", "M0:8", "--write",
                               "D101=9", "--read", "D101", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value(r, "D100"), QJsonValue(4321.0));
    EXPECT_EQ(value(r, "M3"), QJsonValue(1.0));
    EXPECT_EQ(value(r, "M4"), QJsonValue(0.0));
    EXPECT_EQ(value(r, "D101"), QJsonValue(9.0));
    // For TCP the report gives the address just as it was passed, without baud rate or framing.
    EXPECT_EQ(r.json.value(QStringLiteral("line")).toString().toStdString(), plc.port());
    plc.stop();
}

TEST(Transports, BuiltInSimulatorOutOfTheBoxAndWithPresets)
{
    // With no --port, qenhost starts its own simulator, whose memory is all 0 unless it is given
    // presets.
    const Outcome plain = qenhost({"--read", "D100:4", "--json"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const char* a : {"D100", "D101", "D102", "D103"})
        EXPECT_EQ(value(plain, a), QJsonValue(0.0)) << a;
    EXPECT_TRUE(plain.json.value(QStringLiteral("line"))
                    .toString()
                    .startsWith(QStringLiteral("built-in simulator, not a PLC: /dev/")));
    EXPECT_TRUE(plain.json.value(QStringLiteral("simulator")).toBool());

    TempDir dir;
    // The simulator's option and its value travel as one argument after --sim-opt, joined by an
    // equals sign.
    const Outcome preset =
        qenhost({"--read", "D100", "--read", "X17", "--sim-opt",
                 "--load=" + dir.file("p.txt", "D100 = 77\nX17 = 1\n"), "--json"});
    ASSERT_EQ(preset.status, 0) << preset.err;
    EXPECT_EQ(value(preset, "D100"), QJsonValue(77.0));
    EXPECT_EQ(value(preset, "X17"), QJsonValue(1.0));
}

// Values from the built-in simulator must not be mistaken for a PLC's. The table, the quiet output
// and the JSON report are each checked for the mark, and a run on a given port must not carry it.
TEST(Transports, EveryReportNamesItsLineAndMarksTheBuiltInSimulator)
{
    Plc pty, tcp;
    ASSERT_TRUE(pty.startPty({}));
    ASSERT_TRUE(tcp.startTcp({}));
    struct Case {
        std::vector<std::string> line; // the options that choose it
        // Only the beginning is compared, because the built-in simulator's device name changes
        // from run to run.
        std::string named;             // how the report names it
        bool simulated;
    };
    const Case cases[] = {
        {{}, "built-in simulator, not a PLC: /dev/", true},
        {{"-p", pty.port()}, pty.port() + " 9600 7E1", false},
        {{"-p", tcp.port()}, tcp.port(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        std::vector<std::string> args{"-r", "D0", "-w", "D1=5"};
        args.insert(args.end(), c.line.begin(), c.line.end());
        const Outcome text = qenhost(args);
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.out.rfind("line  " + c.named, 0), 0u) << text.out;
        // Comparing the two truth values checks both directions: the mark must be there for the
        // simulator and absent for the other lines.
        EXPECT_EQ(text.out.find("ok (built-in simulator)") != std::string::npos, c.simulated)
            << text.out;

        // Added last on purpose: the third run below replaces the last argument, so it asks for
        // JSON without being quiet.
        args.push_back("--quiet");
        const Outcome quiet = qenhost(args);
        EXPECT_EQ(quiet.err.find("the built-in simulator's, not a PLC's") != std::string::npos,
                  c.simulated)
            << quiet.err;

        args.back() = "--json";
        const Outcome json = qenhost(args);
        EXPECT_EQ(
            json.json.value(QStringLiteral("line")).toString().toStdString().rfind(c.named, 0), 0u);
        // The default is the wrong answer in each case, so a report without the key fails for
        // simulated and real lines alike.
        EXPECT_EQ(json.json.value(QStringLiteral("simulator")).toBool(!c.simulated), c.simulated);
    }
    pty.stop();
    tcp.stop();
}

// The scan tries one setting after another and stops at the first clean reply. The first half
// checks the order, the stop and the printed options; the second half checks a scan that finds
// nothing.
TEST(Transports, ScanFindsTheRateTheScanDoesNotStartWithAndNamesWhatFailed)
{
    // A PLC at 38400 that makes nothing of requests at another rate.
    Plc plc;
    // The strict option is what makes the scan meaningful: the simulator answers only at its own
    // rate, not at whichever rate is set.
    ASSERT_TRUE(plc.startPty({"--baud", "38400", "--strict-baud"}));
    const Outcome r = qenhost({"-p", plc.port(), "--scan"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One search over adjacent lines also proves the order, and that nothing is tried after 38400
    // has answered.
    EXPECT_NE(r.out.find("  9600 7E1     silence: wrong port or rate (or cabling)\n"
                         "  19200 7E1    silence: wrong port or rate (or cabling)\n"
                         "  38400 7E1    a clean reply\n"
                         "found: --baud 38400 --data-bits 7 --parity even --stop-bits 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_LT(r.seconds, 3.0 * qen_test::timeScale());
    // The options it printed are the line's.
    const Outcome read = qenhost({"-p", plc.port(), "--baud", "38400", "--data-bits", "7",
                                  "--parity", "even", "--stop-bits", "1", "-r", "D0"});
    EXPECT_EQ(read.status, 0) << read.err;
    plc.stop();

    // A rate the scan does not try: every try is named, and the scan ends.
    Plc slow;
    ASSERT_TRUE(slow.startPty({"--baud", "300", "--strict-baud"}));
    const Outcome none = qenhost({"-p", slow.port(), "--scan"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no setting got a clean reply from " + slow.port()), std::string::npos)
        << none.err;
    // A sample of the rates tried: each must be listed even though none was right, so the user
    // sees what has been ruled out.
    for (const char* rate : {"9600", "115200", "1200"})
        EXPECT_NE(none.out.find(std::string("  ") + rate + " 7E1"), std::string::npos) << rate;
    EXPECT_EQ(none.out.find("found:"), std::string::npos);
    EXPECT_LT(none.seconds, 5.0 * qen_test::timeScale());
    slow.stop();

    // A scan needs a serial device. It is refused without a port, for a TCP address, which has no
    // rate to look for, and together with a read, because a scan does no other work.
    const UsageCase cases[] = {
        {{"--scan"}, "--scan: looks for a serial line's settings: give --port DEVICE"},
        {{"--scan", "-p", "tcp://127.0.0.1:5020"}, "give --port DEVICE"},
        {{"--scan", "-p", "/dev/null", "-r", "D0"}, "only looks for the line's settings"},
    };
    expectUsageErrors(cases, [](const std::vector<std::string>& args) { return qenhost(args); });
}

// Checks in which statistic each kind of damage is counted, and that the run still ends with the
// right value. The sums below have to work out whether or not the line had to be brought back into
// step.
TEST(Faults, BadRepliesAreCountedByClassAndRetried)
{
    // Two damaged replies in a row. When the first leaves the line owing a
    // reply (nothing came, or a byte that starts no answer), the second fault
    // falls on the probe that brings the line back into step: the frame is
    // held back (a no reply for the driver) until a second probe is answered.
    struct Case {
        const char* kind;
        bool write;
        const char* counter; // the statistic that counts the first damaged reply
        bool resync;         // whether the line then owes a reply
    };
    // The same NAK falls into different classes: a read expects a longer reply, so a single byte
    // has the wrong length, while a write expects a single byte, so the length is right and the
    // content is not.
    const Case cases[] = {
        {"noreply", false, "no_reply", true},       {"checksum", false, "bad_reply", false},
        {"truncate", false, "wrong_length", false}, {"nak", false, "wrong_length", false},
        {"nak", true, "bad_reply", false},          {"checksum", true, "bad_reply", true},
        {"noreply", true, "no_reply", true},
    };
    const char* const counters[] = {"no_reply", "bad_reply", "wrong_length"};
    TempDir dir;
    const std::string preset = dir.file("p.txt", "D100 = 4321\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.write ? " on a write" : " on a read"));
        // Five retries leave room for the damaged reply and for the frames held back after it;
        // none of the cases may end with a job given up.
        std::vector<std::string> args{"--read",
                                      "D100",
                                      "--retries",
                                      "5",
                                      "--timeout",
                                      "60",
                                      "--json",
                                      "--sim-opt",
                                      "--load=" + preset,
                                      "--sim-opt",
                                      "--fail-next=2",
                                      "--sim-opt",
                                      std::string("--fail-kind=") + c.kind};
        // The read stays in the list, but the write goes out first and takes the damage.
        if (c.write)
            args.insert(args.end(), {"--write", "D0=5"});
        const Outcome r = qenhost(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // How many frames are held back before the probe is answered depends on timing, so the
        // number is taken from the run and used in the sums below.
        const double heldBack = stat(r, "held_back");
        for (const char* k : counters) {
            // Without a resync both damaged replies hit the frame and its resend, so the class
            // counts 2. With one, the second fault hits the probe, which is not counted here, so
            // the class counts 1. Held-back frames are added to no_reply: a write with a wrong
            // checksum and one frame held back gives bad_reply 1 and no_reply 1.
            double expected = std::string(k) == c.counter ? (c.resync ? 1 : 2) : 0;
            if (std::string(k) == "no_reply")
                expected += heldBack;
            EXPECT_EQ(stat(r, k), expected) << k;
        }
        if (c.resync) {
            EXPECT_GT(heldBack, 0);
        } else {
            EXPECT_EQ(heldBack, 0);
        }
        // The first probe meets the second fault and the second probe is answered: two probes, one
        // answer.
        EXPECT_EQ(stat(r, "resyncs"), c.resync ? 2 : 0);
        EXPECT_EQ(stat(r, "resyncs_answered"), c.resync ? 1 : 0);
        // A refusal is counted here in addition to its class above, so the classes alone do not
        // show it.
        EXPECT_EQ(stat(r, "refused"), std::string(c.kind) == "nak" ? 2 : 0);
        EXPECT_EQ(stat(r, "given_up"), 0);
        // Without a resync the two damaged exchanges are subtracted. With one, the bad exchanges
        // are the damaged one and all held-back ones, 1 + heldBack, written as 2 + (heldBack - 1):
        // with 3 held back, 4 exchanges were not good.
        EXPECT_EQ(stat(r, "good"), stat(r, "exchanges") - 2 - (c.resync ? heldBack - 1 : 0));
        EXPECT_EQ(value(r, "D100"), QJsonValue(4321.0));
        if (c.write) {
            EXPECT_EQ(writeStatus(r, 0), QStringLiteral("ok"));
        }
    }
}

// Extra bytes after a good reply must not be read as the start of the next one. Five cycles give
// the run clean exchanges after the two damaged ones, and D103 checks the last register of the
// block.
TEST(Faults, TrailingGarbageIsDiscardedAndTheValuesStayRight)
{
    TempDir dir;
    const Outcome r = qenhost({"--read", "D100:4", "--cycles", "5", "--json", "--sim-opt",
                               "--load=" + dir.file("p.txt", "D100 = 4321\nD103 = -2\n"),
                               "--sim-opt", "--fail-next=2", "--sim-opt", "--fail-kind=garbage"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Shows that the garbage really arrived and was dropped; otherwise the right values would
    // prove nothing.
    EXPECT_GT(stat(r, "stale_bytes"), 0);
    EXPECT_EQ(stat(r, "given_up"), 0);
    EXPECT_EQ(value(r, "D100"), QJsonValue(4321.0));
    EXPECT_EQ(value(r, "D103"), QJsonValue(-2.0));
}

// Compares the statistics with numbers worked out from the frame lengths, then checks that the
// derived rates agree with each other.
TEST(Statistics, RunsAtTheWiresPaceAndAccountsForEveryByte)
{
    // One block of 32 registers: 13 bytes out, 2 x 64 + 4 back per exchange.
    const Outcome r = qenhost({"--read", "D0:32", "--duration", "1", "--baud", "9600", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const double exchanges = stat(r, "exchanges");
    // Fatal, because with no exchange at all the byte counts below would hold as 0 = 0.
    ASSERT_GT(exchanges, 0);
    EXPECT_EQ(stat(r, "bytes_sent"), 13 * exchanges);
    EXPECT_EQ(stat(r, "bytes_received"), 132 * exchanges);
    EXPECT_EQ(stat(r, "good"), exchanges);
    // The simulator paces at 9600 baud: 145 characters of 10 bits each.
    EXPECT_NEAR(stat(r, "wire_limit"), 9600.0 / 1450.0, 1e-9);
    EXPECT_NEAR(stat(r, "rate"), exchanges / stat(r, "elapsed_s"), 1e-6);
    // The wire sets the upper limit, about 6.6 exchanges a second here, with 5 percent allowed for
    // measuring. The lower bound is loose so that a busy machine does not fail the test.
    EXPECT_LE(stat(r, "wire_ratio"), 1.05);
    EXPECT_GT(stat(r, "wire_ratio"), 0.3);
    // One block means one exchange per cycle, so the mean cycle is the inverse of the rate. The
    // tolerance is 20 percent.
    EXPECT_NEAR(stat(r, "mean_cycle_ms"), 1000.0 / stat(r, "rate"), 0.2 * 1000.0 / stat(r, "rate"));
}

TEST(Output, StaleValuesAreMarkedInTheTable)
{
    // The seed refuses the last reads of D0 and M0: the word keeps its
    // column with a star, the row of bits ends with the mark.
    struct Case {
        std::vector<std::string> sim;
        bool stale;
    };
    const Case cases[] = {
        {{}, false},
        {{"--sim-opt", "--fault=nak=0.5", "--sim-opt", "--seed=2"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stale ? "stale" : "fresh");
        // No retries, so a refused read leaves its value stale at once. The seed's choice of
        // refusals depends on this list of reads and on the number of cycles.
        std::vector<std::string> args{"-r", "D0",        "-r", "M0",        "--cycles",
                                      "3",  "--retries", "0",  "--timeout", "40"};
        args.insert(args.end(), c.sim.begin(), c.sim.end());
        const Outcome r = qenhost(args);
        EXPECT_EQ(r.status, c.stale ? 1 : 0) << r.err;
        // The value itself stays visible, here the 0 of an earlier good read, and only the mark
        // says that it is old.
        EXPECT_EQ(std::regex_search(r.out, std::regex(R"((^|\n)D0 +0\*\n)")), c.stale) << r.out;
        EXPECT_EQ(std::regex_search(r.out, std::regex(R"((^|\n)M0 +0 +\* stale\n)")), c.stale)
            << r.out;
        // The fresh run may hold no star anywhere, not only in the two rows.
        EXPECT_EQ(r.out.find('*') == std::string::npos, !c.stale) << r.out;
    }
}

// Checks the readable form of the trace for both directions and both kinds of job: the frame with
// its control characters spelled out, then what it does.
TEST(Output, TraceShowsFramesAndRepliesAsText)
{
    TempDir dir;
    const Outcome r = qenhost({"--read", "D100", "--write", "Y10=1", "--trace", "--sim-opt",
                               "--load=" + dir.file("p.txt", "D100 = 0x1234\n")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d -> <STX>E7 080C<ETX>5A  force Y10 on")))
        << r.out;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d <- <ACK>  .*good")))
        << r.out;
    EXPECT_NE(r.out.find("-> <STX>E00 40C8 02<ETX>E9  read D100"), std::string::npos) << r.out;
    // The register's low byte comes first, so 0x1234 travels as "3412". The two digits after ETX
    // are the low byte of the sum of the characters after STX, ETX included: 0x33 + 0x34 + 0x31 +
    // 0x32 + 0x03 = 0xCD.
    EXPECT_NE(r.out.find("<- <STX>3412<ETX>CD"), std::string::npos) << r.out;
}

// Milliseconds of the day of the trace lines' timestamps, in their order.
std::vector<long> traceTimes(const std::string& text)
{
    std::vector<long> out;
    // Anchored to the start of the line, so headings, tables and other lines without a timestamp
    // are passed over.
    const std::regex stamp(R"(^(\d\d):(\d\d):(\d\d)\.(\d{3}) )");
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        // For example, 00:01:02.003 becomes ((0 * 60 + 1) * 60 + 2) * 1000 + 3 = 62003.
        if (std::regex_search(l, m, stamp))
            out.push_back(((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 +
                          std::stol(m[4]));
    }
    // Left in the order of the output; sorting them would hide the very thing the caller checks.
    return out;
}

TEST(Output, TraceTimesNeverGoBackAcrossProbesAndHeldBackFrames)
{
    // A PLC slower than the timeout: the late replies make the line owe
    // one, probes go out and a frame is held back meanwhile.
    const Outcome r = qenhost({"-r", "D0:4", "--trace", "--sim-opt", "--turnaround=150"});
    // Makes sure that the run went through the situation in question, since a trace of clean
    // exchanges would be in order anyway.
    EXPECT_NE(r.out.find("held back"), std::string::npos) << r.out;
    const std::vector<long> times = traceTimes(r.out);
    ASSERT_GE(times.size(), 6u) << r.out;
    // Each time is compared with the one before it. A step back of 12 hours or more is taken for
    // midnight: from 23:59:59.990 to 00:00:00.005 is nearly 24 hours back and is skipped, while a
    // step back of some milliseconds is checked and fails.
    for (size_t i = 1; i < times.size(); ++i) {
        // A run across midnight starts the day again.
        if (times[i - 1] - times[i] < 12L * 3600 * 1000) {
            EXPECT_GE(times[i], times[i - 1]) << "line " << i << "\n" << r.out;
        }
    }
}

TEST(Output, HexTraceShowsOffsetBytesAndPrintableCharacters)
{
    const Outcome r = qenhost({"-r", "D100", "--trace=hex"});
    ASSERT_EQ(r.status, 0) << r.err;
    // <STX>E00 40C8 02<ETX>E9, 13 bytes in one row.
    EXPECT_NE(r.out.find(" -> 13 bytes  read D100\n"
                         "    0000  02 45 30 30 34 30 43 38 30 32 03 45 39           "
                         ".E0040C802.E9\n"),
              std::string::npos)
        << r.out;
    // <STX>0000<ETX>C3: the reply, its own rows under its line.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(" <- 8 bytes  \\([0-9.]+ ms, 8 of 8 bytes\\)  "
                                                    "good\n    0000  02 30 30 30 30 03 43 33 ")))
        << r.out;
    // The two forms do not mix: the hex trace shows control characters as bytes and as dots, never
    // by name.
    EXPECT_EQ(r.out.find("<STX>"), std::string::npos) << r.out;

    // An unknown form is refused as a usage error, and the message names the accepted ones.
    const Outcome bad = qenhost({"-r", "D100", "--trace=bin"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--trace: 'bin' is not text or hex"), std::string::npos) << bad.err;
}

TEST(Output, WatchWithoutTerminalPrintsPlainPeriodicTables)
{
    // In 1.2 s at an interval of 200 ms about six tables are due; four are required below, which
    // leaves room for a slow start.
    const Outcome r = qenhost({"--read", "D100", "--watch", "--duration", "1.2", "--interval",
                               "200", "--sim-opt", "--count=D100", "--sim-opt", "--tick=50"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The output is not a terminal, so no escape sequence for moving the cursor or clearing the
    // screen may appear in it.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    std::vector<int> seen;
    // The newlines at both ends pick out whole rows. Two matches cannot share a newline, so this
    // relies on other lines standing between the D100 rows of successive tables.
    const std::regex row("\nD100 +(-?\\d+)\n");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), row);
         it != std::sregex_iterator(); ++it)
        seen.push_back(std::stoi((*it)[1]));
    // Fatal, because front() and back() below must not be called on an empty list.
    ASSERT_GE(seen.size(), 4u) << r.out;
    // The counter moves: the tables show it growing.
    EXPECT_LT(seen.front(), seen.back()) << r.out;
    EXPECT_NE(r.out.find("statistics"), std::string::npos);
}

TEST(Output, CtrlCEndsAWatchNormallyAndQenhostStopsItsSimulator)
{
    // As a terminal does on Ctrl-C: SIGINT to the whole foreground process
    // group, here a session of qenhost's own.
    qen_test::ChildProcess p;
    // setsid makes qenhost the leader of a group of its own; otherwise the interrupt sent below to
    // the whole group would also hit the test program.
    ASSERT_TRUE(p.start({"/usr/bin/setsid", qen_test::shellProgram(kQenhost), "--read", "D100",
                         "--watch", "--interval", "100"}));
    std::string line;
    // Reads on until the heading of the first table. By then the simulator is running and qenhost
    // is in its watch loop, so the interrupt cannot come too early.
    do {
        ASSERT_TRUE(p.readLine(&line));
    } while (line.rfind("qenhost ", 0) != 0);
    // The simulator is outside the group that the terminal interrupts.
    const pid_t sim = childOf(p.pid());
    ASSERT_GT(sim, 0);
    // Checked before the kill below, which takes this pid for a group number.
    EXPECT_EQ(processGroup(p.pid()), p.pid());
    EXPECT_NE(processGroup(sim), p.pid());
    // A negative pid sends the signal to every process of that group, as a terminal does.
    ASSERT_EQ(kill(-p.pid(), SIGINT), 0);
    // Status 0 means that qenhost handled the interrupt and ended by itself.
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_NE(p.out().find("statistics"), std::string::npos);
    // Had the simulator died of the interrupt, qenhost would have seen it vanish and reported so.
    EXPECT_EQ(p.err().find("the simulator ended"), std::string::npos) << p.err();
    // Its summary: the simulator was stopped by qenhost, not by the interrupt.
    EXPECT_NE(p.err().find("plcsim: frames"), std::string::npos) << p.err();
}

// SIGTERM goes to qenhost alone here, not to a group, and must lead to the same orderly end as
// Ctrl-C: the statistics are printed and the simulator is stopped.
TEST(Output, WatchEndsCleanlyOnSigtermAndStopsItsSimulator)
{
    qen_test::ChildProcess p;
    ASSERT_TRUE(p.start({kQenhost, "--read", "D100", "--watch", "--interval", "100"}));
    std::string line;
    // The first table is the sign that it runs.
    do {
        ASSERT_TRUE(p.readLine(&line));
    } while (line.rfind("qenhost ", 0) != 0);
    // wait() also waits for the simulator, which shares qenhost's standard
    // error: a simulator left running would make it time out.
    EXPECT_EQ(p.terminate(), 0) << p.err();
    EXPECT_NE(p.out().find("statistics"), std::string::npos);
    // The simulator prints this summary as it ends, so it was given the chance to finish.
    EXPECT_NE(p.err().find("plcsim: frames"), std::string::npos) << p.err();
}

} // namespace
