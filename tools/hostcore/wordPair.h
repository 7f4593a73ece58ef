// One 32-bit integer or float held in two consecutive 16-bit registers:
// which register holds the low half, and the float's bit pattern.
// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <cstring>

namespace hostcore
{

// Which register of a 32-bit pair holds the low 16 bits.
enum class WordOrder { LowFirst, HighFirst };

// The two registers of a pair, in register order.
struct RegisterPair {
    quint16 first;
    quint16 second;
};

constexpr int kPairShift = 16;

inline quint32 joinPair(quint16 first, quint16 second, WordOrder order)
{
    return order == WordOrder::LowFirst ? quint32(first) | quint32(second) << kPairShift
                                        : quint32(second) | quint32(first) << kPairShift;
}

inline RegisterPair splitPair(quint32 value, WordOrder order)
{
    const quint16 low = quint16(value), high = quint16(value >> kPairShift);
    return order == WordOrder::LowFirst ? RegisterPair{low, high} : RegisterPair{high, low};
}

inline float floatFromBits(quint32 bits)
{
    static_assert(sizeof(float) == sizeof bits, "float32 is 32 bits");
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline quint32 bitsOfFloat(float f)
{
    quint32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

} // namespace hostcore
