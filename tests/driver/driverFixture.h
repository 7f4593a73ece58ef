// Puts the one driver object back into its loaded state between tests and
// gives each test a fresh host status record.
// SPDX-License-Identifier: MIT
#ifndef QEN_TESTS_DRIVERFIXTURE_H
#define QEN_TESTS_DRIVERFIXTURE_H

#include "Morlisk_Qen.h"
#include "driverInternal.h"
#include "Func_Initi.h"
#include "driverReset.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

using qentest::resetDriver;

// Frames written readably: <STX>, <ETX>, <ACK>, <NAK> stand for the control
// bytes; spaces are ignored.
inline QByteArray wire(const std::string& text)
{
    static const struct {
        const char* name;
        char byte;
    } kControls[] = {{"<STX>", 0x02}, {"<ETX>", 0x03}, {"<ACK>", 0x06}, {"<NAK>", 0x15}};
    QByteArray out;
    for (size_t i = 0; i < text.size();) {
        bool control = false;
        for (const auto& c : kControls) {
            const size_t len = std::strlen(c.name);
            if (text.compare(i, len, c.name) == 0) {
                out.append(c.byte);
                i += len;
                control = true;
                break;
            }
        }
        if (control)
            continue;
        if (text[i] != ' ')
            out.append(text[i]);
        ++i;
    }
    return out;
}

// The reverse of wire(), for readable failure messages.
inline std::string readable(const QByteArray& bytes)
{
    std::string out;
    for (char c : bytes) {
        switch (c) {
        case 0x02:
            out += "<STX>";
            break;
        case 0x03:
            out += "<ETX>";
            break;
        case 0x06:
            out += "<ACK>";
            break;
        case 0x15:
            out += "<NAK>";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += c;
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "<%02X>", static_cast<unsigned char>(c));
                out += hex;
            }
        }
    }
    return out;
}

inline RW_VAR makeVar(const char* area, int start, int count, QByteArray data = QByteArray(),
                      int requesterType = 0, int requesterId = -1)
{
    RW_VAR v = qen::blankVar();
    v.requesterType = requesterType;
    v.requesterId = requesterId;
    v.operation = data.isEmpty() ? 0 : 1;
    v.areaName = QString::fromLatin1(area);
    v.startAddr = start;
    v.count = count;
    v.data = data;
    return v;
}

// Every field of two variables, one by one, so that a failure names it.
inline void expectSameVar(const RW_VAR& a, const RW_VAR& b)
{
    EXPECT_EQ(a.requesterType, b.requesterType);
    EXPECT_EQ(a.requesterId, b.requesterId);
    EXPECT_EQ(a.operation, b.operation);
    EXPECT_EQ(a.linkParam1, b.linkParam1);
    EXPECT_EQ(a.linkParam2, b.linkParam2);
    EXPECT_EQ(a.hostInt1, b.hostInt1);
    EXPECT_EQ(a.areaName, b.areaName);
    EXPECT_EQ(a.auxText, b.auxText);
    EXPECT_EQ(a.hostInt2, b.hostInt2);
    EXPECT_EQ(a.startAddr, b.startAddr);
    EXPECT_EQ(a.stationNo, b.stationNo);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.bitWriteMark, b.bitWriteMark);
    EXPECT_EQ(a.auxInt, b.auxInt);
    EXPECT_EQ(a.data, b.data);
}

// Bytes given as numbers.
inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// A host record of the read list with the fields the driver reads.
inline Keyboard key(const char* area, int start, int count)
{
    Keyboard k{};
    k.areaName = QString::fromLatin1(area);
    k.startAddr = start;
    k.count = count;
    return k;
}

// A test with a clean driver and a configured host record.
class DriverTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        resetDriver();
        std::memset(&info, 0, sizeof info);
        info.maxPerFrame = 32;
        info.retryLimit = 2;
        info.linkMode = 2;
        SetComInfo(&info);
    }
    void TearDown() override { resetDriver(); }

    ComInfo info;
};

#endif
