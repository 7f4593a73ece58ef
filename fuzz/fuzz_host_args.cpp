// Calls the host entry points with whatever arguments the input holds: any
// area name, start, count, station and data, and any ComInfo values
// (maxPerFrame zero and negative included). Every call must return promptly
// with bounded memory, stay inside the register image's arrays, and leave
// the lists in the shape the scheduler relies on. The byte format is
// described in README.md.
// SPDX-License-Identifier: MIT
#include "fuzzSupport.h"

#include "Func_GetOrSetData.h"
#include "Func_Initi.h"
#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "driverInternal.h"

#include <QList>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

using namespace qenfuzz;

namespace
{

ComInfo info;
ImageShadow shadow;

int64_t limitR()
{
    return std::max<int64_t>(PLC_driver.comInfo->maxPerFrame, 1);
}

// Bytes that one block read of count names: bit areas count bytes, 16-bit
// areas two per value, "32CV" four per counter, k counters being k + 1.
int64_t readBytes(const qen::AreaInfo* area, int64_t count)
{
    if (area == nullptr || area->isBit())
        return count;
    return area->element == qen::Element::Word16 ? 2 * count : 4 * (count - 1);
}

// A frame's byte count travels in 8 bits: every piece the driver cuts fits.
constexpr int64_t kFrameBytes = 255;

// Host bytes a read of count elements from start gives, per the accessors'
// rule: element start + i goes to byte(s) i, only for elements inside the
// array; [lo, hi) are the indices written, in elements. A negative start
// reads nothing at all (its elements would land as far into the array as
// the start is negative).
struct Window {
    int64_t lo, hi, bytesPerElement;
};

Window readWindow(const qen::AreaInfo& area, int64_t start, int64_t count)
{
    int64_t room = area.imageLength;
    int64_t bytes = 1;
    switch (area.element) {
    case qen::Element::Bit:
        room = 8 * room;
        break;
    case qen::Element::Word16:
        bytes = 2;
        break;
    case qen::Element::Word32:
        bytes = 4;
        count /= 2;
        break;
    }
    if (start < 0)
        return {0, 0, bytes};
    return {0, std::min(count, room - start), bytes};
}

void getRegisterData(Input& in)
{
    QString area = anyAreaName(in);
    const int start = in.number();
    const int station = in.number();
    const int count = in.number();
    const bool noArray = (in.u8() & 0x07) == 0;
    const QByteArray old = in.bytes();
    QByteArray data = old;

    const qen::AreaInfo* found = qen::findArea(area);
    QEN_FUZZ_CHECK(GetRegisterData(area, start, station, noArray ? nullptr : &data, count) == 1);
    QEN_FUZZ_CHECK(shadow.unchanged(found));
    if (noArray || found == nullptr) {
        QEN_FUZZ_CHECK(data == old);
        return;
    }
    // Only the bytes of elements inside the array are written, and the
    // array grows just enough to hold them.
    const Window w = readWindow(*found, start, count);
    const int64_t written = w.hi > w.lo ? w.bytesPerElement * w.hi : 0;
    QEN_FUZZ_CHECK(data.size() == std::max<int64_t>(old.size(), written));
    const int64_t from = w.hi > w.lo ? w.bytesPerElement * w.lo : 0;
    for (int64_t i = 0; i < old.size(); ++i) {
        if (i < from || i >= written)
            QEN_FUZZ_CHECK(data.at(static_cast<int>(i)) == old.at(static_cast<int>(i)));
    }
    // The bytes written are the image's values in the host encoding.
    const unsigned char* out = reinterpret_cast<const unsigned char*>(data.constData());
    for (int64_t i = w.lo; i < w.hi; ++i) {
        const int64_t a = start + i;
        if (found->isBit()) {
            QEN_FUZZ_CHECK(out[i] == (imageBit(*found, a) ? 1 : 0));
            continue;
        }
        uint32_t v = 0;
        for (int64_t b = w.bytesPerElement - 1; b >= 0; --b)
            v = v << 8 | out[w.bytesPerElement * i + b];
        QEN_FUZZ_CHECK(v == imageElement(*found, a));
    }
}

// After an image-only write: each element that the data covers and that
// lies inside the array holds its value (bits: set for 1, clear otherwise);
// the area's other elements are unchanged.
void checkImageWrite(const qen::AreaInfo& area, const RegisterImage& before, int64_t start,
                     int64_t count, const QByteArray& data)
{
    // Only the elements the data reaches are looked at one by one; the
    // rest of the array is compared with its copy whole.
    const int64_t size = static_cast<int64_t>(area.elementSize());
    const unsigned char* was = reinterpret_cast<const unsigned char*>(&before) + area.imageOffset;
    const unsigned char* now =
        reinterpret_cast<const unsigned char*>(&PLC_driver.image) + area.imageOffset;
    const auto unchanged = [&](int64_t from, int64_t to) {
        if (to > from)
            QEN_FUZZ_CHECK(std::memcmp(was + size * from, now + size * from,
                                       static_cast<size_t>(size * (to - from))) == 0);
    };
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.constData());
    const int64_t length = area.imageLength;
    if (area.isBit()) {
        const int64_t room = 8 * length;
        const int64_t lo = std::clamp<int64_t>(start, 0, room);
        const int64_t hi =
            std::clamp<int64_t>(start + std::min<int64_t>(count, data.size()), lo, room);
        // Whole bytes outside the written bits; bit by bit in the bytes they touch.
        const int64_t byteLo = lo / 8;
        const int64_t byteHi = hi > lo ? (hi + 7) / 8 : byteLo;
        unchanged(0, byteLo);
        unchanged(byteHi, length);
        for (int64_t a = 8 * byteLo; a < 8 * byteHi; ++a) {
            const int64_t i = a - start;
            const bool expected = a >= lo && a < hi ? in[i] == 1 : imageBit(before, area, a);
            QEN_FUZZ_CHECK(imageBit(area, a) == expected);
        }
        return;
    }
    const int64_t values = area.element == qen::Element::Word32 ? count / 2 : count;
    const int64_t lo = std::clamp<int64_t>(start, 0, length);
    const int64_t hi =
        std::clamp<int64_t>(start + std::min<int64_t>(values, data.size() / size), lo, length);
    unchanged(0, lo);
    unchanged(hi, length);
    for (int64_t e = lo; e < hi; ++e) {
        const int64_t k = e - start;
        uint32_t expected = 0;
        for (int64_t b = size - 1; b >= 0; --b)
            expected = expected << 8 | in[size * k + b];
        QEN_FUZZ_CHECK(imageElement(area, e) == expected);
    }
}

// A write variable queued by SetRegisterData: one bit, or one chunk of
// values inside the area's array with the data of its values.
void checkQueuedWrite(const RW_VAR& v, const qen::AreaInfo& area)
{
    QEN_FUZZ_CHECK(v.operation == 1 && v.bitWriteMark == 0 && v.auxInt == 0);
    QEN_FUZZ_CHECK(v.startAddr >= 0 && v.count >= 1);
    switch (area.element) {
    case qen::Element::Bit:
        QEN_FUZZ_CHECK(area.forceBase >= 0);
        QEN_FUZZ_CHECK(v.count == 1 && v.data.size() == 1);
        QEN_FUZZ_CHECK(v.startAddr < 8 * static_cast<int64_t>(area.imageLength));
        break;
    case qen::Element::Word16:
        QEN_FUZZ_CHECK(v.count <= limitR() && 2 * v.count <= kFrameBytes);
        QEN_FUZZ_CHECK(v.data.size() == 2 * v.count);
        QEN_FUZZ_CHECK(static_cast<int64_t>(v.startAddr) + v.count <= area.imageLength);
        break;
    case qen::Element::Word32:
        QEN_FUZZ_CHECK(v.count % 2 == 0 && v.count <= std::max<int64_t>(limitR(), 2));
        QEN_FUZZ_CHECK(2 * v.count <= kFrameBytes && v.data.size() == 2 * v.count);
        QEN_FUZZ_CHECK(static_cast<int64_t>(v.startAddr) + v.count / 2 <= area.imageLength);
        break;
    }
}

void setRegisterData(Input& in)
{
    QString area = anyAreaName(in);
    const int start = in.number();
    const int station = in.number();
    const int count = in.number();
    const bool noArray = (in.u8() & 0x07) == 0;
    QByteArray data = in.bytes();

    Morlisk_Qen& d = PLC_driver;
    const int listBefore = d.writeList.size();
    const bool failed = d.commFailed.load();
    const qen::AreaInfo* found = qen::findArea(area);
    QEN_FUZZ_CHECK(shadow.unchanged(found));
    const int r = SetRegisterData(area, start, station, noArray ? nullptr : &data, count);
    if (d.comInfo == nullptr) {
        QEN_FUZZ_CHECK(r == 0 && d.writeList.size() == listBefore && shadow.unchanged(found));
        return;
    }
    if (d.comInfo->linkMode != qen::kLinkModeToPlc) {
        QEN_FUZZ_CHECK(r == 1 && d.writeList.size() == listBefore);
        if (found != nullptr)
            checkImageWrite(*found, shadow.image(), start, count, noArray ? QByteArray() : data);
        shadow.accept(found);
        return;
    }
    QEN_FUZZ_CHECK(r >= 0 && r <= 1024);
    QEN_FUZZ_CHECK(r == 0 ? d.writeList.size() == listBefore : r == d.writeList.size());
    // With the line working the value reaches the image when its frame is
    // built, not here.
    if (failed)
        shadow.accept(found);
    else
        QEN_FUZZ_CHECK(shadow.unchanged(found));
    for (int i = listBefore; i < d.writeList.size(); ++i) {
        QEN_FUZZ_CHECK(found != nullptr);
        checkQueuedWrite(d.writeList.at(i), *found);
    }
}

RW_VAR hostVariable(Input& in)
{
    RW_VAR v = qen::blankVar();
    v.areaName = anyAreaName(in);
    v.startAddr = in.number();
    v.count = in.number();
    v.stationNo = in.number();
    v.requesterType = in.number();
    v.requesterId = in.number();
    v.operation = in.u8() % 4;
    v.data = in.bytes();
    return v;
}

void addOnceRead(Input& in)
{
    Morlisk_Qen& d = PLC_driver;
    RW_VAR v = hostVariable(in);
    const int32_t start = v.startAddr;
    const int32_t count = v.count;
    const int before = d.onceReadList.size();
    const int r = AddListOnceReadVar(&v);
    if (start < 0 || d.comInfo == nullptr) {
        QEN_FUZZ_CHECK(r == 0 && d.onceReadList.size() == before);
        return;
    }
    QEN_FUZZ_CHECK(r == d.onceReadList.size() && r <= 1024);
    for (int i = before; i < d.onceReadList.size(); ++i) {
        const RW_VAR& e = d.onceReadList.at(i);
        const qen::AreaInfo* area = qen::findArea(e.areaName);
        // "32CV" pieces hold whole counters: at least one (two units). A
        // read of one unit holds none and is queued alone, to be refused.
        const bool counters = area != nullptr && area->element == qen::Element::Word32;
        const bool lone = counters && count == 1;
        QEN_FUZZ_CHECK(lone ? e.count == 1 && i == before : e.count >= (counters ? 2 : 1));
        QEN_FUZZ_CHECK(e.count <= (counters ? std::max<int64_t>(limitR(), 2) : limitR()));
        // An unknown area gets no frame, so its pieces need not fit one.
        if (area != nullptr)
            QEN_FUZZ_CHECK(readBytes(area, e.count) <= kFrameBytes);
        if (area != nullptr && area->isBit())
            QEN_FUZZ_CHECK(e.startAddr >= 0 && e.startAddr % 8 == 0);
    }
    // No entry repeats another (requesters, station, area, start and
    // count). The pieces of one call share all but their start, which
    // rises; so each is looked up among the earlier entries of its kind.
    if (d.onceReadList.size() == before)
        return;
    const RW_VAR& first = d.onceReadList.at(before);
    const auto sameKind = [&](const RW_VAR& e) {
        return e.requesterType == first.requesterType && e.requesterId == first.requesterId &&
               e.stationNo == first.stationNo && e.areaName == first.areaName;
    };
    std::vector<std::pair<int32_t, int32_t>> earlier;
    for (int j = 0; j < before; ++j) {
        const RW_VAR& o = d.onceReadList.at(j);
        if (sameKind(o))
            earlier.emplace_back(o.startAddr, o.count);
    }
    std::sort(earlier.begin(), earlier.end());
    int64_t lastStart = INT64_MIN;
    for (int i = before; i < d.onceReadList.size(); ++i) {
        const RW_VAR& e = d.onceReadList.at(i);
        QEN_FUZZ_CHECK(sameKind(e) && e.startAddr > lastStart);
        lastStart = e.startAddr;
        QEN_FUZZ_CHECK(!std::binary_search(earlier.begin(), earlier.end(),
                                           std::make_pair(e.startAddr, e.count)));
    }
}

// The rebuilt list: blocks of known areas in the table's order, rising
// starts within an area, each one frame long and inside its array.
void checkReadList()
{
    const Morlisk_Qen& d = PLC_driver;
    const int64_t R = limitR();
    int lastArea = -1;
    int64_t lastStart = 0;
    for (const RW_VAR& b : d.readList) {
        const qen::AreaInfo* area = qen::findArea(b.areaName);
        QEN_FUZZ_CHECK(area != nullptr);
        QEN_FUZZ_CHECK(b.requesterType == 0 && b.requesterId == -1 && b.operation == 0);
        QEN_FUZZ_CHECK(area->id > lastArea || (area->id == lastArea && b.startAddr >= lastStart));
        lastArea = area->id;
        lastStart = b.startAddr;
        const int64_t start = b.startAddr;
        const int64_t count = b.count;
        QEN_FUZZ_CHECK(start >= 0 && count >= 1 && readBytes(area, count) <= kFrameBytes);
        switch (area->element) {
        case qen::Element::Bit:
            QEN_FUZZ_CHECK(start % 8 == 0 && count <= R + 1);
            QEN_FUZZ_CHECK(start / 8 + count <= area->imageLength);
            break;
        case qen::Element::Word16:
            QEN_FUZZ_CHECK(count <= R && start + count <= area->imageLength);
            break;
        case qen::Element::Word32:
            // Whole counters: k counters are k + 1 units, at least one.
            QEN_FUZZ_CHECK(count >= 2 && count <= std::max<int64_t>(R, 2));
            QEN_FUZZ_CHECK(start + count <= area->imageLength + 1);
            break;
        }
    }
}

void rebuild(Input& in)
{
    Morlisk_Qen& d = PLC_driver;
    QList<Keyboard> keys;
    const int n = in.u8() % 9;
    for (int i = 0; i < n; ++i) {
        Keyboard k;
        k.hostByte1 = k.hostByte2 = k.hostByte3 = k.hostByte4 = 0;
        k.hostInt = 0;
        k.areaName = anyAreaName(in);
        k.startAddr = in.number();
        k.count = in.number();
        keys.append(k);
    }
    const int before = d.readList.size();
    const int r = ReCreatReadVarList(keys);
    if (d.comInfo == nullptr) {
        QEN_FUZZ_CHECK(r == 0 && d.readList.size() == before);
        return;
    }
    QEN_FUZZ_CHECK(r == d.readList.size());
    checkReadList();
}

void configure(Input& in)
{
    info.maxPerFrame = in.number();
    info.linkMode = in.u8() % 3;
    info.useVarStationNo = in.u8() & 1;
    info.defaultStationNo = in.number();
    info.linkParam1 = in.number();
    info.linkParam2 = in.number();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    resetDriver();
    shadow.reset();
    std::memset(&info, 0, sizeof info);
    Input in(data, size);
    configure(in);
    SetComInfo(&info);

    Morlisk_Qen& d = PLC_driver;
    for (int step = 0; step < 256 && !in.empty(); ++step) {
        switch (in.u8() % 9) {
        case 0:
            setRegisterData(in);
            break;
        case 1:
            getRegisterData(in);
            break;
        case 2: {
            // A write queued while the line has failed may enter the image
            // of its area at once.
            RW_VAR v = hostVariable(in);
            const qen::AreaInfo* area = qen::findArea(v.areaName);
            const int before = d.writeList.size();
            QEN_FUZZ_CHECK(shadow.unchanged(area));
            QEN_FUZZ_CHECK(AddListWriteVar(&v) == d.writeList.size());
            QEN_FUZZ_CHECK(d.writeList.size() == std::min(before + 1, 1024));
            shadow.accept(area);
            break;
        }
        case 3:
            addOnceRead(in);
            break;
        case 4: {
            RW_VAR v = hostVariable(in);
            const int before = d.readList.size();
            QEN_FUZZ_CHECK(AddListReadVar(&v) == before + 1);
            break;
        }
        case 5:
            rebuild(in);
            break;
        case 6:
            configure(in);
            break;
        case 7:
            d.commFailed.store(!d.commFailed.load());
            break;
        case 8:
            SetComInfo((in.u8() & 1) != 0 ? &info : nullptr);
            break;
        }
        // Host calls never touch the frames of the job in progress.
        QEN_FUZZ_CHECK(d.frameQueue.isEmpty());
    }
    // No array changed that no step had the right to change.
    QEN_FUZZ_CHECK(shadow.allUnchanged());
    resetDriver();
    return 0;
}
