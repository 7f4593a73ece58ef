// The gateway's MQTT side through Debian's broker, mosquitto_sub and
// mosquitto_pub, with the test feeding the board as the poll loop would.
// SPDX-License-Identifier: MIT
#include "gatewayTest.h"
#include "mqttSide.h"
#include "sideFixture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

using namespace gwtest;
using namespace qengate;

namespace
{

// The gateway is configured with this base and topic() builds each name from it. One expected
// refusal further down spells plant/l1/ out in full, so a change here has to be made there too.
const char kBase[] = "plant/l1";

std::string topic(const std::string& leaf)
{
    return std::string(kBase) + "/" + leaf;
}

// Members are built in the order they are declared and destroyed in reverse: the broker needs the
// directory, the line and the gateway need the board. A new member has to be placed with that in
// mind.
class GatewayMqtt : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The broker comes first because its port goes into the config. A failed ASSERT here makes
        // GoogleTest skip the test body, so no test runs against a half-built gateway.
        ASSERT_TRUE(broker.start());
        MqttConfig c;
        c.port = broker.port();
        c.base = QLatin1String(kBase);
        c.clientId = QStringLiteral("qengate-test");
        // Read once, before the test body runs. A fixture that wants another period has to set the
        // field in its constructor; a change made in a test comes too late.
        c.refreshSeconds = refreshSeconds;
        mqtt = std::make_unique<MqttSide>(c, board);
        QString error;
        ASSERT_TRUE(mqtt->start(&error)) << error.toStdString();
        // A successful start() does not yet mean a connection, so the test waits for one. Without
        // this wait a test could act before the gateway has reached the broker.
        ASSERT_TRUE(eventually([&] { return mqtt->connected(); }));
    }
    // Stops the gateway while the broker still runs and the board still exists. A test may have
    // reset the pointer already, and a second reset does nothing.
    void TearDown() override { mqtt.reset(); }

    // A subscriber on everything under the base, ready once the retained
    // status has come.
    void subscribe(Subscriber& sub)
    {
        // The ASSERTs leave only this helper, not the calling test, which goes on after a failure.
        // The filter "#" also brings the sets and results a test causes, so tests ask for messages
        // by topic.
        ASSERT_TRUE(sub.start(broker.port(), topic("#")));
        ASSERT_EQ(sub.next(topic("status")), "online");
    }

    // Long enough that no refresh comes between the steps of an ordinary test, where a repeated
    // message would be taken for the next change.
    int refreshSeconds = 60;
    TempDir dir;
    Broker broker{dir};
    Board board{sampleTags()};
    FakeLine line{board};
    std::unique_ptr<MqttSide> mqtt;
};

} // namespace

TEST_F(GatewayMqtt, ValuesOfEachTypeArriveRetainedWithQualityAndTime)
{
    line.feed("M5", hostBytes({1}));
    line.feed("X17", hostBytes({0}));
    // Two words from one address fill two tags, low byte first: FE FF is 0xFFFE, -2 as int16, and
    // E9 FD is 0xFDE9, 65001 unsigned.
    line.feed("D100", hostBytes({0xFE, 0xFF, 0xE9, 0xFD})); // -2, 65001
    // Six words for three tags of two words each. 90 EE FE FF is 0xFFFEEE90 with the low word
    // first, so -70000. The float has its high word first: C0 3F is 0x3FC0, then 0x0000, together
    // 0x3FC00000, which is 1.5.
    line.feed("D200", hostBytes({0x90, 0xEE, 0xFE, 0xFF, 0xC0, 0x3F, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                 0xFF})); // -70000, 1.5, 4294967295
    line.feed("32CV201", hostBytes({0x70, 0x11, 0x01, 0x00}));
    const struct {
        const char* tag;
        const char* value;
    } expected[] = {
        {"run", "true"},     {"in17", "false"}, {"speed", "-2"},       {"level", "65001"},
        {"total", "-70000"}, {"flow", "1.5"},   {"big", "4294967295"}, {"c201", "70000"},
    };
    // Started after the values went out: what it gets is the retained copy.
    Subscriber sub;
    subscribe(sub);
    // Anchored at the end of the message, while the check in the loop is anchored at the start.
    // Between them they fix the order of the fields: value, quality, then ts in UTC with six
    // decimals.
    const QRegularExpression time(
        QStringLiteral("\"ts\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z\"}$"));
    for (const auto& e : expected) {
        const std::string m = sub.next(topic(e.tag));
        // rfind with position 0 can match only at the very start, so this is a "starts with" test,
        // and a result of 0 means the prefix is there.
        EXPECT_EQ(m.rfind(std::string("{\"value\":") + e.value + ",\"quality\":\"good\",", 0), 0u)
            << e.tag << ": " << m;
        EXPECT_TRUE(time.match(QString::fromStdString(m)).hasMatch()) << m;
    }
}

TEST_F(GatewayMqtt, ChangesArriveAndTheLineLostMakesThemStaleThenGood)
{
    line.feed("D100", hostBytes({1, 0}));
    Subscriber sub;
    subscribe(sub);
    EXPECT_NE(sub.next(topic("speed")).find("\"value\":1,\"quality\":\"good\""), std::string::npos);
    line.feed("D100", hostBytes({2, 0}));
    EXPECT_NE(sub.next(topic("speed")).find("\"value\":2,\"quality\":\"good\""), std::string::npos);
    // The stale message must still carry 2, the last value read: losing the line changes the
    // quality and keeps the value.
    board.setLineUp(false);
    EXPECT_NE(sub.next(topic("speed")).find("\"value\":2,\"quality\":\"stale\""),
              std::string::npos);
    board.setLineUp(true);
    // The next message on the topic must already hold 3. Were the old value announced again when
    // the line came back, the check after this would see 2 and fail.
    line.feed("D100", hostBytes({3, 0}));
    EXPECT_NE(sub.next(topic("speed")).find("\"value\":3,\"quality\":\"good\""), std::string::npos);
    // A read given up makes its tags stale without the whole line being lost.
    board.blockRead({findHostArea(QStringLiteral("D")), 100, 2}, QByteArray(),
                    {Quality::Stale, Quality::Stale}, 0);
    EXPECT_NE(sub.next(topic("speed")).find("\"quality\":\"stale\""), std::string::npos);
}

// One set request and all that must follow from it. An acknowledgement that fails still leaves a
// job behind, so a case with fail set has data as well; only a refused request has none.
struct SetCase {
    const char* what;
    const char* tag;
    const char* payload;
    bool fail;          // the PLC does not acknowledge
    const char* result; // the result message, exactly
    const char* data;   // hex of the job's host bytes; empty: nothing may be written
};

// Tests are named by the case, not by its bytes.
void PrintTo(const SetCase& c, std::ostream* os)
{
    *os << c.what;
}

// Each case runs as a test of its own, with a fresh broker, board and line. That is why the body
// can count jobs from zero.
class GatewayMqttSet : public GatewayMqtt, public ::testing::WithParamInterface<SetCase>
{
};

// Sends the payload, compares the result word for word, then sends a second set that is bound to
// be refused. Since the first result was awaited before the marker went out, a duplicate answer
// would turn up in the marker's place.
TEST_P(GatewayMqttSet, AnsweredOnceAndWrittenOnlyWhenValid)
{
    const SetCase& k = GetParam();
    line.failWrites(k.fail);
    Subscriber sub;
    subscribe(sub);
    ASSERT_EQ(publish(broker.port(), topic(std::string("set/") + k.tag), k.payload), 0);
    EXPECT_EQ(sub.next(topic(std::string("result/") + k.tag)), k.result);
    // Exactly one: the next message on the result topic is the marker's.
    ASSERT_EQ(publish(broker.port(), topic(std::string("set/") + k.tag),
                      R"({"value":"x","id":"marker"})"),
              0);
    // The marker's value is text, which no tag takes, so it adds no job and the count below is
    // that of the case alone. Its id comes back even in a refusal, which is how it is recognised.
    EXPECT_NE(sub.next(topic(std::string("result/") + k.tag)).find("marker"), std::string::npos);
    const std::vector<WriteJob> jobs = line.jobs();
    if (*k.data == '\0') {
        EXPECT_TRUE(jobs.empty());
        return;
    }
    ASSERT_EQ(jobs.size(), 1u);
    // Area, start and length are compared with the tag's own definition, so a write that spills
    // into a neighbouring tag fails even when its first bytes are right.
    const Tag& t = board.tags()[size_t(board.tagIndex(QLatin1String(k.tag)))];
    EXPECT_EQ(jobs[0].area, t.area);
    EXPECT_EQ(jobs[0].start, t.start);
    EXPECT_EQ(jobs[0].units, t.units());
    EXPECT_EQ(jobs[0].data.toHex().toStdString(), k.data);
}

// Data is lower-case hex, as toHex() gives it. 305419896 is 0x12345678: low word 0x5678 first,
// each word low byte first, gives 78563412. The id 9007199254740993 is 2^53 + 1, which a double
// cannot hold, so it has to be echoed as text. In the control character case the byte position
// counts from 0: the quote that opens the id's text is byte 16, "a" is 17 and 0x01 is 18. The raw
// string with the delimiter x is needed because its text contains a bracket followed by a quote.
const SetCase kSetCases[] = {
    {"bool_plain", "run", "true", false, R"({"result":"ok"})", "01"},
    {"bool_number", "run", "0", false, R"({"result":"ok"})", "00"},
    {"int16_json_with_id", "speed", R"({"value":-2,"id":"r1"})", false,
     R"({"id":"r1","result":"ok"})", "feff"},
    {"int32_low_word_first", "total", "305419896", false, R"({"result":"ok"})", "78563412"},
    {"float32_high_word_first", "flow", "1.5", false, R"({"result":"ok"})", "c03f0000"},
    {"uint32_whole_float", "big", "4294967295.0", false, R"({"result":"ok"})", "ffffffff"},
    {"counter_numeric_id", "c201", R"({"value":70000,"id":7})", false, R"({"id":7,"result":"ok"})",
     "70110100"},
    {"numeric_id_beyond_2_53_echoed_as_given", "speed", R"({"value":1,"id":9007199254740993})",
     false, R"({"id":9007199254740993,"result":"ok"})", "0100"},
    {"id_with_exponent_echoed_as_given", "speed", R"({"id":-1.50E+3,"value":1})", false,
     R"({"id":-1.50E+3,"result":"ok"})", "0100"},
    {"largest_float32_as_published", "flow", "3.40282347e+38", false, R"({"result":"ok"})",
     "7f7fffff"},
    {"beyond_float32", "flow", "3.5e38", false,
     R"({"result":"refused","reason":"3.5e+38 is beyond the range of float32"})", ""},
    {"plc_refuses", "speed", R"({"value":5,"id":"r2"})", true,
     R"({"id":"r2","result":"failed","reason":"sent, not acknowledged: it may have been carried out"})",
     "0500"},
    {"not_writable", "level", "5", false,
     R"({"result":"refused","reason":"tag 'level' is not writable"})", ""},
    {"out_of_range", "speed", R"({"value":40000,"id":"r3"})", false,
     R"({"id":"r3","result":"refused","reason":"40000 is outside -32768 to 32767 of int16"})", ""},
    {"not_whole", "speed", "1.5", false,
     R"({"result":"refused","reason":"1.5 is not a whole number, as int16 needs"})", ""},
    {"bool_out_of_range", "run", "2", false,
     R"({"result":"refused","reason":"2 is outside 0 to 1 of bool"})", ""},
    {"true_for_a_number", "speed", "true", false,
     R"({"result":"refused","reason":"true and false are values of bool tags only"})", ""},
    {"not_a_number", "speed", "fast", false,
     R"({"result":"refused","reason":"the payload is not a number nor a JSON object"})", ""},
    {"hex_is_not_json", "speed", "0x10", false,
     R"({"result":"refused","reason":"the payload is not a number nor a JSON object"})", ""},
    {"json_without_value", "speed", R"({"id":"r4"})", false,
     R"({"id":"r4","result":"refused","reason":"the JSON object has no value"})", ""},
    {"unknown_field", "speed", R"({"value":1,"force":true})", false,
     R"x({"result":"refused","reason":"unknown field 'force' (value and id are known)"})x", ""},
    {"field_given_twice", "speed", R"({"value":5,"id":[1],"id":"r5"})", false,
     R"({"result":"refused","reason":"the field 'id' is given twice"})", ""},
    {"control_character", "speed", "{\"value\":5,\"id\":\"a\x01\"}", false,
     R"({"result":"refused","reason":"the payload holds a control character (0x01) at byte 18"})",
     ""},
    {"text_value", "speed", R"({"value":"1"})", false,
     R"({"result":"refused","reason":"the value must be a number or true/false"})", ""},
};

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Payloads, GatewayMqttSet, ::testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.what); });

class GatewayMqttRefresh : public GatewayMqtt
{
  protected:
    // Set in the constructor because SetUp() copies the period into the gateway's config before
    // the test body starts.
    GatewayMqttRefresh() { refreshSeconds = 1; }
};

TEST_F(GatewayMqttRefresh, AnUnchangedValueIsPublishedAgainAtEachRefresh)
{
    line.feed("D100", hostBytes({5, 0}));
    Subscriber sub;
    subscribe(sub);
    // Kept whole, time included, since the refresh must repeat the message exactly. A fresh time
    // would claim a read that never took place. The wait of 3000 ms leaves room for about three
    // periods of one second.
    const std::string first = sub.next(topic("speed"));
    ASSERT_NE(first.find("\"value\":5,"), std::string::npos);
    // The same message again, with the time of the same read, within the refresh period.
    EXPECT_EQ(sub.next(topic("speed"), 3000), first);
}

TEST_F(GatewayMqtt, BrokerRestartedGetsTheLatestValues)
{
    line.feed("D100", hostBytes({1, 0}));
    {
        // In a block of its own so that this subscriber is gone before the broker stops.
        Subscriber sub;
        subscribe(sub);
        EXPECT_NE(sub.next(topic("speed")).find("\"value\":1,"), std::string::npos);
    }
    broker.stop();
    // The feeds below must fall into the time without a connection; fed earlier, they could still
    // go out to the old broker.
    ASSERT_TRUE(eventually([&] { return !mqtt->connected(); }));
    // Polling goes on meanwhile; only the latest value is kept.
    for (int v = 2; v <= 9; ++v)
        line.feed("D100", hostBytes({v, 0}));
    ASSERT_TRUE(broker.start()); // same port, no persistence: it knows nothing
    Subscriber sub;
    ASSERT_TRUE(sub.start(broker.port(), topic("#")));
    // The new broker holds no retained status, so "online" appears only once the gateway has
    // connected again. That can take longer than subscribe() allows for, hence the longer wait
    // here.
    EXPECT_EQ(sub.next(topic("status"), 15000), "online");
    // The first speed message must be 9. A gateway that queued the values and replayed them would
    // send 2 first.
    EXPECT_NE(sub.next(topic("speed")).find("\"value\":9,\"quality\":\"good\""), std::string::npos);
}

TEST_F(GatewayMqtt, StoppingLeavesOfflineRetained)
{
    // The subscriber starts only after the gateway has gone, so what it receives is the retained
    // copy, which must have replaced the "online" of the connection.
    mqtt.reset();
    Subscriber sub;
    ASSERT_TRUE(sub.start(broker.port(), topic("status")));
    EXPECT_EQ(sub.next(topic("status")), "offline");
}

// Every value the gateway publishes, the extremes of each type included,
// is accepted when sent back as a set of the same tag, and writes the
// very bytes it was read from.
TEST_F(GatewayMqtt, EveryPublishedValueIsAcceptedBackAsASet)
{
    // The bytes are given as the host holds them. For temp both extremes fit raw x 0.1 - 40: 32767
    // gives 3236.7 and -32768 gives -3316.8. The bytes of sflow are 0x42F6E979 with the low word
    // first, unlike flow, whose high word comes first.
    const struct {
        const char* tag;
        const char* address;
        QByteArray host;
    } cases[] = {
        {"run", "M5", hostBytes({1})},
        {"speed", "D100", hostBytes({0x00, 0x80})},               // -32768
        {"total", "D200", hostBytes({0x00, 0x00, 0x00, 0x80})},   // -2^31
        {"flow", "D202", hostBytes({0x7F, 0x7F, 0xFF, 0xFF})},    // largest float32
        {"big", "D204", hostBytes({0xFF, 0xFF, 0xFF, 0xFF})},     // 2^32 - 1
        {"c201", "32CV201", hostBytes({0xFF, 0xFF, 0xFF, 0x7F})}, // 2^31 - 1
        {"flow", "D202", hostBytes({0x7F, 0xFF, 0xFF, 0xFF})},    // lowest float32, high word first
        {"flow", "D202", hostBytes({0x00, 0x00, 0x01, 0x00})},    // smallest denormal
        {"temp", "D300", hostBytes({0xFF, 0x7F})},                // 3236.7
        {"temp", "D300", hostBytes({0x00, 0x80})},                // -3316.8
        {"sflow", "D302", hostBytes({0x79, 0xE9, 0xF6, 0x42})},   // 123.456 x 0.001 + 1e6
    };
    Subscriber sub;
    subscribe(sub);
    // Jobs add up over the whole test, so each round expects exactly one more than the round
    // before.
    size_t jobs = 0;
    // Feeds the bytes, cuts the value out of the published message, sends that very text back and
    // compares the job with the bytes fed. An ASSERT in here ends this round only, and the loop
    // goes on with the next case.
    const auto roundTrip = [&](const char* tag, const char* address, const QByteArray& host) {
        line.feed(address, host);
        const std::string m = sub.nextWith(topic(tag), "\"good\"");
        // The first colon follows "value", so in {"value":1.5,"quality":... the text from index 9
        // up to the comma is 1.5. It is not parsed on the way, so a digit lost in publishing shows
        // up as different bytes.
        const size_t from = m.find(":") + 1;
        const std::string value = m.substr(from, m.find(",\"quality\"") - from);
        ASSERT_EQ(publish(broker.port(), topic(std::string("set/") + tag), value), 0);
        EXPECT_EQ(sub.next(topic(std::string("result/") + tag)), R"({"result":"ok"})")
            << tag << " " << value;
        ASSERT_EQ(line.jobs().size(), ++jobs);
        EXPECT_EQ(line.jobs().back().data.toHex(), host.toHex()) << tag << " " << value;
    };
    for (const auto& k : cases)
        roundTrip(k.tag, k.address, k.host);
}

// The line topic says each state the loop reports, retained.
TEST_F(GatewayMqtt, TheLineTopicSaysEachStateOfTheLine)
{
    Subscriber sub;
    subscribe(sub);
    EXPECT_EQ(sub.next(topic("line")), "up");
    const struct {
        LineStatus status;
        const char* said;
    } cases[] = {
        {LineStatus::OutOfStep, "out of step"}, {LineStatus::Lost, "lost"}, {LineStatus::Up, "up"}};
    // Each state differs from the one before it, beginning from "up", so a repeat of the previous
    // message cannot pass for the new one.
    for (const auto& k : cases) {
        board.setLine(k.status);
        EXPECT_EQ(sub.next(topic("line")), k.said);
    }
    Subscriber later;
    ASSERT_TRUE(later.start(broker.port(), topic("line")));
    EXPECT_EQ(later.next(topic("line")), "up");
}

namespace
{

// mosquitto_pub as an MQTT 5 client, with properties of the PUBLISH
// ("message-expiry-interval 1", "response-topic r/1", ...).
int publish5(int port, const std::string& topic, const std::string& payload,
             const std::vector<std::pair<std::string, std::string>>& properties)
{
    // With QoS 1 the client waits for the broker's acknowledgement, so an exit code of 0 means
    // that the broker has the message.
    std::vector<std::string> argv = {MOSQUITTO_PUB_PATH,
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-V",
                                     "mqttv5",
                                     "-q",
                                     "1",
                                     "-t",
                                     topic,
                                     "-m",
                                     payload};
    // Each property becomes four words on the command line: -D, publish, its name and its value.
    for (const auto& p : properties) {
        for (const std::string& word :
             {std::string("-D"), std::string("publish"), p.first, p.second})
            argv.push_back(word);
    }
    return run(argv);
}

} // namespace

// A set whose message expires while it waits for the line is never carried
// out: it fails as not sent. One that has time left, or no expiry, is.
TEST_F(GatewayMqtt, AnExpiredSetIsNeverCarriedOut)
{
    Subscriber sub;
    subscribe(sub);
    // Held before anything is published, so that all three sets are waiting when the short expiry
    // runs out.
    line.hold(true);
    ASSERT_EQ(publish5(broker.port(), topic("set/speed"), R"({"value":5,"id":"expires"})",
                       {{"message-expiry-interval", "1"}}),
              0);
    ASSERT_EQ(publish5(broker.port(), topic("set/total"), R"({"value":6,"id":"has time"})",
                       {{"message-expiry-interval", "60"}}),
              0);
    ASSERT_EQ(publish5(broker.port(), topic("set/big"), R"({"value":7,"id":"no expiry"})", {}), 0);
    // This result must come while the line is still held. Releasing the line first would let the
    // set be written before its second is over.
    EXPECT_EQ(sub.next(topic("result/speed")),
              R"({"id":"expires","result":"failed","reason":"not sent"})");
    line.hold(false);
    EXPECT_EQ(sub.next(topic("result/total")), R"({"id":"has time","result":"ok"})");
    EXPECT_EQ(sub.next(topic("result/big")), R"({"id":"no expiry","result":"ok"})");
    const std::vector<WriteJob> jobs = line.jobs();
    // Two jobs, neither at the start of speed: the expired set left no write, and the others were
    // written once each.
    ASSERT_EQ(jobs.size(), 2u);
    for (const WriteJob& job : jobs)
        EXPECT_NE(job.start, board.tags()[size_t(board.tagIndex(QStringLiteral("speed")))].start);
}

// A set with a response topic gets its one result there too, with its
// correlation data; one whose response topic would speak for the gateway is
// refused on the result topic alone.
TEST_F(GatewayMqtt, ASetWithAResponseTopicGetsItsResultThereWithItsCorrelation)
{
    const struct {
        const char* what;
        const char* tag;
        const char* payload;
        std::string responseTopic;
        const char* correlation; // empty: none
        const char* result;
        bool answeredThere;
    } cases[] = {
        {"written", "speed", R"({"value":5,"id":"r1"})", "reply/a", "c-1",
         R"({"id":"r1","result":"ok"})", true},
        {"refused", "level", "5", "reply/b", "c-2",
         R"({"result":"refused","reason":"tag 'level' is not writable"})", true},
        {"without correlation data", "speed", "6", "reply/c", "", R"({"result":"ok"})", true},
        {"response topic under the base", "speed", "7", topic("status"), "c-3",
         R"({"result":"refused","reason":"the response topic must be a topic outside plant/l1/ )"
         R"(without '+' or '#'"})",
         false},
    };
    Subscriber sub;
    subscribe(sub);
    // Its own ready mark: a retained message before the replies.
    ASSERT_EQ(run({MOSQUITTO_PUB_PATH, "-p", std::to_string(broker.port()), "-t", "reply/ready",
                   "-r", "-m", "ready"}),
              0);
    Subscriber replies;
    // Each line is printed as the topic, the correlation data, a bar and the payload. Without
    // correlation data nothing stands before the bar, hence "|ready" below. The MQTT 5 option is
    // needed to receive that property at all.
    ASSERT_TRUE(replies.start(broker.port(), "reply/#", {"-V", "mqttv5", "-F", "%t %D|%p"}));
    ASSERT_EQ(replies.next("reply/ready"), "|ready");
    for (const auto& k : cases) {
        std::vector<std::pair<std::string, std::string>> properties = {
            {"response-topic", k.responseTopic}};
        if (*k.correlation != '\0')
            properties.push_back({"correlation-data", k.correlation});
        ASSERT_EQ(
            publish5(broker.port(), topic(std::string("set/") + k.tag), k.payload, properties), 0);
        // The result topic gets its message in each case, with a response topic or without. For
        // the refused response topic it is the only place where the answer appears.
        EXPECT_EQ(sub.next(topic(std::string("result/") + k.tag)), k.result) << k.what;
        if (k.answeredThere) {
            EXPECT_EQ(replies.next(k.responseTopic), std::string(k.correlation) + "|" + k.result)
                << k.what;
        }
    }
    // Exactly one each: the next reply is the marker's.
    ASSERT_EQ(publish5(broker.port(), topic("set/speed"), R"({"value":"x","id":"marker"})",
                       {{"response-topic", "reply/a"}}),
              0);
    // The marker goes to the topic of the first case, so a second reply to that case would be read
    // here instead.
    EXPECT_NE(replies.next("reply/a").find("marker"), std::string::npos);
    EXPECT_EQ(replies.next(topic("status"), 300), "");
}

namespace
{

// A broker that speaks MQTT 3.1.1 only, as older ones do: a CONNECT of
// another version gets the 3.1.1 refusal "unacceptable protocol version".
// It records each CONNECT's version and each SUBSCRIBE's options byte.
class Broker311
{
  public:
    Broker311()
    {
        // Port 0 lets the system choose a free port, and getsockname() reads it back. The socket
        // listens before the thread starts, so a client that connects early waits in the queue and
        // is not refused.
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = loopback(0);
        bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listener_, 4);
        socklen_t len = sizeof sa;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Broker311()
    {
        // The thread looks at the flag at least every 50 ms while it waits. It is joined before
        // the listener is closed, as it would otherwise poll a descriptor that is gone.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::vector<int> versions()
    {
        // The serving thread appends while the test reads, so a copy is handed out under the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return versions_;
    }
    std::vector<int> subscribeOptions()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return options_;
    }

  private:
    // The upper four bits of a packet's first byte are its type, the lower four its flags. In a
    // PUBLISH, bits 1 and 2 hold the QoS, so QoS 1 shows as 0x02.
    static constexpr int kConnect = 0x10, kPublish = 0x30, kSubscribe = 0x80, kLevel311 = 4;
    static constexpr int kQos1 = 0x02;

    // True only when all n bytes have come. One read may bring fewer, so it goes on from where it
    // stopped. The short poll lets a stop end the wait; a closed connection, an error or a stop
    // gives false.
    bool readAll(int fd, unsigned char* out, size_t n)
    {
        while (n > 0 && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const ssize_t got = ::read(fd, out, n);
            if (got <= 0)
                return false;
            out += got;
            n -= size_t(got);
        }
        return n == 0;
    }
    // One packet: its first byte and its body.
    bool packet(int fd, int* type, std::vector<unsigned char>* body)
    {
        unsigned char b = 0;
        if (!readAll(fd, &b, 1))
            return false;
        *type = b;
        // The length comes seven bits to a byte, lowest first, and the top bit says that another
        // byte follows. C8 01 is 72 + (1 << 7) = 200.
        size_t length = 0;
        for (int shift = 0;; shift += 7) {
            unsigned char l = 0;
            if (!readAll(fd, &l, 1))
                return false;
            length |= size_t(l & 0x7F) << shift;
            if ((l & 0x80) == 0)
                break;
        }
        body->resize(length);
        return length == 0 || readAll(fd, body->data(), length);
    }
    void client(int fd)
    {
        int type = 0;
        std::vector<unsigned char> body;
        // "MQTT" with its length, then the version.
        if (!packet(fd, &type, &body) || type != kConnect || body.size() < 7)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the version is judged, so that the test sees refused attempts as
            // well. Index 6 follows two length bytes and the four letters.
            versions_.push_back(body[6]);
        }
        const unsigned char refused[] = {0x20, 0x02, 0x00, 0x01}, accepted[] = {0x20, 0x02, 0, 0};
        if (body[6] != kLevel311) {
            (void)!::write(fd, refused, sizeof refused);
            // Returning makes serve() close the connection, which leaves the client to try again
            // with whichever version it chooses.
            return;
        }
        (void)!::write(fd, accepted, sizeof accepted);
        while (packet(fd, &type, &body)) {
            // Acknowledged, so that the gateway's stop waits for nothing.
            if ((type & 0xF0) == kPublish && (type & 0x06) == kQos1 && body.size() >= 2) {
                // The packet id follows the topic, whose length is in the first two bytes, high
                // byte first. For plant/l1/status, 15 characters, it stands at index 17 and 18.
                const size_t id = 2 + size_t(body[0] << 8 | body[1]);
                if (body.size() >= id + 2) {
                    const unsigned char ack[] = {0x40, 0x02, body[id], body[id + 1]};
                    (void)!::write(fd, ack, sizeof ack);
                }
            }
            if ((type & 0xF0) == kSubscribe && body.size() >= 3) {
                std::lock_guard<std::mutex> lock(mutex_);
                // The options byte ends a SUBSCRIBE, after the packet id and the filter. The reply
                // grants QoS 1 with a single code, which suits a request with one filter.
                options_.push_back(body.back());
                const unsigned char ack[] = {0x90, 0x03, body[0], body[1], 0x01};
                (void)!::write(fd, ack, sizeof ack);
            }
        }
    }
    void serve()
    {
        // One client at a time: a further connection waits in the queue until client() returns.
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const int fd = accept(listener_, nullptr, nullptr);
            client(fd);
            ::close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    // Atomic because the thread reads it without taking the mutex.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> versions_;
    std::vector<int> options_;
};

} // namespace

// By default the gateway tries MQTT 5 and falls back to 3.1.1, whose
// subscription carries no MQTT 5 option; asked for 5 it does not fall back,
// asked for 3.1.1 it starts there.
TEST(GatewayMqttProtocol, MqttFiveFallsBackToThreeOneOneUnlessOneWasAskedFor)
{
    // With 5 asked for, the second attempt must be 5 again, which shows that the gateway retries
    // and does not step down. With 3.1.1 asked for, one connection is enough to tell.
    const struct {
        const char* what;
        MqttProtocol protocol;
        std::vector<int> versions; // of the first two connections
        bool connects;
    } cases[] = {
        {"default", MqttProtocol::Auto, {5, 4}, true},
        {"5 asked for", MqttProtocol::V5, {5, 5}, false},
        {"3.1.1 asked for", MqttProtocol::V311, {4}, true},
    };
    for (const auto& k : cases) {
        Broker311 broker;
        Board board{sampleTags()};
        MqttConfig c;
        c.port = broker.port();
        c.base = QLatin1String(kBase);
        c.clientId = QStringLiteral("qengate-test");
        c.protocol = k.protocol;
        MqttSide mqtt(c, board);
        QString error;
        ASSERT_TRUE(mqtt.start(&error)) << error.toStdString();
        EXPECT_TRUE(eventually([&] { return broker.versions().size() >= k.versions.size(); }))
            << k.what;
        if (k.connects) {
            // A SUBSCRIBE is sent only on an accepted connection, so once its options have been
            // seen the gateway must count as connected.
            EXPECT_TRUE(eventually([&] { return !broker.subscribeOptions().empty(); })) << k.what;
            EXPECT_TRUE(mqtt.connected()) << k.what;
            const std::vector<int> options = broker.subscribeOptions();
            ASSERT_FALSE(options.empty()) << k.what;
            EXPECT_EQ(options[0], 1) << k.what; // QoS 1, nothing else
        } else {
            EXPECT_FALSE(mqtt.connected()) << k.what;
        }
        std::vector<int> versions = broker.versions();
        // Retries may add connections after the wait above, so only the leading ones are compared.
        // The list is never lengthened: too few attempts still fail.
        versions.resize(std::min(versions.size(), k.versions.size()));
        EXPECT_EQ(versions, k.versions) << k.what;
        mqtt.stop();
    }
}

// Under 3.1.1 against Debian's broker: the subscription is taken, a set
// is carried out, and the retained copy the broker hands over is refused.
TEST(GatewayMqttProtocol, UnderThreeOneOneSetsWorkAndARetainedCopyIsRefused)
{
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.start());
    // Stored before the gateway exists, so the broker hands it over as a retained message when the
    // gateway subscribes. MQTT 5 lets a subscriber decline such copies; 3.1.1 has no option for
    // that, so the gateway has to refuse it itself.
    ASSERT_EQ(run({MOSQUITTO_PUB_PATH, "-p", std::to_string(broker.port()), "-q", "1", "-r", "-t",
                   topic("set/speed"), "-m", R"({"value":9,"id":"old"})"}),
              0);
    Subscriber sub; // ready once the retained set has come
    ASSERT_TRUE(sub.start(broker.port(), topic("#")));
    // Shows that the broker has stored the set and that the subscriber is listening before the
    // gateway starts, so the refusal cannot be missed.
    ASSERT_NE(sub.next(topic("set/speed")), "");
    Board board{sampleTags()};
    FakeLine line{board};
    MqttConfig c;
    c.port = broker.port();
    c.base = QLatin1String(kBase);
    c.clientId = QStringLiteral("qengate-test");
    c.protocol = MqttProtocol::V311;
    MqttSide mqtt(c, board);
    QString error;
    ASSERT_TRUE(mqtt.start(&error)) << error.toStdString();
    EXPECT_EQ(sub.next(topic("result/speed")),
              R"({"id":"old","result":"refused","reason":"a retained set is not carried out; )"
              R"(publish sets without retain"})");
    ASSERT_EQ(publish(broker.port(), topic("set/speed"), R"({"value":5,"id":"new"})"), 0);
    EXPECT_EQ(sub.next(topic("result/speed")), R"({"id":"new","result":"ok"})");
    // One job for two sets: the retained one was answered but not written.
    EXPECT_EQ(line.jobs().size(), 1u);
}
