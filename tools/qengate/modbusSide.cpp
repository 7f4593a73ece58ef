// Modbus TCP server over the register image; see docs/gateway.md for the map.
// SPDX-License-Identifier: MIT
#include "modbusSide.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace qengate
{

using namespace hostcore;

namespace
{

constexpr int kAddressSpace = 65536;
constexpr int kMaxReadBits = 2000; // the protocol's limits per request
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;
constexpr uint16_t kCoilOn = 0xFF00;
constexpr uint16_t kCoilOff = 0x0000;
constexpr int kWriteWaitMarginSeconds = 60; // beyond the write deadline
constexpr int kListenBacklog = 16;
constexpr int kNormalReply = 0;
constexpr uint8_t kExceptionBit = 0x80;
constexpr int kSendBufferBytes = 64 * 1024; // hundreds of the largest replies
constexpr int kMsPerSecond = 1000;
constexpr int kUsPerMs = 1000;

// Joins two bytes with the high one first, the order Modbus uses for addresses, counts and
// register values: 0x1F 0x40 gives 8000. The caller must have two readable bytes at p.
uint16_t be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// The default stands for holding registers because handle() calls this for the three supported
// read functions only; a further read function needs its own case here.
ModbusTable tableOfRead(uint8_t function)
{
    switch (function) {
    case MODBUS_FC_READ_COILS:
        return ModbusTable::Coils;
    case MODBUS_FC_READ_DISCRETE_INPUTS:
        return ModbusTable::DiscreteInputs;
    default:
        return ModbusTable::HoldingRegisters;
    }
}

} // namespace

const std::vector<ModbusRange>& modbusMap()
{
    // Typed numbers stay recognisable: "M" and "D" from 0, "SM" and "SD"
    // at their own numbers, the rest at round offsets.
    const auto area = [](const char* name) { return findHostArea(QLatin1String(name)); };
    // Built once, on the first call, and shared read-only by the client threads afterwards; the
    // language makes that first initialisation thread-safe. Each name must be known to
    // findHostArea, since the users of the map dereference the area without a null check.
    static const std::vector<ModbusRange> map = {
        {ModbusTable::Coils, 0, area("M"), 1},
        {ModbusTable::Coils, 8000, area("SM"), 1},
        {ModbusTable::Coils, 10000, area("S"), 1},
        {ModbusTable::Coils, 12000, area("T"), 1},
        {ModbusTable::Coils, 13000, area("C"), 1},
        {ModbusTable::Coils, 14000, area("Y"), 1},
        {ModbusTable::DiscreteInputs, 0, area("X"), 1},
        {ModbusTable::HoldingRegisters, 0, area("D"), 1},
        {ModbusTable::HoldingRegisters, 8000, area("SD"), 1},
        {ModbusTable::HoldingRegisters, 10000, area("TV"), 1},
        {ModbusTable::HoldingRegisters, 11000, area("CV"), 1},
        {ModbusTable::HoldingRegisters, 12000, area("32CV"), 2},
    };
    return map;
}

// A request has to fit inside one area. One that starts in an area and runs past its end gets
// null, even if another area begins further on, so callers never have to split a request.
const ModbusRange* findRange(ModbusTable table, int address, int count)
{
    for (const ModbusRange& r : modbusMap()) {
        // The end is counted in Modbus addresses, not elements: an area with a limit of 100 and
        // two registers per element covers 200 addresses. The end itself is exclusive.
        const int end = r.first + r.area->limit * r.perElement;
        if (r.table == table && address >= r.first && address + count <= end)
            return &r;
    }
    return nullptr;
}

ModbusSide::ModbusSide(const ModbusConfig& config, Board& board) : config_(config), board_(board) {}

ModbusSide::~ModbusSide()
{
    stop();
}

// Sets up everything the acceptor needs before its thread starts. On a failure the descriptors
// opened so far stay in the members, and stop(), which the destructor also calls, closes them.
bool ModbusSide::start(QString* error)
{
    in_addr addr{};
    if (inet_pton(AF_INET, config_.address.toLatin1().constData(), &addr) != 1) {
        *error = QStringLiteral("Modbus: '%1' is not an IPv4 address").arg(config_.address);
        return false;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets a restarted gateway bind its port again while connections of the previous run still
    // linger in TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(config_.port));
    sa.sin_addr = addr;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listenFd_, kListenBacklog) != 0) {
        *error = QStringLiteral("Modbus: cannot listen on %1:%2: %3")
                     .arg(config_.address)
                     .arg(config_.port)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // With a configured port of 0 the system picks a free one, so the real number is read back
    // from the socket for port() and the readiness line.
    socklen_t len = sizeof sa;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The pipe carries no data. Closing its write end is what wakes the acceptor from a poll
    // without a timeout.
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
        *error = QStringLiteral("Modbus: no pipe");
        return false;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

// The order matters: the acceptor is joined first, because until then it may add to threads_ and
// still polls listenFd_ and the pipe's read end. Only then are the clients ended and those
// descriptors closed. A second call finds nothing left to do, so the destructor may follow an
// explicit stop().
void ModbusSide::stop()
{
    if (stopPipe_[1] >= 0) {
        ::close(stopPipe_[1]); // the acceptor's poll sees the pipe close
        stopPipe_[1] = -1;
    }
    if (acceptor_.joinable())
        acceptor_.join();
    reapClients(true);
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (stopPipe_[0] >= 0)
        ::close(stopPipe_[0]);
    listenFd_ = stopPipe_[0] = -1;
}

// With all set, every client is shut down and joined; otherwise only threads that have reported
// done are, so the join hardly waits. It takes no lock: the acceptor calls it while running, and
// stop() only after joining the acceptor.
void ModbusSide::reapClients(bool all)
{
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (all)
            shutdown(it->fd, SHUT_RDWR); // its blocked receive returns
        if (all || *it->done) {
            it->thread.join();
            ::close(it->fd);
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

void ModbusSide::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        reapClients(false);
        if (clients_ >= config_.maxClients) {
            ::close(fd); // over the limit: the client sees the connection close
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A client that does not read its replies: they fill a bounded
        // buffer, the send that finds it full waits at most the send
        // timeout, then the client is closed and its slot freed.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
        const timeval sendLimit{config_.sendTimeoutMs / kMsPerSecond,
                                (config_.sendTimeoutMs % kMsPerSecond) * kUsPerMs};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        ++clients_;
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread t([this, fd, done] {
            serveClient(fd);
            --clients_;
            *done = true;
        });
        threads_.push_back({std::move(t), fd, done});
    }
}

void ModbusSide::serveClient(int fd)
{
    modbus_t* ctx = modbus_new_tcp(nullptr, 0);
    modbus_mapping_t* mapping =
        ctx ? modbus_mapping_new(kAddressSpace, kAddressSpace, kAddressSpace, 0) : nullptr;
    if (ctx == nullptr || mapping == nullptr) {
        if (ctx)
            modbus_free(ctx);
        return;
    }
    modbus_set_socket(ctx, fd);
    // A client that says nothing for that long gives its slot back, so
    // that silent connections cannot hold every slot for ever.
    if (config_.idleTimeoutSeconds > 0)
        modbus_set_indication_timeout(ctx, uint32_t(config_.idleTimeoutSeconds), 0);
    const int header = modbus_get_header_length(ctx);
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        const int len = modbus_receive(ctx, req);
        if (len < 0)
            break; // the client went away or sent something that is not Modbus TCP
        if (len == 0)
            continue;
        const int answer = handle(req, header, mapping);
        const int sent = answer == kNormalReply ? modbus_reply(ctx, req, len, mapping)
                         : req[header] >= kExceptionBit
                             ? replyUnservedCode(fd, req, header)
                             : modbus_reply_exception(ctx, req, unsigned(answer));
        if (sent < 0)
            break;
    }
    modbus_mapping_free(mapping);
    modbus_free(ctx);
    // The client sees the end now; the descriptor itself is closed once the
    // thread is joined.
    shutdown(fd, SHUT_RDWR);
}

// A code with the exception bit already set cannot carry it once more:
// libmodbus would add it and wrap the byte into a normal function code
// (0x83 would be answered as function 3). The reply keeps the code as it
// came, with exception 1, so that it reads as an exception whatever the
// client makes of the code.
int ModbusSide::replyUnservedCode(int fd, const uint8_t* req, int headerLength)
{
    constexpr int kMbapLength = 7;
    constexpr int kLengthAfterField = 3; // unit id, function, exception code
    uint8_t reply[kMbapLength + 2];
    std::memcpy(reply, req, 4); // transaction and protocol ids
    reply[4] = 0;
    reply[5] = kLengthAfterField;
    reply[6] = req[headerLength - 1]; // unit id
    reply[7] = req[headerLength];
    reply[8] = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    return int(::send(fd, reply, sizeof reply, MSG_NOSIGNAL));
}

// Picks the handler by function code, the first byte after the header. Register numbers and counts
// are checked in the handlers, so a nonzero result here is sent as the exception code.
int ModbusSide::handle(const uint8_t* req, int headerLength, void* mapping)
{
    const uint8_t function = req[headerLength];
    const uint8_t* pdu = req + headerLength;
    switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
        return handleRead(tableOfRead(function), pdu, mapping);
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        if (config_.readOnly)
            return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
        // The length is the room in the request buffer after the header, 260 - 7 = 253 bytes. The
        // largest register write needs 6 + 2 * 123 = 252 and fits.
        return handleWrite(function, pdu, MODBUS_TCP_MAX_ADU_LENGTH - headerLength);
    default:
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
}

// Copies current values from the board into the client's mapping, at the same addresses the
// request names, for modbus_reply to send. Nothing is written to the mapping unless the whole read
// succeeds.
int ModbusSide::handleRead(ModbusTable table, const uint8_t* pdu, void* mappingPtr)
{
    auto* mapping = static_cast<modbus_mapping_t*>(mappingPtr);
    const int address = be16(pdu + 1);
    const int count = be16(pdu + 3);
    const int limit = table == ModbusTable::HoldingRegisters ? kMaxReadRegisters : kMaxReadBits;
    if (count < 1 || count > limit)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    const ModbusRange* r = findRange(table, address, count);
    if (r == nullptr)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    const Area& area = *r->area;
    // Whole elements that cover the registers asked for.
    const int offset = address - r->first;
    const int first = offset / r->perElement;
    const int last = (offset + count - 1) / r->perElement;
    thread_local std::vector<quint32> values; // one per client thread, kept between requests
    switch (board_.readElements(area, first, last - first + 1, &values)) {
    case Board::Read::NotPolled:
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    // A value that is not fresh is answered with a gateway error rather than sent as data, as a
    // Modbus reply has no field for quality.
    case Board::Read::NotFresh:
        return MODBUS_EXCEPTION_GATEWAY_TARGET;
    case Board::Read::Ok:
        break;
    }
    for (int i = 0; i < count; ++i) {
        const int element = (offset + i) / r->perElement - first;
        const quint32 v = values[size_t(element)];
        const int a = address + i;
        if (table == ModbusTable::Coils)
            mapping->tab_bits[a] = uint8_t(v != 0);
        else if (table == ModbusTable::DiscreteInputs)
            mapping->tab_input_bits[a] = uint8_t(v != 0);
        else if (r->perElement == 2) // low word first
            mapping->tab_registers[a] = uint16_t((offset + i) % 2 == 0 ? v & 0xFFFF : v >> 16);
        else
            mapping->tab_registers[a] = uint16_t(v);
    }
    return kNormalReply;
}

int ModbusSide::handleWrite(uint8_t function, const uint8_t* pdu, int pduLength)
{
    const bool coils =
        function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS;
    const bool single =
        function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER;
    const int address = be16(pdu + 1);
    const int count = single ? 1 : be16(pdu + 3);
    std::vector<uint16_t> words; // one per bit or register, in address order
    if (single) {
        const uint16_t v = be16(pdu + 3);
        if (coils && v != kCoilOn && v != kCoilOff)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        words.push_back(coils ? uint16_t(v == kCoilOn) : v);
    } else {
        const int bytes = pdu[5];
        const int needed = coils ? (count + 7) / 8 : 2 * count;
        if (count < 1 || count > (coils ? kMaxWriteBits : kMaxWriteRegisters) || bytes != needed ||
            6 + bytes > pduLength)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        for (int i = 0; i < count; ++i)
            words.push_back(coils ? uint16_t((pdu[6 + i / 8] >> (i % 8)) & 1)
                                  : be16(pdu + 6 + 2 * i));
    }
    const ModbusRange* r =
        findRange(coils ? ModbusTable::Coils : ModbusTable::HoldingRegisters, address, count);
    if (r == nullptr)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    const Area& area = *r->area;
    const int offset = address - r->first;
    // A 32-bit counter is written whole, never half of it.
    if (offset % r->perElement != 0 || count % r->perElement != 0)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    const int start = offset / r->perElement;
    const int elements = count / r->perElement;
    if (!board_.writableElements(area, start, elements))
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    if (!board_.lineUp())
        return MODBUS_EXCEPTION_GATEWAY_TARGET;

    WriteJob job;
    job.area = &area;
    job.start = start;
    job.units = area.kind == ElementKind::Word32 ? count : elements;
    for (uint16_t w : words) {
        if (area.kind == ElementKind::Bit)
            job.data.append(char(w));
        else
            job.data.append(char(w & 0xFF)).append(char(w >> 8));
    }
    auto promise = std::make_shared<std::promise<WriteOutcome>>();
    std::future<WriteOutcome> result = promise->get_future();
    board_.submitWrite(
        job, [promise](WriteOutcome outcome, const QString&) { promise->set_value(outcome); });
    // The answer follows the write's one outcome, which its deadline
    // brings within a frame's time; the wait's own bound is a last resort
    // and says only what is known.
    if (result.wait_for(std::chrono::nanoseconds(board_.writeTimeoutNs()) +
                        std::chrono::seconds(kWriteWaitMarginSeconds)) != std::future_status::ready)
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    switch (result.get()) {
    case WriteOutcome::Ok:
        return kNormalReply;
    case WriteOutcome::Refused:
        return MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
    case WriteOutcome::NotSent:
        return MODBUS_EXCEPTION_GATEWAY_TARGET; // never went out, never will
    case WriteOutcome::PlcRefused:              // went out, refused: a server failure too
    case WriteOutcome::Failed: // went out unacknowledged: it may have been carried out
        break;
    }
    return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

} // namespace qengate
