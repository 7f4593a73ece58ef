/*
 * Builds request frames as ASCII hex text and rewrites the register value inside an existing one.
 * Both paths write through a moving pointer and finish with the same checksum step, which must
 * come last because it sums the characters already in the buffer.
 */
#include "wireCodec.h"

namespace qen {
namespace {

char* putHexByte(char* out, unsigned byte)
{
    out[0] = hexChar(byte >> 4);
    out[1] = hexChar(byte);
    return out + 2;
}

// The sum skips STX but includes ETX, so ETX must be in place before the call.
char* putChecksum(char* frameStart, char* etx)
{
    return putHexByte(etx + 1, frameChecksum(frameStart + 1, etx + 1));
}

} // namespace

QByteArray encodeFrame(Command command, uint32_t address, uint32_t byteCount, const char* data,
                       int dataLen)
{
    // Zeroing the length here keeps the size computed below equal to what the loop writes.
    if (command != Command::BlockWrite || data == nullptr || dataLen < 0)
        dataLen = 0;
    const bool force = command == Command::ForceOn || command == Command::ForceOff;
    // The buffer is uninitialized, so these sizes must match the writes exactly: a two-byte write
    // takes 13 + 4 = 17.
    const int size = force ? 10 : 13 + 2 * dataLen;

    QByteArray frame(size, Qt::Uninitialized);
    char* const start = frame.data();
    char* p = start;
    *p++ = STX;
    *p++ = 'E';
    switch (command) {
    case Command::BlockRead:
        *p++ = '0';
        *p++ = '0';
        break;
    case Command::BlockWrite:
        *p++ = '1';
        *p++ = '0';
        break;
    case Command::ForceOn:
        *p++ = '7';
        break;
    case Command::ForceOff:
        *p++ = '8';
        break;
    }
    const unsigned high = (address >> 8) & 0xFF;
    const unsigned low = address & 0xFF;
    if (force) {
        // Address 0x0805 becomes "0508" here, but "0805" in block frames.
        p = putHexByte(p, low);
        p = putHexByte(p, high);
    } else {
        p = putHexByte(p, high);
        p = putHexByte(p, low);
        p = putHexByte(p, byteCount & 0xFF);
        for (int i = 0; i < dataLen; ++i)
            p = putHexByte(p, static_cast<unsigned char>(data[i]));
    }
    *p = ETX;
    putChecksum(start, p);
    return frame;
}

void patchRegisterIntoFrame(QByteArray& frame, int dataPos, uint16_t value)
{
    const int size = dataPos + 7;
    if (dataPos < 1)
        return;
    if (frame.size() < size)
        frame.append(QByteArray(size - frame.size(), '\0'));
    else if (frame.size() > size)
        frame.truncate(size);
    // Taken only after resizing, which may move the buffer.
    char* const start = frame.data();
    char* p = putHexByte(start + dataPos, value & 0xFF);
    putHexByte(p, value >> 8);
    putChecksum(start, start + dataPos + 4);
}

} // namespace qen
