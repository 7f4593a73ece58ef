/*
 * Describes the PLC's memory areas in one constant table and finds a row by name or by id. The
 * read and write builders look up a variable's area here, then take its addresses and element kind
 * from the row. Nothing changes the table after initialisation, so lookups take no lock. Both
 * lookups hand out the row itself, so callers may compare addresses to tell areas apart, as
 * buildWordBitFrames does for "D".
 */
#include "areaTable.h"

#include "Morlisk_Qen.h"

namespace qen {
namespace {

// Fills two neighbouring fields: the array's byte offset in RegisterImage and its length in
// elements, not bytes (imageD gives 8000).
#define QEN_IMAGE(member)                                                                          \
    offsetof(RegisterImage, member), int(sizeof(RegisterImage::member) / sizeof(RegisterImage::member[0]))

// Rows must stand in AreaId order, because areaById indexes by id. A forceBase of -1 makes
// buildWrite send no force frame, as for "X".
const AreaInfo kAreas[AreaCount] = {
    {AreaX, "X", Element::Bit, 8, 0, 256, 0x0240, -1, QEN_IMAGE(imageX), "ooo",
     {"地址格式:ooo, 范围:0~377", "Address Format:ooo, range:0~377"}},
    {AreaY, "Y", Element::Bit, 8, 0, 256, 0x0180, 0x0C00, QEN_IMAGE(imageY), "ooo",
     {"地址格式:ooo, 范围:0~377", "Address Format:ooo, range:0~377"}},
    {AreaM, "M", Element::Bit, 10, 0, 8000, 0x0000, 0x0000, QEN_IMAGE(imageM), "dddd",
     {"地址格式:dddd, 范围:0~7999", "Address Format:dddd, range:0~7999"}},
    {AreaSM, "SM", Element::Bit, 10, 8000, 256, 0x01C0, 0x0E00, QEN_IMAGE(imageSM), "dddd",
     {"地址格式:dddd, 范围:8000~8255", "Address Format:dddd, range:8000~8255"}},
    {AreaS, "S", Element::Bit, 10, 0, 1000, 0x0280, 0x1400, QEN_IMAGE(imageS), "ddd",
     {"地址格式:ddd, 范围:0~999", "Address Format:ddd, range:0~999"}},
    {AreaT, "T", Element::Bit, 10, 0, 256, 0x0200, 0x1000, QEN_IMAGE(imageT), "ddd",
     {"地址格式:ddd, 范围:0~255", "Address Format:ddd, range:0~255"}},
    {AreaC, "C", Element::Bit, 10, 0, 256, 0x01E0, 0x0F00, QEN_IMAGE(imageC), "ddd",
     {"地址格式:ddd, 范围:0~255", "Address Format:ddd, range:0~255"}},
    {AreaD, "D", Element::Word16, 10, 0, 8000, 0x4000, -1, QEN_IMAGE(imageD), "dddd",
     {"地址格式:dddd, 范围:0~7999", "Address Format:dddd, range:0~7999"}},
    {AreaSD, "SD", Element::Word16, 10, 8000, 256, 0x0E00, -1, QEN_IMAGE(imageSD), "dddd",
     {"地址格式:dddd, 范围:8000~8255", "Address Format:dddd, range:8000~8255"}},
    {AreaTV, "TV", Element::Word16, 10, 0, 256, 0x1000, -1, QEN_IMAGE(imageTV), "ddd",
     {"地址格式:ddd, 范围:0~255", "Address Format:ddd, range:0~255"}},
    {AreaCV, "CV", Element::Word16, 10, 0, 200, 0x0A00, -1, QEN_IMAGE(imageCV), "ddd",
     {"地址格式:ddd, 范围:0~199", "Address Format:ddd, range:0~199"}},
    {Area32CV, "32CV", Element::Word32, 10, 200, 56, 0x0C00, -1, QEN_IMAGE(image32CV), "ddd",
     {"地址格式:ddd, 范围:200~255", "Address Format:ddd, range:200~255"}},
};

#undef QEN_IMAGE

bool sameName(const QString& name, const char* literal)
{
    const int n = name.size();
    for (int i = 0; i < n; ++i) {
        // Testing for the terminator first keeps a longer name from reading past the literal.
        if (literal[i] == '\0' || name.at(i).unicode() != static_cast<unsigned char>(literal[i]))
            return false;
    }
    // Rejects a mere prefix: "S" against "SM" stops at 'M'.
    return literal[n] == '\0';
}

} // namespace

const AreaInfo* findArea(const QString& name)
{
    // Names are at most four characters; anything longer matches nothing.
    if (name.isEmpty() || name.size() > 4)
        return nullptr;
    for (const AreaInfo& area : kAreas) {
        if (sameName(name, area.name))
            return &area;
    }
    return nullptr;
}

// No range check: id must be below AreaCount.
const AreaInfo& areaById(AreaId id) { return kAreas[id]; }

} // namespace qen
