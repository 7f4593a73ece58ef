// Fault matrix over the wire: qenhost against plcsim over a pseudo-terminal,
// one fault kind at a time on a tenth of the frames. The run has to complete,
// qenhost's statistics have to count the damaged replies in the class the
// driver's reply check puts them in (no reply, wrong length, bad content),
// and the values it shows have to be the simulator's memory at the end.
// SPDX-License-Identifier: MIT
#include "childProcess.h"
#include "testFiles.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace
{

const std::string kQenhost = QENHOST_PATH;
const std::string kPlcsim = PLCSIM_PATH;

// A reply that has not come after kTimeoutMs is given up; a delayed one comes
// kDelayMs late, still inside the timeout (see the delay row below). Both
// stretch under emulation, where an undamaged reply is slower to come.
const int kTimeoutMs = qen_test::scaledMs(80);
const int kDelayMs = qen_test::scaledMs(30);
// Six read blocks a cycle at 16 units a frame: some 250 exchanges in all.
constexpr int kCycles = 40;
// This seed puts at least one fault of every kind on the reply to a write,
// so that both columns of the table below are exercised.
const char kSeed[] = "7";

// Memory in the simulator's text form, unsigned as it dumps it.
using MemoryText = std::map<std::string, unsigned long long>;

MemoryText parseMemory(const std::string& text)
{
    MemoryText m;
    const std::regex line(R"(^(\S+) = (\d+)$)");
    std::smatch g;
    for (const std::string& l : lines(text)) {
        if (std::regex_match(l, g, line))
            m[g[1]] = std::stoull(g[2]);
    }
    return m;
}

// Distinct non-zero values in every area read, negative ones included.
const MemoryText kPreset = {{"X17", 1},     {"X36", 1},          {"M3", 1},
                            {"M60", 1},     {"D0", 1234},        {"D17", 65531},
                            {"D39", 32767}, {"32CV200", 100000}, {"32CV205", 4294967289}};
const char* const kReads[] = {"D0:40", "M0:64", "X0:32", "32CV200:8"};
const int kElementsRead = 40 + 64 + 32 + 8;
struct Write {
    const char* arg;
    const char* address;
    unsigned long long dumped; // 0: the element is cleared
};
// A block write of a word and of a counter, a force on and a force off.
const Write kWrites[] = {{"D10=-2", "D10", 65534},
                         {"M5=1", "M5", 1},
                         {"32CV201=70000", "32CV201", 70000},
                         {"M60=0", "M60", 0}};

// One frame as plcsim logged it: what was asked, the fault drawn for it and
// how many bytes went back.
struct Frame {
    bool read = false;
    bool probe = false; // qenhost's resynchronising read: an odd byte count at D0
    int replyLen = 0;   // undamaged: 2n + 4 for a read of n bytes, 1 (ACK) otherwise
    std::string fault;  // empty: none
    int sentLen = 0;    // what went out
};

int escapedLength(const std::string& text)
{
    if (text == "nothing")
        return 0;
    static const std::regex token("<(?:STX|ETX|ACK|NAK|0x[0-9A-F]{2})>|[\\s\\S]");
    return int(std::distance(std::sregex_iterator(text.begin(), text.end(), token),
                             std::sregex_iterator()));
}

// The log has one "rx" line per frame and one "tx" line per reply, in the
// order of the frames: a delayed reply is logged when it goes out, after the
// next frame's "rx", so the n-th "tx" belongs to the n-th "rx". (A lost reply
// is logged at once, but no run below mixes lost and delayed replies.)
std::vector<Frame> framesFromLog(const std::string& log)
{
    std::vector<Frame> frames;
    size_t replies = 0;
    const std::regex entry(R"(^\d\d:\d\d:\d\d\.\d{3} (rx|tx) (.*)$)");
    const std::regex read(R"(^<STX>E00 ([0-9A-F]{4}) ([0-9A-F]{2})<ETX>..$)");
    const std::regex fault(R"(^(.*)  \[fault (\w+)\]$)");
    std::smatch g, f;
    for (const std::string& l : lines(log)) {
        if (!std::regex_match(l, g, entry))
            continue;
        const std::string text = g[2];
        if (g[1] == "rx") {
            Frame fr;
            fr.read = std::regex_match(text, f, read);
            const int bytes = fr.read ? std::stoi(f[2], nullptr, 16) : 0;
            fr.replyLen = fr.read ? 2 * bytes + 4 : 1;
            fr.probe = fr.read && f[1] == "4000" && bytes % 2 == 1;
            frames.push_back(fr);
            continue;
        }
        if (replies >= frames.size())
            return {}; // a reply before its frame: the pairing does not hold
        Frame& fr = frames[replies++];
        std::string reply = text;
        if (std::regex_match(text, f, fault)) {
            reply = f[1];
            fr.fault = f[2];
        }
        fr.sentLen = escapedLength(reply);
    }
    return replies == frames.size() ? frames : std::vector<Frame>{};
}

// "plcsim: frames E00=268 ...; faults noreply=0 ...; skipped bytes=0; seed=7"
std::map<std::string, long long> summary(const std::string& err)
{
    std::map<std::string, long long> m;
    const size_t at = err.rfind("plcsim: frames");
    if (at == std::string::npos)
        return m;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    const std::regex pair(R"(([A-Za-z0-9-]+)=(\d+))");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pair);
         it != std::sregex_iterator(); ++it)
        m[(*it)[1]] = std::stoll((*it)[2]);
    return m;
}

// plcsim with its log: standard error goes to a file, so that a long log
// never blocks the simulator while qenhost runs.
class Plc
{
  public:
    bool start(const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv{kPlcsim, "--pty", "--log"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return process_.start(argv, qen_test::ChildProcess::Errors::File) &&
               process_.readLine(&device_) && device_.rfind("/dev/", 0) == 0;
    }
    const std::string& port() const { return device_; }
    // SIGTERM by pid; the exit status. Its summary is then in err().
    int stop() { return process_.terminate(); }
    const std::string& err() const { return process_.err(); }

  private:
    qen_test::ChildProcess process_;
    std::string device_;
};

// Result classes of the reply check, as qenhost's statistics name them.
enum Class { Good, BadReply, NoReply, WrongLength };
const char* const kClassKey[] = {"good", "bad_reply", "no_reply", "wrong_length"};

struct Case {
    const char* kind;
    Class read;  // a damaged reply to a block read (2n + 4 bytes expected)
    Class write; // a damaged ACK to a block write or a force (1 byte expected)
};
const Case kCases[] = {
    // Nothing came: empty, whatever was asked.
    {"noreply", NoReply, NoReply},
    // A checksum character, or the ACK, changed: the length is right.
    {"checksum", BadReply, BadReply},
    // One NAK byte: the wrong length for a read, the right one (but not the
    // ACK) for a write.
    {"nak", WrongLength, BadReply},
    // The first 1 to len - 1 bytes: a read comes short, an ACK not at all.
    {"truncate", WrongLength, NoReply},
    // The whole reply and up to 8 bytes more. qenhost takes exactly the
    // reply's length, so the reply is good; the extra bytes wait on the line
    // and are discarded as stale before the next request, except after the
    // last one, which nothing follows.
    {"garbage", Good, Good},
    // The reply comes kDelayMs late but within the timeout: good, and slow.
    // (Replies later than the timeout are the late-reply test's: they cannot
    // be paired with frames from the log alone.)
    {"delay", Good, Good},
};

double stat(const QJsonObject& json, const char* key)
{
    return json.value(QStringLiteral("statistics"))
        .toObject()
        .value(QLatin1String(key))
        .toDouble(-1);
}

// As qenhost shows a dumped (unsigned) value: 16-bit words and counters signed.
double shown(const std::string& address, unsigned long long v)
{
    if (address.rfind("32CV", 0) == 0)
        return double(qint32(quint32(v)));
    if (address[0] == 'D')
        return double(qint16(quint16(v)));
    return double(v);
}

TEST(FaultMatrix, EveryFaultKindAtTenPercentIsCountedByClassAndTheValuesEndRight)
{
    TempDir dir;
    const std::string preset = dir.file("preset.txt");
    {
        std::ofstream out(preset);
        for (const auto& p : kPreset)
            out << p.first << " = " << p.second << "\n";
    }
    MemoryText expectedMemory = kPreset;
    for (const Write& w : kWrites) {
        if (w.dumped == 0)
            expectedMemory.erase(w.address);
        else
            expectedMemory[w.address] = w.dumped;
    }

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.kind);
        const std::string dump = dir.file(std::string(c.kind) + ".dump");
        Plc plc;
        ASSERT_TRUE(
            plc.start({"--fault", std::string(c.kind) + "=0.1", "--seed", kSeed, "--delay-ms",
                       std::to_string(kDelayMs), "--load", preset, "--dump", dump}));
        std::vector<std::string> argv{kQenhost,
                                      "--port",
                                      plc.port(),
                                      "--max-per-frame",
                                      "16",
                                      "--retries",
                                      "1000",
                                      "--timeout",
                                      std::to_string(kTimeoutMs),
                                      "--cycles",
                                      std::to_string(kCycles),
                                      "--trace",
                                      "--json"};
        for (const char* r : kReads)
            argv.insert(argv.end(), {"--read", r});
        for (const Write& w : kWrites)
            argv.insert(argv.end(), {"--write", w.arg});
        qen_test::ChildProcess host;
        ASSERT_TRUE(host.start(argv));
        const int status = host.wait(30000);
        ASSERT_EQ(plc.stop(), 0) << plc.err().substr(0, 2000);
        const QJsonObject json =
            QJsonDocument::fromJson(QByteArray::fromStdString(host.out())).object();

        // The run completes: every cycle, every write acknowledged, nothing given up.
        ASSERT_EQ(status, 0) << host.out() << host.err().substr(0, 4000);
        EXPECT_EQ(stat(json, "read_cycles"), kCycles);
        EXPECT_EQ(stat(json, "given_up"), 0);
        const QJsonArray writes = json.value(QStringLiteral("writes")).toArray();
        ASSERT_EQ(writes.size(), int(std::size(kWrites)));
        for (const QJsonValue& w : writes)
            EXPECT_EQ(w.toObject().value(QStringLiteral("status")).toString(), QStringLiteral("ok"))
                << w.toObject().value(QStringLiteral("address")).toString().toStdString();

        // What plcsim says it did: every frame well formed, faults of this kind only.
        const std::map<std::string, long long> sim = summary(plc.err());
        ASSERT_FALSE(sim.empty()) << plc.err().substr(0, 2000);
        const std::vector<Frame> frames = framesFromLog(plc.err());
        ASSERT_FALSE(frames.empty()) << "the log's frames and replies do not pair up";
        EXPECT_EQ(sim.at("E00") + sim.at("E10") + sim.at("E7") + sim.at("E8"),
                  (long long)frames.size());
        EXPECT_EQ(sim.at("bad-checksum") + sim.at("unknown") + sim.at("malformed"), 0);
        EXPECT_EQ(sim.at("bytes"), 0) << "plcsim skipped bytes of a request";
        for (const Case& other : kCases) {
            if (std::string(other.kind) != c.kind) {
                EXPECT_EQ(sim.at(other.kind), 0) << other.kind;
            }
        }

        // Expected per class, frame by frame from the log. A probe's reply is
        // seen whole unless its fault took it away or damaged it.
        long long expected[4] = {0, 0, 0, 0};
        long long injected = 0, onWrites = 0, extraBytes = 0, probes = 0, probesAnswered = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Frame& f = frames[i];
            if (f.probe) {
                ++probes;
                const bool lost = f.fault == "noreply" || f.fault == "checksum" ||
                                  f.fault == "nak" || f.fault == "truncate";
                probesAnswered += lost ? 0 : 1;
                injected += f.fault.empty() ? 0 : 1;
                continue;
            }
            if (f.fault.empty()) {
                ++expected[Good];
                continue;
            }
            ASSERT_EQ(f.fault, c.kind);
            ++injected;
            onWrites += f.read ? 0 : 1;
            ++expected[f.read ? c.read : c.write];
            if (c.kind == std::string("garbage")) {
                EXPECT_GT(f.sentLen, f.replyLen);
                EXPECT_LE(f.sentLen, f.replyLen + 8);
                if (i + 1 < frames.size())
                    extraBytes += f.sentLen - f.replyLen;
            }
        }
        EXPECT_EQ(injected, sim.at(c.kind));
        ASSERT_GE(injected, 10) << "too few faults for the run to show anything";
        EXPECT_GT(onWrites, 0) << "no write reply was damaged with this seed";

        // qenhost counts them, one exchange per frame of the driver's; a frame
        // held back until the line is in step again counts as one with no reply.
        const double heldBack = stat(json, "held_back");
        expected[NoReply] += (long long)heldBack;
        EXPECT_EQ(stat(json, "exchanges"), double(frames.size() - probes) + heldBack);
        EXPECT_EQ(stat(json, "resyncs"), double(probes));
        EXPECT_EQ(stat(json, "resyncs_answered"), double(probesAnswered));
        EXPECT_GE(heldBack, double(probes - probesAnswered));
        for (int k = Good; k <= WrongLength; ++k)
            EXPECT_EQ(stat(json, kClassKey[k]), double(expected[k])) << kClassKey[k];
        EXPECT_EQ(stat(json, "stale_bytes"), double(extraBytes));

        if (c.kind == std::string("delay")) {
            // A delayed reply takes at least kDelayMs from the request; an
            // undamaged one comes at once.
            int slow = 0;
            const std::regex took(R"( <- .*\((\d+\.\d) ms, \d+ of \d+ bytes\)  good)");
            std::smatch g;
            for (const std::string& l : lines(host.err())) {
                if (std::regex_search(l, g, took) && std::stod(g[1]) >= kDelayMs)
                    ++slow;
            }
            EXPECT_EQ(slow, injected);
        }

        // The values are right: the memory plcsim dumped is the preset with
        // the writes, and qenhost shows exactly that memory.
        const MemoryText dumped = parseMemory(readFile(dump));
        EXPECT_EQ(dumped, expectedMemory);
        const QJsonObject values = json.value(QStringLiteral("values")).toObject();
        EXPECT_EQ(values.size(), kElementsRead);
        for (auto it = values.begin(); it != values.end(); ++it) {
            const std::string address = it.key().toStdString();
            const auto d = dumped.find(address);
            ASSERT_TRUE(it.value().isDouble()) << address << " was never read";
            EXPECT_EQ(it.value().toDouble(), shown(address, d == dumped.end() ? 0 : d->second))
                << address;
        }
        for (const Write& w : kWrites)
            EXPECT_TRUE(values.contains(QLatin1String(w.address))) << w.address;
    }
}

} // namespace
