// Runs one exchange case a given number of times for bench/callgrind.sh.
// Collection is switched on (CALLGRIND_TOGGLE_COLLECT) around the measured
// exchanges only, on the master's thread only: warm-up, set-up and the
// slave's thread are never counted. Outside valgrind the macros do nothing.
//
//   bench_instructions driver32 N   ComCommunication + good reply + DataCom
//   bench_instructions write1 N     AddListWriteVar + ComCommunication + ACK +
//                                   DataCom, ending in the completion callback
//   bench_instructions host32 N     our host loop and driver over a pty
//   bench_instructions modbus32 N   libmodbus modbus_read_registers over a pty
// SPDX-License-Identifier: MIT
#include "ptyPeers.h"

#if QEN_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
constexpr bool kCounting = true;
#else
// Built without valgrind's header: the exchanges run, nothing is counted.
#define CALLGRIND_TOGGLE_COLLECT                                                                   \
    do {                                                                                           \
    } while (false)
constexpr bool kCounting = false;
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace qenbench;

namespace
{

constexpr int kWarmUp = 200;
constexpr const char* kNotCounting =
    "built without valgrind's header: the exchanges run, callgrind counts nothing "
    "(install valgrind and build again)";

template <class Exchange> int measure(long n, Exchange exchange)
{
    for (int i = 0; i < kWarmUp; ++i) {
        if (!exchange()) {
            std::fprintf(stderr, "bench_instructions: warm-up exchange %d failed\n", i);
            return 1;
        }
    }
    long failed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < n; ++i)
        failed += exchange() ? 0 : 1;
    CALLGRIND_TOGGLE_COLLECT;
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    std::printf("exchanges %ld failed %ld ns_per_exchange %.1f\n", n, failed, ns / n);
    return failed == 0 ? 0 : 1;
}

int driverOnly(long n)
{
    ComInfo info;
    resetDriver(info, kRegisters, 2);
    QList<Keyboard> keys{key("D", 0, kRegisters)};
    ReCreatReadVarList(keys);
    QByteArray reply = dataReply(patternBytes(2 * kRegisters));
    return measure(n, [&] {
        Protocol* frame = ComCommunication();
        return frame != nullptr && DataCom(&reply) == 1;
    });
}

// Where the callback leaves its status, so that the call is not optimised away.
volatile int32_t lastStatus;

void countFinish(int32_t, int32_t, int32_t, int32_t status)
{
    lastStatus = status;
}

// One force write per exchange, queued by the host and reported through the
// callback: the path of every write and once-read that ends.
int driverWrite(long n)
{
    ComInfo info;
    resetDriver(info, kRegisters, 2);
    RegistCallBackFuncIntf(countFinish, 0);
    RW_VAR var = writeVar("Y", 8, 1, QByteArray(1, '\x01'));
    QByteArray ack = ackReply();
    return measure(n, [&] {
        AddListWriteVar(&var);
        Protocol* frame = ComCommunication();
        // After five writes in a row the pick gives the other lists a turn.
        if (frame == nullptr)
            frame = ComCommunication();
        return frame != nullptr && DataCom(&ack) == 1;
    });
}

int hostLoop(long n)
{
    PtyLine line;
    if (!line.open())
        return 2;
    SimulatorSlave slave(line);
    DriverHost host(line.terminalFd());
    const int rc = measure(n, [&] { return host.exchange(); });
    return rc == 0 && host.value(31) == 1000 + 37 * 31 ? 0 : 1;
}

int modbusLoop(long n)
{
    PtyLine line;
    if (!line.open())
        return 2;
    ModbusSlave slave(line);
    ModbusMaster master(line.path());
    if (!slave.ok() || !master.ok())
        return 2;
    const int rc = measure(n, [&] { return master.exchange(); });
    return rc == 0 && master.value(31) == 1000 + 37 * 31 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_instructions driver32|write1|host32|modbus32 N\n");
        return 2;
    }
    const long n = std::strtol(argv[2], nullptr, 10);
    if (n <= 0)
        return 2;
    if (!kCounting)
        std::fprintf(stderr, "bench_instructions: %s\n", kNotCounting);
    if (std::strcmp(argv[1], "driver32") == 0)
        return driverOnly(n);
    if (std::strcmp(argv[1], "write1") == 0)
        return driverWrite(n);
    if (std::strcmp(argv[1], "host32") == 0)
        return hostLoop(n);
    if (std::strcmp(argv[1], "modbus32") == 0)
        return modbusLoop(n);
    std::fprintf(stderr, "bench_instructions: unknown case '%s'\n", argv[1]);
    return 2;
}
