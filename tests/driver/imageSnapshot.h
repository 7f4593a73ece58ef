// Byte snapshots of the driver object, for checks that an image access
// changed exactly the elements it should and nothing around them.
// SPDX-License-Identifier: MIT
#ifndef QEN_TESTS_IMAGESNAPSHOT_H
#define QEN_TESTS_IMAGESNAPSHOT_H

#include "Morlisk_Qen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// The driver object's bytes before and after its image.
struct SurroundingBytes {
    std::vector<unsigned char> before, after;

    static SurroundingBytes take()
    {
        const auto* object = reinterpret_cast<const unsigned char*>(&PLC_driver);
        const auto* image = reinterpret_cast<const unsigned char*>(&PLC_driver.image);
        const auto* imageEnd = image + sizeof(RegisterImage);
        const auto* objectEnd = object + sizeof(Morlisk_Qen);
        return {std::vector<unsigned char>(object, image),
                std::vector<unsigned char>(imageEnd, objectEnd)};
    }
    bool operator==(const SurroundingBytes& o) const
    {
        return before == o.before && after == o.after;
    }
};

// Fills every image array with a byte pattern, so that a change shows.
inline void fillImage(unsigned char pattern)
{
    std::memset(&PLC_driver.image, pattern, sizeof(RegisterImage));
}

// Reports the first element that differs, by array and index.
inline void expectImage(const RegisterImage& expected)
{
    const RegisterImage& actual = PLC_driver.image;
#define QEN_COMPARE(array)                                                                         \
    for (size_t i = 0; i < sizeof(actual.array) / sizeof(actual.array[0]); ++i) {                  \
        if (actual.array[i] != expected.array[i]) {                                                \
            ADD_FAILURE() << #array "[" << i << "] is 0x" << std::hex << +actual.array[i]          \
                          << ", expected 0x" << +expected.array[i];                                \
            break;                                                                                 \
        }                                                                                          \
    }
    QEN_COMPARE(imageX)
    QEN_COMPARE(imageY)
    QEN_COMPARE(imageM)
    QEN_COMPARE(imageS)
    QEN_COMPARE(imageSM)
    QEN_COMPARE(imageT)
    QEN_COMPARE(imageC)
    QEN_COMPARE(imageD)
    QEN_COMPARE(imageSD)
    QEN_COMPARE(imageTV)
    QEN_COMPARE(imageCV)
    QEN_COMPARE(image32CV)
#undef QEN_COMPARE
}

#endif
