// The gateway's figures, each measured in one run: change-to-subscriber
// delay against the line's exchange time, Modbus TCP reads served from the
// image against a plain libmodbus server, and fifty gateways into one
// broker. Not a Google Benchmark program: every figure needs real
// processes (mosquitto, plcsim, qengate), started and stopped by pid.
//
//   bench_gateway OUT_DIR [--quick|--smoke] every figure; OUT_DIR/gateway.json
//                                        (--smoke: each briefly, for ctest)
//   bench_gateway --plain-server PORT    the reference Modbus server
// SPDX-License-Identifier: MIT
#include "childProcess.h"
#include "../tests/qenhost/testFiles.h"
#include "../tests/qengate/loopback.h"

#include <modbus/modbus.h>
#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
constexpr int kBitsPerChar = 10;    // 7E1
constexpr int kReadFrameChars = 13; // a block read request
constexpr int kReplyOverhead = 4;   // STX, ETX, two checksum characters
constexpr int kMaxClientsPlain = 64;
constexpr int kScaleTickMs = 100;    // the scale figure's simulators count this often
constexpr double kRatioTarget = 0.8; // Modbus reads: qengate against the plain server

std::string g_self;    // this program, for the plain server
std::string g_qengate; // paths of the programs under measurement
std::string g_plcsim;
std::string g_driver;

int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double median(std::vector<double> v)
{
    return percentile(std::move(v), 0.5);
}

// "2026-12-24T07:00:00.123456Z" into microseconds since the epoch.
bool parseTs(const std::string& payload, int64_t* us)
{
    const size_t at = payload.find("\"ts\":\"");
    if (at == std::string::npos)
        return false;
    tm t{};
    int micro = 0;
    if (std::sscanf(payload.c_str() + at + 6, "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &t.tm_year, &t.tm_mon,
                    &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &micro) != 7)
        return false;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    *us = int64_t(timegm(&t)) * 1000000 + micro;
    return true;
}

long long valueOf(const std::string& payload)
{
    const size_t at = payload.find("\"value\":");
    return at == std::string::npos ? -1 : std::atoll(payload.c_str() + at + 8);
}

class Broker
{
  public:
    explicit Broker(const TempDir& dir) : port_(freePort())
    {
        const std::string conf =
            dir.file("mosquitto.conf", "listener " + std::to_string(port_) +
                                           " 127.0.0.1\nallow_anonymous true\n"
                                           "persistence false\nmax_queued_messages 100000\n");
        ok_ = p_.start({MOSQUITTO_PATH, "-c", conf}) &&
              eventually([&] { return accepts(port_); }, 10000);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    pid_t pid() const { return p_.pid(); }

  private:
    int port_;
    qen_test::ChildProcess p_;
    bool ok_ = false;
};

// A libmosquitto subscriber in this process; every message with its arrival time.
class Subscriber
{
  public:
    struct Message {
        std::string topic;
        std::string payload;
        int64_t arrivedUs;
    };
    Subscriber(int port, const std::string& filter)
    {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(
            m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
                const int64_t now = wallUs();
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard<std::mutex> lock(s->mutex_);
                s->messages_.push_back(
                    {msg->topic,
                     std::string(static_cast<const char*>(msg->payload), size_t(msg->payloadlen)),
                     now});
            });
        mosquitto_connect(m_, "127.0.0.1", port, 30);
        mosquitto_subscribe(m_, nullptr, filter.c_str(), 1);
        mosquitto_loop_start(m_);
    }
    ~Subscriber()
    {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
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

struct Gateway {
    std::unique_ptr<qen_test::ChildProcess> process;
    int modbusPort = 0;
};

// qengate on its built-in simulator at 115200 baud, paced.
bool startGateway(const TempDir& dir, const std::string& name, int brokerPort,
                  const std::string& tags, const std::string& simArgs, Gateway* g)
{
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '-');
    const std::string config = dir.file(
        file + ".json",
        "{\"line\":{\"baud\":" + std::to_string(kBaud) + ",\"simulator\":\"" + g_plcsim +
            "\",\"simulator_args\":[" + simArgs + "]},\"driver\":{\"path\":\"" + g_driver +
            "\"},\"mqtt\":{\"port\":" + std::to_string(brokerPort) + ",\"base\":\"" + name +
            "\",\"refresh_s\":3600},\"modbus\":{\"port\":0},\"tags\":[" + tags + "]}");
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

struct ProcUsage {
    double cpuSeconds = 0;
    double rssMiB = 0;
    double peakMiB = 0;
};

ProcUsage usage(pid_t pid)
{
    ProcUsage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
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
        if (line.rfind("VmRSS:", 0) == 0)
            u.rssMiB = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0)
            u.peakMiB = std::atof(line.c_str() + 6) / 1024.0;
    }
    return u;
}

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
    double p50Us = 0, p99Us = 0, exchangeUs = 0;
    size_t samples = 0;
};

Latency measureLatency(int seconds)
{
    Latency out;
    TempDir dir;
    Broker broker(dir);
    if (!broker.ok())
        return out;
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
    out.exchangeUs = double(chars) * kBitsPerChar * 1e6 / kBaud;
    return out;
}

// ---- figure 2: Modbus reads from the image against a static mapping -------

// The reference: libmodbus answering from a static mapping, one thread per
// client, as the gateway serves them.
int plainServer(int port)
{
    modbus_t* listener = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 65536, 0);
    for (int i = 0; i < kRegisters; ++i)
        mapping->tab_registers[i] = uint16_t(i);
    const int s = modbus_tcp_listen(listener, kMaxClientsPlain);
    if (s < 0)
        return 1;
    std::printf("listening %d\n", port);
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(s, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd, mapping] {
            modbus_t* ctx = modbus_new_tcp(nullptr, 0);
            modbus_set_socket(ctx, fd);
            uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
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
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int c = 0; c < kModbusClients; ++c) {
        clients.emplace_back([&] {
            modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
            if (modbus_connect(ctx) != 0) {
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
            total += n;
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    for (std::thread& t : clients)
        t.join();
    return failed ? 0 : double(total) / seconds;
}

struct ModbusFigure {
    double gatewayRps = 0, plainRps = 0;
};

ModbusFigure measureModbus(int repetitions, double seconds)
{
    ModbusFigure out;
    TempDir dir;
    Broker broker(dir);
    std::string tags;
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
    int gaps = 0;     // values that never arrived though the gateway read around them
    int unread = 0;   // values that lived a tick between two good reads a tick apart
    int silent = 0;   // gateways whose changes never arrived
    double seconds = 0;
    std::vector<ProcUsage> gatewayUse, simUse;
};

ScaleFigure measureScale(int gateways, int seconds)
{
    ScaleFigure out;
    out.gateways = gateways;
    out.seconds = seconds;
    TempDir dir;
    Broker broker(dir);
    if (!broker.ok())
        return out;
    Subscriber sub(broker.port(), "scale/+/count");
    std::vector<Gateway> gs(static_cast<size_t>(gateways));
    for (int i = 0; i < gateways; ++i) {
        if (startGateway(dir, "scale/g" + std::to_string(i), broker.port(),
                         R"({"name":"count","address":"D0","type":"uint16"})",
                         "\"--count=D0\",\"--tick=" + std::to_string(kScaleTickMs) + "\"",
                         &gs[size_t(i)]))
            ++out.started;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sub.take(); // what came while the others started
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::map<std::string, std::vector<long long>> values;
    std::map<std::string, std::vector<std::string>> payloads;
    for (const Subscriber::Message& m : sub.take()) {
        values[m.topic].push_back(valueOf(m.payload));
        payloads[m.topic].push_back(m.payload);
    }
    for (int i = 0; i < gateways; ++i) {
        const std::vector<long long>& v = values["scale/g" + std::to_string(i) + "/count"];
        out.changes += long(v.size());
        if (v.empty())
            ++out.silent;
        // The simulator adds 1 every tick and the line reads far faster:
        // every value in between must have come, in order.
        const std::string topic = "scale/g" + std::to_string(i) + "/count";
        for (size_t k = 1; k < v.size(); ++k) {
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
            const bool lineGap = after - before >= int64_t(kScaleTickMs) * 1000;
            std::fprintf(stderr, "bench_gateway: %s: %s then %s (%s)\n", topic.c_str(),
                         payloads[topic][k - 1].c_str(), payloads[topic][k].c_str(),
                         lineGap ? "no good reply for a tick" : "lost");
            (lineGap ? out.unread : out.gaps) += missing;
        }
    }
    for (Gateway& g : gs) {
        if (!g.process)
            continue;
        out.gatewayUse.push_back(usage(g.process->pid()));
        for (pid_t c : children(g.process->pid()))
            out.simUse.push_back(usage(c));
    }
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

std::string json(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    g_self = self;
    if (argc == 3 && std::string(argv[1]) == "--plain-server")
        return plainServer(std::atoi(argv[2]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_gateway OUT_DIR [--quick|--smoke]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string outDir = argv[1];
    const std::string mode = argc > 2 ? argv[2] : "";
    const bool smoke = mode == "--smoke";
    const bool quick = smoke || mode == "--quick";
    const std::string bin = g_self.substr(0, g_self.rfind('/'));
    g_qengate = bin + "/qengate";
    g_plcsim = bin + "/plcsim";
    g_driver = bin + "/../lib/libMorlisk_Qen.so.1";

    std::printf("== change to subscriber (plcsim --count D0, %d baud paced)\n", kBaud);
    const Latency lat = measureLatency(smoke ? 1 : quick ? 2 : 10);
    std::printf("  %zu changes: p50 %.0f us, p99 %.0f us; the exchange's line time %.0f us\n",
                lat.samples, lat.p50Us, lat.p99Us, lat.exchangeUs);

    std::printf("== Modbus TCP: %d clients reading %d registers\n", kModbusClients, kRegisters);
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
    const bool complete = lat.samples > 0 && mb.plainRps > 0 && mb.gatewayRps > 0 &&
                          sc.started == sc.gateways && sc.gaps == 0 && sc.silent == 0 &&
                          pg.fastCycleMs > 0 && pg.slowCycleMs > 0 && pg.oneCycleMs > 0;
    std::printf("gateway figures: Modbus ratio %s; %s\n", ratioMet ? "met" : "BELOW TARGET",
                complete ? "every figure taken, every change arrived" : "FIGURES MISSING");
    return complete ? 0 : 1;
}
