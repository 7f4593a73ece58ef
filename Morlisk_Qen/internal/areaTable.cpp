// The twelve register areas' facts, and the lookup of an area by exact name.
// SPDX-License-Identifier: MIT
#include "areaTable.h"

#include "Morlisk_Qen.h"

#include <cstdint>

namespace qen
{
namespace
{

// Expands to two initialisers, the byte offset and the element count of the member, so it fills
// imageOffset and imageLength together and must stand exactly where those two fields follow each
// other in AreaInfo.
#define QEN_IMAGE(member)                                                                          \
    offsetof(RegisterImage, member),                                                               \
        int(sizeof(RegisterImage::member) / sizeof(RegisterImage::member[0]))

// Rows must stand in AreaId order: areaById uses the id as the index, and findArea returns the row
// whose index matched. Limits are internal and range texts are typed, so both must change
// together: for "SM", typed 8255 less 8000 is internal 255, the last below 256. For "32CV", typed
// 205 is internal 5, at block address 0x0C00 + 4 x 5 = 0x0C14.
constexpr AreaInfo kAreas[AreaCount] = {
    {AreaX,
     "X",
     Element::Bit,
     8,
     0,
     256,
     0x0240,
     -1,
     QEN_IMAGE(imageX),
     {"地址格式:ooo, 范围:0~377", "Address Format:ooo, range:0~377"}},
    {AreaY,
     "Y",
     Element::Bit,
     8,
     0,
     256,
     0x0180,
     0x0C00,
     QEN_IMAGE(imageY),
     {"地址格式:ooo, 范围:0~377", "Address Format:ooo, range:0~377"}},
    {AreaM,
     "M",
     Element::Bit,
     10,
     0,
     8000,
     0x0000,
     0x0000,
     QEN_IMAGE(imageM),
     {"地址格式:dddd, 范围:0~7999", "Address Format:dddd, range:0~7999"}},
    {AreaSM,
     "SM",
     Element::Bit,
     10,
     8000,
     256,
     0x01C0,
     0x0E00,
     QEN_IMAGE(imageSM),
     {"地址格式:dddd, 范围:8000~8255", "Address Format:dddd, range:8000~8255"}},
    {AreaS,
     "S",
     Element::Bit,
     10,
     0,
     1000,
     0x0280,
     0x1400,
     QEN_IMAGE(imageS),
     {"地址格式:ddd, 范围:0~999", "Address Format:ddd, range:0~999"}},
    {AreaT,
     "T",
     Element::Bit,
     10,
     0,
     256,
     0x0200,
     0x1000,
     QEN_IMAGE(imageT),
     {"地址格式:ddd, 范围:0~255", "Address Format:ddd, range:0~255"}},
    {AreaC,
     "C",
     Element::Bit,
     10,
     0,
     256,
     0x01E0,
     0x0F00,
     QEN_IMAGE(imageC),
     {"地址格式:ddd, 范围:0~255", "Address Format:ddd, range:0~255"}},
    {AreaD,
     "D",
     Element::Word16,
     10,
     0,
     8000,
     0x4000,
     -1,
     QEN_IMAGE(imageD),
     {"地址格式:dddd, 范围:0~7999", "Address Format:dddd, range:0~7999"}},
    {AreaSD,
     "SD",
     Element::Word16,
     10,
     8000,
     256,
     0x0E00,
     -1,
     QEN_IMAGE(imageSD),
     {"地址格式:dddd, 范围:8000~8255", "Address Format:dddd, range:8000~8255"}},
    {AreaTV,
     "TV",
     Element::Word16,
     10,
     0,
     256,
     0x1000,
     -1,
     QEN_IMAGE(imageTV),
     {"地址格式:ddd, 范围:0~255", "Address Format:ddd, range:0~255"}},
    {AreaCV,
     "CV",
     Element::Word16,
     10,
     0,
     200,
     0x0A00,
     -1,
     QEN_IMAGE(imageCV),
     {"地址格式:ddd, 范围:0~199", "Address Format:ddd, range:0~199"}},
    {Area32CV,
     "32CV",
     Element::Word32,
     10,
     200,
     56,
     0x0C00,
     -1,
     QEN_IMAGE(image32CV),
     {"地址格式:ddd, 范围:200~255", "Address Format:ddd, range:200~255"}},
};

#undef QEN_IMAGE

// Up to four characters packed into one number, 16 bits each: names are
// compared whole and exactly, one comparison per area.
constexpr uint64_t packName(const char* name)
{
    uint64_t key = 0;
    // "SM" packs as 0x53 | 0x4D << 16 = 0x004D0053. A fifth character would need a shift by 64,
    // which is undefined, so a longer area name needs a wider key.
    for (int i = 0; name[i] != '\0'; ++i)
        key |= static_cast<uint64_t>(static_cast<unsigned char>(name[i])) << (16 * i);
    return key;
}

// The table's names, packed once.
struct NameKeys {
    uint64_t key[AreaCount];
    // The keys are value-initialised first because a constexpr constructor before C++20 must
    // initialise every member.
    constexpr NameKeys() : key()
    {
        for (int id = 0; id < AreaCount; ++id)
            key[id] = packName(kAreas[id].name);
    }
};
// Being constexpr, the keys are ready before any dynamic initialiser runs, so a lookup during
// static construction works too.
constexpr NameKeys kNameKeys{};

// A packed name's slot in a table of sixteen: the multiplier was chosen so
// that the twelve names fall into twelve different slots, and the lookup
// (on every request and every reply) needs one comparison, not twelve.
constexpr int kSlotBits = 4;
constexpr uint64_t kSlotMultiplier = 0xEC48CA036B700E61ull;

constexpr unsigned slotOf(uint64_t key)
{
    return static_cast<unsigned>((key * kSlotMultiplier) >> (64 - kSlotBits));
}

// The area in each slot, -1 for none.
struct NameSlots {
    signed char id[1 << kSlotBits];
    bool distinct;
    constexpr NameSlots() : id(), distinct(true)
    {
        for (signed char& slot : id)
            slot = -1;
        for (int area = 0; area < AreaCount; ++area) {
            signed char& slot = id[slotOf(kNameKeys.key[area])];
            distinct = distinct && slot < 0;
            slot = static_cast<signed char>(area);
        }
    }
};
constexpr NameSlots kNameSlots{};
static_assert(kNameSlots.distinct, "two area names share a slot: choose another multiplier");

} // namespace

const AreaInfo* findArea(const QString& name)
{
    // Names are one to four characters; anything longer matches nothing.
    const int n = name.size();
    if (n < 1 || n > 4)
        return nullptr;
    const QChar* c = name.constData();
    uint64_t key = 0;
    for (int i = 0; i < n; ++i) {
        // No name holds a NUL; without this "D" followed by one would pack as "D".
        if (c[i].isNull())
            return nullptr;
        key |= static_cast<uint64_t>(c[i].unicode()) << (16 * i);
    }
    const int id = kNameSlots.id[slotOf(key)];
    return id >= 0 && kNameKeys.key[id] == key ? &kAreas[id] : nullptr;
}

// There is no range check: id must be below AreaCount, which is itself not an area.
const AreaInfo& areaById(AreaId id)
{
    return kAreas[id];
}

} // namespace qen
