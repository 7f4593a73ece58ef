// Internal to the driver: not part of the host's contract, never installed.
// The byte-level codec of the PLC's ASCII frames.
// Hex characters, the frame checksum, the frame layouts and the one frame
// encoder. No driver state is touched here, so tests, benchmarks and fuzzers
// use these directly.
// SPDX-License-Identifier: MIT
#ifndef MORLISK_QEN_WIRECODEC_H
#define MORLISK_QEN_WIRECODEC_H

#include <QByteArray>

#include <cstdint>

namespace qen
{

constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr char ACK = 0x06;

// Frame layouts, as positions in the frame and lengths in bytes.
constexpr int kForceLen = 10;          // STX E7|E8 aaaa ETX ss
constexpr int kBlockWriteBareLen = 13; // a block write less its data characters
constexpr int kBlockWriteDataPos = 10; // STX E10 aaaa nn, then the data characters
constexpr int kRegisterWriteLen = 17;  // a block write of one register (two bytes)
constexpr int kReplyDataPos = 1;       // a data reply's characters follow STX
constexpr int kReplyBareLen = 4;       // a data reply less its data characters
constexpr int kAckReplyLen = 1;        // the acknowledgement byte alone
// The 15-byte write-back SpecialRegisterSave patches: STX, seven bytes, the
// register's four characters from here, ETX, checksum.
constexpr int kMergeFrameDataPos = 8;

// The most data bytes a block write may carry and still be a QByteArray
// (whose size is an int) with room to spare.
constexpr int64_t kLongestBlockWrite = (INT32_MAX - kBlockWriteBareLen) / 2 - 64;

// Upper-case hex character of the low four bits of v.
inline char hexChar(unsigned v)
{
    v &= 0x0F;
    return static_cast<char>(v < 10 ? 0x30 + v : 0x37 + v);
}

// Lenient value of one received data character, for every code: below
// 0x30 and 0x40 give 0, 0x30 to 0x3F their low four bits, above 0x40
// (c - 0x37) AND 0x0F. Never an error.
constexpr unsigned hexDigitRule(unsigned c)
{
    return c < 0x30 ? 0 : c <= 0x3F ? c & 0x0F : c == 0x40 ? 0 : (c - 0x37u) & 0x0F;
}

// The rule as a table: decoding runs on every data character of every reply.
struct HexDigitTable {
    unsigned char value[256];
    constexpr HexDigitTable() : value()
    {
        for (unsigned c = 0; c < 256; ++c)
            value[c] = static_cast<unsigned char>(hexDigitRule(c));
    }
};
inline constexpr HexDigitTable kHexDigits{};

inline unsigned hexDigitValue(unsigned char c)
{
    return kHexDigits.value[c];
}

// Byte carried by two data characters, the first giving the high nibble.
inline unsigned decodeHexByte(const char* two)
{
    return hexDigitValue(static_cast<unsigned char>(two[0])) << 4 |
           hexDigitValue(static_cast<unsigned char>(two[1]));
}

// Low 8 bits of the sum of bytes [begin, end).
unsigned frameChecksum(const char* begin, const char* end);

// Decodes count bytes from the 2 x count characters at chars (each byte by
// decodeHexByte) into out.
void decodeHexBytes(const char* chars, int64_t count, unsigned char* out);

enum class Command { BlockRead, BlockWrite, ForceOn, ForceOff };

// Builds one request frame. The address is sent by its low 16 bits (low byte
// first for force frames), the byte count by its low 8 bits; a block write
// carries dataLen bytes of data as hex pairs.
QByteArray encodeFrame(Command command, uint32_t address, uint32_t byteCount = 0,
                       const char* data = nullptr, int dataLen = 0);

// Writes value as the four data characters of a one-register block write
// (low byte first, each byte high nibble first) at frame[dataPos], then the
// frame checksum over positions 1 .. dataPos + 4 at dataPos + 5, and cuts
// the frame to dataPos + 7 bytes. A shorter frame is lengthened with zeros.
void patchRegisterIntoFrame(QByteArray& frame, int dataPos, uint16_t value);

} // namespace qen

#endif
