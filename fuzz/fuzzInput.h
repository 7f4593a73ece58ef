// What every fuzz target shares, the driver's or not: the check that stops
// the run on a broken invariant and the reader of the fuzzer's bytes.
// SPDX-License-Identifier: MIT
#ifndef QEN_FUZZ_FUZZINPUT_H
#define QEN_FUZZ_FUZZINPUT_H

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// A broken invariant is a finding: stop here so that libFuzzer keeps the input.
#define QEN_FUZZ_CHECK(cond)                                                                       \
    do {                                                                                           \
        if (!(cond))                                                                               \
            __builtin_trap();                                                                      \
    } while (0)

namespace qenfuzz
{

// Reads values from the front of the input; past its end every value is 0.
class Input
{
  public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool empty() const { return p_ == end_; }
    uint8_t u8() { return p_ != end_ ? *p_++ : 0; }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | static_cast<uint32_t>(u16()) << 16;
    }
    // A tag byte below 0x80 is followed by a 16-bit value (the range of
    // every real address and count), otherwise by any 32-bit value.
    int32_t number()
    {
        if (u8() < 0x80)
            return static_cast<int16_t>(u16());
        return static_cast<int32_t>(u32());
    }
    // A length byte, then up to that many bytes.
    QByteArray bytes()
    {
        const size_t want = u8();
        const size_t n =
            want < static_cast<size_t>(end_ - p_) ? want : static_cast<size_t>(end_ - p_);
        QByteArray out(reinterpret_cast<const char*>(p_), static_cast<int>(n));
        p_ += n;
        return out;
    }
    // Whatever is left.
    QByteArray rest()
    {
        QByteArray out(reinterpret_cast<const char*>(p_), static_cast<int>(end_ - p_));
        p_ = end_;
        return out;
    }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
};

} // namespace qenfuzz

#endif
