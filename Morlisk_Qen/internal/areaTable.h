// Internal to the driver: not part of the host's contract, never installed.
// The one table of register-area facts.
// Every function that depends on an area looks it up here instead of
// comparing names itself.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_AREATABLE_H
#define MORLISK_QEN_AREATABLE_H

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

struct RegisterImage;

namespace qen
{

enum class Element { Bit, Word16, Word32 };

// Areas in the order the read grouping emits them.
enum AreaId {
    AreaX,
    AreaY,
    AreaM,
    AreaSM,
    AreaS,
    AreaT,
    AreaC,
    AreaD,
    AreaSD,
    AreaTV,
    AreaCV,
    Area32CV,
    AreaCount
};

struct AreaInfo {
    AreaId id;
    const char* name;
    Element element;
    int typedBase;               // numbering users type: 8 or 10
    int typedOffset;             // typed number minus this is the internal address
    int internalLimit;           // internal addresses run from 0 to internalLimit - 1
    int blockBase;               // byte address of element 0 in the block map
    int forceBase;               // bit address of element 0 in the force map, -1: not forced
    size_t imageOffset;          // the area's array inside RegisterImage
    int imageLength;             // elements of that array (bytes for bit areas)
    const char* rangeMessage[2]; // editor: range fault in Chinese and English

    bool isBit() const { return element == Element::Bit; }
    size_t elementSize() const
    {
        return element == Element::Bit ? 1 : element == Element::Word16 ? 2 : 4;
    }
    // Internal addresses the area's image array holds (bits for bit areas).
    int64_t addresses() const { return isBit() ? 8 * int64_t(imageLength) : imageLength; }
    // Largest address a user types for the area.
    int typedMax() const { return typedOffset + internalLimit - 1; }
    // Block-map byte address of the element at internal address start.
    long long blockAddress(long long start) const
    {
        switch (element) {
        case Element::Bit:
            return blockBase + start / 8;
        case Element::Word16:
            return blockBase + 2 * start;
        case Element::Word32:
            break;
        }
        return blockBase + 4 * start;
    }
};

// The area named exactly (case-sensitive), or null.
const AreaInfo* findArea(const QString& name);
const AreaInfo& areaById(AreaId id);

// The area's image array, as its element type.
template <class T> T* imageArray(RegisterImage& image, const AreaInfo& area)
{
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(&image) + area.imageOffset);
}

// Elements from p to the end of the image array of element type T that
// holds it, or -1 when p lies in none of them.
template <class T> int imageElementsFrom(RegisterImage& image, const T* p)
{
    for (int id = 0; id < AreaCount; ++id) {
        const AreaInfo& area = areaById(static_cast<AreaId>(id));
        if (area.elementSize() != sizeof(T))
            continue;
        const T* first = imageArray<T>(image, area);
        const T* last = first + area.imageLength;
        if (!std::less<const T*>()(p, first) && std::less<const T*>()(p, last))
            return static_cast<int>(last - p);
    }
    return -1;
}

} // namespace qen

#endif
