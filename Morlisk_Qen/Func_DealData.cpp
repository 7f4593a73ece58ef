// The reply decoders: a good data reply's characters into its area's array,
// and SpecialRegisterSave's merge of a written bit.
// SPDX-License-Identifier: MIT
#include "Func_DealData.h"

#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "bitMerge.h"
#include "driverInternal.h"
#include "frameQueue.h"
#include "wireCodec.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstdint>

using namespace qen;

namespace
{

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

// Decodes the reply's data characters in groups of 2 x Bytes into
// elements index0, index0 + 1, ... of an array of `elements`; groups that
// run past the reply or fall outside the array are skipped. Returns the
// number of the last group stored, or -1.
template <class T, int Bytes>
int64_t decodeGroups(const QByteArray& reply, const Protocol& head, int64_t index0, T* image,
                     int elements)
{
    constexpr int64_t g = 2 * Bytes;
    const int64_t p = head.replyDataOffset;
    const int64_t groups = head.replyDataLen / g;
    // Group k needs characters p + g k .. p + g k + g - 1 inside the reply,
    // and element index0 + k inside the array.
    const int64_t lo = std::max<int64_t>({0, -index0, p < 0 ? (-p + g - 1) / g : 0});
    const int64_t hi = std::min<int64_t>({groups, elements - index0, (reply.size() - p) / g});
    if (hi <= lo)
        return -1;
    const char* chars = reply.constData() + (p + g * lo);
    T* out = image + (index0 + lo);
    if (Bytes == 1 || kLittleEndian) {
        // Groups carry their bytes least significant first, as the image
        // holds them in memory here: one run of bytes.
        decodeHexBytes(chars, (hi - lo) * Bytes, reinterpret_cast<unsigned char*>(out));
        return hi - 1;
    }
    for (int64_t k = 0; k < hi - lo; ++k) {
        const char* c = chars + g * k;
        uint32_t v = 0;
        for (int b = Bytes - 1; b >= 0; --b)
            v = v << 8 | decodeHexByte(c + 2 * b);
        out[k] = static_cast<T>(v);
    }
    return hi - 1;
}

// Decodes the head frame's reply into image, an array of `elements`.
template <class T, int Bytes>
void saveInto(const QByteArray& reply, const Protocol& head, T* image, int elements, bool bits)
{
    const int64_t index0 = bits ? head.var.startAddr / 8 : head.var.startAddr;
    decodeGroups<T, Bytes>(reply, head, index0, image, elements);
}

// For a pointer from the host: it must lie in one of the image's arrays.
template <class T, int Bytes> void saveReply(const QByteArray* reply, T* image, bool bits)
{
    const Protocol* head = headFrame();
    const int elements = imageElementsFrom(PLC_driver.image, image);
    if (head == nullptr || reply == nullptr || elements < 0)
        return;
    saveInto<T, Bytes>(*reply, *head, image, elements, bits);
}

} // namespace

void SaveToLocalDataErea(QByteArray* reply)
{
    const Protocol* head = headFrame();
    if (head == nullptr || reply == nullptr)
        return;
    const AreaInfo* area = findArea(head->var.areaName);
    if (area == nullptr)
        return;
    // The area's own array, whole: no need to search for it.
    RegisterImage& image = PLC_driver.image;
    const int n = area->imageLength;
    switch (area->element) {
    case Element::Bit:
        saveInto<unsigned char, 1>(*reply, *head, imageArray<unsigned char>(image, *area), n, true);
        break;
    case Element::Word16:
        saveInto<unsigned short, 2>(*reply, *head, imageArray<unsigned short>(image, *area), n,
                                    false);
        break;
    case Element::Word32:
        saveInto<unsigned int, 4>(*reply, *head, imageArray<unsigned int>(image, *area), n, false);
        break;
    }
}

void SaveBitToUC(QByteArray* reply, unsigned char* image)
{
    saveReply<unsigned char, 1>(reply, image, true);
}

void SaveWordToUS(QByteArray* reply, unsigned short* image)
{
    saveReply<unsigned short, 2>(reply, image, false);
}

void SaveWordToUI(QByteArray* reply, unsigned int* image)
{
    saveReply<unsigned int, 4>(reply, image, false);
}

void SpecialRegisterSave(QByteArray* reply, unsigned short* image)
{
    const Protocol* head = headFrame();
    const int elements = imageElementsFrom(PLC_driver.image, image);
    if (head == nullptr || reply == nullptr || elements < 0)
        return;
    const int64_t index0 = head->var.startAddr;
    const int64_t last = decodeGroups<unsigned short, 2>(*reply, *head, index0, image, elements);
    uint16_t value = last >= 0 ? image[index0 + last] : 0;

    if (head->var.operation != OperationMergedRead || framesQueued() < 2)
        return;
    Protocol second = *queuedFrame(1);
    {
        // The write list's head, read through its copy: this runs with
        // imageMutex held, where listMutex must never be taken.
        QMutexLocker lock(&PLC_driver.writeHeadMutex);
        const RW_VAR& write = PLC_driver.writeHead;
        const int bit = write.startAddr % kRegisterBits;
        // Bytes other than 1 and 0 leave the value as decoded.
        const char byte = write.data.isEmpty() ? -1 : write.data.at(0);
        if (PLC_driver.writeHeadValid && bit >= 0 && (byte == 0 || byte == 1))
            value = withBit(value, bit, byte == 1);
    }
    patchRegisterIntoFrame(second.frame, kMergeFrameDataPos, value);
    *queuedFrame(1) = second;
}
