// plcsim core: the PLC's side of the programming-port protocol, usable in-process.
//
// Memory holds the PLC's byte space; Device turns request bytes into reply bytes
// (with fault injection) on top of it. Nothing here does I/O or sleeps: the plcsim
// program adds the transports and the wire timing.
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace plcsim
{

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;

// One register area: how its typed numbers look and where its elements live.
struct Area {
    const char* name;
    int elementBytes; // 0 for bit areas, 2 for 16-bit, 4 for 32-bit areas
    bool octal;       // typed numbers are octal ("X", "Y")
    int firstTyped;   // typed number of element 0 ("SM" 8000, "32CV" 200 ...)
    int count;        // number of elements
    int blockBase;    // byte address of element 0
    int forceBase;    // bit address of element 0 in force frames, -1 when none

    bool isBit() const { return elementBytes == 0; }
    // Bytes of the block map that the area covers.
    int byteSpan() const { return isBit() ? (count + 7) / 8 : count * elementBytes; }
};

// The twelve areas, in the order that dumps use.
const std::vector<Area>& areas();
// Exact, case-sensitive lookup; nullptr for anything else.
const Area* findArea(const QString& name);

// A typed address such as "D100", "X17" (octal) or "32CV200", resolved.
struct Address {
    const Area* area = nullptr;
    int index = 0; // element number inside the area (internal address)

    int byteAddress() const; // first byte in the block map
    int bitAddress() const;  // bit of the byte space, for bit areas
    QString text() const;    // back to the typed form
};

// Parses a typed address; on failure returns false and says why in *error.
bool parseAddress(const QString& text, Address* out, QString* error = nullptr);

// The PLC's byte space: every block-map byte address from 0x0000 to 0xFFFF.
// Force bit b is bit (b mod 8) of byte (b / 8), bit 0 the least significant.
// Words are stored low byte first. Every member is thread-safe.
class Memory
{
  public:
    static constexpr int kSize = 0x10000;

    Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // Typed access. set() accepts 0/1 for bits, -32768..65535 for 16-bit and
    // -2^31..2^32-1 for 32-bit elements (negative values as two's complement).
    bool set(const QString& address, qint64 value, QString* error = nullptr);
    bool set(const Address& address, qint64 value, QString* error = nullptr);
    quint32 get(const QString& address, bool* ok = nullptr) const;
    quint32 get(const Address& address) const;

    // Raw access. read/write fail (empty / false) when the range leaves the space.
    quint8 byte(int address) const;
    void setByte(int address, quint8 value);
    QByteArray read(int address, int length) const;
    bool write(int address, const QByteArray& bytes);
    bool bit(int bitAddress) const;
    void setBit(int bitAddress, bool on);
    void clear();
    // A consistent copy of the whole space.
    std::vector<quint8> snapshot() const;

    // Text form: one "ADDRESS = VALUE" per line, '#' starts a comment. Raw bytes
    // that no area names are written "@HHHH = 0xHH". load() applies nothing
    // unless every line is good; the error names the line.
    bool load(const QString& text, QString* error = nullptr);
    bool loadFile(const QString& path, QString* error = nullptr);
    // Every non-zero element; each byte appears once, under a dedicated area
    // before "M" (whose upper numbers alias other areas' bytes).
    QString dump() const;
    bool dumpFile(const QString& path, QString* error = nullptr) const;

  private:
    mutable std::mutex mutex_;
    std::array<quint8, kSize> bytes_;
};

enum class Fault { None, NoReply, BadChecksum, Nak, Truncate, Garbage, Delay };
constexpr int kFaultKinds = 7;
const char* faultName(Fault fault); // "none", "noreply", "checksum", "nak", "truncate", ...
bool parseFault(const QString& name, Fault* out);

// What a received frame was, for counters and logs.
enum class Command {
    Read,        // E00
    Write,       // E10
    ForceOn,     // E7
    ForceOff,    // E8
    BadChecksum, // NAKed: checksum wrong or not upper-case hexadecimal
    Unknown,     // NAKed: command not understood
    Malformed,   // NAKed: wrong length, bad field, or range outside the space
};
constexpr int kCommandKinds = 7;
const char* commandName(Command command);

// The answer to one received frame.
struct Response {
    QByteArray request;       // the frame as received, STX to the last checksum character
    QByteArray skipped;       // bytes dropped before this frame (garbage, abandoned frames),
                              // the first Skipped::kKept of them
    quint64 skippedCount = 0; // how many were dropped
    Command command = Command::Malformed;
    Fault fault = Fault::None;
    QByteArray reply;  // bytes to send back; empty when there is no reply
    int delayMs = 0;   // extra reaction time asked for by a Delay fault
    int endOffset = 0; // feed(): offset just after the frame's last byte in the chunk
};

// Bytes dropped from a stream: how many, and the first of them for the log.
// Only a bounded part is kept, whatever a peer streams without a frame.
struct Skipped {
    static constexpr int kKept = 1024; // more than the longest frame, so one shows whole
    QByteArray first;
    quint64 count = 0;

    void add(char c);
    void add(const QByteArray& bytes);
    void clear();
};

// The partial frame of one byte stream, kept between feed() calls: one per
// line, so that several clients' bytes are never glued together.
struct Stream {
    QByteArray pending; // STX ... so far, never longer than a frame
    Skipped skipped;    // dropped bytes not yet reported
};

struct Counters {
    std::array<quint64, kCommandKinds> frames{}; // indexed by Command
    std::array<quint64, kFaultKinds> faults{};   // indexed by Fault (None unused)
    quint64 skippedBytes = 0;
};

// The PLC. Thread-safe: one thread exchanging plus any number touching memory()
// or the configuration.
class Device
{
  public:
    Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Memory& memory() { return memory_; }
    const Memory& memory() const { return memory_; }

    // Faults. Probabilities are per frame; at most one fault hits a frame, so
    // their sum must not exceed 1. A NAK fault refuses the request (nothing is
    // executed); every other fault damages only the reply.
    bool setFaultProbability(Fault fault, double probability, QString* error = nullptr);
    double faultProbability(Fault fault) const;
    void setSeed(quint64 seed);
    void setDelayMs(int ms); // reaction time added by a Delay fault (default 1000)
    // The next n frames get the given fault, whatever the probabilities say.
    void failNext(int n, Fault fault = Fault::NoReply);

    // One complete frame (bytes before STX are ignored) to its response.
    Response respond(const QByteArray& frame);
    // In-process exchange: the reply bytes of every complete frame in request,
    // empty for no reply. Never sleeps. With timeoutMs >= 0 a reply delayed by
    // more than timeoutMs is lost, as a host that stopped waiting would see.
    QByteArray exchange(const QByteArray& request, int timeoutMs = -1);
    // Streaming input for transports: keeps partial frames between calls,
    // drops bytes before STX, abandons a partial frame when a new STX comes or
    // it grows past any real frame.
    std::vector<Response> feed(const QByteArray& chunk);
    void resetStream(); // forget a partial frame (client went away)
    // The same for a stream the caller keeps, one per client of a transport
    // that serves several at once; all share the one memory.
    std::vector<Response> feed(Stream& stream, const QByteArray& chunk);
    void resetStream(Stream& stream);

    // Values that move for demos, advanced by tick(): counters add 1 to a
    // word element (wrapping), toggles flip a bit.
    bool addCounter(const QString& address, QString* error = nullptr);
    bool addToggle(const QString& address, QString* error = nullptr);
    void tick();

    Counters counters() const;
    // One line: frames per command, faults injected, skipped bytes, seed.
    QString summary() const;

  private:
    Response handle(const QByteArray& frame, const Skipped& skipped); // mutex_ held
    Fault drawFault();
    void execute(Response& r);
    void damage(Response& r);
    quint64 next();
    double uniform();

    mutable std::mutex mutex_;
    Memory memory_;
    std::array<double, kFaultKinds> probability_{};
    quint64 seed_ = 1;
    quint64 state_ = 1;
    int delayMs_ = 1000;
    int failNext_ = 0;
    Fault failKind_ = Fault::NoReply;
    Counters counters_;
    Stream stream_; // the stream of feed(chunk)
    std::vector<Address> counterAddrs_;
    std::vector<Address> toggleAddrs_;
};

// Frame bytes as readable text: "<STX>E00 40C8 02<ETX>E9", "<ACK>", "<0xFF>".
QString describe(const QByteArray& bytes);

// The frame checksum: two upper-case hex characters of the low 8 bits of the
// sum of the bytes given.
QByteArray checksum(const QByteArray& bytes);

} // namespace plcsim
