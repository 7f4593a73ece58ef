// The image accessors and the host's reads and writes of the image.
// SPDX-License-Identifier: MIT
#include "Func_GetOrSetData.h"

#include "Func_Initi.h"
#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "driverInternal.h"
#include "frameQueue.h"
#include "imageLock.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace qen;

namespace
{

// Indices i in [0, count) whose element start + i lies in [0, room).
struct Span {
    // Half-open range: lo is the first usable index and hi is one past the last. When nothing
    // fits, hi may be negative or below lo, so test empty() before using either as a size.
    int64_t lo, hi;
    bool empty() const { return hi <= lo; }
};

Span inside(int64_t start, int64_t count, int64_t room)
{
    // With start -3, count 10 and room 16 this gives [3, 10), elements 0 to 6; with start 12 it
    // gives [0, 4), elements 12 to 15. The arithmetic is 64-bit, so negating the smallest int or
    // adding a large count cannot overflow.
    return {std::max<int64_t>(0, -start), std::min(count, room - start)};
}

// A Get from a negative start is refused as a whole: the elements inside the
// array would land at destination offsets as large as the start is
// negative, growing the destination out of all proportion to the image.
bool refusedGet(int start)
{
    return start < 0;
}

// Makes dest at least size bytes long; new bytes are zero.
void growTo(QByteArray& dest, int64_t size)
{
    // The destination is never shrunk: bytes the host already holds past size stay as they are.
    const int old = dest.size();
    if (size <= old)
        return;
    dest.resize(static_cast<int>(size));
    // QByteArray::resize leaves the added bytes uninitialised, hence the explicit clearing.
    std::memset(dest.data() + old, 0, static_cast<size_t>(size - old));
}

template <class T, int Bits>
void setBits(int start, T* image, int elements, const QByteArray& source, int count)
{
    // A source shorter than count shortens the write; bits without a source byte keep their value.
    const Span s = inside(start, std::min<int64_t>(count, source.size()),
                          static_cast<int64_t>(elements) * Bits);
    for (int64_t i = s.lo; i < s.hi; ++i) {
        // Bit address a splits into an element and a bit within it: address 19 is bit 3 of element
        // 2 with 8-bit elements, but bit 3 of element 1 with 16-bit ones.
        const int64_t a = start + i;
        const T mask = static_cast<T>(1u << (a % Bits));
        T& element = image[a / Bits];
        // Only the byte value 1 sets the bit; any other value, 2 for instance, clears it. The
        // element's other bits are kept.
        element = source.at(static_cast<int>(i)) == 1 ? element | mask : element & ~mask;
    }
}

template <class T, int Bits>
void getBits(QByteArray& dest, const T* image, int elements, int start, int count)
{
    const Span s = inside(start, count, static_cast<int64_t>(elements) * Bits);
    if (refusedGet(start) || s.empty())
        return;
    growTo(dest, s.hi);
    char* out = dest.data();
    for (int64_t i = s.lo; i < s.hi; ++i) {
        const int64_t a = start + i;
        out[i] = static_cast<char>((image[a / Bits] >> (a % Bits)) & 1u);
    }
}

// Values of Bytes bytes each, least significant byte first.
template <class T, int Bytes>
void setValues(int start, T* image, int elements, const QByteArray& source, int64_t values)
{
    // The division drops an incomplete last value: 5 source bytes hold two 16-bit values, and the
    // fifth byte is ignored.
    const Span s = inside(start, std::min<int64_t>(values, source.size() / Bytes), elements);
    // Read as unsigned: where char is signed, a byte such as 0x80 would be sign-extended and fill
    // the upper bits of v.
    const unsigned char* in = reinterpret_cast<const unsigned char*>(source.constData());
    for (int64_t k = s.lo; k < s.hi; ++k) {
        uint32_t v = 0;
        // Starting from the highest byte, 0x34 0x12 gives 0x12 and then 0x1234, whatever the byte
        // order of the machine.
        for (int b = Bytes - 1; b >= 0; --b)
            v = v << 8 | in[Bytes * k + b];
        image[start + k] = static_cast<T>(v);
    }
}

template <class T, int Bytes>
void getValues(QByteArray& dest, const T* image, int elements, int start, int64_t values)
{
    const Span s = inside(start, values, elements);
    if (refusedGet(start) || s.empty())
        return;
    growTo(dest, Bytes * s.hi);
    // Taken after growTo, because resizing may move the buffer.
    unsigned char* out = reinterpret_cast<unsigned char*>(dest.data());
    for (int64_t k = s.lo; k < s.hi; ++k) {
        uint32_t v = image[start + k];
        for (int b = 0; b < Bytes; ++b, v >>= 8)
            out[Bytes * k + b] = static_cast<unsigned char>(v);
    }
}

// Takes no lock itself; writeImage holds one around it. The array comes from the area table, so no
// pointer has to be checked as in the Set functions.
void writeArea(const AreaInfo& area, const RW_VAR& var)
{
    RegisterImage& image = PLC_driver.image;
    switch (area.element) {
    case Element::Bit:
        setBits<unsigned char, 8>(var.startAddr, imageArray<unsigned char>(image, area),
                                  area.imageLength, var.data, var.count);
        break;
    case Element::Word16:
        setValues<unsigned short, 2>(var.startAddr, imageArray<unsigned short>(image, area),
                                     area.imageLength, var.data, var.count);
        break;
    case Element::Word32:
        // The count is in 16-bit units, two per counter, so a count of 5 writes two counters.
        setValues<unsigned int, 4>(var.startAddr, imageArray<unsigned int>(image, area),
                                   area.imageLength, var.data, var.count / 2);
        break;
    }
}

void readArea(const AreaInfo& area, QByteArray& dest, int start, int count)
{
    RegisterImage& image = PLC_driver.image;
    switch (area.element) {
    case Element::Bit:
        getBits<unsigned char, 8>(dest, imageArray<unsigned char>(image, area), area.imageLength,
                                  start, count);
        break;
    case Element::Word16:
        getValues<unsigned short, 2>(dest, imageArray<unsigned short>(image, area),
                                     area.imageLength, start, count);
        break;
    case Element::Word32:
        getValues<unsigned int, 4>(dest, imageArray<unsigned int>(image, area), area.imageLength,
                                   start, count / 2);
        break;
    }
}

} // namespace

void SetBitToUC(int start, unsigned char* image, QByteArray* source, int count)
{
    // start counts from the image pointer, not from the beginning of its array, so a negative
    // start never reaches elements before the pointer.
    const int n = imageElementsFrom(PLC_driver.image, image);
    if (n > 0 && source != nullptr)
        setBits<unsigned char, 8>(start, image, n, *source, count);
}

void SetBitToUS(int start, unsigned short* image, QByteArray* source, int count)
{
    const int n = imageElementsFrom(PLC_driver.image, image);
    if (n > 0 && source != nullptr)
        setBits<unsigned short, 16>(start, image, n, *source, count);
}

void SetWordToUS(int start, unsigned short* image, QByteArray* source, int count)
{
    const int n = imageElementsFrom(PLC_driver.image, image);
    if (n > 0 && source != nullptr)
        setValues<unsigned short, 2>(start, image, n, *source, count);
}

void SetWordToUI(int start, unsigned int* image, QByteArray* source, int count)
{
    const int n = imageElementsFrom(PLC_driver.image, image);
    if (n > 0 && source != nullptr)
        setValues<unsigned int, 4>(start, image, n, *source, count / 2);
}

void GetBitFromUC(QByteArray& dest, unsigned char* image, int start, int count)
{
    const int n = imageElementsFrom(PLC_driver.image, image);
    if (n > 0)
        getBits<unsigned char, 8>(dest, image, n, start, count);
}

void GetBitFromUS(QByteArray& dest, unsigned short* image, int start, int count)
{
    const int n = imageElementsFrom(PLC_driver.image, image);
    if (n > 0)
        getBits<unsigned short, 16>(dest, image, n, start, count);
}

void GetWordFromUS(QByteArray& dest, unsigned short* image, int start, int count)
{
    const int n = imageElementsFrom(PLC_driver.image, image);
    if (n > 0)
        getValues<unsigned short, 2>(dest, image, n, start, count);
}

void GetWordFromUI(QByteArray& dest, unsigned int* image, int start, int count)
{
    const int n = imageElementsFrom(PLC_driver.image, image);
    if (n > 0)
        getValues<unsigned int, 4>(dest, image, n, start, count / 2);
}

namespace qen
{

void writeImage(const AreaInfo& area, const RW_VAR& var, ImageLocker::Taker taker)
{
    ImageLocker lock(taker);
    writeArea(area, var);
}

} // namespace qen

void WriteDataToLocal(RW_VAR* var)
{
    if (const AreaInfo* area = findArea(var->areaName))
        writeImage(*area, *var, ImageLocker::Host);
}

namespace
{

// Bytes that a Get may write into its destination, at most; only a hint
// for reserving them before the image is locked.
int64_t getRoomHint(const AreaInfo& area, int start, int count)
{
    // An estimate following the clipping in readArea: ten 16-bit values starting four before the
    // end need room for four. A start outside the area reserves nothing.
    const int64_t room = area.addresses();
    const int64_t n = area.element == Element::Word32 ? count / 2 : count;
    if (start < 0 || start >= room || n <= 0)
        return 0;
    const int64_t width = area.isBit() ? 1 : static_cast<int64_t>(area.elementSize());
    return width * std::min<int64_t>(n, room - start);
}

} // namespace

int GetRegisterData(QString& area, int start, int station, QByteArray* data, int count)
{
    Q_UNUSED(station);
    if (data == nullptr)
        return 1;
    const AreaInfo* info = findArea(area);
    // An unknown area also gives 1 and leaves *data untouched, so the result does not tell whether
    // anything was copied.
    if (info == nullptr)
        return 1;
    // The destination is made room for (and unshared) first, so that no
    // allocation happens while the image is locked.
    const int64_t room = getRoomHint(*info, start, count);
    if (room > 0)
        data->reserve(static_cast<int>(room));
    ImageLocker lock(ImageLocker::Host);
    readArea(*info, *data, start, count);
    return 1;
}

namespace
{

// Bytes [offset, offset + length) of source, zero past its end.
QByteArray slice(const QByteArray& source, int64_t offset, int64_t length)
{
    QByteArray out(static_cast<int>(length), '\0');
    // Zero or negative when offset lies at or past the end of source; the result then stays all
    // zeros.
    const int64_t available = std::min<int64_t>(length, source.size() - offset);
    if (available > 0)
        std::memcpy(out.data(), source.constData() + offset, static_cast<size_t>(available));
    return out;
}

int offerWrite(RW_VAR& var)
{
    const int result = AddListWriteVar(&var);
    // AddListWriteVar has released listMutex by now, so it is not held while WriteDataToLocal
    // waits for the image.
    if (writeEntersImageNow(WriteMoment::Queued))
        WriteDataToLocal(&var);
    return result;
}

int queueBitWrites(RW_VAR& var, const AreaInfo& area, int start, const QByteArray& source,
                   int count)
{
    // An area with a negative forceBase gets no bit writes at all, and the caller sees 0.
    if (area.forceBase < 0 || count <= 0)
        return 0;
    const Span s = inside(start, count, area.addresses());
    int result = 0;
    for (int64_t i = s.lo; i < s.hi; ++i) {
        var.startAddr = static_cast<int32_t>(start + i);
        var.count = 1;
        // A bit without a source byte is queued as 0, unlike in setBits, which leaves such bits
        // alone. The list stores a copy of var, so the same record can be refilled for the next
        // bit.
        var.data = QByteArray(1, i < source.size() ? source.at(static_cast<int>(i)) : '\0');
        result = offerWrite(var);
    }
    return result;
}

int queueWordWrites(RW_VAR& var, const AreaInfo& area, int start, const QByteArray& source,
                    int count, int maxPerFrame)
{
    // "32CV" counts 16-bit units, two per counter; chunks hold whole counters.
    const int64_t units = area.element == Element::Word32 ? 2 : 1;
    const int64_t elements = count > 0 ? count / units : 0;
    // At least one element per chunk, since a chunk of 0 would keep the loop below from advancing.
    // A limit of 5 units gives two counters per frame.
    const int64_t chunk = std::max<int64_t>(maxPerFrame / units, 1);
    const Span s = inside(start, elements, area.imageLength);
    int result = 0;
    // k counts from the requested start, even when clipped, so values stay matched to their
    // addresses: with start -2 the first 16-bit write goes to address 0 and takes its data from
    // byte 4. Unclipped, 150 values from address 100 with a limit of 64 become writes of 64, 64
    // and 22 at 100, 164 and 228.
    for (int64_t k = s.lo; k < s.hi; k += chunk) {
        const int64_t n = std::min(chunk, s.hi - k);
        var.startAddr = static_cast<int32_t>(start + k);
        var.count = static_cast<int32_t>(n * units);
        // A unit is two bytes, so offset and length are 2 x units per element. Values missing from
        // source are queued as zeros.
        var.data = slice(source, 2 * units * k, 2 * units * n);
        result = offerWrite(var);
    }
    return result;
}

} // namespace

int SetRegisterData(QString& area, int start, int station, QByteArray* data, int count)
{
    const ComInfo* info = PLC_driver.comInfo;
    if (info == nullptr)
        return 0;
    // Requester (0, 0): the host's writes through the image are one request.
    RW_VAR var = blankVar();
    var.operation = OperationWrite;
    var.linkParam1 = info->linkParam1;
    var.linkParam2 = info->linkParam2;
    var.areaName = area;
    var.stationNo = info->useVarStationNo != 0 ? station : info->defaultStationNo;
    // Null data acts as an empty source: the image-only path then changes nothing, while the
    // queued path sends zeros.
    const QByteArray source = data != nullptr ? *data : QByteArray();

    // The data goes over uncut, and 1 is returned even for an unknown area, as WriteDataToLocal
    // reports nothing back.
    if (info->linkMode != kLinkModeToPlc) {
        var.startAddr = start;
        var.count = count;
        var.data = source;
        WriteDataToLocal(&var);
        return 1;
    }
    const AreaInfo* found = findArea(area);
    if (found == nullptr)
        return 0;
    if (found->isBit())
        return queueBitWrites(var, *found, start, source, count);
    return queueWordWrites(var, *found, start, source, count, areaFrameLimit(found, info));
}
