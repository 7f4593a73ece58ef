// What the driver's fuzz targets share besides fuzzInput.h: the driver's
// return to its loaded state between inputs, and the check that a call
// wrote only into the image array it was meant to.
// SPDX-License-Identifier: MIT
#ifndef QEN_FUZZ_FUZZSUPPORT_H
#define QEN_FUZZ_FUZZSUPPORT_H

#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "driverInternal.h"
#include "driverReset.h"
#include "fuzzInput.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qenfuzz
{

// The twelve area names first, then names that must match nothing.
inline QString areaName(uint8_t pick)
{
    static const char* const kNames[] = {"X",  "Y",  "M",  "SM",   "S", "T", "C",     "D",
                                         "SD", "TV", "CV", "32CV", "d", "Q", "32CVX", ""};
    return QString::fromLatin1(kNames[pick % (sizeof kNames / sizeof kNames[0])]);
}

// Any text: a known name most of the time, otherwise UTF-16 units taken
// from the input as they come (unpaired surrogates included).
inline QString anyAreaName(Input& in)
{
    const uint8_t pick = in.u8();
    if (pick < 0xC0)
        return areaName(pick);
    const QByteArray raw = in.bytes();
    QString out;
    for (int i = 0; i + 1 < raw.size(); i += 2)
        out.append(QChar(static_cast<ushort>(static_cast<uint8_t>(raw[i]) |
                                             static_cast<uint8_t>(raw[i + 1]) << 8)));
    return out;
}

// The driver object as the library's loading leaves it, with no host record.
using qentest::resetDriver;

// AddressSanitizer sees only the ends of PLC_driver, not the borders between
// the image's arrays, so the targets keep the image as their checks last
// accepted it. Comparing the whole image (about 19 KB) after every step
// would cost more than most steps: a step compares only the arrays it may
// change, just before it (so that a write that strayed into one of them
// earlier is still seen) and after it when it may change nothing, and the
// input's end compares every array. A write into an array that no step
// had the right to change is caught within the same input.
class ImageShadow
{
  public:
    // After resetDriver: the image is zero.
    void reset() { std::memset(&copy_, 0, sizeof copy_); }
    const RegisterImage& image() const { return copy_; }

    // The arrays of area and also (null: none) are as last accepted.
    bool unchanged(const qen::AreaInfo* area, const qen::AreaInfo* also = nullptr) const
    {
        return same(area) && same(also);
    }
    // Their present contents are accepted.
    void accept(const qen::AreaInfo* area, const qen::AreaInfo* also = nullptr)
    {
        take(area);
        take(also);
    }
    bool allUnchanged() const { return std::memcmp(&copy_, &PLC_driver.image, sizeof copy_) == 0; }

  private:
    static size_t bytesOf(const qen::AreaInfo& area)
    {
        return area.elementSize() * static_cast<size_t>(area.imageLength);
    }
    static const unsigned char* live(const qen::AreaInfo& area)
    {
        return reinterpret_cast<const unsigned char*>(&PLC_driver.image) + area.imageOffset;
    }
    unsigned char* kept(const qen::AreaInfo& area)
    {
        return reinterpret_cast<unsigned char*>(&copy_) + area.imageOffset;
    }
    const unsigned char* kept(const qen::AreaInfo& area) const
    {
        return reinterpret_cast<const unsigned char*>(&copy_) + area.imageOffset;
    }
    bool same(const qen::AreaInfo* area) const
    {
        return area == nullptr || std::memcmp(kept(*area), live(*area), bytesOf(*area)) == 0;
    }
    void take(const qen::AreaInfo* area)
    {
        if (area != nullptr)
            std::memcpy(kept(*area), live(*area), bytesOf(*area));
    }

    RegisterImage copy_;
};

// Element i of the area's array in an image (bytes for bit areas).
inline uint32_t imageElement(const RegisterImage& image, const qen::AreaInfo& area, int64_t i)
{
    const unsigned char* base = reinterpret_cast<const unsigned char*>(&image) + area.imageOffset;
    switch (area.element) {
    case qen::Element::Bit:
        return base[i];
    case qen::Element::Word16:
        return reinterpret_cast<const unsigned short*>(base)[i];
    case qen::Element::Word32:
        break;
    }
    return reinterpret_cast<const unsigned int*>(base)[i];
}

inline uint32_t imageElement(const qen::AreaInfo& area, int64_t i)
{
    return imageElement(PLC_driver.image, area, i);
}

// Bit a of a bit area: bit (a mod 8) of byte (a / 8).
inline bool imageBit(const RegisterImage& image, const qen::AreaInfo& area, int64_t a)
{
    return (imageElement(image, area, a / 8) >> (a % 8) & 1u) != 0;
}

inline bool imageBit(const qen::AreaInfo& area, int64_t a)
{
    return imageBit(PLC_driver.image, area, a);
}

} // namespace qenfuzz

#endif
