// Small helpers for writing request frames in tests. The checksum here is the
// tests' own, so a wrong rule in the simulator cannot hide behind it.
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

#include <string>

namespace plcsim_test
{

inline QByteArray bytes(const char* s)
{
    return QByteArray(s);
}

// STX, the body, ETX and the two checksum characters.
inline QByteArray frame(const QByteArray& body)
{
    QByteArray f = "\x02" + body + "\x03";
    unsigned sum = 0;
    for (int i = 1; i < f.size(); ++i)
        sum += static_cast<unsigned char>(f[i]);
    static const char hex[] = "0123456789ABCDEF";
    f.append(hex[(sum >> 4) & 0xF]);
    f.append(hex[sum & 0xF]);
    return f;
}

// Block read of n bytes at a byte address, as a host would send it.
inline QByteArray readFrame(int address, int n)
{
    return frame("E00" + QByteArray::number(address, 16).toUpper().rightJustified(4, '0') +
                 QByteArray::number(n, 16).toUpper().rightJustified(2, '0'));
}

// Data characters of a data reply (between STX and ETX).
inline QByteArray replyData(const QByteArray& reply)
{
    return reply.size() >= 4 ? reply.mid(1, reply.size() - 4) : QByteArray();
}

inline std::string show(const QByteArray& b)
{
    return b.toPercentEncoding().toStdString();
}

} // namespace plcsim_test
