// The same exchange, reading 32 registers, done two ways over a
// pseudo-terminal pair with the slave answering in a thread of its own:
//  - our side: a minimal host loop (ComCommunication, write the frame, wait
//    for and read the reply, DataCom) against the PLC simulator's core;
//  - the peer: libmodbus's RTU master, modbus_read_registers, against a
//    libmodbus RTU slave.
// Each master runs on the calling thread, so a profiler that counts only
// that thread counts the master side alone.
// SPDX-License-Identifier: MIT
#ifndef QEN_BENCH_PTYPEERS_H
#define QEN_BENCH_PTYPEERS_H

#include "benchSupport.h"

#include "Func_Initi.h"
#include "Morlisk_Qen.h"
#include "plcsim_core.h"

#include <modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

namespace qenbench
{

constexpr int kRegisters = 32;
constexpr int kReplyTimeoutMs = 500;

// A pseudo-terminal in raw mode: the slave thread serves the master end,
// the host side uses the terminal end as it would a serial port.
class PtyLine
{
  public:
    bool open()
    {
        if (openpty(&device_, &terminal_, nullptr, nullptr, nullptr) != 0)
            return false;
        termios t;
        tcgetattr(terminal_, &t);
        cfmakeraw(&t);
        tcsetattr(terminal_, TCSANOW, &t);
        const char* name = ttyname(terminal_);
        path_ = name != nullptr ? name : "";
        return pipe(wake_) == 0 && !path_.empty();
    }
    ~PtyLine()
    {
        for (int fd : {device_, terminal_, wake_[0], wake_[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    int deviceFd() const { return device_; }
    int terminalFd() const { return terminal_; }
    const std::string& path() const { return path_; }
    // Readable once stop() was called: lets the slave leave its poll.
    int wakeFd() const { return wake_[0]; }
    void stop()
    {
        const char c = 1;
        const ssize_t ignored = ::write(wake_[1], &c, 1);
        (void)ignored;
    }

  private:
    int device_ = -1;
    int terminal_ = -1;
    int wake_[2] = {-1, -1};
    std::string path_;
};

inline bool writeAll(int fd, const char* p, int n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, static_cast<size_t>(n));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<int>(w);
    }
    return true;
}

// Up to want bytes, waiting at most timeoutMs for each chunk; returns the
// count read.
inline int readReply(int fd, char* out, int want, int timeoutMs)
{
    int got = 0;
    while (got < want) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::read(fd, out + got, static_cast<size_t>(want - got));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    return got;
}

// Our protocol: the simulator's core answers every frame on the line.
class SimulatorSlave
{
  public:
    explicit SimulatorSlave(PtyLine& line) : line_(line)
    {
        for (int i = 0; i < kRegisters; ++i)
            device_.memory().set(QStringLiteral("D%1").arg(i), 1000 + 37 * i);
        thread_ = std::thread([this] { serve(); });
    }
    ~SimulatorSlave()
    {
        line_.stop();
        thread_.join();
    }

  private:
    void serve()
    {
        char buf[1024];
        for (;;) {
            pollfd fds[2] = {{line_.deviceFd(), POLLIN, 0}, {line_.wakeFd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            const ssize_t n = ::read(line_.deviceFd(), buf, sizeof buf);
            if (n <= 0)
                continue;
            for (const plcsim::Response& r : device_.feed(QByteArray(buf, static_cast<int>(n)))) {
                if (!r.reply.isEmpty())
                    writeAll(line_.deviceFd(), r.reply.constData(), r.reply.size());
            }
        }
    }

    PtyLine& line_;
    plcsim::Device device_;
    std::thread thread_;
};

// The host side of our protocol: the loop a panel runtime runs, reduced to
// what one exchange needs.
class DriverHost
{
  public:
    // By default host writes go to the PLC; another linkMode writes the
    // image only.
    explicit DriverHost(int fd, int linkMode = qen::kLinkModeToPlc) : fd_(fd)
    {
        resetDriver(info_, kRegisters, linkMode);
        QList<Keyboard> keys{key("D", 0, kRegisters)};
        ReCreatReadVarList(keys);
        reply_.reserve(512);
    }
    // One exchange; false when the reply was not good.
    bool exchange()
    {
        Protocol* frame = ComCommunication();
        if (frame == nullptr || !writeAll(fd_, frame->frame.constData(), frame->frameLen))
            return false;
        reply_.resize(frame->replyLen);
        reply_.resize(readReply(fd_, reply_.data(), frame->replyLen, kReplyTimeoutMs));
        return DataCom(&reply_) == 1;
    }
    // The register values the driver decoded, to check the run.
    int value(int i) const { return PLC_driver.image.imageD[i]; }

  private:
    int fd_;
    ComInfo info_;
    QByteArray reply_;
};

// libmodbus: an RTU slave on the device end of the line.
class ModbusSlave
{
  public:
    explicit ModbusSlave(PtyLine& line) : line_(line)
    {
        ctx_ = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
        map_ = modbus_mapping_new(0, 0, kRegisters, 0);
        if (ctx_ == nullptr || map_ == nullptr)
            return;
        for (int i = 0; i < kRegisters; ++i)
            map_->tab_registers[i] = static_cast<uint16_t>(1000 + 37 * i);
        modbus_set_slave(ctx_, 1);
        modbus_set_socket(ctx_, line_.deviceFd());
        // Wake up now and then to see whether the run is over.
        modbus_set_indication_timeout(ctx_, 0, 100000);
        thread_ = std::thread([this] { serve(); });
    }
    ~ModbusSlave()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (map_ != nullptr)
            modbus_mapping_free(map_);
        if (ctx_ != nullptr) {
            // The descriptor belongs to the line.
            modbus_set_socket(ctx_, -1);
            modbus_free(ctx_);
        }
    }
    bool ok() const { return ctx_ != nullptr && map_ != nullptr; }

  private:
    void serve()
    {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_.load()) {
            const int n = modbus_receive(ctx_, query);
            if (n > 0)
                modbus_reply(ctx_, query, n, map_);
        }
    }

    PtyLine& line_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// libmodbus's RTU master on the terminal end, opened by path as a serial
// port is.
class ModbusMaster
{
  public:
    explicit ModbusMaster(const std::string& path)
    {
        ctx_ = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
        if (ctx_ == nullptr)
            return;
        modbus_set_slave(ctx_, 1);
        modbus_set_response_timeout(ctx_, 0, kReplyTimeoutMs * 1000);
        if (modbus_connect(ctx_) != 0) {
            modbus_free(ctx_);
            ctx_ = nullptr;
        }
    }
    ~ModbusMaster()
    {
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    bool ok() const { return ctx_ != nullptr; }
    bool exchange() { return modbus_read_registers(ctx_, 0, kRegisters, regs_) == kRegisters; }
    int value(int i) const { return regs_[i]; }

  private:
    modbus_t* ctx_ = nullptr;
    uint16_t regs_[kRegisters] = {};
};

} // namespace qenbench

#endif
