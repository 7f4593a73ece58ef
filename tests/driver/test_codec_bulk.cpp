// The bulk hex decoder and the checksum work sixteen bytes at a time where
// the compiler allows it; they must give exactly what the character rule and
// a plain byte sum give, for every character, at every position, for every
// length that leaves a tail.
// SPDX-License-Identifier: MIT
#include "wireCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace
{

// The character rule as specified, written out independently of the driver.
unsigned ruleValue(unsigned char c)
{
    if (c < 0x30)
        return 0;
    if (c <= 0x3F)
        return c & 0x0F;
    if (c == 0x40)
        return 0;
    return (c - 0x37u) & 0x0F;
}

unsigned ruleByte(const char* two)
{
    return ruleValue(static_cast<unsigned char>(two[0])) * 16 +
           ruleValue(static_cast<unsigned char>(two[1]));
}

TEST(CodecBulk, EveryCharacterPairAtEveryPositionDecodesByTheRule)
{
    // 32 bytes: two full vector steps. Pair (a, b) shifted by the position
    // so that each position sees every character.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            char chars[64];
            for (int i = 0; i < 32; ++i) {
                chars[2 * i] = static_cast<char>((a + 7 * i) & 0xFF);
                chars[2 * i + 1] = static_cast<char>((b + 13 * i) & 0xFF);
            }
            unsigned char out[32];
            qen::decodeHexBytes(chars, 32, out);
            for (int i = 0; i < 32; ++i)
                ASSERT_EQ(out[i], ruleByte(chars + 2 * i)) << "a " << a << " b " << b << " i " << i;
        }
    }
}

TEST(CodecBulk, EveryLengthDecodesItsBytesAndWritesNoFurther)
{
    std::mt19937 random(7);
    for (int count = 0; count <= 70; ++count) {
        for (int offset = 0; offset < 3; ++offset) {
            std::vector<char> chars(static_cast<size_t>(2 * count + offset));
            for (char& c : chars)
                c = static_cast<char>(random() & 0xFF);
            std::vector<unsigned char> out(static_cast<size_t>(count) + 1, 0xEE);
            qen::decodeHexBytes(chars.data() + offset, count, out.data());
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(out[i], ruleByte(chars.data() + offset + 2 * i)) << count << " " << i;
            EXPECT_EQ(out[count], 0xEE) << "count " << count;
        }
    }
}

TEST(CodecBulk, ChecksumIsTheLowByteOfThePlainSumForEveryLength)
{
    std::mt19937 random(11);
    std::vector<char> bytes(4200);
    for (int length = 0; length <= 4100; length += length < 100 ? 1 : 97) {
        for (int offset = 0; offset < 3; ++offset) {
            // All 0xFF makes every lane wrap; random bytes the rest.
            for (int i = 0; i < length; ++i)
                bytes[offset + i] = length % 3 == 0 ? '\xFF' : static_cast<char>(random() & 0xFF);
            unsigned sum = 0;
            for (int i = 0; i < length; ++i)
                sum += static_cast<unsigned char>(bytes[offset + i]);
            ASSERT_EQ(qen::frameChecksum(bytes.data() + offset, bytes.data() + offset + length),
                      sum & 0xFF)
                << "length " << length << " offset " << offset;
        }
    }
}

} // namespace
