// qengate end to end: the real program with plcsim as the PLC, Debian's
// broker, mosquitto_sub and mosquitto_pub, and mbpoll as the plant's clients.
// SPDX-License-Identifier: MIT
#include "gatewayTest.h"

#include "../plcsim/simulator.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <regex>

#if defined(__SANITIZE_ADDRESS__)
#define FLOOD_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FLOOD_UNDER_ASAN 1
#endif
#endif

#include <poll.h>
#include <sys/stat.h>

using namespace gwtest;

namespace
{

// Goes into the gateway's configuration and into each topic built by topic(), so both sides always
// agree on it.
const char kBase[] = "plant/l1";

// The leaf may have levels of its own, as in "set/speed" or "result/speed", or be the wildcard
// "#", which subscribes to everything under the base.
std::string topic(const std::string& leaf)
{
    return std::string(kBase) + "/" + leaf;
}

// The PLC's memory before each test. D202/D203 hold 1.5 as float32 with
// the high word first; the other 32-bit values have the low word first.
const char kPreset[] = "M5 = 1\nX17 = 1\nD100 = 65534\nD101 = 65001\n"
                       "D200 = 61072\nD201 = 65534\nD202 = 16320\n"
                       "D204 = 65535\nD205 = 65535\n32CV201 = 70000\n";

// Level and in17 leave out writable, so they can only be read, and level is used for the refused
// writes. Run to c201 are read and written over MQTT, while m7 to target are written over Modbus
// only, so the PLC's memory tells the two paths apart. M7, M8 and M9 are neighbours because one
// request writes M8 and M9 together.
const char kTags[] = R"([
  {"name":"run","address":"M5","type":"bool","writable":true},
  {"name":"in17","address":"X17","type":"bool"},
  {"name":"speed","address":"D100","type":"int16","writable":true},
  {"name":"level","address":"D101","type":"uint16"},
  {"name":"total","address":"D200","type":"int32","writable":true},
  {"name":"flow","address":"D202","type":"float32","word_order":"high_first","writable":true},
  {"name":"big","address":"D204","type":"uint32","writable":true},
  {"name":"c201","address":"32CV201","type":"int32","writable":true},
  {"name":"m7","address":"M7","type":"bool","writable":true},
  {"name":"m8","address":"M8","type":"bool","writable":true},
  {"name":"m9","address":"M9","type":"bool","writable":true},
  {"name":"setpoint","address":"D110","type":"int16","writable":true},
  {"name":"target","address":"D112","type":"int32","writable":true}
])";

class GatewayEndToEnd : public ::testing::Test
{
  protected:
    // The gateway comes last, because its configuration needs the ports that the broker and the
    // PLC are using. GoogleTest skips the test body if one of these steps fails fatally.
    void SetUp() override
    {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(startPlc(0));
        ASSERT_TRUE(startGateway()) << (gateway ? gateway->err() : std::string());
    }

    // plcsim on TCP; port 0 lets it choose, a port of its own brings it
    // back where the gateway looks for it.
    bool startPlc(int port, const std::vector<std::string>& more = {})
    {
        plc = std::make_unique<plcsim_test::Simulator>();
        const std::string load = dir.file("preset.txt", kPreset);
        std::vector<std::string> args = {
            "--listen", "127.0.0.1:" + std::to_string(port), "--load", load, "--dump", dump};
        args.insert(args.end(), more.begin(), more.end());
        if (!plc->start(args))
            return false;
        std::smatch m;
        const std::string ready = plc->readLine();
        if (!std::regex_search(ready, m, std::regex("listening 127\\.0\\.0\\.1:(\\d+)")))
            return false;
        plcPort = std::stoi(m[1]);
        return true;
    }

    // lineMore: more fields of "line", each with its leading comma; topMore:
    // more sections, each with its trailing comma.
    bool startGateway(const std::vector<std::string>& more = {}, const std::string& lineMore = "",
                      const std::string& tags = kTags, const std::string& topMore = "")
    {
        const std::string config =
            dir.file("gw.json", "{\"line\":{\"port\":\"tcp://127.0.0.1:" + std::to_string(plcPort) +
                                    "\",\"timeout_ms\":200" + lineMore +
                                    "},\"mqtt\":{\"port\":" + std::to_string(broker.port()) +
                                    ",\"base\":\"" + kBase + "\"},\"modbus\":{\"port\":0}," +
                                    topMore + "\"tags\":" + tags + "}");
        std::vector<std::string> argv = {QENGATE_PATH, "--config", config};
        argv.insert(argv.end(), more.begin(), more.end());
        gateway = std::make_unique<qen_test::ChildProcess>();
        if (!gateway->start(argv))
            return false;
        std::string ready;
        std::smatch m;
        if (!gateway->readLine(&ready, 20000) ||
            !std::regex_search(ready, m, std::regex("modbus 127\\.0\\.0\\.1:(\\d+)")))
            return false;
        modbusPort = std::stoi(m[1]);
        return true;
    }

    // A subscriber on everything under the base, ready once "online" came.
    void subscribe(Subscriber& sub)
    {
        ASSERT_TRUE(sub.start(broker.port(), topic("#")));
        ASSERT_EQ(sub.nextWith(topic("status"), "online"), "online");
    }

    // Runs one mbpoll request against the gateway and returns its output. The exit status is
    // passed on only if the caller asks for it.
    std::string modbus(std::vector<std::string> args, int* status = nullptr)
    {
        args.insert(args.end() - (args.size() > 1 && args[args.size() - 2] == "--" ? 2 : 0),
                    "127.0.0.1");
        std::string out;
        const int s = mbpoll(modbusPort, args, &out);
        if (status != nullptr)
            *status = s;
        return out;
    }

    // The PLC's memory as plcsim writes it when stopped by its pid.
    std::string plcMemory()
    {
        // The dump is written as the simulator stops, so it can be read only afterwards. The PLC
        // is gone then, and a test should call this last.
        EXPECT_EQ(plc->stop(), 0);
        return readFile(dump);
    }

    // Members are built in this order and destroyed in reverse. The directory must come first,
    // since the dump path and the broker use it, and it must outlive the processes below.
    TempDir dir;
    const std::string dump = dir.file("dump.txt");
    Broker broker{dir};
    std::unique_ptr<plcsim_test::Simulator> plc;
    int plcPort = 0;
    std::unique_ptr<qen_test::ChildProcess> gateway;
    int modbusPort = 0;
};

} // namespace

TEST_F(GatewayEndToEnd, ValuesOfEachTypeArriveOverMqttAndModbus)
{
    Subscriber sub;
    subscribe(sub);
    // The 32-bit values follow from the preset words: total is 65534 * 65536 + 61072 = 4294897296,
    // which is -70000 as int32, and flow is 16320 (0x3FC0) over a low word of 0, which is 1.5.
    // Speed is 65534 read as int16, so -2.
    const struct {
        const char* tag;
        const char* value;
    } expected[] = {
        {"run", "true"},     {"in17", "true"}, {"speed", "-2"},       {"level", "65001"},
        {"total", "-70000"}, {"flow", "1.5"},  {"big", "4294967295"}, {"c201", "70000"},
    };
    // Searching backwards from position 0 can only match at the start, so this tests a prefix and
    // leaves out the timestamp, which differs in each run. It also fixes the order of the fields.
    for (const auto& e : expected)
        EXPECT_EQ(
            sub.nextWith(topic(e.tag), "good")
                .rfind(std::string("{\"value\":") + e.value + ",\"quality\":\"good\",\"ts\":\"", 0),
            0u)
            << e.tag;
    EXPECT_NE(
        modbus({"-t", "4", "-r", "100", "-c", "2"}).find("[100]: \t65534 (-2)\n[101]: \t65001"),
        std::string::npos);
    // No option for the word order is needed, because total has its low word first. Flow below has
    // the high word first and is read with -B.
    EXPECT_NE(modbus({"-t", "4:int", "-r", "200"}).find("[200]: \t-70000"), std::string::npos);
    EXPECT_NE(modbus({"-t", "4:float", "-B", "-r", "202"}).find("[202]: \t1.5"), std::string::npos);
    // Each 32CV counter fills two Modbus registers, so 32CV201, at index 1 of its area, lies two
    // registers after 32CV200.
    EXPECT_NE(modbus({"-t", "4:int", "-r", "12002"}).find("[12002]: \t70000"), std::string::npos);
    // Discrete inputs are numbered in decimal, so the octal X17 is found at 15.
    EXPECT_NE(modbus({"-t", "1", "-r", "15"}).find("[15]: \t1"), std::string::npos);
    int status = 0;
    // D0 belongs to no tag, so its register is answered with an exception and not with a zero that
    // could pass for a value.
    EXPECT_NE(modbus({"-t", "4", "-r", "0"}, &status).find("Illegal data address"),
              std::string::npos);
    EXPECT_EQ(status, 1);
}

TEST_F(GatewayEndToEnd, WritesOfEachKindLandInThePlcWithOneResultEach)
{
    Subscriber sub;
    subscribe(sub);
    // Over MQTT: every type, each answered once after the PLC's acknowledgement.
    const struct {
        // A payload is either the bare value or an object with a value and an id. The id may be
        // text or a number, and both forms are tried here.
        const char* tag;
        const char* payload;
    } sets[] = {
        {"run", "false"},      {"speed", R"({"value":-3,"id":"s1"})"},
        {"total", "123456"},   {"flow", "2.5"},
        {"big", "4000000000"}, {"c201", R"({"value":-1,"id":2})"},
    };
    // The next write is sent only after the result of the one before has come, so each answer can
    // be matched to its request.
    for (const auto& s : sets) {
        ASSERT_EQ(publish(broker.port(), topic(std::string("set/") + s.tag), s.payload), 0);
        const std::string r = sub.next(topic(std::string("result/") + s.tag));
        EXPECT_NE(r.find("\"result\":\"ok\""), std::string::npos) << s.tag << ": " << r;
    }
    // Over Modbus TCP: function codes 6, 16, 5 and 15.
    const std::vector<std::vector<std::string>> writes = {
        {"-t", "4", "-r", "110", "--", "42"},
        {"-t", "4:int", "-r", "112", "--", "70000"},
        {"-t", "0", "-r", "7", "--", "1"},
        {"-t", "0", "-r", "8", "--", "1", "1"},
    };
    // A single register or coil is sent with code 6 or 5. The int32 needs two registers and so
    // code 16, and the two coils from M8 need code 15.
    for (const auto& w : writes) {
        std::vector<std::string> a = w;
        // The host goes before "--" again, but here there may be two values. For M8 and M9 the
        // last two arguments are both "1", so it goes in three places before the end, otherwise
        // two.
        a.insert(a.end() - (w.back() == "1" && w[w.size() - 2] == "1" ? 3 : 2), "127.0.0.1");
        std::string out;
        EXPECT_EQ(mbpoll(modbusPort, a, &out), 0) << out;
    }
    // Refused: nothing reaches the PLC, and the refusal is the only answer.
    ASSERT_EQ(publish(broker.port(), topic("set/level"), "5"), 0);
    EXPECT_NE(sub.next(topic("result/level")).find("\"result\":\"refused\""), std::string::npos);
    // An int16 ends at 32767, so 40000 must be refused and not wrapped to a negative number.
    ASSERT_EQ(publish(broker.port(), topic("set/speed"), "40000"), 0);
    EXPECT_NE(sub.next(topic("result/speed")).find("\"result\":\"refused\""), std::string::npos);
    int status = 0;
    modbus({"-t", "4", "-r", "101", "--", "5"}, &status);
    EXPECT_EQ(status, 1);
    // A read right after a write gives the written value.
    EXPECT_NE(modbus({"-t", "4", "-r", "110"}).find("[110]: \t42"), std::string::npos);
    // No second result for any tag: the next message on each result topic is a marker's.
    for (const auto& s : sets) {
        // The text "x" fits none of these types, so the marker changes nothing in the PLC but
        // still gets an answer. A leftover second result of the earlier write would arrive first
        // and lack the marker's id.
        ASSERT_EQ(publish(broker.port(), topic(std::string("set/") + s.tag),
                          R"({"value":"x","id":"marker"})"),
                  0);
        EXPECT_NE(sub.next(topic(std::string("result/") + s.tag)).find("marker"), std::string::npos)
            << s.tag;
    }

    const std::string memory = plcMemory();
    // The expected words are the written values split up: 123456 is 1 * 65536 + 57920, 4000000000
    // is 61035 * 65536 + 10240, and 2.5 is 0x40200000 with 0x4020 = 16416 in D202. D101 keeps its
    // preset 65001, since both writes to level were refused. Pairs in one string must also stand
    // next to each other in the dump.
    for (const char* line :
         {"D100 = 65533\n", "D101 = 65001\n", "D200 = 57920\nD201 = 1\n", "D202 = 16416\n",
          "D204 = 10240\nD205 = 61035\n", "D110 = 42\n", "D112 = 4464\nD113 = 1\n",
          "M7 = 1\nM8 = 1\nM9 = 1\n", "32CV201 = 4294967295\n"})
        EXPECT_NE(memory.find(line), std::string::npos) << line << "in\n" << memory;
    // The dump leaves out what is zero, so a cleared bit shows by its line being absent.
    EXPECT_EQ(memory.find("M5 = 1"), std::string::npos) << memory; // run was cleared
    EXPECT_EQ(memory.find("D203 ="), std::string::npos) << memory; // 2.5's low word is 0
}

TEST_F(GatewayEndToEnd, LineLostMakesValuesStaleAndModbusAnswerGatewayTarget)
{
    Subscriber sub;
    subscribe(sub);
    // A good value must have been seen first, so that the stale one below is known to come from
    // stopping the PLC.
    ASSERT_FALSE(sub.nextWith(topic("speed"), "\"good\"").empty());
    const int port = plcPort;
    EXPECT_EQ(plc->stop(), 0);
    // Stale changes only the quality: the last value read, -2, is still published with it.
    EXPECT_NE(sub.nextWith(topic("speed"), "\"stale\"").find("\"value\":-2,\"quality\":\"stale\""),
              std::string::npos);
    int status = 0;
    // This is mbpoll's text for the Modbus exception "gateway target device failed to respond".
    // The gateway itself still answers, so the client can tell a lost PLC from a lost gateway.
    EXPECT_NE(modbus({"-t", "4", "-r", "100"}, &status).find("Target device failed to respond"),
              std::string::npos);
    EXPECT_EQ(status, 1);
    EXPECT_NE(modbus({"-t", "4", "-r", "110", "--", "1"}, &status)
                  .find("Target device failed to respond"),
              std::string::npos);

    // The gateway was given this address once, at its start, so the PLC must come back on the same
    // port to be found.
    ASSERT_TRUE(startPlc(port));
    EXPECT_NE(sub.nextWith(topic("speed"), "\"good\"").find("\"value\":-2,\"quality\":\"good\""),
              std::string::npos);
    // The good value over MQTT does not tell when a Modbus request will succeed again, so the
    // request is repeated until it does.
    EXPECT_TRUE(eventually([&] {
        return modbus({"-t", "4", "-r", "100"}).find("[100]: \t65534") != std::string::npos;
    }));
}

TEST_F(GatewayEndToEnd, AWriteWhileTheLineIsLostFailsAtOnceAndIsNeverCarriedOut)
{
    Subscriber sub;
    subscribe(sub);
    ASSERT_FALSE(sub.nextWith(topic("speed"), "\"good\"").empty());
    const int port = plcPort;
    EXPECT_EQ(plc->stop(), 0);
    ASSERT_FALSE(sub.nextWith(topic("speed"), "\"stale\"").empty());
    ASSERT_EQ(publish(broker.port(), topic("set/speed"), R"({"value":1234,"id":"lost"})"), 0);
    EXPECT_EQ(sub.next(topic("result/speed"), 3000),
              R"({"id":"lost","result":"failed","reason":"not sent"})");
    int status = 0;
    EXPECT_NE(modbus({"-t", "4", "-r", "110", "--", "77"}, &status)
                  .find("Target device failed to respond"),
              std::string::npos);

    // Back: neither write goes out now. Writes go in order, so once a
    // later one is acknowledged, an earlier one held somewhere would be in.
    ASSERT_TRUE(startPlc(port));
    ASSERT_FALSE(sub.nextWith(topic("speed"), "\"good\"", 15000).empty());
    ASSERT_EQ(publish(broker.port(), topic("set/m7"), "true"), 0);
    EXPECT_EQ(sub.next(topic("result/m7")), R"({"result":"ok"})");
    const std::string memory = plcMemory();
    EXPECT_NE(memory.find("D100 = 65534\n"), std::string::npos) << memory;
    EXPECT_EQ(memory.find("D110 ="), std::string::npos) << memory;
    EXPECT_NE(memory.find("M7 = 1\n"), std::string::npos) << memory;
}

// Against a PLC that drops and delays replies, on a paced line with a short
// write deadline: each result says what became of its write, as the PLC's
// memory shows. "ok" was written, "not sent" and "refused by the PLC" were
// not, and only "sent, not acknowledged" may go either way; a Modbus
// write's exception says the same (0x0B not sent, 4 sent).
TEST_F(GatewayEndToEnd, EachFailedWriteSaysWhetherItMayHaveBeenCarriedOut)
{
    constexpr int kWrites = 12;
    constexpr int kModbusTag = kWrites; // the last tag is written over Modbus
    std::string tags = "[";
    for (int i = 0; i <= kWrites; ++i)
        tags += std::string(i ? "," : "") + "{\"name\":\"w" + std::to_string(i) +
                "\",\"address\":\"D" + std::to_string(300 + i) +
                "\",\"type\":\"int16\",\"writable\":true}";
    tags += "]";
    const std::string ok = R"({"result":"ok"})";
    const std::string notSent = R"({"result":"failed","reason":"not sent"})";
    const std::string maybe =
        R"({"result":"failed","reason":"sent, not acknowledged: it may have been carried out"})";
    const std::string plcRefused =
        R"({"result":"failed","reason":"sent, refused by the PLC: not carried out"})";
    std::map<std::string, int> seen;
    for (const char* seed : {"1", "2", "3"}) {
        EXPECT_EQ(gateway->terminate(), 0);
        EXPECT_EQ(plc->stop(), 0);
        ASSERT_TRUE(
            startPlc(0, {"--baud", "9600", "--fault", "noreply=0.2", "--fault", "delay=0.15",
                         "--fault", "nak=0.15", "--delay-ms", "150", "--seed", seed}));
        ASSERT_TRUE(
            startGateway({"--retries", "1", "--timeout", "100"}, ",\"write_timeout_ms\":250", tags))
            << gateway->err();
        Subscriber sub;
        subscribe(sub);
        for (int i = 0; i < kWrites; ++i)
            ASSERT_EQ(publish(broker.port(), topic("set/w" + std::to_string(i)),
                              std::to_string(1000 + i)),
                      0);
        std::string out;
        const int status = mbpoll(modbusPort,
                                  {"-t", "4", "-r", std::to_string(300 + kModbusTag), "127.0.0.1",
                                   "--", std::to_string(1000 + kModbusTag)},
                                  &out);
        std::vector<std::string> results;
        for (int i = 0; i < kWrites; ++i)
            results.push_back(sub.next(topic("result/w" + std::to_string(i))));
        // Exception 0x0B: not sent; exception 4: sent, not acknowledged.
        results.push_back(status == 0 ? ok
                          : out.find("Target device failed to respond") != std::string::npos
                              ? notSent
                          : out.find("Slave device or server failure") != std::string::npos ? maybe
                                                                                            : out);
        EXPECT_EQ(gateway->terminate(), 0);
        const std::string memory = plcMemory();
        for (int i = 0; i <= kWrites; ++i) {
            const std::string& r = results[size_t(i)];
            const bool written = memory.find("D" + std::to_string(300 + i) + " = " +
                                             std::to_string(1000 + i) + "\n") != std::string::npos;
            const std::string what =
                "seed " + std::string(seed) + ", w" + std::to_string(i) + ": " + r + "\n" + memory;
            if (r == ok)
                EXPECT_TRUE(written) << what;
            else if (r == notSent || r == plcRefused)
                EXPECT_FALSE(written) << what;
            else
                EXPECT_EQ(r, maybe) << what;
            ++seen[r];
        }
        ASSERT_TRUE(startPlc(0));
        ASSERT_TRUE(startGateway());
    }
    for (const auto& kind : seen)
        std::printf("%3d x %s\n", kind.second, kind.first.c_str());
}

TEST_F(GatewayEndToEnd, ARetainedSetIsRefusedLiveAndAtEveryStart)
{
    Subscriber sub;
    subscribe(sub);
    const auto publishRetained = [&](const std::string& payload) {
        return run({MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                    "-q", "1", "-r", "-t", topic("set/speed"), "-m", payload});
    };
    const std::string refused = R"({"id":"kept","result":"refused","reason":"a retained set is )"
                                R"(not carried out; publish sets without retain"})";
    ASSERT_EQ(publishRetained(R"({"value":1111,"id":"kept"})"), 0);
    EXPECT_EQ(sub.next(topic("result/speed")), refused);
    // Restarted, the gateway gets the broker's retained copy: refused again.
    EXPECT_EQ(gateway->terminate(), 0);
    ASSERT_TRUE(startGateway());
    EXPECT_EQ(sub.next(topic("result/speed")), refused);
    ASSERT_EQ(publishRetained(""), 0); // the retained copy goes
    ASSERT_EQ(publish(broker.port(), topic("set/m7"), "true"), 0);
    EXPECT_EQ(sub.next(topic("result/m7")), R"({"result":"ok"})");
    EXPECT_EQ(gateway->terminate(), 0);
    EXPECT_NE(gateway->err().find(topic("set/speed") + ": a retained set is not carried out"),
              std::string::npos)
        << gateway->err();
    const std::string memory = plcMemory();
    EXPECT_NE(memory.find("D100 = 65534\n"), std::string::npos) << memory;
}

// A service told --log-level warning leaves out what is only news (being
// connected to the broker) and still says what went wrong.
TEST_F(GatewayEndToEnd, AtLogLevelWarningOnlyWhatWentWrongIsPrinted)
{
    EXPECT_EQ(gateway->terminate(), 0);
    ASSERT_TRUE(startGateway({"--log-level", "warning"})) << gateway->err();
    Subscriber sub;
    subscribe(sub); // "online" comes after the connection was logged
    ASSERT_EQ(run({MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q",
                   "1", "-r", "-t", topic("set/speed"), "-m", R"({"value":1})"}),
              0);
    EXPECT_NE(sub.next(topic("result/speed")).find("refused"), std::string::npos);
    EXPECT_EQ(gateway->terminate(), 0);
    const std::string log = gateway->err();
    EXPECT_EQ(log.find("connected to the MQTT broker"), std::string::npos) << log;
    EXPECT_NE(log.find("qengate: " + topic("set/speed") + ": a retained set is not carried out"),
              std::string::npos)
        << log;
}

TEST_F(GatewayEndToEnd, BrokerRestartedGetsValuesAgainAndDeathLeavesTheWill)
{
    {
        // Connected first: a broker stopped before that is never lost.
        Subscriber first;
        subscribe(first);
    }
    broker.stop();
    ASSERT_TRUE(broker.start()); // same port, no persistence: nothing retained
    Subscriber sub;
    ASSERT_TRUE(sub.start(broker.port(), topic("#")));
    EXPECT_EQ(sub.nextWith(topic("status"), "online", 15000), "online");
    EXPECT_NE(sub.nextWith(topic("speed"), "good").find("\"value\":-2"), std::string::npos);

    // Killed without a word: the broker publishes the last will.
    gateway->signal(SIGKILL);
    gateway->wait();
    EXPECT_EQ(sub.nextWith(topic("status"), "offline"), "offline");
    // Each change of the broker's state was logged once.
    const std::string broker = "MQTT broker 127.0.0.1:" + std::to_string(this->broker.port());
    const std::string log = gateway->err();
    const size_t lost = log.find("lost the " + broker + "; trying again");
    EXPECT_NE(lost, std::string::npos) << log;
    EXPECT_EQ(log.find("lost the", lost + 1), std::string::npos) << log;
    EXPECT_NE(log.find("connected to the " + broker, lost), std::string::npos) << log;
}

// After a power cut the broker may come up after the gateway: the gateway
// keeps trying from its first attempt, and logs each change once.
TEST_F(GatewayEndToEnd, AGatewayStartedBeforeItsBrokerConnectsWhenItComes)
{
    EXPECT_EQ(gateway->terminate(), 0);
    broker.stop();
    ASSERT_TRUE(startGateway());
    // The scenario, not a wait for readiness: the broker boots a while later.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(broker.start()); // on the port the gateway names
    Subscriber sub;
    ASSERT_TRUE(sub.start(broker.port(), topic("#")));
    EXPECT_EQ(sub.nextWith(topic("status"), "online", 15000), "online");
    EXPECT_NE(sub.nextWith(topic("speed"), "good").find("\"value\":-2"), std::string::npos);
    EXPECT_EQ(gateway->terminate(), 0);
    const std::string log = gateway->err();
    const auto count = [&](const std::string& text) {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("MQTT broker 127.0.0.1:" + std::to_string(broker.port()) + " not reachable"), 1)
        << log;
    EXPECT_EQ(count("connected to the MQTT broker"), 1) << log;
}

// BASE/line follows the PLC line, retained; a clean stop leaves every
// value retained as stale, then the status offline.
TEST_F(GatewayEndToEnd, TheLineTopicFollowsTheLineAndAStopLeavesValuesStale)
{
    Subscriber sub;
    subscribe(sub);
    EXPECT_EQ(sub.next(topic("line")), "up");
    ASSERT_FALSE(sub.nextWith(topic("speed"), "\"good\"").empty());
    const int port = plcPort;
    EXPECT_EQ(plc->stop(), 0);
    EXPECT_EQ(sub.next(topic("line")), "lost");
    ASSERT_TRUE(startPlc(port));
    EXPECT_EQ(sub.next(topic("line"), 15000), "up");
    ASSERT_FALSE(sub.nextWith(topic("speed"), "\"good\"").empty());

    EXPECT_EQ(gateway->terminate(), 0);
    Subscriber after; // what a consumer that comes later finds
    ASSERT_TRUE(after.start(broker.port(), topic("#")));
    EXPECT_EQ(after.next(topic("status")), "offline");
    for (const char* tag : {"run", "in17", "speed", "level", "total", "flow", "big", "c201"})
        EXPECT_NE(after.next(topic(tag)).find("\"quality\":\"stale\""), std::string::npos) << tag;
}

// With a long read period, a value read right after its write was
// acknowledged is the written one, not the last poll's.
TEST_F(GatewayEndToEnd, AReadRightAfterAWriteShowsTheWrittenValue)
{
    EXPECT_EQ(gateway->terminate(), 0);
    ASSERT_TRUE(startGateway({"--poll", "5000"})) << gateway->err();
    ASSERT_TRUE(eventually([&] {
        return modbus({"-t", "4", "-r", "100"}).find("[100]: \t65534") != std::string::npos;
    }));
    int status = 0;
    modbus({"-t", "4", "-r", "100", "--", "1234"}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_NE(modbus({"-t", "4", "-r", "100"}).find("[100]: \t1234"), std::string::npos);
}

// A PLC that never answers leaves the line out of step; one that refuses
// every request is not reached: neither is up for the clients. One that
// refuses for a while is up again once it answers.
TEST_F(GatewayEndToEnd, TheLineTopicSaysWhenThePlcIsSilentOrRefuses)
{
    const struct {
        std::vector<std::string> plc;
        const char* line;
        bool upAgain;
    } cases[] = {
        {{"--fail-next", "1000000"}, "out of step", false},
        {{"--fault", "nak=1"}, "lost", false},
        {{"--fail-next", "30", "--fail-kind", "nak"}, "lost", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plc.back());
        EXPECT_EQ(gateway->terminate(), 0);
        EXPECT_EQ(plc->stop(), 0);
        ASSERT_TRUE(startPlc(0, c.plc));
        ASSERT_TRUE(startGateway()) << gateway->err();
        Subscriber sub;
        subscribe(sub);
        EXPECT_EQ(sub.nextWith(topic("line"), c.line), c.line);
        if (c.upAgain) {
            EXPECT_EQ(sub.nextWith(topic("line"), "up"), "up");
            continue;
        }
        int status = 0;
        modbus({"-t", "4", "-r", "100"}, &status);
        EXPECT_EQ(status, 1);
    }
}

// Stopped with writes waiting on a slow PLC: each still gets its one
// result, and each result agrees with the PLC's memory.
TEST_F(GatewayEndToEnd, AStopAnswersEveryWriteItEnds)
{
    EXPECT_EQ(gateway->terminate(), 0);
    EXPECT_EQ(plc->stop(), 0);
    ASSERT_TRUE(startPlc(0, {"--turnaround", "200"}));
    ASSERT_TRUE(startGateway({"--timeout", "1000"}));
    Subscriber sub;
    subscribe(sub);
    const struct {
        const char* tag;
        const char* value;
        const char* memory;
    } sets[] = {{"setpoint", "11", "D110 = 11\n"},
                {"target", "12", "D112 = 12\n"},
                {"m7", "true", "M7 = 1\n"},
                {"m8", "true", "M8 = 1\n"}};
    for (const auto& k : sets)
        ASSERT_EQ(publish(broker.port(), topic(std::string("set/") + k.tag), k.value), 0);
    // Sets are handled in their order: once this refusal is out, the
    // writes before it wait in the gateway.
    ASSERT_EQ(publish(broker.port(), topic("set/level"), "1"), 0);
    ASSERT_NE(sub.next(topic("result/level")).find("refused"), std::string::npos);
    EXPECT_EQ(gateway->terminate(), 0);
    const std::string memory = plcMemory();
    for (const auto& k : sets) {
        const std::string r = sub.next(topic(std::string("result/") + k.tag), 5000);
        const bool written = memory.find(k.memory) != std::string::npos;
        if (r == R"({"result":"ok"})")
            EXPECT_TRUE(written) << k.tag << "\n" << memory;
        else if (r == R"({"result":"failed","reason":"not sent"})")
            EXPECT_FALSE(written) << k.tag << "\n" << memory;
        else
            EXPECT_EQ(r, R"({"result":"failed","reason":"sent, not acknowledged: it may have )"
                         R"(been carried out"})")
                << k.tag;
    }
}

TEST_F(GatewayEndToEnd, StoppedByItsPidItSaysOfflineAndExitsZero)
{
    Subscriber sub;
    subscribe(sub);
    // Unlike the kill in the test above, this stop gives the gateway time to finish: it must exit
    // with 0, and the subscriber must still see it go offline.
    EXPECT_EQ(gateway->terminate(), 0) << gateway->err();
    EXPECT_EQ(sub.nextWith(topic("status"), "offline"), "offline");
}

namespace
{

// A value message's number and its time, in microseconds since the epoch.
double valueIn(const std::string& payload)
{
    const size_t at = payload.find("\"value\":");
    return at == std::string::npos ? NAN : std::atof(payload.c_str() + at + 8);
}

long long tsIn(const std::string& payload)
{
    std::smatch m;
    if (!std::regex_search(
            payload, m,
            std::regex("\"ts\":\"(\\d+)-(\\d+)-(\\d+)T(\\d+):(\\d+):(\\d+)\\.(\\d{6})Z")))
        return -1;
    tm t{};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    return (long long)timegm(&t) * 1000000 + std::stoll(m[7]);
}

} // namespace

// Scaled tags publish raw x scale + offset with their unit; a set in those
// units is converted back, rounded, and refused when the raw value would
// leave the type; Modbus serves the raw registers.
TEST_F(GatewayEndToEnd, ScaledTagsPublishEngineeringValuesAndSetsAreConvertedBack)
{
    EXPECT_EQ(gateway->terminate(), 0);
    ASSERT_TRUE(startGateway({}, "", R"([
      {"name":"level","address":"D101","type":"uint16","scale":0.01,"unit":"%"},
      {"name":"setpoint","address":"D110","type":"int16","scale":0.1,"offset":-40,
       "unit":"°C","writable":true},
      {"name":"flow","address":"D202","type":"float32","word_order":"high_first","scale":2,
       "offset":1,"writable":true}])"))
        << gateway->err();
    Subscriber sub;
    subscribe(sub);
    EXPECT_EQ(sub.nextWith(topic("level"), "good")
                  .rfind(R"({"value":650.01,"unit":"%","quality":"good","ts":")", 0),
              0u);
    EXPECT_EQ(sub.nextWith(topic("flow"), "good").rfind(R"({"value":4,"quality":"good")", 0), 0u);
    EXPECT_EQ(sub.nextWith(topic("setpoint"), "good").rfind(R"({"value":-40,"unit":"°C")", 0), 0u);

    const struct {
        const char* tag;
        const char* payload;
        const char* result;
    } sets[] = {
        {"setpoint", R"({"value":-27.66,"id":1})", R"({"id":1,"result":"ok"})"},
        {"flow", "6", R"({"result":"ok"})"},
        {"setpoint", R"({"value":3300,"id":2})",
         R"({"id":2,"result":"refused","reason":"3300 would be the raw value 33400 = (3300 - -40) / )"
         R"(0.1, and 33400 is outside -32768 to 32767 of int16"})"},
    };
    for (const auto& set : sets) {
        ASSERT_EQ(publish(broker.port(), topic(std::string("set/") + set.tag), set.payload), 0);
        EXPECT_EQ(sub.next(topic(std::string("result/") + set.tag)), set.result) << set.payload;
    }
    // The written raw value comes back as the nearest engineering value.
    EXPECT_FALSE(sub.nextWith(topic("setpoint"), "\"value\":-27.7,").empty());
    EXPECT_NE(modbus({"-t", "4", "-r", "110"}).find("[110]: \t123\n"), std::string::npos);
    EXPECT_NE(modbus({"-t", "4", "-r", "101"}).find("[101]: \t65001"), std::string::npos);
    const std::string memory = plcMemory();
    EXPECT_NE(memory.find("D110 = 123\n"), std::string::npos) << memory;
    EXPECT_NE(memory.find("D202 = 16416\n"), std::string::npos) << memory; // 2.5
}

// A change smaller than the deadband is not published; the refresh still is.
TEST_F(GatewayEndToEnd, ADeadbandHoldsSmallChangesButNotTheRefresh)
{
    constexpr int kDeadband = 5;
    EXPECT_EQ(gateway->terminate(), 0);
    EXPECT_EQ(plc->stop(), 0);
    ASSERT_TRUE(startPlc(0, {"--count", "D300", "--count", "D301", "--tick", "20"}));
    ASSERT_TRUE(startGateway({"--refresh", "1"}, "", R"([
      {"name":"fine","address":"D300","type":"int16","deadband":5},
      {"name":"coarse","address":"D301","type":"int16","scale":0.5,"deadband":1000}])"))
        << gateway->err();
    Subscriber sub;
    subscribe(sub);
    // The counter moves by 1 each tick: every message but the refreshes
    // (one a second) is at least the deadband from the one before it.
    std::vector<double> fine;
    std::vector<long long> when;
    while (fine.size() < 12) {
        const std::string m = sub.nextWith(topic("fine"), "good");
        ASSERT_FALSE(m.empty());
        fine.push_back(valueIn(m));
        when.push_back(tsIn(m));
    }
    int small = 0;
    for (size_t i = 1; i < fine.size(); ++i) {
        EXPECT_GE(fine[i], fine[i - 1]);
        small += fine[i] - fine[i - 1] < kDeadband ? 1 : 0;
    }
    const long long refreshes = 1 + (when.back() - when.front()) / 1000000;
    EXPECT_LE(small, refreshes) << "more small steps than refreshes";
    EXPECT_GT(fine.back() - fine.front(), 3 * kDeadband);
    // The coarse one never passes its deadband: what comes is the refresh,
    // a second apart, with the value current at each: many ticks of 0.5
    // on, none of them published between.
    std::vector<double> coarse;
    while (coarse.size() < 3) {
        const std::string m = sub.nextWith(topic("coarse"), "good", qen_test::scaledMs(3000));
        ASSERT_FALSE(m.empty());
        coarse.push_back(valueIn(m));
    }
    EXPECT_GT(coarse[2] - coarse[1], 5.0);
}

// A fast group keeps its period while a slow group of many read blocks is
// read between its cycles; in one cycle the fast value would wait for all.
TEST_F(GatewayEndToEnd, AFastPollGroupIsNotSlowedByASlowOne)
{
    constexpr int kFastMs = 40;
    constexpr int kTurnaroundMs = 5;
    constexpr int kSlowTags = 12; // each its own read block
    EXPECT_EQ(gateway->terminate(), 0);
    EXPECT_EQ(plc->stop(), 0);
    ASSERT_TRUE(startPlc(0, {"--turnaround", std::to_string(kTurnaroundMs), "--count", "D0",
                             "--count", "D1000", "--tick", "1"}));
    std::string tags = R"([{"name":"fast","address":"D0","type":"uint16","poll_ms":)" +
                       std::to_string(kFastMs) + "}";
    for (int i = 1; i <= kSlowTags; ++i)
        tags += R"(,{"name":"slow)" + std::to_string(i) + R"(","address":"D)" +
                std::to_string(1000 + 100 * (i - 1)) + R"(","type":"uint16"})";
    ASSERT_TRUE(startGateway({}, "", tags + "]")) << gateway->err();
    Subscriber sub;
    subscribe(sub);
    // The counters move every millisecond: each read of them is a change.
    const auto gaps = [&](const char* tag, size_t n) {
        std::vector<long long> ts, out;
        while (ts.size() <= n) {
            const std::string m = sub.nextWith(topic(tag), "good");
            if (m.empty())
                break;
            ts.push_back(tsIn(m));
        }
        for (size_t i = 2; i < ts.size(); ++i) // the first may be a start-up's
            out.push_back(ts[i] - ts[i - 1]);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<long long> fast = gaps("fast", 20);
    ASSERT_EQ(fast.size(), 19u);
    const double fastMedianMs = fast[fast.size() / 2] / 1000.0;
    const std::vector<long long> slow = gaps("slow1", 4);
    ASSERT_EQ(slow.size(), 3u);
    const double slowMedianMs = slow[1] / 1000.0;
    std::printf("fast group: cycle %.1f ms (median); slow group of %d blocks: %.1f ms\n",
                fastMedianMs, kSlowTags, slowMedianMs);
    // One cycle over everything would take 13 replies of 5 ms or more; an
    // emulated build is given more slack.
    EXPECT_GT(fastMedianMs, kFastMs * 0.9);
    EXPECT_LT(fastMedianMs, kFastMs + qen_test::scaledMs(kFastMs * 3 / 10));
    EXPECT_GT(slowMedianMs, kSlowTags * kTurnaroundMs);
}

namespace
{

const char kDiscovery[] = R"("discovery":{"enabled":true},)";
const char kNode[] = "plant_l1"; // the base made one level

std::string configTopic(const std::string& component, const std::string& object)
{
    return std::string("homeassistant/") + component + "/" + kNode + "/" + object + "/config";
}

// The configs a consumer finds retained: once the first has come (the
// subscription is in place), a marker published then comes behind the rest.
std::map<std::string, QJsonObject> retainedConfigs(int port)
{
    Subscriber sub;
    std::map<std::string, QJsonObject> out;
    const std::string marker = configTopic("sensor", "marker");
    if (!sub.start(port, std::string("homeassistant/+/") + kNode + "/+/config",
                   {"-F", "%t %r[%p]"}))
        return out;
    for (bool first = true;; first = false) {
        std::string line;
        // In arrival order: the marker's place is what counts.
        const std::string m = sub.nextAny(&line);
        if (line.empty() || line == marker)
            break;
        if (m.rfind("1[", 0) == 0 && m.size() > 3)
            out[line] =
                QJsonDocument::fromJson(QByteArray::fromStdString(m.substr(2, m.size() - 3)))
                    .object();
        if (first && publish(port, marker, "{}") != 0)
            break;
    }
    return out;
}

} // namespace

// Discovery: one retained config per tag, with what a consumer needs to
// show the tag and to write it through the gateway's own set topic; one
// that no tag has any more is cleared.
TEST_F(GatewayEndToEnd, DiscoveryDescribesEachTagAndClearsThoseThatLeft)
{
    EXPECT_EQ(gateway->terminate(), 0);
    ASSERT_TRUE(startGateway({}, "", R"([
      {"name":"run","address":"M5","type":"bool","writable":true,"description":"Motor on"},
      {"name":"in17","address":"X17","type":"bool"},
      {"name":"speed","address":"D100","type":"int16","scale":0.1,"unit":"rpm","writable":true},
      {"name":"level","address":"D101","type":"uint16","unit":"%"}])",
                             kDiscovery))
        << gateway->err();
    Subscriber sub;
    subscribe(sub);
    ASSERT_FALSE(sub.nextWith(topic("speed"), "good").empty());
    std::map<std::string, QJsonObject> configs = retainedConfigs(broker.port());
    const struct {
        const char* tag;
        const char* component;
        const char* unit; // "" for none
        bool writable;
    } expected[] = {
        {"run", "switch", "", true},
        {"in17", "binary_sensor", "", false},
        {"speed", "number", "rpm", true},
        {"level", "sensor", "%", false},
    };
    ASSERT_EQ(configs.size(), 4u);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.tag);
        const QJsonObject c = configs[configTopic(e.component, e.tag)];
        ASSERT_FALSE(c.isEmpty());
        EXPECT_EQ(c["state_topic"].toString().toStdString(), topic(e.tag));
        EXPECT_EQ(c["unit_of_measurement"].toString().toStdString(), e.unit);
        EXPECT_EQ(c["command_topic"].toString().toStdString(),
                  e.writable ? topic(std::string("set/") + e.tag) : "");
        EXPECT_EQ(c["availability_mode"].toString(), QStringLiteral("all"));
        EXPECT_EQ(c["device"].toObject()["identifiers"].toArray().first().toString(),
                  QStringLiteral("qengate_plant_l1"));
        // The availability topics are the gateway's own: its status, the
        // line, and the value's quality.
        std::vector<std::string> availability;
        for (const QJsonValue& a : c["availability"].toArray())
            availability.push_back(a.toObject()["topic"].toString().toStdString());
        EXPECT_EQ(availability,
                  (std::vector<std::string>{topic("status"), topic("line"), topic(e.tag)}));
        EXPECT_EQ(c["availability"].toArray().first().toObject()["payload_available"].toString(),
                  QStringLiteral("online"));
    }
    EXPECT_EQ(configs[configTopic("switch", "run")]["name"].toString(), QStringLiteral("Motor on"));
    EXPECT_EQ(configs[configTopic("number", "speed")]["min"].toDouble(), -3276.8);
    EXPECT_EQ(configs[configTopic("number", "speed")]["step"].toDouble(), 0.1);

    // A consumer writes with the payloads the config names.
    const QJsonObject sw = configs[configTopic("switch", "run")];
    ASSERT_EQ(publish(broker.port(), sw["command_topic"].toString().toStdString(),
                      sw["payload_off"].toString().toStdString()),
              0);
    EXPECT_EQ(sub.next(topic("result/run")), R"({"result":"ok"})");
    ASSERT_EQ(publish(broker.port(), topic("set/speed"), "150.5"), 0);
    EXPECT_EQ(sub.next(topic("result/speed")), R"({"result":"ok"})");

    // Restarted with level gone and run read-only: their old configs are
    // cleared, the new one of run is there.
    EXPECT_EQ(gateway->terminate(), 0);
    Subscriber watch;
    ASSERT_TRUE(watch.start(broker.port(), std::string("homeassistant/+/") + kNode + "/+/config",
                            {"-F", "%t %r[%p]"}));
    ASSERT_FALSE(watch.next(configTopic("sensor", "level")).empty()); // the retained copy
    ASSERT_TRUE(startGateway({}, "", R"([
      {"name":"run","address":"M5","type":"bool"},
      {"name":"in17","address":"X17","type":"bool"},
      {"name":"speed","address":"D100","type":"int16","scale":0.1,"unit":"rpm","writable":true}])",
                             kDiscovery))
        << gateway->err();
    EXPECT_EQ(watch.nextWith(configTopic("sensor", "level"), "0[]"), "0[]");
    EXPECT_EQ(watch.nextWith(configTopic("switch", "run"), "0[]"), "0[]");
    // The clearing and the new configs go out side by side: run's new one too.
    EXPECT_FALSE(watch.nextWith(configTopic("binary_sensor", "run"), "0[{").empty());
    configs = retainedConfigs(broker.port());
    std::vector<std::string> topics;
    for (const auto& c : configs)
        topics.push_back(c.first);
    EXPECT_EQ(topics, (std::vector<std::string>{configTopic("binary_sensor", "in17"),
                                                configTopic("binary_sensor", "run"),
                                                configTopic("number", "speed")}));
    EXPECT_EQ(gateway->terminate(), 0);
    for (const std::string& gone : {configTopic("sensor", "level"), configTopic("switch", "run")})
        EXPECT_NE(gateway->err().find("discovery: removed " + gone), std::string::npos)
            << gateway->err();
    const std::string memory = plcMemory();
    EXPECT_EQ(memory.find("M5 = 1"), std::string::npos) << memory;
    EXPECT_NE(memory.find("D100 = 1505\n"), std::string::npos) << memory;
}

TEST(GatewayProgram, CredentialsComeFromAFileOrTheEnvironmentAndAreNeverShown)
{
    TempDir dir;
    const std::string secret = "s3cr3t-Pa55";
    const std::string passwords = dir.file("passwd");
    ASSERT_EQ(run({MOSQUITTO_PASSWD_PATH, "-b", "-c", passwords, "gw", secret}), 0);
    Broker broker(dir);
    broker.configure("allow_anonymous false\npassword_file " + passwords + "\n");
    ASSERT_TRUE(broker.start());
    const std::string credentials = dir.file("cred", "gw\n" + secret + "\n");
    chmod(credentials.c_str(), 0600);
    const auto config = [&](const std::string& mqttExtra) {
        return dir.file("gw.json",
                        "{\"line\":{\"simulator_args\":[]},\"modbus\":{\"enabled\":false},"
                        "\"mqtt\":{\"port\":" +
                            std::to_string(broker.port()) + ",\"base\":\"sec\"" + mqttExtra +
                            "},\"tags\":[{\"name\":\"a\",\"address\":\"D0\","
                            "\"type\":\"int16\"}]}");
    };
    const struct {
        const char* what;
        std::string mqttExtra;
        bool environment;
    } cases[] = {
        {"file", ",\"credentials_file\":\"" + credentials + "\"", false},
        {"environment", "", true},
    };
    for (const auto& k : cases) {
        if (k.environment) {
            setenv("QENGATE_MQTT_USERNAME", "gw", 1);
            setenv("QENGATE_MQTT_PASSWORD", secret.c_str(), 1);
        }
        qen_test::ChildProcess gw;
        ASSERT_TRUE(gw.start({QENGATE_PATH, "--config", config(k.mqttExtra)}));
        unsetenv("QENGATE_MQTT_USERNAME");
        unsetenv("QENGATE_MQTT_PASSWORD");
        std::string ready;
        ASSERT_TRUE(gw.readLine(&ready)) << k.what << ": " << gw.err();
        Subscriber sub;
        ASSERT_TRUE(sub.start(broker.port(), "sec/status", {"-u", "gw", "-P", secret}));
        EXPECT_EQ(sub.nextWith("sec/status", "online"), "online") << k.what;
        const std::string cmdline = readFile("/proc/" + std::to_string(gw.pid()) + "/cmdline");
        EXPECT_EQ(cmdline.find(secret), std::string::npos) << k.what;
        EXPECT_EQ(gw.terminate(), 0) << k.what;
        EXPECT_EQ((gw.out() + gw.err()).find(secret), std::string::npos) << k.what;
    }
}

// A message the broker refuses (here a result its ACL forbids) is
// acknowledged in MQTT 5 with the reason, and the gateway logs it.
TEST(GatewayProgram, AMessageTheBrokerRefusesIsLoggedWithItsReason)
{
    TempDir dir;
    const std::string acl = dir.file("acl", "topic readwrite acl/#\ntopic deny acl/result/#\n");
    Broker broker(dir);
    broker.configure("acl_file " + acl + "\n");
    ASSERT_TRUE(broker.start());
    const std::string config =
        dir.file("gw.json", "{\"line\":{\"simulator_args\":[]},\"modbus\":{\"enabled\":false},"
                            "\"mqtt\":{\"port\":" +
                                std::to_string(broker.port()) +
                                ",\"base\":\"acl\"},\"tags\":[{\"name\":\"a\",\"address\":\"D0\","
                                "\"type\":\"int16\",\"writable\":true}]}");
    qen_test::ChildProcess gw;
    ASSERT_TRUE(gw.start({QENGATE_PATH, "--config", config}));
    std::string ready;
    ASSERT_TRUE(gw.readLine(&ready)) << gw.err();
    Subscriber sub;
    ASSERT_TRUE(sub.start(broker.port(), "acl/status"));
    ASSERT_EQ(sub.nextWith("acl/status", "online"), "online");
    const std::string at = "the MQTT broker 127.0.0.1:" + std::to_string(broker.port());
    const auto logs = [&](const std::string& text) {
        return eventually([&] {
            std::string line;
            gw.readLine(&line, 50);
            return gw.err().find(text) != std::string::npos;
        });
    };
    ASSERT_EQ(publish(broker.port(), "acl/set/a", "5"), 0);
    EXPECT_TRUE(logs("qengate: " + at + " refused a message on acl/result/a: Not authorized\n"))
        << gw.err();
    EXPECT_EQ(gw.terminate(), 0) << gw.err();
}

// A peer that accepts the line and closes it at once never gives a good
// exchange: each reopening waits twice as long as the one before.
TEST(GatewayProgram, ReopeningAPeerThatClosesAtOnceBacksOff)
{
    TempDir dir;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string config = dir.file(
        "gw.json", "{\"line\":{\"port\":\"tcp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) +
                       "\"},\"mqtt\":{\"enabled\":false},\"modbus\":{\"port\":0},"
                       "\"tags\":[{\"name\":\"a\",\"address\":\"D0\",\"type\":\"int16\"}]}");
    qen_test::ChildProcess gw;
    ASSERT_TRUE(gw.start({QENGATE_PATH, "--config", config}));
    constexpr int kWatchMs = 4000; // 0.5 s apart: 9 connections; doubling: 4
    std::vector<std::chrono::steady_clock::time_point> accepted;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        const int fd = accept(listener, nullptr, nullptr);
        accepted.push_back(std::chrono::steady_clock::now());
        ::close(fd);
    }
    ::close(listener);
    EXPECT_EQ(gw.terminate(), 0) << gw.err();
    ASSERT_GE(accepted.size(), 3u);
    EXPECT_LE(accepted.size(), 5u);
    for (size_t i = 2; i < accepted.size(); ++i)
        EXPECT_GT(accepted[i] - accepted[i - 1], accepted[i - 1] - accepted[i - 2])
            << "connection " << i;
}

TEST(GatewayProgram, CheckSaysInASentenceThatTheFileIsGood)
{
    TempDir dir;
    const struct {
        const char* tags;
        const char* said;
    } cases[] = {
        {R"([{"name":"a","address":"D0","type":"int16"}])", ": 1 tag, good\n"},
        {R"([{"name":"a","address":"D0","type":"int16"},{"name":"b","address":"D1",)"
         R"("type":"int16"}])",
         ": 2 tags, good\n"},
    };
    for (const auto& k : cases) {
        const std::string file = dir.file("gw.json", std::string("{\"tags\":") + k.tags + "}");
        std::string out;
        EXPECT_EQ(run({QENGATE_PATH, "--config", file, "--check"}, &out), 0) << out;
        EXPECT_EQ(out, file + k.said);
    }
}

TEST(GatewayProgram, BadConfigurationIsRefusedWithExitTwo)
{
    TempDir dir;
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"tags":[{"name":"x","address":"D8000","type":"int16"}]})",
         "tag 'x': address 'D8000' is outside D0 to D7999"},
        {R"({"tags":[{"name":"x","address":"D0","type":"int16","writable":1}]})",
         "tag 'x': writable: must be true or false"},
        {"{\"tags\":[", "line 1: not JSON"},
        {R"({"tags":[{"name":"status","address":"D0","type":"int16"}]})",
         "tag 'status': the name is one of the gateway's own topics"},
        {R"({"mqtt":{"host":""},"tags":[{"name":"x","address":"D0","type":"int16"}]})",
         "mqtt.host: the broker's host name or address is empty"},
    };
    for (const auto& k : cases) {
        const std::string file = dir.file("bad.json", k.json);
        std::string out;
        EXPECT_EQ(run({QENGATE_PATH, "--config", file}, &out), 2) << out;
        EXPECT_NE(out.find("qengate: " + file + ": " + k.message), std::string::npos) << out;
        EXPECT_EQ(run({QENGATE_PATH, "--config", file, "--check"}, &out), 2) << out;
    }
}

// Under systemd the journal reads each line's priority from "<N>": a
// configuration that cannot be read is an error (3). The shell names its
// standard error, which the gateway inherits, as systemd would.
TEST(GatewayProgram, OnTheJournalsStreamAnErrorCarriesItsPriority)
{
    const std::string script = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) "
                               "exec \"$0\" --config /nonexistent/gw.json";
    std::string out;
    EXPECT_EQ(run({"/bin/sh", "-c", script, qen_test::shellProgram(QENGATE_PATH)}, &out), 2) << out;
    EXPECT_EQ(out.rfind("<3>qengate: /nonexistent/gw.json: cannot read", 0), 0u) << out;
}

namespace
{

// A broker that holds whatever its clients are slow to take, so that every
// message the gateway is sent reaches it and every result a subscriber.
// Under AddressSanitizer, freed blocks wait in a quarantine of 256 MB that
// would count as the gateway's own: its child gets a small one.
class GatewayFlood : public GatewayEndToEnd
{
  protected:
    GatewayFlood()
    {
        broker.configure("max_queued_messages 0\n");
#ifdef FLOOD_UNDER_ASAN
        const char* now = getenv("ASAN_OPTIONS");
        std::string options = now ? now : "";
        if (options.find("quarantine_size_mb") == std::string::npos)
            setenv("ASAN_OPTIONS", (options + ":quarantine_size_mb=1").c_str(), 1);
#endif
    }
};

} // namespace

// A flood of sets to a writable tag, with a subscriber that reads nothing
// and one more write among them: each set gets its one result (most are
// refused over the cap of waiting writes), none is dropped, and the
// gateway's memory stays small.
TEST_F(GatewayFlood, EverySetOfAFloodGetsItsOneResult)
{
    constexpr int kSets = 10000; // 60,001 by hand (docs/gateway.md)
    constexpr long kMaxGrowthKb = 32 * 1024;
    Subscriber sub;
    subscribe(sub);
    const long before = gateway->statusKb("VmRSS");
    ASSERT_GT(before, 0);
    Subscriber stalled; // its output is never read: the broker holds its messages
    ASSERT_TRUE(stalled.start(broker.port(), topic("result/#")));
    qen_test::ChildProcess flood;
    ASSERT_TRUE(flood.start({MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p",
                             std::to_string(broker.port()), "-q", "0", "-t", topic("set/setpoint"),
                             "-m", "5", "--repeat", std::to_string(kSets)}));
    ASSERT_EQ(publish(broker.port(), topic("set/speed"), R"({"value":77,"id":"real"})"), 0);
    EXPECT_EQ(flood.wait(60000), 0);
    std::map<std::string, int> results;
    for (int i = 0; i < kSets; ++i) {
        const std::string r = sub.next(topic("result/setpoint"));
        if (r.empty())
            break;
        ++results[r];
    }
    int total = 0;
    for (const auto& r : results) {
        std::printf("%6d x %s\n", r.second, r.first.c_str());
        total += r.second;
    }
    EXPECT_EQ(total, kSets);
    EXPECT_GT(results[R"({"result":"ok"})"], 0);
    EXPECT_EQ(sub.next(topic("result/speed")), R"({"id":"real","result":"ok"})");
    ASSERT_EQ(publish(broker.port(), topic("set/setpoint"), R"({"value":"x","id":"marker"})"), 0);
    EXPECT_NE(sub.next(topic("result/setpoint")).find("marker"), std::string::npos); // no more
    const long peakKb = gateway->statusKb("VmHWM");
    std::printf("gateway's resident memory: %ld KiB before, %ld KiB at its peak\n", before, peakKb);
    EXPECT_LT(peakKb - before, kMaxGrowthKb);
    EXPECT_EQ(gateway->terminate(), 0);
    const std::string memory = plcMemory();
    EXPECT_NE(memory.find("D100 = 77\n"), std::string::npos) << memory;
    EXPECT_NE(memory.find("D110 = 5\n"), std::string::npos) << memory;
}
