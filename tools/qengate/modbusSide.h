// The gateway's Modbus TCP server (libmodbus): the twelve areas mapped onto
// coils, discrete inputs and holding registers; reads from the register
// image, writes through the PLC. One thread per client.
// SPDX-License-Identifier: MIT
#pragma once

#include "board.h"
#include "config.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qengate
{

using namespace hostcore;

enum class ModbusTable { Coils, DiscreteInputs, HoldingRegisters };

// Where one area lies in the Modbus tables.
struct ModbusRange {
    ModbusTable table;
    int first; // Modbus address of internal address 0
    const Area* area;
    int perElement; // registers per element: 2 for "32CV", else 1
};
const std::vector<ModbusRange>& modbusMap();

// The range holding [address, address + count) wholly, or null.
const ModbusRange* findRange(ModbusTable table, int address, int count);

class ModbusSide
{
  public:
    ModbusSide(const ModbusConfig& config, Board& board);
    ~ModbusSide();
    ModbusSide(const ModbusSide&) = delete;
    ModbusSide& operator=(const ModbusSide&) = delete;

    // Listens; false with a message. port() is the bound port afterwards.
    bool start(QString* error);
    void stop();
    int port() const { return port_; }

  private:
    void acceptLoop();
    void serveClient(int fd);
    // The answer to one request: 0 for a normal reply, else an exception.
    int handle(const uint8_t* req, int headerLength, void* mapping);
    int handleRead(ModbusTable table, const uint8_t* pdu, void* mapping);
    int handleWrite(uint8_t function, const uint8_t* pdu, int pduLength);
    static int replyUnservedCode(int fd, const uint8_t* req, int headerLength);

    const ModbusConfig config_;
    Board& board_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> clients_{0};
    std::thread acceptor_;
    // A client's socket stays open until its thread is joined, so that
    // stop() can shut it down without hitting a reused descriptor.
    struct Client {
        std::thread thread;
        int fd;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapClients(bool all);
    std::list<Client> threads_; // the acceptor's; joined as they end
};

} // namespace qengate
