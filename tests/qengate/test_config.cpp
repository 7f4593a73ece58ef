// The gateway's configuration: what a good file gives, that flags override
// it, and that every kind of fault is refused with the file, the tag and
// what is wrong.
// SPDX-License-Identifier: MIT
#include "config.h"

#include "../qenhost/testFiles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/stat.h>

using namespace qengate;

namespace
{

// Feeds configuration texts, argument lists and environment lists to the gateway's configuration
// code and compares the resulting Config, or the error text, with what is expected. Texts go to
// parseConfigText through withTags, with kFile as a mere name that comes back in the messages.
// Whole command lines go to loadConfig, through load or directly, with real files from a TempDir.
// Good input is checked field by field. Faults inside the JSON are compared as complete messages,
// while faults of flags and files are looked for as a part of the message, which may hold a
// temporary path.
const char kFile[] = "/etc/qengate/line1.json";

QByteArray withTags(const QByteArray& tags, const QByteArray& more = "")
{
    // The brackets are added here, so a caller passes the tag objects separated by commas and
    // without a list around them.
    return "{" + more + "\"tags\": [" + tags + "]}";
}

} // namespace

TEST(GatewayConfig, GoodFileGivesTagsAndDefaults)
{
    Config c;
    QString error;
    // A fatal check, as the lines after it index c.tags: going on after a failed parse could read
    // past the end of the list.
    ASSERT_TRUE(parseConfigText(
        withTags(
            R"({"name":"speed","address":"D100","type":"int16","writable":true},
                    {"name":"count","address":"D200","type":"uint32","word_order":"high_first"},
                    {"name":"in17","address":"X17","type":"bool"},
                    {"name":"c201","address":"32CV201","type":"int32"})",
            R"("line":{"port":"tcp://127.0.0.1:5000","baud":19200,"parity":"none","poll_ms":250},
                    "mqtt":{"base":"plant/line1","refresh_s":5},
                    "modbus":{"port":1502,"read_only":true},)"),
        kFile, &c, &error))
        << error.toStdString();
    ASSERT_EQ(c.tags.size(), 4u);
    // An area that starts at 0 keeps its printed number, so D100 starts at 100. Compare X17 and
    // 32CV201 below, where the printed number and start differ.
    EXPECT_EQ(c.tags[0].start, 100);
    EXPECT_TRUE(c.tags[0].writable);
    EXPECT_EQ(c.tags[1].order, WordOrder::HighFirst);
    // A uint32 at D200 takes two 16-bit registers, D200 and D201. The overlap case further down
    // rests on the same count.
    EXPECT_EQ(c.tags[1].elements(), 2);
    // X addresses are written in base 8: X17 is 1 x 8 + 7 = 15. Reading it as decimal would poll
    // another input without any error.
    EXPECT_EQ(c.tags[2].start, 15); // octal
    // start counts from the first element of the area, not from zero. 32CV begins at 32CV200, so
    // 201 - 200 = 1.
    EXPECT_EQ(c.tags[3].start, 1);
    EXPECT_EQ(c.tags[3].units(), 2);
    // The file's word "none" is stored as the single letter the serial settings use.
    EXPECT_EQ(c.line.line.parity, 'N');
    EXPECT_EQ(c.line.line.baud, 19200);
    EXPECT_EQ(c.line.pollMs, 250);
    EXPECT_EQ(c.mqtt.base, QStringLiteral("plant/line1"));
    EXPECT_EQ(c.mqtt.refreshSeconds, 5);
    EXPECT_EQ(c.modbus.port, 1502);
    EXPECT_TRUE(c.modbus.readOnly);
    EXPECT_EQ(c.modbus.address, QStringLiteral("127.0.0.1")); // loopback unless told
    // Not set in the text above, so this is the default; --max-per-frame accepts 1 to 64.
    EXPECT_EQ(c.line.maxPerFrame, 32);
    EXPECT_FALSE(c.tags[0].scaled());
    // 0 is a period a tag may give itself (poll_ms runs from 0 to 3600000), so the mark for "none
    // given" has to lie outside that range.
    EXPECT_EQ(c.tags[0].pollMs, -1); // the line's

    // The same Config is parsed into again. The checks on c.tags[0] and c.tags[1] below hold only
    // if a parse replaces the earlier four tags; if it appended, index 0 would still be "speed".
    ASSERT_TRUE(parseConfigText(
        withTags(R"({"name":"t","address":"D0","type":"int16","unit":"°C","scale":0.1,
                     "offset":-40,"deadband":0.5,"description":"Oil temperature","poll_ms":2000},
                    {"name":"m","address":"M0","type":"bool","description":"Motor on"})"),
        kFile, &c, &error))
        << error.toStdString();
    EXPECT_EQ(c.tags[0].unit, QStringLiteral("°C"));
    // Comparing doubles for equality is right here: 0.1 in the JSON and 0.1 in C++ both become the
    // double nearest to it, with no arithmetic in between.
    EXPECT_EQ(c.tags[0].scale, 0.1);
    EXPECT_EQ(c.tags[0].offset, -40);
    EXPECT_EQ(c.tags[0].deadband, 0.5);
    EXPECT_EQ(c.tags[0].description, QStringLiteral("Oil temperature"));
    EXPECT_EQ(c.tags[0].pollMs, 2000);
    EXPECT_EQ(c.tags[1].description, QStringLiteral("Motor on"));

    // "sim" names the built-in simulator, as no port does.
    ASSERT_TRUE(parseConfigText(
        withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("line":{"port":"sim"},)"),
        kFile, &c, &error))
        << error.toStdString();
    // The word "sim" is not kept: an empty port is how the parsed configuration says that the
    // simulator is wanted.
    EXPECT_TRUE(c.line.port.isEmpty());
}

// TLS moves the default port to 8883 unless one is given; the protocol is
// 5 with a fall back to 3.1.1 unless one is named.
TEST(GatewayConfig, TlsAndProtocolFieldsAndTheirDefaults)
{
    // Each row is the "mqtt" section as JSON, then what it must give. The second row shows that an
    // empty "tls" object is enough to switch TLS on and to move the port to 8883. The third shows
    // that a port given by hand, 9883, is kept although TLS is on.
    const struct {
        const char* mqtt;
        bool tls;
        int port;
        MqttProtocol protocol;
        const char* caFile;
    } cases[] = {
        {R"({})", false, 1883, MqttProtocol::Auto, ""},
        {R"({"tls":{}})", true, 8883, MqttProtocol::Auto, ""},
        {R"({"tls":{"ca_file":"/etc/ca.pem"},"port":9883,"protocol":"5"})", true, 9883,
         MqttProtocol::V5, "/etc/ca.pem"},
        {R"({"protocol":"3.1.1"})", false, 1883, MqttProtocol::V311, ""},
    };
    for (const auto& k : cases) {
        Config c;
        QString error;
        // A failed parse ends the whole test, so the rows after it are not tried. The checks below
        // do not stop the loop, and each prints its row's JSON to tell the rows apart.
        ASSERT_TRUE(parseConfigText(withTags(R"({"name":"a","address":"D0","type":"int16"})",
                                             QByteArray("\"mqtt\":") + k.mqtt + ","),
                                    kFile, &c, &error))
            << k.mqtt << ": " << error.toStdString();
        EXPECT_EQ(c.mqtt.tls.enabled, k.tls) << k.mqtt;
        EXPECT_EQ(c.mqtt.port, k.port) << k.mqtt;
        EXPECT_EQ(c.mqtt.protocol, k.protocol) << k.mqtt;
        EXPECT_EQ(c.mqtt.tls.caFile, QLatin1String(k.caFile)) << k.mqtt;
    }
}

// One text that must be refused, and why. The field what is also turned into the test's name, so
// two cases may not differ merely in spaces or punctuation.
struct BadCase {
    const char* what;
    QByteArray json;
    const char* message; // the whole text after "FILE: "
};

// Tests are named by the case, not by its bytes.
void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.what;
}

// Holds no state of its own: it exists to hand one BadCase to each run of the test body, so a
// failing case is reported by itself and can be run alone.
class GatewayConfigRefused : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(GatewayConfigRefused, WithFileTagAndReason)
{
    Config c;
    QString error;
    EXPECT_FALSE(parseConfigText(GetParam().json, kFile, &c, &error));
    // The complete text is compared, so a reworded message in the configuration code has to be
    // changed here too. For the text {} the error must read "/etc/qengate/line1.json: tags: must
    // be a list of at least one tag".
    EXPECT_EQ(error.toStdString(), std::string(kFile) + ": " + GetParam().message);
}

// The line's rates are the host tools' one table; the file is held to it.
const char kBaudRefused[] =
    "line.baud: must be a rate the line supports: 50 75 110 134 150 200 300 600 1200 1800 2400 "
    "4800 9600 19200 38400 57600 115200 230400 460800 500000 576000 921600 1000000 1152000 1500000 "
    "2000000 2500000 3000000 3500000 4000000";

// Give a new row a single fault, since the whole message is compared and a second fault could be
// the one reported. A tag is named by its index, tags[0], while its name is unusable, and by its
// name after that. A newline in a refused address is shown as a backslash and an n, whereas the
// base and port messages carry the newline itself. The baud rows share one message: text,
// fraction, 1e300 and a rate missing from the table are all told the list of rates.
const BadCase kBadCases[] = {
    {"not JSON", "{\n\"tags\": [,]}", "line 2: not JSON: illegal value"},
    {"field given twice",
     withTags(R"({"name":"a","address":"D0","type":"int16"})",
              "\"line\":{\"baud\":9600},\n\"line\":{\"baud\":19200},"),
     "line 2: the field 'line' is given twice in one object"},
    {"control character in a field name",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", "\n\"dr\x01\":{},"),
     "line 2: a control character (0x01) is not allowed here; in a text, JSON writes it as "
     "\\u0001"},
    {"no tags", "{}", "tags: must be a list of at least one tag"},
    {"unknown top field",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("lines":{},)"),
     "unknown field 'lines'"},
    {"unknown field of a section",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("mqtt":{"tsl":{}},)"),
     "mqtt: unknown field 'tsl'"},
    {"tls not an object",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("mqtt":{"tls":true},)"),
     "mqtt.tls: must be an object"},
    {"unknown tls field",
     withTags(R"({"name":"a","address":"D0","type":"int16"})",
              R"("mqtt":{"tls":{"insecure":true}},)"),
     "mqtt.tls: unknown field 'insecure'"},
    {"certificate without its key",
     withTags(R"({"name":"a","address":"D0","type":"int16"})",
              R"("mqtt":{"tls":{"cert_file":"/etc/qengate/gw.pem"}},)"),
     "mqtt.tls: cert_file and key_file go together (the gateway's own certificate and its "
     "key), or neither"},
    {"unknown protocol",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("mqtt":{"protocol":"3.1"},)"),
     "mqtt.protocol: must be \"5\" or \"3.1.1\", not '3.1'"},
    {"protocol as a number",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("mqtt":{"protocol":5},)"),
     "mqtt.protocol: must be a text"},
    {"scale of 0", withTags(R"({"name":"a","address":"D0","type":"int16","scale":0})"),
     "tag 'a': scale must not be 0: a set could not be converted back"},
    {"scale not a number", withTags(R"({"name":"a","address":"D0","type":"int16","scale":"2"})"),
     "tag 'a': scale: must be a number"},
    {"negative deadband", withTags(R"({"name":"a","address":"D0","type":"int16","deadband":-1})"),
     "tag 'a': deadband must be 0 or more"},
    {"scaled bool", withTags(R"({"name":"a","address":"M0","type":"bool","offset":1})"),
     "tag 'a': offset applies to numbers, not to a bool tag"},
    {"bool with a unit", withTags(R"({"name":"a","address":"M0","type":"bool","unit":"V"})"),
     "tag 'a': unit applies to numbers, not to a bool tag"},
    {"poll_ms out of range", withTags(R"({"name":"a","address":"D0","type":"int16","poll_ms":-5})"),
     "tag 'a': poll_ms: must be a whole number from 0 to 3600000"},
    {"discovery prefix with a wildcard",
     withTags(R"({"name":"a","address":"D0","type":"int16"})",
              R"("discovery":{"enabled":true,"prefix":"ha/#"},)"),
     "discovery.prefix: 'ha/#' is not a topic prefix (no '+', '#', no leading or trailing '/', "
     "no empty level)"},
    {"discovery node id of two levels",
     withTags(R"({"name":"a","address":"D0","type":"int16"})",
              R"("discovery":{"enabled":true,"node_id":"a/b"},)"),
     "discovery.node_id: 'a/b' must be letters, digits, '_' or '-'"},
    {"two tags with one discovery object id",
     withTags(R"({"name":"a.b","address":"D0","type":"int16"},
                 {"name":"a_b","address":"D1","type":"int16"})",
              R"("discovery":{"enabled":true},)"),
     "tag 'a_b': its discovery object id 'a_b' is that of tag 'a.b' ('.' becomes '_'); rename "
     "one"},
    {"discovery without mqtt",
     withTags(R"({"name":"a","address":"D0","type":"int16"})",
              R"("mqtt":{"enabled":false},"discovery":{"enabled":true},)"),
     "discovery: needs mqtt, which is disabled"},
    {"unknown discovery field",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("discovery":{"retain":true},)"),
     "discovery: unknown field 'retain'"},
    {"unknown tag field",
     withTags(R"({"name":"a","address":"D0","type":"int16","writeable":true})"),
     "tag 'a': unknown field 'writeable'"},
    {"bad name", withTags(R"({"name":"a/b","address":"D0","type":"int16"})"),
     "tags[0]: name must be 1 to 64 letters, digits, '_', '-' or '.'"},
    {"name ending in a newline", withTags(R"({"name":"a\n","address":"D0","type":"int16"})"),
     "tags[0]: name must be 1 to 64 letters, digits, '_', '-' or '.'"},
    {"no address", withTags(R"({"name":"a","type":"int16"})"), "tag 'a': address is missing"},
    {"lower-case area", withTags(R"({"name":"a","address":"d0","type":"int16"})"),
     "tag 'a': address 'd0': no area is called 'd'"},
    {"unknown area", withTags(R"({"name":"a","address":"Q0","type":"int16"})"),
     "tag 'a': address 'Q0': no area is called 'Q'"},
    {"address ending in a newline", withTags(R"({"name":"a","address":"D0\n","type":"int16"})"),
     "tag 'a': address 'D0\\n' is not an area name followed by a number"},
    {"octal digit 8", withTags(R"({"name":"a","address":"X18","type":"bool"})"),
     "tag 'a': address 'X18': '18' is not an octal number"},
    {"past the area", withTags(R"({"name":"a","address":"D8000","type":"int16"})"),
     "tag 'a': address 'D8000' is outside D0 to D7999"},
    {"below the area", withTags(R"({"name":"a","address":"32CV199","type":"int32"})"),
     "tag 'a': address '32CV199' is outside 32CV200 to 32CV255"},
    {"no type", withTags(R"({"name":"a","address":"D0"})"),
     "tag 'a': type is missing (bool, int16, uint16, int32, uint32 or float32)"},
    {"unknown type", withTags(R"({"name":"a","address":"D0","type":"int8"})"),
     "tag 'a': unknown type 'int8' (bool, int16, uint16, int32, uint32 or float32)"},
    {"bool on a register", withTags(R"({"name":"a","address":"D0","type":"bool"})"),
     "tag 'a': type bool does not fit area D (int16, uint16, int32, uint32 or float32)"},
    {"number on a bit", withTags(R"({"name":"a","address":"M0","type":"int16"})"),
     "tag 'a': type int16 does not fit area M (bool)"},
    {"32 bits on TV", withTags(R"({"name":"a","address":"TV0","type":"int32"})"),
     "tag 'a': type int32 does not fit area TV (int16 or uint16)"},
    {"float on a counter", withTags(R"({"name":"a","address":"32CV200","type":"float32"})"),
     "tag 'a': type float32 does not fit area 32CV (int32 or uint32)"},
    {"32 bits at the last D", withTags(R"({"name":"a","address":"D7999","type":"float32"})"),
     "tag 'a': D7999 needs two registers and D7999 is the area's last"},
    {"writable X", withTags(R"({"name":"a","address":"X0","type":"bool","writable":true})"),
     "tag 'a': area X cannot be written"},
    {"word order on 16 bits",
     withTags(R"({"name":"a","address":"D0","type":"int16","word_order":"high_first"})"),
     "tag 'a': word_order applies only to 32-bit types on \"D\""},
    {"bad word order", withTags(R"({"name":"a","address":"D0","type":"int32","word_order":"big"})"),
     "tag 'a': word_order must be low_first or high_first, not 'big'"},
    {"writable not a bool",
     withTags(R"({"name":"a","address":"D0","type":"int16","writable":"yes"})"),
     "tag 'a': writable: must be true or false"},
    {"same name twice",
     withTags(
         R"({"name":"a","address":"D0","type":"int16"},{"name":"a","address":"D1","type":"int16"})"),
     "tag 'a': the name is used twice"},
    {"overlap of a 32-bit tag",
     withTags(
         R"({"name":"a","address":"D0","type":"int32"},{"name":"b","address":"D1","type":"int16"})"),
     "tag 'b': D1 is already read by tag 'a'"},
    {"baud out of range",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("line":{"baud":10},)"),
     kBaudRefused},
    {"baud off the line's rates",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("line":{"baud":12345},)"),
     kBaudRefused},
    {"baud beyond any integer",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("line":{"baud":1e300},)"),
     kBaudRefused},
    {"baud not whole",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("line":{"baud":9600.5},)"),
     kBaudRefused},
    {"baud as a text",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("line":{"baud":"9600"},)"),
     kBaudRefused},
    {"five data bits",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("line":{"data_bits":5},)"),
     "line.data_bits: must be 7 or 8"},
    {"station past a byte",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("driver":{"station":256},)"),
     "driver.station: must be a whole number from 0 to 255"},
    {"timeout past ten minutes",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("line":{"timeout_ms":600001},)"),
     "line.timeout_ms: must be a whole number from 1 to 600000"},
    {"empty driver path",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("driver":{"path":""},)"),
     "driver.path: empty path"},
    {"parity",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("line":{"parity":"mark"},)"),
     "line.parity: 'mark' is not none, even or odd"},
    {"tcp without port",
     withTags(R"({"name":"a","address":"D0","type":"int16"})",
              R"("line":{"port":"tcp://127.0.0.1"},)"),
     "line.port: tcp://127.0.0.1: the port is missing; expected tcp://HOST:PORT"},
    {"tcp port ending in a newline",
     withTags(R"({"name":"a","address":"D0","type":"int16"})",
              R"("line":{"port":"tcp://127.0.0.1:5000\n"},)"),
     "line.port: '5000\n' is not a port number"},
    {"password in the file",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("mqtt":{"password":"x"},)"),
     "mqtt: user name and password go in credentials_file or the environment "
     "(QENGATE_MQTT_USERNAME, QENGATE_MQTT_PASSWORD), not in the configuration"},
    {"wildcard in base",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("mqtt":{"base":"plant/#"},)"),
     "mqtt.base: 'plant/#' is not a topic prefix (no '+', '#', no leading or trailing '/', no "
     "empty level)"},
    {"base ending in a newline",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("mqtt":{"base":"plant\n"},)"),
     "mqtt.base: 'plant\n' is not a topic prefix (no '+', '#', no leading or trailing '/', no "
     "empty level)"},
    {"empty level in base",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("mqtt":{"base":"plant//l1"},)"),
     "mqtt.base: 'plant//l1' is not a topic prefix (no '+', '#', no leading or trailing '/', no "
     "empty level)"},
    {"empty broker host",
     withTags(R"({"name":"a","address":"D0","type":"int16"})", R"("mqtt":{"host":""},)"),
     "mqtt.host: the broker's host name or address is empty"},
    {"32 bits with one register per frame",
     withTags(R"({"name":"a","address":"D0","type":"int32"})", R"("driver":{"max_per_frame":1},)"),
     "tag 'a': a 32-bit tag needs driver.max_per_frame 2 or more, so that it is read and "
     "written in one frame"},
    {"modbus address not IPv4",
     withTags(R"({"name":"a","address":"D0","type":"int16"})",
              R"("modbus":{"address":"localhost"},)"),
     "modbus.address: 'localhost' is not an IPv4 address"},
    {"nothing served",
     withTags(R"({"name":"a","address":"D0","type":"int16"})",
              R"("mqtt":{"enabled":false},"modbus":{"enabled":false},)"),
     "both mqtt and modbus are disabled: the gateway would serve nobody"},
};

// Makes one test of each row, with a name built from its what field: "no tags" runs as
// Cases/GatewayConfigRefused.WithFileTagAndReason/no_tags. A row added to the table needs nothing
// more here.
INSTANTIATE_TEST_SUITE_P(Cases, GatewayConfigRefused, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) {
                             std::string n = info.param.what;
                             // GoogleTest takes only letters, digits and underscores in such a
                             // name, and refuses two equal ones. The cast is needed because
                             // std::isalnum is undefined for a negative char other than EOF, and
                             // plain char may be signed.
                             for (char& ch : n)
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

namespace
{

// Runs loadConfig as the program's main would, with args[0] as the program's name. The environment
// is passed in as "NAME=value" entries, so a test does not touch that of its own process. The
// result is true for Loaded::Run alone: a refusal, but also an answered --help or --version, gives
// false.
bool load(std::vector<std::string> args, const QStringList& env, Config* c, QString* error)
{
    // args is taken by value so that its characters are writable and belong to this call. The
    // pointers lead into those strings, so args must not grow or change before loadConfig returns,
    // and the loop must take each string by reference: a pointer into a copy would dangle.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    return loadConfig(int(argv.size()), argv.data(), env, c, error) == Loaded::Run;
}

} // namespace

// A tag named like one of the gateway's own topics would take its place
// or stand beside it; "." and ".." read as paths. Names that merely hold
// those words are fine.
TEST(GatewayConfig, NamesOfTheGatewaysOwnTopicsAreRefused)
{
    // The last three rows guard against matching too much. "status2" and "set.point" merely
    // contain a reserved word, and "a." contains a dot without being made of dots only, so the
    // comparison has to be with the whole name.
    const struct {
        const char* name;
        bool refused;
    } cases[] = {{"status", true},   {"line", true},       {"set", true},
                 {"result", true},   {".", true},          {"..", true},
                 {"status2", false}, {"set.point", false}, {"a.", false}};
    for (const auto& k : cases) {
        Config c;
        QString error;
        const bool parsed = parseConfigText(
            withTags(QByteArray(R"({"name":")") + k.name + R"(","address":"D0","type":"int16"})"),
            kFile, &c, &error);
        // Checks both directions at once: a refused name must not parse, and a permitted one must.
        // The message is compared afterwards for the refused ones alone.
        EXPECT_EQ(parsed, !k.refused) << k.name << ": " << error.toStdString();
        if (k.refused) {
            // Giving both values to one arg call fills %1 and %2 in a single pass, so a percent
            // sign in the first could not be taken for a place marker.
            EXPECT_EQ(error, QStringLiteral("%1: tag '%2': the name is one of the gateway's own "
                                            "topics (status, line, set, result) or only dots; "
                                            "choose another")
                                 .arg(QLatin1String(kFile), QLatin1String(k.name)));
        }
    }
}

TEST(GatewayConfig, FlagsOverrideTheFileAndCredentialsNeverComeFromIt)
{
    TempDir dir;
    // The file's base, broker port and Modbus port all differ from those of the flags below, so a
    // flag that was ignored would show up as "a", 1883 or 1502.
    const std::string file =
        dir.file("gw.json", R"({"mqtt":{"base":"a","port":1883},"modbus":{"port":1502},
                      "tags":[{"name":"t","address":"D0","type":"int16"}]})");
    Config c;
    QString error;
    ASSERT_TRUE(load({"qengate",
                      "--config",
                      file,
                      "--base",
                      "b/c",
                      "--mqtt-port",
                      "2883",
                      "--modbus-port",
                      "0",
                      "--port",
                      "tcp://127.0.0.1:9",
                      "--read-only",
                      "--max-per-frame",
                      "8",
                      "--retries",
                      "5",
                      "--station",
                      "3",
                      "--timeout",
                      "250",
                      "--poll",
                      "100",
                      "--refresh",
                      "7",
                      "--log-level",
                      "notice"},
                     {"QENGATE_MQTT_USERNAME=env-user", "QENGATE_MQTT_PASSWORD=env-pw"}, &c,
                     &error))
        << error.toStdString();
    EXPECT_EQ(c.mqtt.base, QStringLiteral("b/c"));
    EXPECT_EQ(c.mqtt.port, 2883);
    // 0 is accepted for Modbus, where it lets the system choose a free port, while --mqtt-port
    // starts at 1. It must also not be mistaken for "flag not given", which would leave the file's
    // 1502.
    EXPECT_EQ(c.modbus.port, 0);
    EXPECT_TRUE(c.modbus.readOnly);
    EXPECT_EQ(c.line.port, QStringLiteral("tcp://127.0.0.1:9"));
    EXPECT_EQ(c.line.maxPerFrame, 8);
    EXPECT_EQ(c.line.retries, 5);
    EXPECT_EQ(c.line.station, 3);
    EXPECT_EQ(c.line.timeoutMs, 250);
    EXPECT_EQ(c.line.pollMs, 100);
    EXPECT_EQ(c.mqtt.refreshSeconds, 7);
    EXPECT_EQ(c.logLevel, LogLevel::Notice);
    EXPECT_EQ(c.mqtt.username, QStringLiteral("env-user"));
    EXPECT_EQ(c.mqtt.password, QStringLiteral("env-pw"));
    // No client id is given anywhere, so it is made from the base, and from the final one: built
    // before the flags were applied it would be "qengate-a".
    EXPECT_EQ(c.mqtt.clientId, QStringLiteral("qengate-b/c"));

    // A credentials file wins over the environment.
    const std::string cred = dir.file("cred", "file-user\nfile-pw\n");
    chmod(cred.c_str(), 0640); // its group may read it
    // The same Config still holds env-user and env-pw from the load above, and the environment
    // names a user again. Both checks below therefore fail unless the file's two lines take the
    // place of what was there.
    ASSERT_TRUE(load({"qengate", "--config", file, "--credentials", cred},
                     {"QENGATE_MQTT_USERNAME=env-user"}, &c, &error))
        << error.toStdString();
    EXPECT_EQ(c.mqtt.username, QStringLiteral("file-user"));
    // The first line is the user name and the second the password, each without its line end; a
    // newline left on the password would make the login fail.
    EXPECT_EQ(c.mqtt.password, QStringLiteral("file-pw"));

    // No MQTT, no discovery: the flag is not refused for the file's discovery.
    const std::string discovering = dir.file("disc.json", R"({"discovery":{"enabled":true},
                      "tags":[{"name":"t","address":"D0","type":"int16"}]})");
    // Written in the file, discovery with MQTT off is refused ("discovery: needs mqtt, which is
    // disabled"). Given as a flag, --no-mqtt has to switch discovery off too before that rule is
    // applied. Modbus stays on by default, so the gateway still has somebody to serve.
    ASSERT_TRUE(load({"qengate", "--config", discovering, "--no-mqtt"}, {}, &c, &error))
        << error.toStdString();
    EXPECT_FALSE(c.mqtt.enabled);
    EXPECT_FALSE(c.discovery.enabled);
}

TEST(GatewayConfig, BadFlagsAndFilesAreRefused)
{
    TempDir dir;
    const std::string file =
        dir.file("gw.json", R"({"tags":[{"name":"t","address":"D0","type":"int16"}]})");
    // Holds just a line end, so its first line is empty. It gets mode 0600 so that the refusal
    // comes from its content and not from its permissions.
    const std::string empty = dir.file("empty-cred", "\n");
    chmod(empty.c_str(), 0600);
    // The content is good here and in the next file, so the mode alone is at fault: 0644 lets
    // others read it. With 0660 it is the group's right to write that counts, as 0640 is accepted
    // in the test above.
    const std::string shared = dir.file("shared-cred", "user\npassword\n");
    chmod(shared.c_str(), 0644);
    const std::string groupWritable = dir.file("group-cred", "user\npassword\n");
    chmod(groupWritable.c_str(), 0660);
    // message is a std::string, unlike in the other tables, because one row puts the temporary
    // path into it at run time. The limits are tried just past their end, as with 65 where 64 is
    // the most, and "Warning" shows that level names are matched by case.
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"qengate"}, "--config FILE is required"},
        {{"qengate", "--config", dir.file("missing.json")}, "cannot read"},
        {{"qengate", "--config", file, "--mqtt-port", "70000"},
         "--mqtt-port: must be a whole number from 1 to 65535"},
        {{"qengate", "--config", file, "--max-per-frame", "65"},
         "--max-per-frame: '65' is not a number from 1 to 64"},
        {{"qengate", "--config", file, "--baud", "12345"},
         "--baud: 12345 is not a rate the line supports"},
        {{"qengate", "--config", file, "--data-bits", "5"}, "--data-bits: '5' is not 7 or 8"},
        {{"qengate", "--config", file, "--port", "tcp://127.0.0.1"}, "the port is missing"},
        {{"qengate", "--config", file, "--base", "x/+"}, "mqtt.base: 'x/+' is not a topic prefix"},
        {{"qengate", "--config", file, "--password", "x"}, "Unknown option 'password'"},
        {{"qengate", "--config", file, "--credentials", empty},
         "the first line must hold the user name"},
        {{"qengate", "--config", file, "stray"}, "unexpected argument 'stray'"},
        {{"qengate", "--config", file, "--log-level", "Warning"},
         "--log-level: 'Warning' is not error, warning, notice, info or debug"},
        {{"qengate", "--config", file, "--credentials", shared},
         shared + ": other users may read or change the credentials (mode 0644); make it "
                  "readable by the gateway's user only (chmod 600)"},
        {{"qengate", "--config", file, "--credentials", groupWritable}, "(mode 0660)"},
    };
    for (const auto& k : cases) {
        Config c;
        QString error;
        EXPECT_FALSE(load(k.args, {}, &c, &error)) << k.message;
        // Looks for a part of the text, since what stands around it can include a temporary path.
        EXPECT_NE(error.toStdString().find(k.message), std::string::npos)
            << error.toStdString() << " / expected: " << k.message;
    }
}

// --help and --version are answers, not exits: the program decides its status.
TEST(GatewayConfig, HelpAndVersionAreAnsweredWithTheirText)
{
    // The help names the program as Qt's parser does, from the application.
    char name[] = "qengate";
    // QCoreApplication keeps a reference to the count and the pointer to this array, so name,
    // appArgv and appArgc are locals declared before app and thus outlive it. The name is a char
    // array because argv needs writable characters.
    char* appArgv[] = {name, nullptr};
    int appArgc = 1;
    QCoreApplication app(appArgc, appArgv);
    Config c;
    QString text;
    std::vector<std::string> help{"qengate", "--help"}, version{"qengate", "--version"};
    // loadConfig is called directly, as load would turn Help, Version and a refusal into the same
    // false.
    std::vector<char*> argv;
    for (std::string& a : help)
        argv.push_back(a.data());
    // The last parameter, which carries the error elsewhere, brings back the help text here.
    EXPECT_EQ(loadConfig(int(argv.size()), argv.data(), {}, &c, &text), Loaded::Help);
    // The line's options and their limits come from the host tools' table.
    EXPECT_TRUE(text.contains(QStringLiteral("--data-bits"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("0 to 255"))) << text.toStdString();
    // Drops the pointers to the help arguments; without this the second call would still see
    // --help.
    argv.clear();
    for (std::string& a : version)
        argv.push_back(a.data());
    EXPECT_EQ(loadConfig(int(argv.size()), argv.data(), {}, &c, &text), Loaded::Version);
    // Compared as a whole, so the help text left in the variable by the first call must be
    // replaced, not added to. The version comes from the build's own macro, so a new release needs
    // no change here.
    EXPECT_EQ(text, QStringLiteral("qengate %1\n").arg(QLatin1String(QEN_VERSION)));
}
