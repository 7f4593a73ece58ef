// The bit merge: one written bit patched into a queued write-back frame.
// SPDX-License-Identifier: MIT
#include "bitMerge.h"

#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "driverInternal.h"
#include "frameQueue.h"
#include "wireCodec.h"

#include <QMutexLocker>

namespace qen
{

void refreshWriteHead()
{
    QMutexLocker lock(&PLC_driver.writeHeadMutex);
    PLC_driver.writeHeadValid = !PLC_driver.writeList.isEmpty();
    PLC_driver.writeHead = PLC_driver.writeHeadValid ? PLC_driver.writeList.first() : RW_VAR();
}

void mergeWordBitWrite(const QByteArray& reply)
{
    // Most replies answer a job of one frame: nothing waits behind them.
    Protocol* write = queuedFrame(1);
    if (write == nullptr)
        return;
    const Protocol* read = queuedFrame(0);
    if (read->var.bitWriteMark != kWordBitReadMark)
        return;
    // The value comes from the reply itself, as the frames address "D".
    const int p = read->replyDataOffset;
    const int bit = write->var.startAddr % kRegisterBits;
    if (p < 0 || reply.size() < p + 4 || bit < 0 || write->frame.size() != kRegisterWriteLen)
        return;
    const char* chars = reply.constData() + p;
    const bool on = !write->var.data.isEmpty() && write->var.data.at(0) == 1;
    const uint16_t value = withBit(
        static_cast<uint16_t>(decodeHexByte(chars) | decodeHexByte(chars + 2) << 8), bit, on);
    patchRegisterIntoFrame(write->frame, kBlockWriteDataPos, value);

    const int reg = read->var.startAddr;
    if (reg >= 0 && reg < areaById(AreaD).imageLength)
        PLC_driver.image.imageD[reg] = value;
}

} // namespace qen
