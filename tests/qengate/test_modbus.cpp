// The gateway's Modbus TCP server through mbpoll, with the test feeding the
// board as the poll loop would and answering writes as the PLC would.
// SPDX-License-Identifier: MIT
#include "gatewayTest.h"
#include "modbusSide.h"
#include "sideFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>

using namespace gwtest;
using namespace qengate;

namespace
{

class GatewayModbus : public ::testing::Test
{
  protected:
    void start(bool readOnly = false, int maxClients = 16, int idleSeconds = 300,
               int sendTimeoutMs = 5000)
    {
        ModbusConfig c;
        c.port = 0;
        c.readOnly = readOnly;
        c.maxClients = maxClients;
        c.idleTimeoutSeconds = idleSeconds;
        c.sendTimeoutMs = sendTimeoutMs;
        modbus = std::make_unique<ModbusSide>(c, board);
        QString error;
        ASSERT_TRUE(modbus->start(&error)) << error.toStdString();
    }
    void feedAll()
    {
        line.feed("M5", hostBytes({1}));
        line.feed("X17", hostBytes({1}));
        line.feed("D100", hostBytes({0xFE, 0xFF, 0xE9, 0xFD}));
        line.feed("D200", hostBytes({0x90, 0xEE, 0xFE, 0xFF, 0xC0, 0x3F, 0x00, 0x00, 0xFF, 0xFF,
                                     0xFF, 0xFF}));
        line.feed("32CV201", hostBytes({0x70, 0x11, 0x01, 0x00}));
    }
    // mbpoll's exit status and output for one request.
    int poll(const std::vector<std::string>& args, std::string* out)
    {
        std::vector<std::string> a = args;
        a.insert(a.end() - (writes(args) ? writeCount(args) : 0), "127.0.0.1");
        return mbpoll(modbus->port(), a, out);
    }
    static bool writes(const std::vector<std::string>& args) { return writeCount(args) > 0; }
    // Trailing values after "--" are what mbpoll writes.
    static int writeCount(const std::vector<std::string>& args)
    {
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--")
                return int(args.size() - i);
        }
        return 0;
    }

    // Members are destroyed in reverse order, so the server goes first, then the line, then the
    // board both were built on. Keep this order when adding members.
    Board board{sampleTags()};
    FakeLine line{board};
    std::unique_ptr<ModbusSide> modbus;
};

} // namespace

// ReadOnly is part of the server's configuration, while LineLost and PlcRefuses are set on the
// board and the fake line once the server runs.
enum class Setting { Normal, LineLost, PlcRefuses, ReadOnly };

// With a null area the case demands that no write job exists, and start, units and data are not
// looked at. Otherwise data is the lower-case hex of the job's host bytes.
struct ModbusCase {
    const char* what;
    Setting setting;
    std::vector<std::string> args;  // mbpoll's, without the host
    int status;                     // mbpoll's exit status
    std::vector<std::string> lines; // each must appear in mbpoll's output
    const char* area;               // the write the PLC must get; null: none
    int start;
    int units;
    const char* data;
};

// Tests are named by the case, not by its bytes.
void PrintTo(const ModbusCase& c, std::ostream* os)
{
    *os << c.what;
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one from GatewayModbus.
class GatewayModbusCases : public GatewayModbus, public ::testing::WithParamInterface<ModbusCase>
{
};

TEST_P(GatewayModbusCases, AnswerAndWhatReachesThePlc)
{
    const ModbusCase& k = GetParam();
    start(k.setting == Setting::ReadOnly);
    // Fed before the line is dropped, so in read_line_lost D100 has had a value and the error can
    // only come from the line's state, not from an address that was never polled.
    feedAll();
    if (k.setting == Setting::LineLost)
        board.setLineUp(false);
    // Has to be set before poll(), which returns only when mbpoll has ended and the write has been
    // answered.
    line.failWrites(k.setting == Setting::PlcRefuses);
    std::string out;
    EXPECT_EQ(poll(k.args, &out), k.status) << out;
    for (const std::string& l : k.lines)
        EXPECT_NE(out.find(l), std::string::npos) << "missing '" << l << "' in\n" << out;
    // The jobs are checked apart from mbpoll's status, since the two can differ: in
    // write_plc_refuses mbpoll fails although the job did reach the line.
    const std::vector<WriteJob> jobs = line.jobs();
    if (k.area == nullptr) {
        EXPECT_TRUE(jobs.empty());
        return;
    }
    // One request must become one job, even over several registers: write_int32_registers gives a
    // single job of 2 units. The ASSERT also guards the jobs[0] below.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_STREQ(jobs[0].area->name, k.area);
    EXPECT_EQ(jobs[0].start, k.start);
    EXPECT_EQ(jobs[0].units, k.units);
    EXPECT_EQ(jobs[0].data.toHex().toStdString(), k.data);
}

const char kIllegalAddress[] = "Illegal data address";
const char kGatewayTarget[] = "Target device failed to respond";

const ModbusCase kModbusCases[] = {
    // Reads from the image.
    {"read_holding_D",
     Setting::Normal,
     {"-t", "4", "-r", "100", "-c", "2"},
     0,
     {"[100]: \t65534 (-2)", "[101]: \t65001 (-535)"},
     nullptr,
     0,
     0,
     ""},
    {"read_int32_low_word_first",
     Setting::Normal,
     {"-t", "4:int", "-r", "200"},
     0,
     {"[200]: \t-70000"},
     nullptr,
     0,
     0,
     ""},
    {"read_counter_two_registers",
     Setting::Normal,
     {"-t", "4", "-r", "12002", "-c", "2"},
     0,
     {"[12002]: \t4464", "[12003]: \t1"},
     nullptr,
     0,
     0,
     ""},
    {"read_coil_M", Setting::Normal, {"-t", "0", "-r", "5"}, 0, {"[5]: \t1"}, nullptr, 0, 0, ""},
    {"read_input_X", Setting::Normal, {"-t", "1", "-r", "15"}, 0, {"[15]: \t1"}, nullptr, 0, 0, ""},
    {"read_unpolled",
     Setting::Normal,
     {"-t", "4", "-r", "0"},
     1,
     {kIllegalAddress},
     nullptr,
     0,
     0,
     ""},
    {"read_partly_unpolled",
     Setting::Normal,
     {"-t", "4", "-r", "101", "-c", "2"},
     1,
     {kIllegalAddress},
     nullptr,
     0,
     0,
     ""},
    {"read_input_registers",
     Setting::Normal,
     {"-t", "3", "-r", "100"},
     1,
     {"Illegal function"},
     nullptr,
     0,
     0,
     ""},
    {"read_line_lost",
     Setting::LineLost,
     {"-t", "4", "-r", "100"},
     1,
     {kGatewayTarget},
     nullptr,
     0,
     0,
     ""},
    // Writes, answered after the PLC's acknowledgement.
    {"write_single_register",
     Setting::Normal,
     {"-t", "4", "-r", "100", "--", "7"},
     0,
     {"Written 1 references"},
     "D",
     100,
     1,
     "0700"},
    {"write_int32_registers",
     Setting::Normal,
     {"-t", "4:int", "-r", "200", "--", "-70000"},
     0,
     {"Written 1 references"},
     "D",
     200,
     2,
     "90eefeff"},
    {"write_counter",
     Setting::Normal,
     {"-t", "4", "-r", "12002", "--", "4464", "1"},
     0,
     {"Written 2 references"},
     "32CV",
     1,
     2,
     "70110100"},
    {"write_single_coil",
     Setting::Normal,
     {"-t", "0", "-r", "5", "--", "0"},
     0,
     {"Written 1 references"},
     "M",
     5,
     1,
     "00"},
    // Refused: nothing reaches the PLC.
    {"write_coils_past_the_tag",
     Setting::Normal,
     {"-t", "0", "-r", "5", "--", "1", "0"},
     1,
     {kIllegalAddress},
     nullptr,
     0,
     0,
     ""},
    {"write_read_only_tag",
     Setting::Normal,
     {"-t", "4", "-r", "101", "--", "1"},
     1,
     {kIllegalAddress},
     nullptr,
     0,
     0,
     ""},
    {"write_a_counter_and_a_half",
     Setting::Normal,
     {"-t", "4", "-r", "12002", "--", "1", "0", "5"},
     1,
     {kIllegalAddress},
     nullptr,
     0,
     0,
     ""},
    {"write_half_a_counter",
     Setting::Normal,
     {"-t", "4", "-r", "12003", "--", "1"},
     1,
     {kIllegalAddress},
     nullptr,
     0,
     0,
     ""},
    {"write_low_half_of_a_32bit_D_tag",
     Setting::Normal,
     {"-t", "4", "-r", "200", "--", "1"},
     1,
     {kIllegalAddress},
     nullptr,
     0,
     0,
     ""},
    {"write_high_half_of_a_32bit_D_tag",
     Setting::Normal,
     {"-t", "4", "-r", "203", "--", "1"},
     1,
     {kIllegalAddress},
     nullptr,
     0,
     0,
     ""},
    {"write_discrete_input",
     Setting::Normal,
     {"-t", "1", "-r", "15", "--", "1"},
     1,
     {},
     nullptr,
     0,
     0,
     ""},
    {"write_read_only_switch",
     Setting::ReadOnly,
     {"-t", "4", "-r", "100", "--", "7"},
     1,
     {"Illegal function"},
     nullptr,
     0,
     0,
     ""},
    {"write_line_lost",
     Setting::LineLost,
     {"-t", "4", "-r", "100", "--", "7"},
     1,
     {kGatewayTarget},
     nullptr,
     0,
     0,
     ""},
    // Queued, but the PLC does not acknowledge: exception 4.
    {"write_plc_refuses",
     Setting::PlcRefuses,
     {"-t", "4", "-r", "100", "--", "7"},
     1,
     {"Slave device or server failure"},
     "D",
     100,
     1,
     "0700"},
};

INSTANTIATE_TEST_SUITE_P(Requests, GatewayModbusCases, ::testing::ValuesIn(kModbusCases),
                         [](const auto& info) { return std::string(info.param.what); });

namespace
{

// A bare connection, for clients that stay silent or send junk. The caller owns the descriptor and
// must close it. Checks here are EXPECT, since ASSERT cannot be used in a function that returns a
// value.
int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const timeval limit{10, 0}; // a read that would hang fails the test instead
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

} // namespace

TEST_F(GatewayModbus, SeveralClientsAtOnce)
{
    start();
    feedAll();
    // One client holds its connection open and idle while eight others read.
    const int idle = connectTo(modbus->port());
    // With the idle connection this makes nine clients, below the default limit of 16, so none may
    // be turned away.
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<qen_test::ChildProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<qen_test::ChildProcess>());
        ASSERT_TRUE(
            clients.back()->start({MBPOLL_PATH, "-m", "tcp", "-p", std::to_string(modbus->port()),
                                   "-0", "-1", "-t", "4", "-r", "100", "-c", "2", "127.0.0.1"}));
    }
    // Waiting starts only after all eight are running; a wait in the loop above would make them
    // read one after another.
    for (auto& c : clients) {
        EXPECT_EQ(c->wait(), 0);
        EXPECT_NE(c->out().find("[100]: \t65534 (-2)"), std::string::npos) << c->out();
    }
    ::close(idle);
}

TEST_F(GatewayModbus, ClientsBeyondTheLimitAreClosedAndGarbageHarmsNoOne)
{
    // With a single slot, one connection left behind by an earlier step is enough to shut out the
    // next client.
    start(false, 1);
    feedAll();
    std::string out;
    {
        const int holder = connectTo(modbus->port());
        // The one slot is taken: the next client's connection is closed.
        EXPECT_EQ(poll({"-t", "4", "-r", "100"}, &out), 1) << out;
        ::close(holder);
    }
    // Bytes that are no Modbus TCP request, then silence: whatever the
    // server makes of them, it stays bounded and goes on serving others.
    const int noisy = connectTo(modbus->port());
    // 300 bytes is more than the 260 of the longest Modbus TCP frame.
    const std::string junk(300, '\xff');
    ASSERT_EQ(::write(noisy, junk.data(), junk.size()), ssize_t(junk.size()));
    ::close(noisy);
    // Repeated because the server may take a moment to notice the closed sockets and free its only
    // slot; until then a new client can be refused.
    EXPECT_TRUE(eventually([&] { return poll({"-t", "4", "-r", "100"}, &out) == 0; })) << out;
    EXPECT_NE(out.find("[100]: \t65534 (-2)"), std::string::npos) << out;
}

TEST_F(GatewayModbus, ASilentClientGivesItsSlotBackAfterTheIdleTimeout)
{
    // One slot and a timeout of one second: the last poll can succeed only if the silent client
    // was really dropped.
    start(false, 1, 1);
    feedAll();
    const int silent = connectTo(modbus->port());
    const auto from = std::chrono::steady_clock::now();
    char byte;
    // 0 means the server closed the connection in an orderly way. Running into the socket's
    // 10-second receive limit would give -1 and fail here.
    EXPECT_EQ(::read(silent, &byte, 1), 0); // closed by the server
    const auto waited = std::chrono::steady_clock::now() - from;
    // The clock starts after connect() has returned, so the measured wait can be slightly shorter
    // than the server's full second; the bound leaves 100 ms for that.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
    ::close(silent);
    std::string out;
    EXPECT_TRUE(eventually([&] { return poll({"-t", "4", "-r", "100"}, &out) == 0; })) << out;
}

// Clients that send requests and never read the replies hold every slot
// only until a reply finds their buffer full for the send timeout: then
// they are closed, and a new client is served.
TEST_F(GatewayModbus, ClientsThatNeverReadAreClosedAndANewOneIsServed)
{
    constexpr int kClients = 2;
    constexpr int kSendTimeoutMs = 300;
    start(false, kClients, 300, kSendTimeoutMs);
    feedAll();
    // Read D100:2, unit 1, transaction 0, over and over.
    const uint8_t request[] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 100, 0, 2};
    std::string burst;
    for (int i = 0; i < 1000; ++i)
        burst.append(reinterpret_cast<const char*>(request), sizeof request);
    std::vector<int> hogs;
    for (int i = 0; i < kClients; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const sockaddr_in sa = loopback(modbus->port());
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        hogs.push_back(fd);
    }
    // Until neither takes more, twice in a row: both servers' sends are stuck.
    const auto full = [&] {
        bool all = true;
        for (int fd : hogs)
            all = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0 && all;
        return all;
    };
    bool stuck = false;
    for (int round = 0; round < 1000 && !stuck; ++round) {
        stuck = full();
        std::this_thread::sleep_for(std::chrono::milliseconds(kSendTimeoutMs / 10));
        stuck = full() && stuck;
    }
    ASSERT_TRUE(stuck);
    const auto from = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_TRUE(eventually([&] { return poll({"-t", "4", "-r", "100"}, &out) == 0; }, 5000)) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(3));
    for (int fd : hogs)
        ::close(fd);
}

// Every function the server does not serve is answered exception 1 with
// the exception bit set, never with a byte that reads as a normal reply;
// a code that has the bit already keeps it. The next request is served.
TEST_F(GatewayModbus, UnservedFunctionsGetExceptionOneWithTheHighBitSet)
{
    start();
    feedAll();
    const int fd = connectTo(modbus->port());
    // libmodbus takes a request's length from its function code: codes it
    // does not know carry no data.
    const struct {
        uint8_t function;
        int dataBytes;
        uint8_t answered;
    } cases[] = {{0x04, 4, 0x84}, {0x07, 0, 0x87}, {0x2B, 0, 0xAB}, {0x80, 0, 0x80},
                 {0x83, 0, 0x83}, {0x86, 0, 0x86}, {0xFF, 0, 0xFF}};
    uint8_t transaction = 0;
    for (const auto& k : cases) {
        ++transaction;
        std::vector<uint8_t> request = {0, transaction, 0, 0, 0, uint8_t(2 + k.dataBytes),
                                        1, k.function};
        request.resize(request.size() + size_t(k.dataBytes), 1);
        ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
        uint8_t reply[9] = {};
        ASSERT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply))
            << int(k.function);
        const uint8_t expected[] = {0, transaction, 0, 0, 0, 3, 1, k.answered, 1};
        EXPECT_EQ(std::memcmp(reply, expected, sizeof reply), 0) << int(k.function);
    }
    const uint8_t read[] = {0, 99, 0, 0, 0, 6, 1, 3, 0, 100, 0, 1};
    ASSERT_EQ(::write(fd, read, sizeof read), ssize_t(sizeof read));
    uint8_t reply[11] = {};
    ASSERT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));
    const uint8_t expected[] = {0, 99, 0, 0, 0, 5, 1, 3, 2, 0xFF, 0xFE};
    EXPECT_EQ(std::memcmp(reply, expected, sizeof reply), 0);
    ::close(fd);
}

// A quantity of 0 and a single-coil value other than 0xFF00 or 0x0000 are
// illegal values (exception 3), not addresses, and nothing reaches the PLC.
TEST_F(GatewayModbus, ZeroQuantitiesAndOddCoilValuesAreIllegalValues)
{
    start();
    feedAll();
    const int fd = connectTo(modbus->port());
    const struct {
        const char* what;
        uint8_t function;
        uint16_t address;
        uint16_t field; // the quantity, or the single coil's value
    } cases[] = {
        {"read holding registers, quantity 0", 0x03, 100, 0},
        {"read coils, quantity 0", 0x01, 5, 0},
        {"write single coil 0x1234", 0x05, 5, 0x1234},
        {"write single coil 0x00FF", 0x05, 5, 0x00FF},
    };
    uint8_t transaction = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ++transaction;
        const uint8_t request[] = {0,
                                   transaction,
                                   0,
                                   0,
                                   0,
                                   6,
                                   1,
                                   k.function,
                                   uint8_t(k.address >> 8),
                                   uint8_t(k.address),
                                   uint8_t(k.field >> 8),
                                   uint8_t(k.field)};
        ASSERT_EQ(::write(fd, request, sizeof request), ssize_t(sizeof request));
        uint8_t reply[9] = {};
        ASSERT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));
        const uint8_t expected[] = {0, transaction, 0, 0, 0, 3, 1, uint8_t(k.function | 0x80), 3};
        EXPECT_EQ(std::memcmp(reply, expected, sizeof reply), 0)
            << "exception " << int(reply[8]) << " to function " << int(reply[7]);
    }
    ::close(fd);
    EXPECT_TRUE(line.jobs().empty());
}

// The last element of an area is as much the PLC's as the first: read and
// written at the area's last Modbus address.
TEST(GatewayModbusAreaEnds, TheLastRegisterCoilAndCounterAreServed)
{
    std::vector<Tag> tags = sampleTags();
    const char* ends[] = {"D7999", "M7999", "32CV255"};
    for (const char* address : ends) {
        Tag t = tags.front();
        t.name = QString::fromLatin1(address).toLower();
        t.address = QLatin1String(address);
        QString why;
        ASSERT_TRUE(parseAddress(t.address, &t.area, &t.start, &why)) << why.toStdString();
        t.type = t.area->kind == ElementKind::Bit ? ValueType::Bool : ValueType::Int32;
        if (t.area->kind == ElementKind::Word16)
            t.type = ValueType::Int16;
        tags.push_back(t);
    }
    Board board{tags};
    FakeLine line{board};
    line.feed("D7999", hostBytes({0x34, 0x12}));
    line.feed("M7999", hostBytes({1}));
    line.feed("32CV255", hostBytes({0x70, 0x11, 0x01, 0x00}));
    ModbusConfig c;
    c.port = 0;
    ModbusSide modbus(c, board);
    QString error;
    ASSERT_TRUE(modbus.start(&error)) << error.toStdString();
    const struct {
        std::vector<std::string> args; // mbpoll's; the host goes before the values
        size_t host;                   // where
        const char* shown;             // a line of its output
        const char* area;              // the write the PLC must get; null: a read
        int start;
    } cases[] = {
        {{"-t", "4", "-r", "7999"}, 4, "[7999]: \t4660", nullptr, 0},
        {{"-t", "0", "-r", "7999"}, 4, "[7999]: \t1", nullptr, 0},
        {{"-t", "4", "-r", "12110", "-c", "2"}, 6, "[12110]: \t4464", nullptr, 0},
        {{"-t", "4", "-r", "7999", "--", "7"}, 4, "Written 1 references", "D", 7999},
        {{"-t", "0", "-r", "7999", "--", "0"}, 4, "Written 1 references", "M", 7999},
        {{"-t", "4", "-r", "12110", "--", "1", "0"}, 4, "Written 2 references", "32CV", 55},
    };
    size_t jobs = 0;
    for (const auto& k : cases) {
        std::vector<std::string> args = k.args;
        args.insert(args.begin() + long(k.host), "127.0.0.1");
        SCOPED_TRACE(args[3]);
        std::string out;
        EXPECT_EQ(mbpoll(modbus.port(), args, &out), 0) << out;
        EXPECT_NE(out.find(k.shown), std::string::npos) << out;
        if (k.area == nullptr)
            continue;
        const std::vector<WriteJob> done = line.jobs();
        ASSERT_EQ(done.size(), ++jobs);
        EXPECT_STREQ(done.back().area->name, k.area);
        EXPECT_EQ(done.back().start, k.start);
    }
}

// No room left for a write: busy (exception 6), so the client may try
// again, not a failure that could have reached the PLC.
TEST(GatewayModbusFullQueue, AWriteWithNoRoomLeftIsAnsweredBusy)
{
    Board board{sampleTags(), 0};
    FakeLine line{board};
    ModbusConfig c;
    c.port = 0;
    ModbusSide modbus(c, board);
    QString error;
    ASSERT_TRUE(modbus.start(&error)) << error.toStdString();
    std::string out;
    EXPECT_EQ(mbpoll(modbus.port(), {"-t", "4", "-r", "100", "127.0.0.1", "7"}, &out), 1) << out;
    EXPECT_NE(out.find("busy"), std::string::npos) << out;
    EXPECT_TRUE(line.jobs().empty());
}
