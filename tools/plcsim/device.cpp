// The PLC end of a stream: frames split out of its bytes, answered from memory, faults injected.
// SPDX-License-Identifier: MIT
#include "plcsim_core.h"

namespace plcsim
{

namespace
{

// The longest frame a host can send: a block write of 255 bytes.
constexpr int kMaxFrame = 13 + 2 * 255;

// Splits a byte stream into frames: STX ... ETX and two checksum characters.
struct FrameSplitter {
    // Borrowed from the caller, so an unfinished frame outlives this splitter and waits in pending
    // for the next bytes.
    Stream& s;
    int etx;

    // Recovers the ETX position from pending, so a frame cut between two chunks goes on where it
    // stopped, even between its two checksum characters.
    explicit FrameSplitter(Stream& stream)
        : s(stream), etx(stream.pending.isEmpty() ? -1 : int(stream.pending.indexOf(kEtx)))
    {
    }

    // Takes one byte; returns true when it completed a frame, then in *frame.
    bool push(char c, QByteArray* frame)
    {
        // Between frames only an STX is kept; any other byte is counted as skipped.
        if (s.pending.isEmpty()) {
            if (c == kStx)
                s.pending.append(c);
            else
                s.skipped.add(c);
            return false;
        }
        if (etx < 0) {
            // This applies only before the ETX. After it the next two bytes are taken as the
            // checksum whatever they are, an STX included.
            if (c == kStx) {
                // The sender gave up on the frame it had begun.
                s.skipped.add(s.pending);
                s.pending = QByteArray(1, c);
                return false;
            }
            s.pending.append(c);
            if (c == kEtx) {
                etx = s.pending.size() - 1;
            } else if (s.pending.size() >= kMaxFrame) {
                // No valid frame gets this long without an ETX: the longest is 13 + 510 = 523
                // bytes with ETX and checksum. Dropping it keeps pending bounded, and the bytes
                // after it are skipped until the next STX.
                s.skipped.add(s.pending);
                s.pending.clear();
            }
            return false;
        }
        s.pending.append(c);
        // With the ETX at index 10, as in a read request, the frame is complete at 13 bytes:
        // indexes 11 and 12 are the checksum.
        if (s.pending.size() < etx + 3)
            return false;
        *frame = s.pending;
        // pending and etx must be reset together, or the next frame would be measured from the old
        // ETX.
        s.pending.clear();
        etx = -1;
        return true;
    }
};

bool isUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Valid only for characters that isUpperHex accepts: '7' gives 7, 'B' gives 11.
int hexValue(char c)
{
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

// Value of n upper-case hex characters at p, -1 when any is not one.
int hexField(const QByteArray& s, int p, int n)
{
    int v = 0;
    for (int i = p; i < p + n; ++i) {
        // The size is tested before the character is read, so parse may ask for a field beyond the
        // end of a short body and gets -1.
        if (i >= s.size() || !isUpperHex(s[i]))
            return -1;
        v = v * 16 + hexValue(s[i]);
    }
    return v;
}

void appendHexByte(QByteArray& out, quint8 b)
{
    static const char digits[] = "0123456789ABCDEF";
    out.append(digits[b >> 4]);
    out.append(digits[b & 0x0F]);
}

struct Request {
    // parse returns early on a bad field and so leaves this value; a real command is set only once
    // its fields have passed.
    Command command = Command::Malformed;
    int address = 0; // byte address, or bit address for force frames
    QByteArray data; // bytes to write, or the read length in count
    int count = 0;
};

// What a frame asks for, without touching memory.
Request parse(const QByteArray& f)
{
    Request r;
    const int n = f.size();
    // The length test comes first because f[n - 3] needs it; four bytes are an STX, an ETX and the
    // checksum with nothing between.
    if (n < 4 || f[0] != kStx || f[n - 3] != kEtx)
        return r;
    // The sum runs from the byte after the STX up to and including the ETX. It is tested before
    // the body, so a damaged frame counts as bad-checksum and not as unknown.
    if (f.right(2) != checksum(f.mid(1, n - 3))) {
        r.command = Command::BadChecksum;
        return r;
    }
    const QByteArray body = f.mid(1, n - 4); // between STX and ETX
    const bool block =
        body.size() >= 3 && body[0] == 'E' && (body[1] == '0' || body[1] == '1') && body[2] == '0';
    const bool force = body.size() >= 2 && body[0] == 'E' && (body[1] == '7' || body[1] == '8');
    if (!block && !force) {
        r.command = Command::Unknown;
        return r;
    }
    if (force) {
        // Force frames carry the bit address low byte first.
        const int low = hexField(body, 2, 2);
        const int high = hexField(body, 4, 2);
        if (body.size() == 6 && low >= 0 && high >= 0) {
            r.command = body[1] == '7' ? Command::ForceOn : Command::ForceOff;
            // The characters "0008" give low 0x00 and high 0x08, so bit address 0x0800 = 2048.
            r.address = high * 256 + low;
        }
        return r;
    }
    const int address = hexField(body, 3, 4);
    const int count = hexField(body, 7, 2);
    // hexField's -1 for missing or bad digits is caught here too. A count of zero is refused,
    // while a block may end exactly at Memory::kSize.
    if (address < 0 || count <= 0 || address + count > Memory::kSize)
        return r;
    if (body[1] == '0') {
        if (body.size() == 9) {
            r.command = Command::Read;
            r.address = address;
            r.count = count;
        }
        return r;
    }
    // Each byte takes two characters after the nine of command, address and count, so 4 bytes need
    // a body of 17.
    if (body.size() != 9 + 2 * count)
        return r;
    for (int i = 0; i < count; ++i) {
        const int b = hexField(body, 9 + 2 * i, 2);
        if (b < 0)
            return r;
        r.data.append(char(b));
    }
    // Set after the loop, because a bad digit halfway leaves some bytes in data; they mean
    // something only when the command is Write.
    r.command = Command::Write;
    r.address = address;
    r.count = count;
    return r;
}

} // namespace

// Adds the bytes modulo 256 and writes the sum as two upper-case hex characters: "E7" is 0x45 +
// 0x37 = 0x7C, giving "7C". Requests and replies share it.
QByteArray checksum(const QByteArray& bytes)
{
    quint8 sum = 0;
    for (char c : bytes)
        sum = quint8(sum + quint8(c));
    QByteArray out;
    appendHexByte(out, sum);
    return out;
}

// Indexed by the enum's value, so the table must keep the order of Fault. parseFault searches the
// same names.
const char* faultName(Fault fault)
{
    static const char* names[kFaultKinds] = {"none",     "noreply", "checksum", "nak",
                                             "truncate", "garbage", "delay"};
    return names[int(fault)];
}

// The match is exact, case included, and "none" is accepted. *out stays as it was when nothing
// matches.
bool parseFault(const QString& name, Fault* out)
{
    for (int i = 0; i < kFaultKinds; ++i) {
        if (name == QLatin1String(faultName(Fault(i)))) {
            *out = Fault(i);
            return true;
        }
    }
    return false;
}

// Indexed by the enum's value, like faultName; summary pairs these names with the frame counters.
const char* commandName(Command command)
{
    static const char* names[kCommandKinds] = {"E00",          "E10",     "E7",       "E8",
                                               "bad-checksum", "unknown", "malformed"};
    return names[int(command)];
}

void Skipped::add(char c)
{
    if (first.size() < kKept)
        first.append(c);
    ++count;
}

void Skipped::add(const QByteArray& bytes)
{
    // Once first is full, left(0) adds nothing and only the count goes on.
    first.append(bytes.left(kKept - first.size()));
    count += quint64(bytes.size());
}

void Skipped::clear()
{
    first.clear();
    count = 0;
}

Device::Device() = default;

bool Device::setFaultProbability(Fault fault, double probability, QString* error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Written as a negated range so that NaN, which fails both comparisons, is refused. None has
    // no probability of its own: it is what the other faults leave over.
    if (fault == Fault::None || !(probability >= 0.0 && probability <= 1.0)) {
        if (error)
            *error = QStringLiteral("fault probability must be between 0 and 1");
        return false;
    }
    double others = 0;
    // The fault's old value is left out, since it is being replaced: with delay at 0.3, nak can go
    // from 0.5 to 0.7.
    for (int i = 1; i < kFaultKinds; ++i)
        others += i == int(fault) ? 0.0 : probability_[i];
    // The small slack admits values meant to add up to 1 whose binary rounding lands just above
    // it.
    if (others + probability > 1.0 + 1e-9) {
        if (error)
            *error = QStringLiteral("fault probabilities add up to more than 1");
        return false;
    }
    probability_[int(fault)] = probability;
    return true;
}

double Device::faultProbability(Fault fault) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return probability_[int(fault)];
}

void Device::setSeed(quint64 seed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // seed_ keeps the starting value for summary, while state_ moves on with each draw.
    seed_ = seed;
    state_ = seed;
}

void Device::setDelayMs(int ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delayMs_ = ms < 0 ? 0 : ms;
}

// Replaces what is left of an earlier call. These frames bypass the probabilities, so Fault::None
// here gives n frames without a fault.
void Device::failNext(int n, Fault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failNext_ = n < 0 ? 0 : n;
    failKind_ = fault;
}

// splitmix64: small, and the same sequence on every platform for a given seed.
quint64 Device::next()
{
    quint64 z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 53 bits divided by 2^53 give a value from 0 up to but not including 1, so a fault with
// probability 1 is drawn every time.
double Device::uniform()
{
    return double(next() >> 11) * (1.0 / 9007199254740992.0);
}

Fault Device::drawFault()
{
    if (failNext_ > 0) {
        --failNext_;
        return failKind_;
    }
    // One draw falls into consecutive bands. With noreply 0.1 and checksum 0.2, u = 0.05 is
    // noreply, 0.25 is checksum and 0.5 is no fault.
    const double u = uniform();
    double band = 0;
    for (int i = 1; i < kFaultKinds; ++i) {
        band += probability_[i];
        if (u < band)
            return Fault(i);
    }
    return Fault::None;
}

void Device::execute(Response& r)
{
    const Request q = parse(r.request);
    r.command = q.command;
    switch (q.command) {
    case Command::Read: {
        QByteArray body;
        for (char b : memory_.read(q.address, q.count))
            appendHexByte(body, quint8(b));
        // The checksum covers the data and the ETX but not the STX, as in a request; two bytes
        // read make a reply of 8 characters.
        body.append(kEtx);
        r.reply = kStx + body + checksum(body);
        break;
    }
    case Command::Write:
        memory_.write(q.address, q.data);
        r.reply = QByteArray(1, kAck);
        break;
    case Command::ForceOn:
    case Command::ForceOff:
        memory_.setBit(q.address, q.command == Command::ForceOn);
        r.reply = QByteArray(1, kAck);
        break;
    // Bad checksum, unknown and malformed frames end here, with memory untouched.
    default:
        r.reply = QByteArray(1, kNak);
        break;
    }
}

// Runs after execute and changes only the response, so a write whose reply is lost or spoiled has
// still taken place.
void Device::damage(Response& r)
{
    switch (r.fault) {
    case Fault::None:
    case Fault::Nak:
        break;
    case Fault::NoReply:
        r.reply.clear();
        break;
    case Fault::BadChecksum:
        if (r.reply.size() >= 2) {
            // Another upper-case hex digit, so only the value is wrong.
            const int last = r.reply.size() - 1;
            // The last character is a checksum digit here; '9' becomes 'A' and 'F' wraps to '0'.
            r.reply[last] = "0123456789ABCDEF"[(hexValue(r.reply[last]) + 1) % 16];
        } else if (!r.reply.isEmpty()) {
            // A lone ACK or NAK has no checksum to spoil, so its top bit is flipped instead.
            r.reply[0] = char(r.reply[0] ^ 0x80);
        }
        break;
    case Fault::Truncate:
        // A reply of 8 bytes keeps 1 to 7 of them, so something is both kept and lost; a single
        // byte is removed altogether.
        r.reply.truncate(r.reply.size() <= 1 ? 0 : 1 + int(next() % quint64(r.reply.size() - 1)));
        break;
    case Fault::Garbage: {
        const int n = 1 + int(next() % 8);
        for (int i = 0; i < n; ++i) {
            char c;
            // Control characters are drawn again, so the 1 to 8 bytes added after the reply cannot
            // pass for a frame's start or end, or for an ACK or NAK.
            do {
                c = char(next() & 0xFF);
            } while (c == kStx || c == kEtx || c == kAck || c == kNak);
            r.reply.append(c);
        }
        break;
    }
    case Fault::Delay:
        r.delayMs = delayMs_;
        break;
    }
}

// The caller must hold mutex_, and must clear the stream's skipped bytes afterwards, or the next
// frame would count them again.
Response Device::handle(const QByteArray& frame, const Skipped& skipped)
{
    Response r;
    r.request = frame;
    r.skipped = skipped.first;
    r.skippedCount = skipped.count;
    r.fault = drawFault();
    if (r.fault == Fault::Nak) {
        // An injected NAK only looks up the command for the counters; the request is not carried
        // out.
        r.command = parse(frame).command;
        r.reply = QByteArray(1, kNak);
    } else {
        execute(r);
    }
    damage(r);
    counters_.frames[int(r.command)]++;
    if (r.fault != Fault::None)
        counters_.faults[int(r.fault)]++;
    counters_.skippedBytes += skipped.count;
    return r;
}

Response Device::respond(const QByteArray& frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handle(frame, Skipped());
}

QByteArray Device::exchange(const QByteArray& request, int timeoutMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A stream of its own, so a frame half received through feed is not disturbed.
    Stream stream;
    FrameSplitter splitter(stream);
    QByteArray reply;
    QByteArray frame;
    for (char c : request) {
        if (!splitter.push(c, &frame))
            continue;
        const Response r = handle(frame, stream.skipped);
        stream.skipped.clear();
        // A negative timeout waits for any delay. Otherwise a late reply is dropped, though its
        // request has been executed: a delay of 300 with a timeout of 200 returns nothing.
        if (timeoutMs < 0 || r.delayMs <= timeoutMs)
            reply += r.reply;
    }
    // The local stream ends here, so an unfinished frame is counted as skipped.
    counters_.skippedBytes += stream.skipped.count + quint64(stream.pending.size());
    return reply;
}

std::vector<Response> Device::feed(const QByteArray& chunk)
{
    // Takes no lock itself: the overload does, and std::mutex must not be locked twice by one
    // thread.
    return feed(stream_, chunk);
}

void Device::resetStream()
{
    resetStream(stream_);
}

std::vector<Response> Device::feed(Stream& stream, const QByteArray& chunk)
{
    std::lock_guard<std::mutex> lock(mutex_);
    FrameSplitter splitter(stream);
    std::vector<Response> out;
    QByteArray frame;
    for (int i = 0; i < chunk.size(); ++i) {
        if (!splitter.push(chunk[i], &frame))
            continue;
        out.push_back(handle(frame, stream.skipped));
        // Position in this chunk just past the frame: two 13-byte frames in one chunk give 13 and
        // 26.
        out.back().endOffset = i + 1;
        stream.skipped.clear();
    }
    return out;
}

void Device::resetStream(Stream& stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Count before clearing; the bytes of an unfinished frame become skipped ones.
    counters_.skippedBytes += stream.skipped.count + quint64(stream.pending.size());
    stream.pending.clear();
    stream.skipped.clear();
}

bool Device::addCounter(const QString& address, QString* error)
{
    Address a;
    if (!parseAddress(address, &a, error))
        return false;
    if (a.area->isBit()) {
        if (error)
            *error = QStringLiteral("%1: a counter needs a word area (D, SD, TV, CV, 32CV)")
                         .arg(address);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Duplicates are not filtered: an address added twice moves by two at each tick.
    counterAddrs_.push_back(a);
    return true;
}

bool Device::addToggle(const QString& address, QString* error)
{
    Address a;
    if (!parseAddress(address, &a, error))
        return false;
    if (!a.area->isBit()) {
        if (error)
            *error =
                QStringLiteral("%1: a toggle needs a bit area (X, Y, M, SM, S, T, C)").arg(address);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A bit added twice is flipped twice in one tick and ends as it began.
    toggleAddrs_.push_back(a);
    return true;
}

void Device::tick()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Address& a : counterAddrs_) {
        // Two-byte elements go from 65535 back to 0, others wrap at 2^32.
        const quint64 wrap = a.area->elementBytes == 2 ? 0x10000ull : 0x100000000ull;
        memory_.set(a, qint64((quint64(memory_.get(a)) + 1) % wrap));
    }
    for (const Address& a : toggleAddrs_)
        memory_.set(a, memory_.get(a) ? 0 : 1);
}

Counters Device::counters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

QString Device::summary() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    QString s = QStringLiteral("frames");
    for (int i = 0; i < kCommandKinds; ++i)
        s += QStringLiteral(" %1=%2")
                 .arg(QLatin1String(commandName(Command(i))))
                 .arg(counters_.frames[i]);
    s += QStringLiteral("; faults");
    // Starts at 1 because handle does not count Fault::None.
    for (int i = 1; i < kFaultKinds; ++i)
        s += QStringLiteral(" %1=%2")
                 .arg(QLatin1String(faultName(Fault(i))))
                 .arg(counters_.faults[i]);
    s += QStringLiteral("; skipped bytes=%1; seed=%2").arg(counters_.skippedBytes).arg(seed_);
    return s;
}

static QString escaped(const QByteArray& bytes)
{
    QString s;
    for (char c : bytes) {
        switch (c) {
        case kStx:
            s += QStringLiteral("<STX>");
            break;
        case kEtx:
            s += QStringLiteral("<ETX>");
            break;
        case kAck:
            s += QStringLiteral("<ACK>");
            break;
        case kNak:
            s += QStringLiteral("<NAK>");
            break;
        default:
            // Bytes from 0x80 up fail one of the two tests whether char is signed or not, so they
            // are written as hex.
            if (c >= 0x20 && c < 0x7F)
                s += QLatin1Char(c);
            else
                s += QString::asprintf("<0x%02X>", quint8(c));
        }
    }
    return s;
}

QString describe(const QByteArray& bytes)
{
    const int n = bytes.size();
    // The same shape test as in parse, but the checksum is not verified, so a damaged frame is
    // still shown split into fields.
    if (n < 4 || bytes[0] != kStx || bytes[n - 3] != kEtx)
        return escaped(bytes);
    const QByteArray body = bytes.mid(1, n - 4);
    QString fields;
    // The length test makes the cuts below valid: "E00100002" is shown as "E00 1000 02", and data
    // follows after another space.
    if (body.size() >= 9 && (body.startsWith("E00") || body.startsWith("E10"))) {
        fields = escaped(body.left(3)) + QLatin1Char(' ') + escaped(body.mid(3, 4)) +
                 QLatin1Char(' ') + escaped(body.mid(7, 2));
        if (body.size() > 9)
            fields += QLatin1Char(' ') + escaped(body.mid(9));
    } else if (body.size() == 6 && (body.startsWith("E7") || body.startsWith("E8"))) {
        fields = escaped(body.left(2)) + QLatin1Char(' ') + escaped(body.mid(2));
    } else {
        fields = escaped(body);
    }
    return QStringLiteral("<STX>") + fields + QStringLiteral("<ETX>") + escaped(bytes.right(2));
}

} // namespace plcsim
