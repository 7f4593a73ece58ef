// Drives the scheduler the way a runtime's communication loop does, with a
// line that answers anything: an input is a short header and a run of steps
// (queue work, fetch a frame, answer it). After every step the driver must
// not have crashed, DataCom must have returned 0, 1 or a code of its
// classes, and every frame on the queue must carry the bookkeeping of its
// kind. The byte format is described in README.md.
// SPDX-License-Identifier: MIT
#include "fuzzSupport.h"

#include "Func_Initi.h"
#include "Func_Write.h"
#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "driverInternal.h"
#include "wireCodec.h"

#include <QList>

#include <cstddef>
#include <cstdint>

using namespace qenfuzz;

namespace
{

ComInfo info;
ImageShadow shadow;

bool isUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

unsigned hexValue(char c)
{
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'A' + 10);
}

unsigned hexByteAt(const QByteArray& f, int i)
{
    return hexValue(f.at(i)) << 4 | hexValue(f.at(i + 1));
}

// The frames on the queue belong to a word-bit write: started directly, or
// the write list's head is one.
bool wordBitJob()
{
    const Morlisk_Qen& d = PLC_driver;
    if (d.jobKind == qen::JobDirectWordBit)
        return true;
    return d.jobKind == qen::JobWrite && !d.writeList.isEmpty() &&
           d.writeList.first().operation == qen::OperationWordBitWrite;
}

// Bytes a block read of var names: bit areas count bytes, 16-bit areas two
// per value, "32CV" four per counter with k counters counted as k + 1.
int64_t readBytesOf(const RW_VAR& var)
{
    const qen::AreaInfo* area = qen::findArea(var.areaName);
    QEN_FUZZ_CHECK(area != nullptr); // no frame is built for an unknown area
    const int64_t count = var.count;
    switch (area->element) {
    case qen::Element::Bit:
        return count;
    case qen::Element::Word16:
        return 2 * count;
    case qen::Element::Word32:
        break;
    }
    return 4 * (count - 1);
}

void checkFrame(const Protocol& p)
{
    const QByteArray& f = p.frame;
    const int len = f.size();
    QEN_FUZZ_CHECK(p.frameLen == len);
    QEN_FUZZ_CHECK(len >= 10);
    QEN_FUZZ_CHECK(f.at(0) == qen::STX && f.at(1) == 'E' && f.at(len - 3) == qen::ETX);
    for (int i = 2; i < len - 3; ++i)
        QEN_FUZZ_CHECK(isUpperHex(f.at(i)));
    QEN_FUZZ_CHECK(isUpperHex(f.at(len - 2)) && isUpperHex(f.at(len - 1)));
    QEN_FUZZ_CHECK(hexByteAt(f, len - 2) ==
                   qen::frameChecksum(f.constData() + 1, f.constData() + len - 2));

    const char c2 = f.at(2);
    const char c3 = f.at(3);
    if (c2 == '0' && c3 == '0') {
        // Block read: the reply is STX, 2n data characters, ETX, checksum.
        QEN_FUZZ_CHECK(len == 13);
        QEN_FUZZ_CHECK(p.replyDataOffset == 1);
        QEN_FUZZ_CHECK(static_cast<uint32_t>(p.replyLen) ==
                       static_cast<uint32_t>(p.replyDataLen) + 4u);
        const unsigned field = hexByteAt(f, 8);
        if (p.var.bitWriteMark == -1) {
            // Read half of a word-bit write: one "D" register, whatever the
            // count says.
            QEN_FUZZ_CHECK(field == 2 && p.replyDataLen == 4);
            QEN_FUZZ_CHECK(qen::findArea(p.var.areaName) == &qen::areaById(qen::AreaD));
        } else {
            const int64_t n = readBytesOf(p.var);
            QEN_FUZZ_CHECK(static_cast<uint32_t>(p.replyDataLen) == static_cast<uint32_t>(2 * n));
            QEN_FUZZ_CHECK(field == (static_cast<uint64_t>(n) & 0xFF));
        }
    } else if (c2 == '1' && c3 == '0') {
        // Block write of n bytes: 13 + 2n bytes, acknowledged by one byte.
        QEN_FUZZ_CHECK(len >= 13 && (len - 13) % 2 == 0);
        QEN_FUZZ_CHECK(p.replyLen == 1 && p.replyDataOffset == 0 && p.replyDataLen == 0);
        const int n = (len - 13) / 2;
        QEN_FUZZ_CHECK(hexByteAt(f, 8) == (static_cast<unsigned>(n) & 0xFF));
        if (wordBitJob()) {
            QEN_FUZZ_CHECK(n == 2);
        } else {
            // The variable's own bytes, in their order.
            QEN_FUZZ_CHECK(n == 2 * static_cast<int64_t>(p.var.count) && n <= p.var.data.size());
            for (int i = 0; i < n; ++i)
                QEN_FUZZ_CHECK(hexByteAt(f, 10 + 2 * i) == static_cast<uint8_t>(p.var.data.at(i)));
        }
    } else if (c2 == '7' || c2 == '8') {
        QEN_FUZZ_CHECK(len == 10);
        QEN_FUZZ_CHECK(p.replyLen == 1 && p.replyDataOffset == 0 && p.replyDataLen == 0);
        // Force on exactly when the first data byte is 1.
        const bool on = !p.var.data.isEmpty() && p.var.data.at(0) == 1;
        QEN_FUZZ_CHECK((c2 == '7') == on);
    } else {
        __builtin_trap(); // a kind of frame the driver never builds
    }
}

void checkState()
{
    const Morlisk_Qen& d = PLC_driver;
    QEN_FUZZ_CHECK(d.writeList.size() <= 1024 && d.onceReadList.size() <= 1024);
    QEN_FUZZ_CHECK(d.frameQueue.size() <= 2);
    for (const Protocol& p : d.frameQueue)
        checkFrame(p);
    const int32_t k = d.jobKind;
    QEN_FUZZ_CHECK(k == qen::JobCyclicRead || k == qen::JobWrite || k == qen::JobOnceRead ||
                   k == qen::JobDirectWordBit || k == qen::JobNone);
    if (d.comInfo != nullptr) {
        QEN_FUZZ_CHECK(d.comInfo->readCycleDone == 0 || d.comInfo->readCycleDone == 1);
        // The frames still queued are the ones of the job not yet answered.
        if (!d.frameQueue.isEmpty())
            QEN_FUZZ_CHECK(d.comInfo->framesExpected - d.comInfo->framesAnswered ==
                           d.frameQueue.size());
    }
    // The decoder's copy of the write list's head follows the head.
    QEN_FUZZ_CHECK(d.writeHeadValid == !d.writeList.isEmpty());
    if (d.writeHeadValid) {
        const RW_VAR& head = d.writeList.first();
        QEN_FUZZ_CHECK(d.writeHead.startAddr == head.startAddr && d.writeHead.count == head.count &&
                       d.writeHead.operation == head.operation &&
                       d.writeHead.areaName == head.areaName && d.writeHead.data == head.data);
    }
}

bool resultOfItsClasses(int r)
{
    return r == 0 || r == 1 || (r >= 11 && r <= 22) || (r >= 41 && r <= 52) || (r >= 71 && r <= 82);
}

void onFinished(int32_t, int32_t, int32_t, int32_t status)
{
    QEN_FUZZ_CHECK(status == 1 || status == 2);
    // Called with no driver lock held.
    QEN_FUZZ_CHECK(PLC_driver.listMutex.tryLock());
    PLC_driver.listMutex.unlock();
}

RW_VAR variable(Input& in, bool withData)
{
    RW_VAR v = qen::blankVar();
    v.areaName = areaName(in.u8());
    v.startAddr = in.number();
    v.count = in.number();
    v.requesterType = static_cast<int8_t>(in.u8()) % 14;
    v.requesterId = in.u8();
    v.stationNo = in.u8();
    if (withData) {
        v.operation = 1;
        v.data = in.bytes();
    }
    return v;
}

// A reply of the shape the head frame expects: the acknowledgement, or
// STX, data characters, ETX and a matching checksum. Most characters are
// hexadecimal digits; the others are any byte, which decoding must survive.
QByteArray wellFormedReply(Input& in)
{
    const QList<Protocol>& queue = PLC_driver.frameQueue;
    const int replyLen = queue.isEmpty() ? 1 : queue.first().replyLen;
    if (replyLen < 6 || replyLen > (1 << 17))
        return QByteArray(1, qen::ACK);
    QByteArray r(replyLen, '0');
    r[0] = qen::STX;
    for (int i = 1; i < replyLen - 3; ++i) {
        const uint8_t b = in.u8();
        r[i] = b < 0xE0 ? qen::hexChar(b) : static_cast<char>(b);
    }
    r[replyLen - 3] = qen::ETX;
    const unsigned sum = qen::frameChecksum(r.constData() + 1, r.constData() + replyLen - 2);
    r[replyLen - 2] = qen::hexChar(sum >> 4);
    r[replyLen - 1] = qen::hexChar(sum);
    return r;
}

// The value of a received data character by the lenient rule: no
// character is an error.
unsigned lenientDigit(uint8_t c)
{
    if (c < 0x30 || c == 0x40)
        return 0;
    if (c <= 0x3F)
        return c & 0x0Fu;
    return (c - 0x37u) & 0x0Fu;
}

// After a good reply to a block read: every group of data characters that
// the reply holds and whose element lies inside the array is in the image,
// low byte first.
void checkStored(const Protocol& head, const QByteArray& reply)
{
    const qen::AreaInfo* area = qen::findArea(head.var.areaName);
    QEN_FUZZ_CHECK(area != nullptr);
    const int64_t bytes = static_cast<int64_t>(area->elementSize());
    const int64_t g = 2 * bytes;
    const int64_t index0 = area->isBit() ? head.var.startAddr / 8 : head.var.startAddr;
    const int64_t groups = head.replyDataLen / g;
    for (int64_t k = 0; k < groups; ++k) {
        const int64_t first = head.replyDataOffset + g * k;
        if (first < 0)
            continue;
        if (first + g > reply.size())
            break;
        const int64_t index = index0 + k;
        if (index < 0 || index >= area->imageLength)
            continue;
        uint32_t value = 0;
        for (int64_t b = bytes - 1; b >= 0; --b) {
            const uint8_t hi = static_cast<uint8_t>(reply.at(static_cast<int>(first + 2 * b)));
            const uint8_t lo = static_cast<uint8_t>(reply.at(static_cast<int>(first + 2 * b + 1)));
            value = value << 8 | (lenientDigit(hi) << 4 | lenientDigit(lo));
        }
        QEN_FUZZ_CHECK(imageElement(*area, index) == value);
    }
}

void answer(const QByteArray* reply)
{
    const Morlisk_Qen& d = PLC_driver;
    const bool asked = !d.frameQueue.isEmpty();
    const Protocol head = asked ? d.frameQueue.first() : Protocol();
    const qen::AreaInfo* area = asked ? qen::findArea(head.var.areaName) : nullptr;
    const bool wordBitRead = asked && head.var.bitWriteMark == -1;
    const bool read = asked && head.frame.size() > 3 && head.frame.at(2) == '0';
    const qen::AreaInfo* also = wordBitRead ? &qen::areaById(qen::AreaD) : nullptr;
    QEN_FUZZ_CHECK(shadow.unchanged(area, also));

    const int r = DataCom(const_cast<QByteArray*>(reply));
    QEN_FUZZ_CHECK(resultOfItsClasses(r));
    // Only a good reply to a read stores anything, into its frame's area;
    // the read half of a word-bit write also shows the merged register in "D".
    if (r != 1 || !read)
        QEN_FUZZ_CHECK(shadow.unchanged(area, also));
    else
        shadow.accept(area, also);
    if (r == 1 && read && !wordBitRead && reply != nullptr)
        checkStored(head, *reply);
}

void fetch()
{
    const Morlisk_Qen& d = PLC_driver;
    // Starting a write job puts its value into the image, whether the line
    // has failed or not; nothing else that a fetch does touches the image.
    const bool startsWrite = d.frameQueue.isEmpty() && d.comInfo != nullptr &&
                             !d.writeList.isEmpty() && d.writeStreak < qen::kStreakLimit;
    const qen::AreaInfo* written =
        startsWrite ? qen::findArea(d.writeList.first().areaName) : nullptr;
    const bool wordBit = startsWrite && d.writeList.first().operation == qen::OperationWordBitWrite;
    const qen::AreaInfo* changes = wordBit ? nullptr : written;
    QEN_FUZZ_CHECK(shadow.unchanged(written));
    const Protocol* p = ComCommunication();
    if (changes != nullptr)
        shadow.accept(changes);
    else
        QEN_FUZZ_CHECK(shadow.unchanged(written));
    if (p == nullptr)
        return;
    QEN_FUZZ_CHECK(!PLC_driver.frameQueue.isEmpty() && p == &PLC_driver.frameQueue.first());
    checkFrame(*p);
}

void rebuild(Input& in)
{
    QList<Keyboard> keys;
    const int n = in.u8() % 5;
    for (int i = 0; i < n; ++i) {
        Keyboard k;
        k.hostByte1 = k.hostByte2 = k.hostByte3 = k.hostByte4 = 0;
        k.hostInt = 0;
        k.areaName = areaName(in.u8());
        k.startAddr = in.number();
        k.count = in.number();
        keys.append(k);
    }
    const int blocks = ReCreatReadVarList(keys);
    QEN_FUZZ_CHECK(blocks == (PLC_driver.comInfo != nullptr ? PLC_driver.readList.size() : 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    resetDriver();
    shadow.reset();
    Input in(data, size);

    // Header: configuration of the host record.
    const uint8_t flags = in.u8();
    std::memset(&info, 0, sizeof info);
    info.maxPerFrame = in.number();
    info.retryLimit = in.u8() % 4;
    info.linkMode = 2;
    info.defaultStationNo = 1;
    if ((flags & 0x0F) != 0x0F) // now and then the host forgets SetComInfo
        SetComInfo(&info);
    if ((flags & 0x10) == 0)
        RegistCallBackFuncIntf(onFinished, 0);

    for (int step = 0; step < 512 && !in.empty(); ++step) {
        switch (in.u8() % 11) {
        case 0: {
            RW_VAR v = variable(in, false);
            QEN_FUZZ_CHECK(AddListReadVar(&v) == PLC_driver.readList.size());
            break;
        }
        case 1: {
            RW_VAR v = variable(in, false);
            const int n = AddListOnceReadVar(&v);
            QEN_FUZZ_CHECK(n == 0 || n == PLC_driver.onceReadList.size());
            break;
        }
        case 2: {
            // A write queued while the line has failed may enter the image
            // at once: its own area, and "D" for a bit of a register.
            RW_VAR v = variable(in, true);
            const qen::AreaInfo* area = qen::findArea(v.areaName);
            QEN_FUZZ_CHECK(shadow.unchanged(area));
            QEN_FUZZ_CHECK(AddListWriteVar(&v) == PLC_driver.writeList.size());
            shadow.accept(area);
            break;
        }
        case 3: {
            RW_VAR v = variable(in, true);
            const qen::AreaInfo* area = qen::findArea(v.areaName);
            const qen::AreaInfo* d = &qen::areaById(qen::AreaD);
            QEN_FUZZ_CHECK(shadow.unchanged(area, d));
            QEN_FUZZ_CHECK(AddListWordBitWriteVar(&v) == PLC_driver.writeList.size());
            shadow.accept(area, d);
            break;
        }
        case 4: {
            RW_VAR v = variable(in, true);
            const qen::AreaInfo* d = &qen::areaById(qen::AreaD);
            QEN_FUZZ_CHECK(shadow.unchanged(d));
            WriteBool_D_Bit(&v);
            shadow.accept(d);
            break;
        }
        case 5:
            fetch();
            break;
        case 6: {
            const QByteArray reply = in.bytes();
            answer(&reply);
            break;
        }
        case 7: {
            const QByteArray reply = wellFormedReply(in);
            answer(&reply);
            break;
        }
        case 8:
            answer(nullptr);
            break;
        case 9:
            rebuild(in);
            break;
        case 10:
            info.retryLimit = in.u8() % 4;
            break;
        }
        checkState();
    }
    // No array changed that no step had the right to change.
    QEN_FUZZ_CHECK(shadow.allUnchanged());
    resetDriver();
    return 0;
}
