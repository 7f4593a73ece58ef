// The gateway's figures, each measured in one run: change-to-subscriber
// delay against the line's exchange time, Modbus TCP reads served from the
// image against a plain libmodbus server, and fifty gateways into one
// broker. Not a Google Benchmark program: every figure needs real
// processes (mosquitto, plcsim, qengate), started and stopped by pid.
//
//   bench_gateway OUT_DIR [--quick|--smoke] every figure; OUT_DIR/gateway.json
//                                        (--smoke: each briefly, for ctest)
//   bench_gateway OUT_DIR --tls [--quick] TLS beside clear text, and MQTT 5
//                                        requests; OUT_DIR/gateway-tls.json
//   bench_gateway --plain-server PORT    the reference Modbus server
// SPDX-License-Identifier: MIT
#include "childProcess.h"
#include "../tests/qenhost/testFiles.h"
#include "../tests/qengate/loopback.h"

#include <modbus/modbus.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
// Loopback ports and waiting, as the gateway's tests do them.
using gwtest::accepts;
using gwtest::eventually;
using gwtest::freePort;

constexpr int kRegisters = 32;      // per Modbus read
constexpr int kModbusClients = 8;   // at once
constexpr int kGateways = 50;       // into one broker
constexpr int kBaud = 115200;       // the paced line
// One character on the line is a start bit, seven data bits, a parity bit and a stop bit: 1 + 7 +
// 1 + 1 = 10.
constexpr int kBitsPerChar = 10;    // 7E1
constexpr int kReadFrameChars = 13; // a block read request
constexpr int kReplyOverhead = 4;   // STX, ETX, two checksum characters
constexpr int kMaxClientsPlain = 64;
// Goes to the simulators as --tick and serves again in measureScale as the longest time between
// two reads that still counts as a loss, so both uses have to keep the same value.
constexpr int kScaleTickMs = 100;    // the scale figure's simulators count this often
// Missing this ratio changes the printed verdict but not the exit status. The "target >= 0.8" in
// main's output is literal text, so a new value has to be entered there too.
constexpr double kRatioTarget = 0.8; // Modbus reads: qengate against the plain server

// Set at the start of main from /proc/self/exe; measureModbus starts this same program again with
// --plain-server.
std::string g_self;    // this program, for the plain server
// Filled in by main from the directory of this program, before a figure is measured; startGateway
// writes the simulator and driver paths into each gateway's configuration.
std::string g_qengate; // paths of the programs under measurement
std::string g_plcsim;
std::string g_driver;
// The TLS figures' brokers send without delay: a request's response would
// wait for a delayed acknowledgement (docs/gateway.md).
bool g_brokerNoDelay = false;

// Wall-clock time, not the steady clock, because it is subtracted from the "ts" that another
// process wrote into its message. Both processes run on this machine and so share the clock; a
// clock step during a run would show up as delay.
int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Nearest-rank percentile, with p from 0 to 1. The vector is taken by value because sorting
// reorders it, and callers ask for several percentiles of the same samples. No samples give 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Adding 0.5 before the cut to size_t rounds to the nearest index. With 5 samples and p = 0.5
    // the index is 4 * 0.5 + 0.5 = 2.5, cut to 2, the middle one; with 100 samples and p = 0.99 it
    // is 98.51, cut to 98.
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// For an even count this is the upper of the two middle values, not their mean: 4 samples give
// index 3 * 0.5 + 0.5 = 2, the third.
double median(std::vector<double> v)
{
    return percentile(std::move(v), 0.5);
}

// "2026-12-24T07:00:00.123456Z" into microseconds since the epoch.
bool parseTs(const std::string& payload, int64_t* us)
{
    // Finds the first "ts" field by plain text search, so the key, colon and opening quote must
    // stand together without spaces. On failure *us keeps its old value, which is why callers set
    // it to 0 first.
    const size_t at = payload.find("\"ts\":\"");
    if (at == std::string::npos)
        return false;
    tm t{};
    int micro = 0;
    // The 6 skips the characters of "ts":" up to the year. The fraction is read as a whole number
    // of microseconds, so it must have six digits: ".5Z" would give 5, not 500000.
    if (std::sscanf(payload.c_str() + at + 6, "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &t.tm_year, &t.tm_mon,
                    &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &micro) != 7)
        return false;
    // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm
    // then reads the fields as UTC, as the Z says, whatever the machine's time zone.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    *us = int64_t(timegm(&t)) * 1000000 + micro;
    return true;
}

// Number after the first "value": in the payload, whose 8 characters are skipped. atoll stops at
// the first character that is not part of the number, so the rest of the JSON does no harm; a
// payload without the key gives -1.
long long valueOf(const std::string& payload)
{
    const size_t at = payload.find("\"value\":");
    return at == std::string::npos ? -1 : std::atoll(payload.c_str() + at + 8);
}

// A CA of the bench's own and the broker's certificate for 127.0.0.1 (EC
// keys, made by openssl).
struct Certificates {
    // Paths, not contents: the files lie in the TempDir given to makeCertificates, which therefore
    // has to outlive each broker and client that uses them.
    std::string ca, brokerCert, brokerKey;
    // True once the three openssl runs have all exited with 0. The paths are filled in either way,
    // so test this before using them.
    bool ok = false;
};

// Works in three steps: a self-signed CA with its key, then a key and signing request for the
// broker, then the CA's signature on that request. Each step reads files written by the one
// before, so the && chain also stops at the first failure.
Certificates makeCertificates(const TempDir& dir)
{
    Certificates c;
    // Runs one openssl command and waits for it. The arguments are taken by value because the
    // program's path is put in front of them.
    const auto openssl = [](std::vector<std::string> args) {
        args.insert(args.begin(), OPENSSL_PATH);
        qen_test::ChildProcess p;
        return p.start(args) && p.wait() == 0;
    };
    const std::string caKey = dir.file("ca.key"), csr = dir.file("broker.csr");
    const std::string ext = dir.file("broker.ext", "subjectAltName=IP:127.0.0.1\n");
    c.ca = dir.file("ca.pem");
    c.brokerKey = dir.file("broker.key");
    c.brokerCert = dir.file("broker.pem");
    // Shared by the CA's and the broker's request. -nodes leaves the private keys without a
    // passphrase, so neither the signing step nor the broker stops to ask for one.
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                            "-nodes"};
    std::vector<std::string> ca = {"req", "-x509",   "-subj", "/CN=bench-ca", "-days",
                                   "2",   "-keyout", caKey,   "-out",         c.ca};
    std::vector<std::string> req = {"req",       "-subj", "/CN=broker", "-keyout",
                                    c.brokerKey, "-out",  csr};
    // The key options go behind the words that select the command: after "req -x509" (two words)
    // for the CA, after "req" (one word) for the broker's request.
    ca.insert(ca.begin() + 2, ecKey.begin(), ecKey.end());
    req.insert(req.begin() + 1, ecKey.begin(), ecKey.end());
    c.ok = openssl(ca) && openssl(req) &&
           openssl({"x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", caKey, "-CAcreateserial",
                    "-days", "2", "-extfile", ext, "-out", c.brokerCert});
    return c;
}

// mosquitto on a clear listener, and with certificates a TLS one beside it.
class Broker
{
  public:
    // Picks free ports, writes the configuration, starts mosquitto and waits until each configured
    // listener accepts a connection, so a client may connect as soon as ok() is true. The high
    // max_queued_messages keeps the broker from dropping QoS 1 messages for a slow subscriber,
    // which would be counted as lost changes.
    explicit Broker(const TempDir& dir, const Certificates* tls = nullptr)
        : port_(freePort()), tlsPort_(tls ? freePort() : 0)
    {
        // As root the broker would drop to its own user, which cannot read
        // the key; as anyone else "user" is ignored.
        std::string text = "allow_anonymous true\npersistence false\nuser root\n"
                           "max_queued_messages 100000\nlistener " +
                           std::to_string(port_) + " 127.0.0.1\n";
        // Read once, here: the flag has to be set before a Broker is constructed to have an
        // effect.
        if (g_brokerNoDelay)
            text += "set_tcp_nodelay true\n";
        // The TLS listener presents the broker's certificate but does not ask clients for one, so
        // the clients here need just the CA file to check the broker.
        if (tls)
            text += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\ncafile " + tls->ca +
                    "\ncertfile " + tls->brokerCert + "\nkeyfile " + tls->brokerKey + "\n";
        const std::string conf = dir.file("mosquitto.conf", text);
        ok_ = p_.start({MOSQUITTO_PATH, "-c", conf}) &&
              eventually([&] { return accepts(port_) && (!tls || accepts(tlsPort_)); }, 10000);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    pid_t pid() const { return p_.pid(); }

  private:
    int port_;
    // 0 when the broker was built without certificates; no TLS listener exists then.
    int tlsPort_;
    qen_test::ChildProcess p_;
    bool ok_ = false;
};

// A libmosquitto subscriber in this process; every message with its arrival time.
class Subscriber
{
  public:
    // Topic and payload are copies, so a Message stays valid after libmosquitto has released its
    // own.
    struct Message {
        std::string topic;
        std::string payload;
        // Wall-clock microseconds from wallUs, on the same scale as parseTs, so the two can be
        // subtracted directly.
        int64_t arrivedUs;
    };
    // The callback and the TLS settings are in place before connecting, and the network thread
    // starts last. From mosquitto_loop_start on, messages arrive on that thread while the figure's
    // own thread sleeps and then calls take().
    Subscriber(int port, const std::string& filter, const Certificates* tls = nullptr)
    {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        if (tls)
            mosquitto_tls_set(m_, tls->ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        // The C callback cannot capture anything, so the object comes back through the user
        // pointer given to mosquitto_new. A Subscriber must therefore stay at its address while
        // connected.
        mosquitto_message_callback_set(
            m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
                // Taken before the mutex, so that waiting for a take() in progress is not counted
                // as delivery delay.
                const int64_t now = wallUs();
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard<std::mutex> lock(s->mutex_);
                s->messages_.push_back(
                    {msg->topic,
                     std::string(static_cast<const char*>(msg->payload), size_t(msg->payloadlen)),
                     now});
            });
        mosquitto_connect(m_, "127.0.0.1", port, 30);
        // QoS 1, so the broker repeats a delivery that was not acknowledged instead of dropping
        // it; measureScale counts each missing value.
        mosquitto_subscribe(m_, nullptr, filter.c_str(), 1);
        mosquitto_loop_start(m_);
    }
    // The order matters: disconnecting lets the network thread end, mosquitto_loop_stop without
    // force then joins it, and after that no callback can touch messages_ while the members are
    // destroyed.
    ~Subscriber()
    {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    // Hands over what has arrived since the last call and leaves the list empty. The figures call
    // it once after the start to throw away early messages and again after the measuring time. The
    // swap keeps the lock short, so the callback is hardly held up.
    std::vector<Message> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Message> out;
        out.swap(messages_);
        return out;
    }

  private:
    mosquitto* m_;
    std::mutex mutex_;
    std::vector<Message> messages_;
};

// process stays null until startGateway creates it, and it remains set when the start fails, so a
// non-null process does not mean a running gateway; startGateway's return value tells.
struct Gateway {
    std::unique_ptr<qen_test::ChildProcess> process;
    // The configuration asks for port 0, so the port is known only from the line the gateway
    // prints when it is ready.
    int modbusPort = 0;
};

// qengate on its built-in simulator at 115200 baud, paced.
bool startGateway(const TempDir& dir, const std::string& name, int brokerPort,
                  const std::string& tags, const std::string& simArgs, Gateway* g,
                  const Certificates* tls = nullptr)
{
    // tags and simArgs are pasted into the JSON as they are: callers pass finished tag objects and
    // quoted, comma-separated arguments, such as "--count=D0","--tick=10".
    const std::string tlsField = tls ? ",\"tls\":{\"ca_file\":\"" + tls->ca + "\"}" : std::string();
    // name is also the MQTT base topic and may contain a slash, which a file name may not:
    // "scale/g3" is published under that base but configured in scale-g3.json.
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '-');
    const std::string config =
        dir.file(file + ".json", "{\"line\":{\"baud\":" + std::to_string(kBaud) +
                                     ",\"simulator\":\"" + g_plcsim + "\",\"simulator_args\":[" +
                                     simArgs + "]},\"driver\":{\"path\":\"" + g_driver +
                                     "\"},\"mqtt\":{\"port\":" + std::to_string(brokerPort) +
                                     ",\"base\":\"" + name + "\",\"refresh_s\":3600" + tlsField +
                                     "},\"modbus\":{\"port\":0},\"tags\":[" + tags + "]}");
    // Blocks until the gateway prints its Modbus address or the time limit passes. The port is
    // captured from that line; if the line does not come or does not match, the gateway's error
    // output is shown and the caller gets false.
    g->process = std::make_unique<qen_test::ChildProcess>();
    if (!g->process->start({g_qengate, "--config", config}))
        return false;
    std::string ready;
    std::smatch m;
    if (!g->process->readLine(&ready, 20000) ||
        !std::regex_search(ready, m, std::regex("modbus 127\\.0\\.0\\.1:(\\d+)"))) {
        std::fprintf(stderr, "bench_gateway: %s did not start: %s\n", name.c_str(),
                     g->process->err().c_str());
        return false;
    }
    g->modbusPort = std::stoi(m[1]);
    return true;
}

// CPU time counts from the start of the process, not over the measuring time. Values that could
// not be read stay 0.
struct ProcUsage {
    double cpuSeconds = 0;
    double rssMiB = 0;
    double peakMiB = 0;
};

// Reads the figures from /proc, so the process must still be there: call this before stopping or
// waiting for it.
ProcUsage usage(pid_t pid)
{
    ProcUsage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field of stat is the program name in parentheses, which may itself contain spaces
    // or parentheses. Splitting therefore starts after the last one; close + 2 skips it and the
    // blank and lands on field 3.
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        // i is the field's number as /proc counts them: 14 is user time and 15 system time, both
        // in clock ticks. At 100 ticks per second, 180 and 70 ticks make 2.5 s.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoul(field);
            if (i == 15)
                stime = std::stoul(field);
        }
        u.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives these in kB, so dividing by 1024 yields MiB: 51200 kB is 50.0. VmRSS is
        // the memory resident now, VmHWM its highest value so far.
        if (line.rfind("VmRSS:", 0) == 0)
            u.rssMiB = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0)
            u.peakMiB = std::atof(line.c_str() + 6) / 1024.0;
    }
    return u;
}

// Processes started by the main thread of pid, as the kernel lists them per thread. measureScale
// finds each gateway's simulator this way, since the gateway starts it and not this program. An
// unreadable list gives an empty vector.
std::vector<pid_t> children(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    pid_t c;
    while (f >> c)
        out.push_back(c);
    return out;
}

// ---- figure 1: change to subscriber --------------------------------------

struct Latency {
    // With samples at 0 the percentiles are 0 as well and mean "not taken", which the final checks
    // treat as a failure. exchangeUs is filled in by measureLatency; latencyOf leaves it at 0.
    double p50Us = 0, p99Us = 0, exchangeUs = 0;
    size_t samples = 0;
};

// Delay from the "ts" in each message to its arrival here, while the simulator counts D0 up every
// 10 ms. An early return leaves samples at 0.
Latency measureLatency(int seconds)
{
    Latency out;
    TempDir dir;
    Broker broker(dir);
    if (!broker.ok())
        return out;
    // Subscribed before the gateway starts, so the start-up messages arrive during the pause below
    // and can be thrown away in one go.
    Subscriber sub(broker.port(), "lat/count");
    Gateway g;
    if (!startGateway(dir, "lat", broker.port(),
                      R"({"name":"count","address":"D0","type":"uint16"})",
                      R"("--count=D0","--tick=10")", &g))
        return out;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sub.take(); // the first (retained) copies are not changes
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::vector<double> delays;
    for (const Subscriber::Message& m : sub.take()) {
        int64_t ts = 0;
        if (parseTs(m.payload, &ts))
            delays.push_back(double(m.arrivedUs - ts));
    }
    g.process->terminate();
    out.samples = delays.size();
    out.p50Us = percentile(delays, 0.5);
    out.p99Us = percentile(delays, 0.99);
    // The bits of one read of D0 on the wire: request and reply of one register.
    const int chars = kReadFrameChars + kReplyOverhead + 4;
    // One register is two bytes, hence 4 hex characters on top of the reply's frame: 13 + 4 + 4 =
    // 21 characters, 210 bits, about 1823 us at 115200 baud. This is pure line time, a yardstick
    // for the measured delay.
    out.exchangeUs = double(chars) * kBitsPerChar * 1e6 / kBaud;
    return out;
}

// ---- figure 2: Modbus reads from the image against a static mapping -------

// The reference: libmodbus answering from a static mapping, one thread per
// client, as the gateway serves them.
int plainServer(int port)
{
    // Runs in a process of its own, started by measureModbus with --plain-server, and ends when
    // that process is terminated; the accept loop has no exit.
    modbus_t* listener = modbus_new_tcp("127.0.0.1", port);
    // All 65536 holding registers exist, with no coils, discrete inputs or input registers. The
    // client threads share this mapping without a lock, which works because the benchmark's
    // clients send nothing but reads.
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 65536, 0);
    for (int i = 0; i < kRegisters; ++i)
        mapping->tab_registers[i] = uint16_t(i);
    const int s = modbus_tcp_listen(listener, kMaxClientsPlain);
    if (s < 0)
        return 1;
    // Printed after listen has succeeded: measureModbus waits for this line before it connects.
    // Standard output is a pipe there and would be buffered, so without the flush the line would
    // not get through.
    std::printf("listening %d\n", port);
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(s, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int one = 1;
        // Sends each small reply at once instead of letting the kernel hold it back for more data,
        // which would slow the reference down.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // fd is captured by value because the loop goes on to the next client. The detached thread
        // owns the socket and its context and releases both when the client leaves.
        std::thread([fd, mapping] {
            modbus_t* ctx = modbus_new_tcp(nullptr, 0);
            modbus_set_socket(ctx, fd);
            uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                // A negative result means the client has gone or the connection failed, and ends
                // the thread. 0 is a request to be ignored, so no reply is sent and the loop waits
                // for the next one.
                const int n = modbus_receive(ctx, req);
                if (n < 0)
                    break;
                if (n > 0 && modbus_reply(ctx, req, n, mapping) < 0)
                    break;
            }
            modbus_close(ctx);
            modbus_free(ctx);
        }).detach();
    }
}

// Requests per second of kModbusClients clients reading kRegisters
// registers from 0 for the given time; 0 when a read failed.
double readRate(int port, double seconds)
{
    // The clients start together and share one deadline, so connecting counts towards the measured
    // time. Each sends its next read after the previous reply, which makes the rate a measure of
    // round trips with kModbusClients requests under way at most.
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int c = 0; c < kModbusClients; ++c) {
        clients.emplace_back([&] {
            modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
            if (modbus_connect(ctx) != 0) {
                // exchange() lets just the first failing client report, so eight clients do not
                // print the same error. Runs of 0.1 s or less stay quiet: they are measureModbus's
                // probes, which are expected to fail until the gateway is ready.
                if (!failed.exchange(true) && seconds > 0.1)
                    std::fprintf(stderr, "bench_gateway: connect to port %d: %s\n", port,
                                 modbus_strerror(errno));
                modbus_free(ctx);
                return;
            }
            uint16_t regs[kRegisters];
            long n = 0;
            while (Clock::now() < end) {
                if (modbus_read_registers(ctx, 0, kRegisters, regs) != kRegisters) {
                    if (!failed.exchange(true) && seconds > 0.1)
                        std::fprintf(stderr, "bench_gateway: read on port %d: %s\n", port,
                                     modbus_strerror(errno));
                    break;
                }
                ++n;
            }
            // Added once per client after its loop, so the clients do not contend for the shared
            // counter while they are being timed.
            total += n;
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    for (std::thread& t : clients)
        t.join();
    // Eight clients with 10000 reads each in 2 s give 40000 per second. One failed client makes
    // the whole result 0, so a partial run is not mistaken for a slow one.
    return failed ? 0 : double(total) / seconds;
}

struct ModbusFigure {
    double gatewayRps = 0, plainRps = 0;
};

// Measures both servers with the same clients and the same request. Both run throughout and take
// turns within each repetition, so a load change on the machine touches both, and the medians drop
// single outliers. An early return leaves both rates at 0.
ModbusFigure measureModbus(int repetitions, double seconds)
{
    ModbusFigure out;
    TempDir dir;
    Broker broker(dir);
    std::string tags;
    // One tag for each of D0 to D31, so the image holds every register that readRate asks for from
    // address 0.
    for (int i = 0; i < kRegisters; ++i)
        tags += std::string(i ? "," : "") + "{\"name\":\"d" + std::to_string(i) +
                "\",\"address\":\"D" + std::to_string(i) + "\",\"type\":\"uint16\"}";
    Gateway g;
    if (!broker.ok() || !startGateway(dir, "mb", broker.port(), tags, "", &g))
        return out;
    const int plainPort = freePort();
    qen_test::ChildProcess plain;
    std::string line;
    if (!plain.start({g_self, "--plain-server", std::to_string(plainPort)}) ||
        !plain.readLine(&line))
        return out;
    // The image is served once the first cycle has read every register.
    eventually([&] { return readRate(g.modbusPort, 0.01) > 0; }, 10000);
    std::vector<double> gw, ref;
    for (int r = 0; r < repetitions; ++r) {
        gw.push_back(readRate(g.modbusPort, seconds));
        ref.push_back(readRate(plainPort, seconds));
    }
    out.gatewayRps = median(gw);
    out.plainRps = median(ref);
    plain.terminate();
    g.process->terminate();
    return out;
}

// ---- figure 3: fifty gateways, one broker ---------------------------------

struct ScaleFigure {
    int gateways = 0;
    int started = 0;
    long changes = 0; // values received, all gateways
    // One of these fails the run, whereas unread is merely reported.
    int gaps = 0;     // values that never arrived though the gateway read around them
    int unread = 0;   // values that lived a tick between two good reads a tick apart
    int silent = 0;   // gateways whose changes never arrived
    double seconds = 0;
    // One entry per gateway process, and one per child process found below them; the second list
    // can have a different length.
    std::vector<ProcUsage> gatewayUse, simUse;
};

// With certificates, every gateway and the subscriber speak TLS.
ScaleFigure measureScale(int gateways, int seconds, const Certificates* tls = nullptr)
{
    // Starts the gateways one after another, counts for the given time, then checks each gateway's
    // values for holes. Resource use is read at the end, while the processes still run.
    ScaleFigure out;
    out.gateways = gateways;
    out.seconds = seconds;
    TempDir dir;
    Broker broker(dir, tls);
    if (!broker.ok())
        return out;
    const int port = tls ? broker.tlsPort() : broker.port();
    // The + stands for exactly one topic level, so this takes scale/g0/count, scale/g1/count and
    // so on through a single connection.
    Subscriber sub(port, "scale/+/count", tls);
    std::vector<Gateway> gs(static_cast<size_t>(gateways));
    for (int i = 0; i < gateways; ++i) {
        if (startGateway(dir, "scale/g" + std::to_string(i), port,
                         R"({"name":"count","address":"D0","type":"uint16"})",
                         "\"--count=D0\",\"--tick=" + std::to_string(kScaleTickMs) + "\"",
                         &gs[size_t(i)], tls))
            ++out.started;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sub.take(); // what came while the others started
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Filled together, so index k in both maps refers to the same message; the timestamps for a
    // hole in the values are looked up that way.
    std::map<std::string, std::vector<long long>> values;
    std::map<std::string, std::vector<std::string>> payloads;
    for (const Subscriber::Message& m : sub.take()) {
        values[m.topic].push_back(valueOf(m.payload));
        payloads[m.topic].push_back(m.payload);
    }
    for (int i = 0; i < gateways; ++i) {
        // Looking up a topic that never came creates an empty list, which is how a silent gateway
        // is noticed.
        const std::vector<long long>& v = values["scale/g" + std::to_string(i) + "/count"];
        out.changes += long(v.size());
        if (v.empty())
            ++out.silent;
        // The simulator adds 1 every tick and the line reads far faster:
        // every value in between must have come, in order.
        const std::string topic = "scale/g" + std::to_string(i) + "/count";
        for (size_t k = 1; k < v.size(); ++k) {
            // Counts the values skipped between two neighbours: 5 then 6 gives 0, 5 then 8 gives
            // 2. A repeat or a step back, such as 5 then 5 or 9 then 3, counts as 1; so would the
            // wrap of the uint16 counter from 65535 to 0.
            const int missing =
                int(std::max(0LL, v[k] - v[k - 1] - 1) + (v[k] <= v[k - 1] ? 1 : 0));
            if (missing == 0)
                continue;
            // Two good replies further apart than a tick may have missed a
            // value on the line (a busy machine); closer ones cannot have,
            // so a value missing between them was lost after the gateway.
            int64_t before = 0, after = 0;
            parseTs(payloads[topic][k - 1], &before);
            parseTs(payloads[topic][k], &after);
            // The tick is in ms and the timestamps in us, so the limit is 100000 us. With 5
            // followed by 7, reads 130 ms apart add one to unread, reads 60 ms apart add one to
            // gaps.
            const bool lineGap = after - before >= int64_t(kScaleTickMs) * 1000;
            std::fprintf(stderr, "bench_gateway: %s: %s then %s (%s)\n", topic.c_str(),
                         payloads[topic][k - 1].c_str(), payloads[topic][k].c_str(),
                         lineGap ? "no good reply for a tick" : "lost");
            (lineGap ? out.unread : out.gaps) += missing;
        }
    }
    // Has to come before the signals below: once a process has ended and been waited for, its
    // /proc entries are gone.
    for (Gateway& g : gs) {
        if (!g.process)
            continue;
        out.gatewayUse.push_back(usage(g.process->pid()));
        for (pid_t c : children(g.process->pid()))
            out.simUse.push_back(usage(c));
    }
    // Signals every gateway first and waits in a second loop, so they shut down side by side
    // instead of one after another.
    for (Gateway& g : gs) {
        if (g.process)
            g.process->signal(SIGTERM);
    }
    for (Gateway& g : gs) {
        if (g.process)
            g.process->wait();
    }
    return out;
}

// ---- figure 4: poll groups ---------------------------------------------------

struct PollGroupFigure {
    int fastMs = 0, slowTags = 0;
    double fastCycleMs = 0, slowCycleMs = 0; // with the fast group's own period
    double oneCycleMs = 0;                   // every tag in one back-to-back cycle
};

constexpr int kFastGroupMs = 20;
constexpr int kSlowGroupTags = 40; // each its own read block

// Median time between the replies of successive messages of a counter
// that moves every millisecond: the cycle its group reaches.
double medianCycleMs(const std::vector<Subscriber::Message>& messages, const std::string& topic)
{
    // Differences between neighbouring timestamps of one topic: 1000000 and 1020400 us give 20.4
    // ms. last is 0 until the first message, which has no predecessor. Fewer than two messages
    // give 0, which main takes as a figure not measured.
    std::vector<double> gaps;
    int64_t last = 0;
    for (const Subscriber::Message& m : messages) {
        int64_t ts = 0;
        if (m.topic != topic || !parseTs(m.payload, &ts))
            continue;
        if (last > 0)
            gaps.push_back(double(ts - last) / 1000.0);
        last = ts;
    }
    return median(gaps);
}

// A fast group and a slow one on one line: each group's cycle, against the
// fast value's cycle when every tag is in one.
PollGroupFigure measurePollGroups(int seconds)
{
    // Runs the same tags twice on one broker, with a fresh gateway and subscriber each time: first
    // with poll_ms on the fast tag, then without it. If the second gateway does not start,
    // oneCycleMs stays 0.
    PollGroupFigure out;
    out.fastMs = kFastGroupMs;
    out.slowTags = kSlowGroupTags;
    TempDir dir;
    Broker broker(dir);
    if (!broker.ok())
        return out;
    for (bool grouped : {true, false}) {
        Subscriber sub(broker.port(), "groups/+");
        std::string tags = R"({"name":"fast","address":"D0","type":"uint16")";
        if (grouped)
            tags += ",\"poll_ms\":" + std::to_string(kFastGroupMs);
        tags += "}";
        // The addresses lie 100 apart, from D1000 to D4900. Of these the simulator counts D1000
        // alone, so slow0 is the tag whose messages show the slow group's cycle.
        for (int i = 0; i < kSlowGroupTags; ++i)
            tags += R"(,{"name":"slow)" + std::to_string(i) + R"(","address":"D)" +
                    std::to_string(1000 + 100 * i) + R"(","type":"uint16"})";
        Gateway g;
        if (!startGateway(dir, "groups", broker.port(), tags,
                          R"("--count=D0","--count=D1000","--tick=1")", &g))
            return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sub.take(); // the start's
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const std::vector<Subscriber::Message> messages = sub.take();
        g.process->terminate();
        if (grouped) {
            out.fastCycleMs = medianCycleMs(messages, "groups/fast");
            out.slowCycleMs = medianCycleMs(messages, "groups/slow0");
        } else {
            out.oneCycleMs = medianCycleMs(messages, "groups/fast");
        }
    }
    return out;
}

// Three fixed decimals, for both JSON files: 1822.9166 becomes 1822.917.
std::string json(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

// ---- TLS beside clear text, and MQTT 5 requests (--tls) ----------------------

// The arrival time minus the value's ts of every change the subscriber took.
Latency latencyOf(Subscriber& sub)
{
    // Empties the subscriber, so it gives one result per measuring time. Messages without a
    // readable timestamp are left out of the count.
    Latency out;
    std::vector<double> delays;
    for (const Subscriber::Message& m : sub.take()) {
        int64_t ts = 0;
        if (parseTs(m.payload, &ts))
            delays.push_back(double(m.arrivedUs - ts));
    }
    out.samples = delays.size();
    out.p50Us = percentile(delays, 0.5);
    out.p99Us = percentile(delays, 0.99);
    return out;
}

struct LatencyPair {
    Latency clear, tls;
    Latency tlsGateway;           // the TLS gateway's changes to a subscriber in clear text
    Latency plainClear, plainTls; // the reference: a plain libmosquitto publisher
};

// "ts" in the gateway's form, for the reference publisher's messages.
std::string isoNow(int64_t us)
{
    // The reverse of parseTs: 1500000 us becomes 1970-01-01T00:00:01.500000Z. The fraction is
    // padded to six digits because parseTs reads them as whole microseconds.
    const time_t s = time_t(us / 1000000);
    tm t{};
    gmtime_r(&s, &t);
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(us % 1000000));
    return b;
}

// The reference beside the gateway: a libmosquitto client publishing a
// stamped message every 10 ms, as the gateway publishes its changes (QoS
// 1, no delay), so that what TLS costs the broker and the library alone
// shows beside what it costs the gateway.
class PlainPublisher
{
  public:
    // Publishes from a thread of its own as soon as it is constructed. If connecting fails no
    // thread is started, and the matching subscriber ends up with no samples.
    PlainPublisher(int port, const std::string& topic, const Certificates* tls) : topic_(topic)
    {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, nullptr);
        mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
        if (tls)
            mosquitto_tls_set(m_, tls->ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
            return;
        thread_ = std::thread([this] {
            for (int n = 0; !stop_; ++n) {
                // The timestamp is made right before publishing, so the measured delay covers the
                // library, the broker and the subscriber. The period is 10 ms plus the time the
                // publish call takes.
                const std::string payload =
                    "{\"value\":" + std::to_string(n) + ",\"ts\":\"" + isoNow(wallUs()) + "\"}";
                mosquitto_publish(m_, nullptr, topic_.c_str(), int(payload.size()), payload.data(),
                                  1, false);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    // The publishing thread is stopped and joined first, because it uses m_; then the connection
    // is closed and freed in the same order as in Subscriber.
    ~PlainPublisher()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }

  private:
    const std::string topic_;
    mosquitto* m_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Two gateways at once on one broker, each on its counting simulator: one
// and its subscriber in clear text, the other and its subscriber over TLS;
// a third subscriber takes the TLS gateway's changes in clear text, which
// tells the gateway's leg from the subscriber's.
LatencyPair measureLatencyPair(const Certificates& certs, int seconds)
{
    // Both gateways, both reference publishers and the five subscribers run over the same seconds
    // on one broker, so a busy machine weighs on the clear and the TLS figures alike.
    LatencyPair out;
    TempDir dir;
    Broker broker(dir, &certs);
    if (!broker.ok())
        return out;
    Subscriber clearSub(broker.port(), "latc/count");
    Subscriber tlsSub(broker.tlsPort(), "latt/count", &certs);
    // Same topic as tlsSub but through the clear listener. Its delay holds TLS on the gateway's
    // side only; what tlsSub shows beyond it belongs to the subscriber's side.
    Subscriber mixedSub(broker.port(), "latt/count");
    Subscriber plainClearSub(broker.port(), "refc/x");
    Subscriber plainTlsSub(broker.tlsPort(), "reft/x", &certs);
    const std::string tag = R"({"name":"count","address":"D0","type":"uint16"})";
    const std::string sim = R"("--count=D0","--tick=10")";
    Gateway clear, tls;
    if (!startGateway(dir, "latc", broker.port(), tag, sim, &clear) ||
        !startGateway(dir, "latt", broker.tlsPort(), tag, sim, &tls, &certs))
        return out;
    PlainPublisher plainClear(broker.port(), "refc/x", nullptr);
    PlainPublisher plainTls(broker.tlsPort(), "reft/x", &certs);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (Subscriber* sub : {&clearSub, &tlsSub, &mixedSub, &plainClearSub, &plainTlsSub})
        sub->take(); // the first (retained) copies are not changes
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    out.clear = latencyOf(clearSub);
    out.tls = latencyOf(tlsSub);
    out.tlsGateway = latencyOf(mixedSub);
    out.plainClear = latencyOf(plainClearSub);
    out.plainTls = latencyOf(plainTlsSub);
    clear.process->terminate();
    tls.process->terminate();
    return out;
}

// An MQTT 5 client that sets a value and waits for its result on its own
// response topic, matched by its correlation data.
class Requester
{
  public:
    Requester(int port, const std::string& name, const Certificates* tls) : reply_("reply/" + name)
    {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        // Set before connecting, since the version is agreed in the connect packet. Response topic
        // and correlation data exist only in MQTT 5.
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // Its set follows its acknowledgement of the last response at once.
        mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
        if (tls)
            mosquitto_tls_set(m_, tls->ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        // Runs on libmosquitto's thread. A message without correlation data is ignored. The
        // library returns the data as an allocated copy, which has to be freed here once it is in
        // answered_.
        mosquitto_message_v5_callback_set(
            m_, [](mosquitto*, void* self, const mosquitto_message*, const mosquitto_property* p) {
                auto* r = static_cast<Requester*>(self);
                void* data = nullptr;
                uint16_t length = 0;
                if (!mosquitto_property_read_binary(p, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                                    false))
                    return;
                std::lock_guard<std::mutex> lock(r->mutex_);
                r->answered_ = std::string(static_cast<const char*>(data), length);
                std::free(data);
                r->cv_.notify_all();
            });
        ok_ = mosquitto_connect(m_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
              mosquitto_subscribe(m_, nullptr, reply_.c_str(), 1) == MOSQ_ERR_SUCCESS &&
              mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
    }
    ~Requester()
    {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    bool ok() const { return ok_; }
    // Microseconds from the set's publication to its response; -1: none
    // within the time.
    double request(const std::string& topic, const std::string& payload, int timeoutMs)
    {
        // Every request gets a new number, also after one that timed out. A late response thus
        // carries an older number and cannot be taken for the answer to the current request.
        const std::string id = std::to_string(++sent_);
        mosquitto_property* props = nullptr;
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, reply_.c_str());
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, id.data(),
                                      uint16_t(id.size()));
        // Held while publishing and released inside wait_for, which is when the callback can store
        // its answer. The predicate compares the id, so a spurious wake-up or an older answer does
        // not end the wait.
        std::unique_lock<std::mutex> lock(mutex_);
        const auto start = Clock::now();
        const int rc = mosquitto_publish_v5(m_, nullptr, topic.c_str(), int(payload.size()),
                                            payload.data(), 1, false, props);
        // Publishing does not take over the property list, so it is freed here on success and on
        // failure alike.
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS || !cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                    [&] { return answered_ == id; }))
            return -1;
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }

  private:
    const std::string reply_;
    mosquitto* m_;
    bool ok_ = false;
    long sent_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string answered_;
};

struct RequestFigure {
    // Taken over the answered requests alone; a timeout shows as answered being below asked, not
    // as a long delay.
    double p50Us = 0, p99Us = 0;
    int answered = 0, asked = 0;
};

struct RequestPair {
    RequestFigure clear, tls;
};

// A set with a response topic, answered after the PLC acknowledged the
// write: one at a time, alternately to the clear and the TLS gateway.
RequestPair measureRequests(const Certificates& certs, int requests)
{
    // Each client waits for its response before the next request goes out, so the two gateways
    // never have a measured request open at the same time and meet the same conditions.
    RequestPair out;
    TempDir dir;
    Broker broker(dir, &certs);
    if (!broker.ok())
        return out;
    const std::string tag = R"({"name":"sp","address":"D10","type":"uint16","writable":true})";
    Gateway clear, tls;
    if (!startGateway(dir, "rqc", broker.port(), tag, "", &clear) ||
        !startGateway(dir, "rqt", broker.tlsPort(), tag, "", &tls, &certs))
        return out;
    Requester clearClient(broker.port(), "c", nullptr), tlsClient(broker.tlsPort(), "t", &certs);
    if (!clearClient.ok() || !tlsClient.ok())
        return out;
    // Until both gateways answer (connected, subscribed, the line up).
    eventually([&] { return clearClient.request("rqc/set/sp", "0", 500) >= 0; }, 10000);
    eventually([&] { return tlsClient.request("rqt/set/sp", "0", 500) >= 0; }, 10000);
    std::vector<double> c, t;
    for (int i = 0; i < requests; ++i) {
        // Runs through 0 to 999 and starts again, which fits a uint16 and makes each value differ
        // from the one before it.
        const std::string value = std::to_string(i % 1000);
        const double a = clearClient.request("rqc/set/sp", value, 5000);
        const double b = tlsClient.request("rqt/set/sp", value, 5000);
        if (a >= 0)
            c.push_back(a);
        if (b >= 0)
            t.push_back(b);
    }
    const auto figure = [&](const std::vector<double>& v) {
        RequestFigure f;
        f.asked = requests;
        f.answered = int(v.size());
        f.p50Us = percentile(v, 0.5);
        f.p99Us = percentile(v, 0.99);
        return f;
    };
    out.clear = figure(c);
    out.tls = figure(t);
    clear.process->terminate();
    tls.process->terminate();
    return out;
}

struct ScaleSummary {
    double cpuMedian = 0, cpuMax = 0, rssMedian = 0, rssMax = 0, peakMax = 0;
};

// Reduces the per-gateway figures to medians and maxima for the report. The returned list has to
// follow the order of ScaleSummary's fields: all are doubles, so a swap would still compile.
ScaleSummary summarize(const ScaleFigure& sc)
{
    std::vector<double> cpu, rss, peak;
    for (const ProcUsage& u : sc.gatewayUse) {
        cpu.push_back(u.cpuSeconds);
        rss.push_back(u.rssMiB);
        peak.push_back(u.peakMiB);
    }
    // max_element on an empty vector returns the end, which must not be read; an empty list gives
    // 0 instead.
    const auto maxOf = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    return {median(cpu), maxOf(cpu), median(rss), maxOf(rss), maxOf(peak)};
}

// Extra time as a fraction of the clear one: 2150 against 2000 us is 0.075, printed as 7.5 %.
// Without a clear value the result is 0, so a caller must also check that samples exist.
double overhead(double tls, double clear)
{
    return clear > 0 ? (tls - clear) / clear : 0;
}

int runTls(const std::string& outDir, bool quick)
{
    constexpr double kTlsGoal = 0.10; // TLS adds under 10 % to a change's delay
    // Set before the first Broker of this mode is built, since its constructor reads it; it then
    // holds for the clear and the TLS listeners.
    g_brokerNoDelay = true;
    // Declared here so the certificate files last until every measurement below has finished.
    TempDir certDir;
    const Certificates certs = makeCertificates(certDir);
    if (!certs.ok) {
        std::fprintf(stderr, "bench_gateway: openssl could not make the certificates\n");
        return 1;
    }
    std::printf("== change to subscriber, clear and TLS side by side (plcsim --count D0, %d "
                "baud paced)\n",
                kBaud);
    const LatencyPair lat = measureLatencyPair(certs, quick ? 3 : 20);
    std::printf("  clear: %zu changes, p50 %.0f us, p99 %.0f us\n", lat.clear.samples,
                lat.clear.p50Us, lat.clear.p99Us);
    std::printf("  TLS:   %zu changes, p50 %.0f us, p99 %.0f us (+%.1f %%, +%.1f %%; goal under "
                "+%.0f %%)\n",
                lat.tls.samples, lat.tls.p50Us, lat.tls.p99Us,
                100 * overhead(lat.tls.p50Us, lat.clear.p50Us),
                100 * overhead(lat.tls.p99Us, lat.clear.p99Us), 100 * kTlsGoal);
    std::printf("  TLS gateway, subscriber in clear: %zu changes, p50 %.0f us, p99 %.0f us\n",
                lat.tlsGateway.samples, lat.tlsGateway.p50Us, lat.tlsGateway.p99Us);
    std::printf("  reference, a libmosquitto publisher: clear p50 %.0f us, p99 %.0f us; TLS p50 "
                "%.0f us, p99 %.0f us (%zu and %zu messages)\n",
                lat.plainClear.p50Us, lat.plainClear.p99Us, lat.plainTls.p50Us, lat.plainTls.p99Us,
                lat.plainClear.samples, lat.plainTls.samples);

    std::printf("== MQTT 5 request to response (a set with a response topic, the PLC's "
                "acknowledgement between)\n");
    const RequestPair rq = measureRequests(certs, quick ? 100 : 1000);
    std::printf("  clear: %d of %d answered, p50 %.0f us, p99 %.0f us\n", rq.clear.answered,
                rq.clear.asked, rq.clear.p50Us, rq.clear.p99Us);
    std::printf("  TLS:   %d of %d answered, p50 %.0f us, p99 %.0f us\n", rq.tls.answered,
                rq.tls.asked, rq.tls.p50Us, rq.tls.p99Us);

    const int gateways = quick ? 5 : kGateways;
    const int seconds = quick ? 3 : 10;
    std::printf("== %d gateways into one broker, clear then TLS\n", gateways);
    // The two runs follow each other, unlike the latency pair: each has a broker and a full set of
    // gateways of its own, and running both at once would double the load being measured.
    const ScaleFigure clearScale = measureScale(gateways, seconds);
    const ScaleFigure tlsScale = measureScale(gateways, seconds, &certs);
    const ScaleSummary cs = summarize(clearScale), ts = summarize(tlsScale);
    for (const auto& k :
         {std::make_pair("clear", &clearScale), std::make_pair("TLS  ", &tlsScale)}) {
        const ScaleSummary u = summarize(*k.second);
        std::printf("  %s: started %d, %ld changes, %d lost, %d silent; per gateway (about %d s): "
                    "CPU median %.3f s, max %.3f s; RSS median %.1f MiB, max %.1f MiB, peak max "
                    "%.1f MiB\n",
                    k.first, k.second->started, k.second->changes, k.second->gaps, k.second->silent,
                    seconds + 1, u.cpuMedian, u.cpuMax, u.rssMedian, u.rssMax, u.peakMax);
    }

    const auto latencyJson = [](const Latency& l) {
        return "{\"samples\": " + std::to_string(l.samples) + ", \"p50_us\": " + json(l.p50Us) +
               ", \"p99_us\": " + json(l.p99Us) + "}";
    };
    const auto requestJson = [](const RequestFigure& r) {
        return "{\"asked\": " + std::to_string(r.asked) +
               ", \"answered\": " + std::to_string(r.answered) + ", \"p50_us\": " + json(r.p50Us) +
               ", \"p99_us\": " + json(r.p99Us) + "}";
    };
    const auto scaleJson = [](const ScaleFigure& f, const ScaleSummary& u) {
        return "{\"gateways\": " + std::to_string(f.gateways) +
               ", \"started\": " + std::to_string(f.started) +
               ", \"changes\": " + std::to_string(f.changes) +
               ", \"lost\": " + std::to_string(f.gaps) +
               ", \"silent\": " + std::to_string(f.silent) +
               ", \"cpu_s_median\": " + json(u.cpuMedian) + ", \"cpu_s_max\": " + json(u.cpuMax) +
               ", \"rss_mib_median\": " + json(u.rssMedian) +
               ", \"rss_mib_max\": " + json(u.rssMax) + ", \"peak_mib_max\": " + json(u.peakMax) +
               "}";
    };
    // Written before the verdict, so a run that fails its checks still leaves its numbers behind.
    std::ofstream f(outDir + "/gateway-tls.json");
    f << "{\n  \"latency\": {\"clear\": " << latencyJson(lat.clear)
      << ", \"tls\": " << latencyJson(lat.tls)
      << ", \"tls_gateway_clear_subscriber\": " << latencyJson(lat.tlsGateway)
      << ", \"plain_publisher_clear\": " << latencyJson(lat.plainClear)
      << ", \"plain_publisher_tls\": " << latencyJson(lat.plainTls)
      << "},\n  \"request_response\": {\"clear\": " << requestJson(rq.clear)
      << ", \"tls\": " << requestJson(rq.tls)
      << "},\n  \"scale\": {\"clear\": " << scaleJson(clearScale, cs)
      << ", \"tls\": " << scaleJson(tlsScale, ts) << "}\n}\n";
    // A time over its goal is reported, not failed (the machine may be
    // busy); a figure not taken, a request unanswered or a change lost fails.
    const bool goalMet = lat.tls.samples > 0 &&
                         overhead(lat.tls.p50Us, lat.clear.p50Us) < kTlsGoal &&
                         overhead(lat.tls.p99Us, lat.clear.p99Us) < kTlsGoal;
    // Decides the exit status, while goalMet is printed only. Values counted as unread do not
    // enter into it.
    bool complete = lat.clear.samples > 0 && lat.tls.samples > 0 &&
                    rq.clear.answered == rq.clear.asked && rq.tls.answered == rq.tls.asked &&
                    rq.tls.asked > 0;
    for (const ScaleFigure* sc : {&clearScale, &tlsScale})
        complete = complete && sc->started == sc->gateways && sc->gaps == 0 && sc->silent == 0;
    std::printf("gateway TLS figures: TLS latency goal %s; %s\n", goalMet ? "met" : "MISSED",
                complete ? "every figure taken, every request answered, every change arrived"
                         : "FIGURES MISSING");
    return complete ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    char self[4096];
    // readlink does not end the string, so one byte is kept free for the terminator. On failure n
    // is -1 and the path becomes empty.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    g_self = self;
    if (argc == 3 && std::string(argv[1]) == "--plain-server")
        return plainServer(std::atoi(argv[2]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_gateway OUT_DIR [--quick|--smoke|--tls [--quick]]\n");
        return 2;
    }
    // Writing to a socket or pipe whose other end has closed would otherwise kill the program;
    // ignored, it comes back as an error from the call.
    signal(SIGPIPE, SIG_IGN);
    const std::string outDir = argv[1];
    const std::string mode = argc > 2 ? argv[2] : "";
    // --smoke counts as quick too, so the choices below test smoke first: smoke, then quick, then
    // the full run.
    const bool smoke = mode == "--smoke";
    const bool quick = smoke || mode == "--quick";
    // The gateway and the simulator are expected beside this program and the driver in the
    // neighbouring lib directory, so the working directory does not matter.
    const std::string bin = g_self.substr(0, g_self.rfind('/'));
    g_qengate = bin + "/qengate";
    g_plcsim = bin + "/plcsim";
    g_driver = bin + "/../lib/libMorlisk_Qen.so.1";
    if (mode == "--tls")
        return runTls(outDir, argc > 3 && std::string(argv[3]) == "--quick");

    std::printf("== change to subscriber (plcsim --count D0, %d baud paced)\n", kBaud);
    const Latency lat = measureLatency(smoke ? 1 : quick ? 2 : 10);
    std::printf("  %zu changes: p50 %.0f us, p99 %.0f us; the exchange's line time %.0f us\n",
                lat.samples, lat.p50Us, lat.p99Us, lat.exchangeUs);

    std::printf("== Modbus TCP: %d clients reading %d registers\n", kModbusClients, kRegisters);
    // A full run takes 5 repetitions of 2 s on each of the two servers, about 20 s; --quick takes
    // one of 0.5 s and --smoke one of 0.2 s.
    const ModbusFigure mb = measureModbus(quick ? 1 : 5, smoke ? 0.2 : quick ? 0.5 : 2.0);
    std::printf("  qengate %.0f/s, plain libmodbus %.0f/s, ratio %.2f (target >= 0.8)\n",
                mb.gatewayRps, mb.plainRps, mb.plainRps > 0 ? mb.gatewayRps / mb.plainRps : 0);

    const int gateways = smoke ? 2 : quick ? 5 : kGateways;
    std::printf("== %d gateways, each with its plcsim, into one broker\n", gateways);
    const ScaleFigure sc = measureScale(gateways, smoke ? 1 : quick ? 3 : 10);
    std::vector<double> cpu, rss, peak, simCpu, simRss;
    for (const ProcUsage& u : sc.gatewayUse) {
        cpu.push_back(u.cpuSeconds);
        rss.push_back(u.rssMiB);
        peak.push_back(u.peakMiB);
    }
    for (const ProcUsage& u : sc.simUse) {
        simCpu.push_back(u.cpuSeconds);
        simRss.push_back(u.rssMiB);
    }
    const auto maxOf = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    std::printf("  started %d; %ld changes arrived in %.0f s, %d lost, %d gateways silent; "
                "%d not read (no good reply for a tick)\n",
                sc.started, sc.changes, sc.seconds, sc.gaps, sc.silent, sc.unread);
    std::printf("  per gateway (whole life, about %.0f s): CPU median %.3f s, max %.3f s; "
                "RSS median %.1f MiB, max %.1f MiB, peak max %.1f MiB\n",
                sc.seconds + 1, median(cpu), maxOf(cpu), median(rss), maxOf(rss), maxOf(peak));
    std::printf("  per plcsim: CPU median %.3f s, RSS median %.1f MiB\n", median(simCpu),
                median(simRss));

    std::printf("== poll groups: %d ms for one tag, %d tags back to back (%d baud paced)\n",
                kFastGroupMs, kSlowGroupTags, kBaud);
    const PollGroupFigure pg = measurePollGroups(smoke ? 1 : quick ? 2 : 5);
    std::printf("  fast group cycle %.1f ms (median), slow group %.1f ms; all in one cycle: "
                "%.1f ms\n",
                pg.fastCycleMs, pg.slowCycleMs, pg.oneCycleMs);

    std::ofstream f(outDir + "/gateway.json");
    f << "{\n  \"latency\": {\"samples\": " << lat.samples << ", \"p50_us\": " << json(lat.p50Us)
      << ", \"p99_us\": " << json(lat.p99Us) << ", \"exchange_line_us\": " << json(lat.exchangeUs)
      << "},\n  \"modbus\": {\"clients\": " << kModbusClients << ", \"registers\": " << kRegisters
      << ", \"qengate_rps\": " << json(mb.gatewayRps) << ", \"plain_rps\": " << json(mb.plainRps)
      << "},\n  \"scale\": {\"gateways\": " << sc.gateways << ", \"started\": " << sc.started
      << ", \"seconds\": " << json(sc.seconds) << ", \"changes\": " << sc.changes
      << ", \"lost\": " << sc.gaps << ", \"not_read\": " << sc.unread
      << ", \"silent\": " << sc.silent << ", \"cpu_s_median\": " << json(median(cpu))
      << ", \"cpu_s_max\": " << json(maxOf(cpu)) << ", \"rss_mib_median\": " << json(median(rss))
      << ", \"rss_mib_max\": " << json(maxOf(rss)) << ", \"peak_mib_max\": " << json(maxOf(peak))
      << "},\n  \"poll_groups\": {\"fast_poll_ms\": " << pg.fastMs
      << ", \"slow_tags\": " << pg.slowTags << ", \"fast_cycle_ms\": " << json(pg.fastCycleMs)
      << ", \"slow_cycle_ms\": " << json(pg.slowCycleMs)
      << ", \"one_cycle_ms\": " << json(pg.oneCycleMs) << "}\n}\n";
    // A time below its target is reported, not failed (the machine may be
    // busy); a change that never arrived, or a figure not taken, fails.
    const bool ratioMet = mb.plainRps > 0 && mb.gatewayRps >= kRatioTarget * mb.plainRps;
    // A figure left at 0 by an early return makes this false, and with it the exit status 1.
    // sc.unread is not part of it, nor is the Modbus ratio.
    const bool complete = lat.samples > 0 && mb.plainRps > 0 && mb.gatewayRps > 0 &&
                          sc.started == sc.gateways && sc.gaps == 0 && sc.silent == 0 &&
                          pg.fastCycleMs > 0 && pg.slowCycleMs > 0 && pg.oneCycleMs > 0;
    std::printf("gateway figures: Modbus ratio %s; %s\n", ratioMet ? "met" : "BELOW TARGET",
                complete ? "every figure taken, every change arrived" : "FIGURES MISSING");
    return complete ? 0 : 1;
}
