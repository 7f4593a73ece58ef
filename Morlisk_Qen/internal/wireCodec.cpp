// The codec's loops: frame encoder, checksum and hex decoder, 16 bytes a time.
#include "wireCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qen
{
namespace
{

// Sixteen bytes at a time where the compiler offers portable vectors (SSE2
// on x86-64, NEON on ARM; __builtin_shufflevector needs GCC 12 or clang);
// the scalar loops give the same results.
#if (defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)) && defined(__BYTE_ORDER__) &&    \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QEN_VECTOR_CODEC 1
typedef unsigned char U8x16 __attribute__((vector_size(16)));
typedef signed char S8x16 __attribute__((vector_size(16)));
typedef unsigned short U16x8 __attribute__((vector_size(16)));

template <class To, class From> To bitsOf(const From& from)
{
    static_assert(sizeof(To) == sizeof(From), "same size");
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

// hexDigitRule on sixteen characters; the two neighbouring results of a
// 16-bit lane are then one byte's nibbles, the first character's in the
// low byte. 0x40 needs no test of its own: it is no letter, and its low
// four bits are 0. Unsigned comparisons are made as signed ones on
// c XOR 0x80, which every vector unit has.
U16x8 nibblePairs(const char* chars)
{
    U8x16 c;
    std::memcpy(&c, chars, sizeof c);
    const S8x16 s = bitsOf<S8x16>(c ^ 0x80);
    const S8x16 notLetter = S8x16{} + static_cast<signed char>(0x41 ^ 0x80) > s; // c <= 0x40
    const S8x16 below = S8x16{} + static_cast<signed char>(0x30 ^ 0x80) > s;     // c < 0x30
    const U8x16 v = (c + (~bitsOf<U8x16>(notLetter) & 9)) & 0x0F;
    return bitsOf<U16x8>(~bitsOf<U8x16>(below) & v);
}

// Sixteen 16-bit lanes of nibble pairs to their sixteen bytes.
U8x16 packPairs(U16x8 a, U16x8 b)
{
    const U16x8 x = ((a << 4) | (a >> 8)) & 0xFF;
    const U16x8 y = ((b << 4) | (b >> 8)) & 0xFF;
    return __builtin_shufflevector(bitsOf<U8x16>(x), bitsOf<U8x16>(y), 0, 2, 4, 6, 8, 10, 12, 14,
                                   16, 18, 20, 22, 24, 26, 28, 30);
}
#endif

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Writes the two characters of byte and returns their sum, for the checksum.
unsigned putHexByte(char* out, unsigned byte)
{
    const char high = kHexUpper[(byte >> 4) & 0x0F];
    const char low = kHexUpper[byte & 0x0F];
    out[0] = high;
    out[1] = low;
    return static_cast<unsigned char>(high) + static_cast<unsigned char>(low);
}

} // namespace

unsigned frameChecksum(const char* begin, const char* end)
{
    unsigned sum = 0;
    const char* p = begin;
#ifdef QEN_VECTOR_CODEC
    // Only the sum modulo 256 counts, so sixteen byte lanes may wrap as
    // they add up; their own sum is taken once at the end.
    if (end - p >= 16) {
        U8x16 lanes = {};
        for (; end - p >= 16; p += 16) {
            U8x16 w;
            std::memcpy(&w, p, sizeof w);
            lanes += w;
        }
        constexpr uint64_t kLow = 0x00FF00FF00FF00FFull;
        uint64_t half[2];
        std::memcpy(half, &lanes, sizeof half);
        // Four 16-bit lanes of at most 4 x 255, then their sum in the top one.
        const uint64_t pairs =
            (half[0] & kLow) + ((half[0] >> 8) & kLow) + (half[1] & kLow) + ((half[1] >> 8) & kLow);
        sum = static_cast<unsigned>((pairs * 0x0001000100010001ull) >> 48);
    }
#endif
    for (; p < end; ++p)
        sum += static_cast<unsigned char>(*p);
    return sum & 0xFF;
}

void decodeHexBytes(const char* chars, int64_t count, unsigned char* out)
{
    int64_t i = 0;
#ifdef QEN_VECTOR_CODEC
    for (; i + 16 <= count; i += 16) {
        const U8x16 bytes = packPairs(nibblePairs(chars + 2 * i), nibblePairs(chars + 2 * i + 16));
        std::memcpy(out + i, &bytes, sizeof bytes);
    }
#endif
    for (; i < count; ++i)
        out[i] = static_cast<unsigned char>(decodeHexByte(chars + 2 * i));
}

QByteArray encodeFrame(Command command, uint32_t address, uint32_t byteCount, const char* data,
                       int dataLen)
{
    // The frame must stay an int-sized array. The builders refuse longer
    // writes before they get here; this only keeps the arithmetic sound.
    if (command != Command::BlockWrite || data == nullptr || dataLen < 0)
        dataLen = 0;
    dataLen = static_cast<int>(std::min<int64_t>(dataLen, kLongestBlockWrite));
    const bool force = command == Command::ForceOn || command == Command::ForceOff;
    const int size = force ? kForceLen : kBlockWriteBareLen + 2 * dataLen;

    QByteArray frame(size, Qt::Uninitialized);
    char* const f = frame.data();
    f[0] = STX;
    f[1] = 'E';
    int n = 2;
    switch (command) {
    case Command::BlockRead:
        f[n++] = '0';
        f[n++] = '0';
        break;
    case Command::BlockWrite:
        f[n++] = '1';
        f[n++] = '0';
        break;
    case Command::ForceOn:
        f[n++] = '7';
        break;
    case Command::ForceOff:
        f[n++] = '8';
        break;
    }
    // The checksum covers positions 1 to ETX: summed as they are written.
    unsigned sum = static_cast<unsigned char>(f[1]) + static_cast<unsigned char>(f[2]) +
                   (n == 4 ? static_cast<unsigned char>(f[3]) : 0u);
    const unsigned high = (address >> 8) & 0xFF;
    const unsigned low = address & 0xFF;
    if (force) {
        sum += putHexByte(f + n, low);
        sum += putHexByte(f + n + 2, high);
        n += 4;
    } else {
        sum += putHexByte(f + n, high);
        sum += putHexByte(f + n + 2, low);
        sum += putHexByte(f + n + 4, byteCount & 0xFF);
        n += 6;
        for (int i = 0; i < dataLen; ++i, n += 2)
            sum += putHexByte(f + n, static_cast<unsigned char>(data[i]));
    }
    f[n] = ETX;
    sum += static_cast<unsigned char>(ETX);
    putHexByte(f + n + 1, sum & 0xFF);
    return frame;
}

void patchRegisterIntoFrame(QByteArray& frame, int dataPos, uint16_t value)
{
    const int size = dataPos + 7;
    if (dataPos < 1)
        return;
    if (frame.size() < size)
        frame.append(QByteArray(size - frame.size(), '\0'));
    else if (frame.size() > size)
        frame.truncate(size);
    char* const start = frame.data();
    putHexByte(start + dataPos, value & 0xFF);
    putHexByte(start + dataPos + 2, value >> 8);
    putHexByte(start + dataPos + 5, frameChecksum(start + 1, start + dataPos + 5));
}

} // namespace qen
