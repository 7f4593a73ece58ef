// A small model of the PLC's "D" registers for word-bit write tests: it
// parses the frames itself (no driver code) and answers like the device.
// SPDX-License-Identifier: MIT
#ifndef QEN_TESTS_WORDMODEL_H
#define QEN_TESTS_WORDMODEL_H

#include <QByteArray>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class WordModel
{
  public:
    std::map<int, uint16_t> registers; // D number -> value
    std::vector<std::string> commands; // "E00", "E10" per frame received

    QByteArray answer(const QByteArray& frame)
    {
        commands.push_back(frame.mid(1, 3).toStdString());
        const int address = hex(frame.mid(4, 4));
        const int reg = (address - 0x4000) / 2;
        if (frame.mid(1, 3) == "E00") {
            const uint16_t v = registers[reg];
            return dataReply({static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)});
        }
        if (frame.mid(1, 3) == "E10") {
            const int low = hex(frame.mid(10, 2));
            const int high = hex(frame.mid(12, 2));
            registers[reg] = static_cast<uint16_t>(low | high << 8);
            return QByteArray(1, 0x06);
        }
        return QByteArray(1, 0x15);
    }

    static QByteArray dataReply(const std::vector<uint8_t>& bytes)
    {
        static const char digits[] = "0123456789ABCDEF";
        QByteArray r(1, 0x02);
        for (uint8_t b : bytes) {
            r.append(digits[b >> 4]);
            r.append(digits[b & 15]);
        }
        r.append(0x03);
        unsigned sum = 0;
        for (int i = 1; i < r.size(); ++i)
            sum += static_cast<unsigned char>(r[i]);
        r.append(digits[(sum >> 4) & 15]);
        r.append(digits[sum & 15]);
        return r;
    }

    static int hex(const QByteArray& text) { return text.toInt(nullptr, 16); }
};

#endif
