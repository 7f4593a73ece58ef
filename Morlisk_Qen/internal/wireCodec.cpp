// The codec's loops: frame encoder, checksum and hex decoder, 16 or 32 bytes a step.
// SPDX-License-Identifier: MIT
#include "wireCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(QEN_VECTOR_CODEC) && defined(__x86_64__)
// Where the processor has AVX2 (checked once, at run time), thirty-two
// characters a step: the same rule as nibblePairs and packPairs.
#define QEN_AVX2_CODEC 1
typedef unsigned char U8x32 __attribute__((vector_size(32)));
typedef signed char S8x32 __attribute__((vector_size(32)));
typedef unsigned short U16x16 __attribute__((vector_size(32)));

// Thirty-two characters to the nibble pairs of their sixteen bytes, each
// in the low byte of its 16-bit lane.
__attribute__((target("avx2"))) inline U16x16 bytePairsAvx2(const char* chars)
{
    U8x32 c;
    std::memcpy(&c, chars, sizeof c);
    const S8x32 s = (S8x32)(c ^ 0x80);
    const S8x32 notLetter = S8x32{} + static_cast<signed char>(0x41 ^ 0x80) > s;
    const S8x32 below = S8x32{} + static_cast<signed char>(0x30 ^ 0x80) > s;
    const U8x32 v = (c + (~(U8x32)notLetter & 9)) & 0x0F;
    const U16x16 a = (U16x16)(~(U8x32)below & v);
    return ((a << 4) | (a >> 8)) & 0xFF;
}

__attribute__((target("avx2"))) int64_t decodeHexBytesAvx2(const char* chars, int64_t count,
                                                           unsigned char* out)
{
    int64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const U8x32 x = (U8x32)bytePairsAvx2(chars + 2 * i);
        const U8x32 y = (U8x32)bytePairsAvx2(chars + 2 * i + 32);
        const U8x32 bytes =
            __builtin_shufflevector(x, y, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
                                    32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62);
        std::memcpy(out + i, &bytes, sizeof bytes);
    }
    for (; i + 16 <= count; i += 16) {
        const U8x32 x = (U8x32)bytePairsAvx2(chars + 2 * i);
        const U8x16 bytes = __builtin_shufflevector(x, x, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22,
                                                    24, 26, 28, 30);
        std::memcpy(out + i, &bytes, sizeof bytes);
    }
    return i;
}

// Known when the library is loaded, so the decoder tests a plain flag.
const bool kHaveAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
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
#if defined(__SSE2__)
    // psadbw adds sixteen bytes into two 64-bit lanes in one step. The last
    // partial block is read as the sixteen bytes before end, those already
    // counted masked off.
    const int64_t n = end - begin;
    if (n >= 16) {
        const __m128i zero = _mm_setzero_si128();
        __m128i lanes = zero;
        const int64_t whole = n & ~int64_t(15);
        for (int64_t i = 0; i < whole; i += 16)
            lanes = _mm_add_epi64(
                lanes,
                _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
        p += whole;
        const int64_t rest = n - whole;
        if (rest > 0) {
            alignas(16) static const unsigned char kTailMask[32] = {
                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
            const __m128i mask =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailMask + rest));
            lanes = _mm_add_epi64(lanes, _mm_sad_epu8(_mm_and_si128(last, mask), zero));
            p = end;
        }
        sum = static_cast<unsigned>(_mm_cvtsi128_si32(lanes)) +
              static_cast<unsigned>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(lanes, lanes)));
    }
#elif defined(QEN_VECTOR_CODEC)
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
#ifdef QEN_AVX2_CODEC
    if (count >= 16 && kHaveAvx2)
        i = decodeHexBytesAvx2(chars, count, out);
#endif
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
