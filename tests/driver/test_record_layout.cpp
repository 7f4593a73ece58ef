// The records shared with the panel runtime, as laid out on each target: a
// runtime built for the same target and Qt major reads them at these offsets,
// so any change here breaks every runtime already in the field.
// SPDX-License-Identifier: MIT
#include "hostTypes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace
{

// One column per target this project builds and tests. A new target gets a
// column of its own before its suite can pass.
enum Target { Amd64Qt5, ArmhfQt5, Arm64Qt5, Amd64Qt6, TargetCount, UnknownTarget = -1 };

// Indexed by Target, so the names follow the enum's order. Too many names do not compile; a
// missing one would be left as a null pointer.
constexpr const char* kTargetNames[TargetCount] = {"amd64, Qt 5", "armhf, Qt 5", "arm64, Qt 5",
                                                   "amd64, Qt 6"};

// Maps the compiler's predefined macros to a table column at compile time. A combination without a
// branch, such as Qt 6 on arm64, yields UnknownTarget and so fails the test with a message instead
// of being checked against another target's numbers.
constexpr Target thisTarget()
{
#if QT_VERSION_MAJOR == 5 && defined(__x86_64__)
    return Amd64Qt5;
#elif QT_VERSION_MAJOR == 5 && defined(__arm__) && defined(__ARM_PCS_VFP)
    // The second macro tells the hard-float calling convention from the soft-float one, so a
    // soft-float ARM build gets no column.
    return ArmhfQt5;
#elif QT_VERSION_MAJOR == 5 && defined(__aarch64__)
    return Arm64Qt5;
#elif QT_VERSION_MAJOR == 6 && defined(__x86_64__)
    return Amd64Qt6;
#else
    return UnknownTarget;
#endif
}

// One expected number: a field's offset, or a record's size when field is null.
struct Place {
    const char* record;
    const char* field; // nullptr: the size of the whole record
    size_t actual;     // as this build lays it out
    // One value per Target, in enum order. A row with too few values still compiles and the rest
    // are 0, which would pass unnoticed for a field at offset 0.
    size_t expected[TargetCount];
};

// clang-format off
#define QEN_SIZE(record, ...) {#record, nullptr, sizeof(record), {__VA_ARGS__}}
// offsetof is evaluated in this build, so actual follows its compiler, ABI and Qt headers; the
// variadic part takes the four columns.
#define QEN_FIELD(record, field, ...) {#record, #field, offsetof(record, field), {__VA_ARGS__}}

// The columns differ because a Qt 5 string or byte array is one pointer, 8 or 4 bytes, and a Qt 6
// one takes three words, 24 bytes. areaName at 24 thus puts auxText at 32, 28 or 48. Alignment
// adds gaps: extraInt3 of Protocol ends at 108 on amd64 with Qt 5 and the size is rounded up to
// 112, while armhf ends at 92 and needs no padding.
const Place kPlaces[] = {
    //                                 amd64 armhf arm64 amd64
    //                                 Qt 5  Qt 5  Qt 5  Qt 6
    QEN_SIZE(RW_VAR,                   72,   60,   72,   120),
    QEN_FIELD(RW_VAR, requesterType,   0,    0,    0,    0),
    QEN_FIELD(RW_VAR, requesterId,     4,    4,    4,    4),
    QEN_FIELD(RW_VAR, operation,       8,    8,    8,    8),
    QEN_FIELD(RW_VAR, linkParam1,      12,   12,   12,   12),
    QEN_FIELD(RW_VAR, linkParam2,      16,   16,   16,   16),
    QEN_FIELD(RW_VAR, hostInt1,        20,   20,   20,   20),
    QEN_FIELD(RW_VAR, areaName,        24,   24,   24,   24),
    QEN_FIELD(RW_VAR, auxText,         32,   28,   32,   48),
    QEN_FIELD(RW_VAR, hostInt2,        40,   32,   40,   72),
    QEN_FIELD(RW_VAR, startAddr,       44,   36,   44,   76),
    QEN_FIELD(RW_VAR, stationNo,       48,   40,   48,   80),
    QEN_FIELD(RW_VAR, count,           52,   44,   52,   84),
    QEN_FIELD(RW_VAR, bitWriteMark,    56,   48,   56,   88),
    QEN_FIELD(RW_VAR, auxInt,          60,   52,   60,   92),
    QEN_FIELD(RW_VAR, data,            64,   56,   64,   96),

    QEN_SIZE(Protocol,                 112,  92,   112,  176),
    QEN_FIELD(Protocol, frame,         0,    0,    0,    0),
    QEN_FIELD(Protocol, frameLen,      8,    4,    8,    24),
    QEN_FIELD(Protocol, replyLen,      12,   8,    12,   28),
    QEN_FIELD(Protocol, replyDataOffset, 16, 12,   16,   32),
    QEN_FIELD(Protocol, replyDataLen,  20,   16,   20,   36),
    QEN_FIELD(Protocol, var,           24,   20,   24,   40),
    QEN_FIELD(Protocol, extraInt1,     96,   80,   96,   160),
    QEN_FIELD(Protocol, extraInt2,     100,  84,   100,  164),
    QEN_FIELD(Protocol, extraInt3,     104,  88,   104,  168),

    // Only 32-bit integers: the same on every target.
    QEN_SIZE(ComInfo,                  108,  108,  108,  108),
    QEN_FIELD(ComInfo, hostWord0,      0,    0,    0,    0),
    QEN_FIELD(ComInfo, hostWord1,      4,    4,    4,    4),
    QEN_FIELD(ComInfo, hostWord2,      8,    8,    8,    8),
    QEN_FIELD(ComInfo, hostWord3,      12,   12,   12,   12),
    QEN_FIELD(ComInfo, maxPerFrame,    16,   16,   16,   16),
    QEN_FIELD(ComInfo, hostWord4,      20,   20,   20,   20),
    QEN_FIELD(ComInfo, defaultStationNo, 24, 24,   24,   24),
    QEN_FIELD(ComInfo, retryLimit,     28,   28,   28,   28),
    QEN_FIELD(ComInfo, retryCount,     32,   32,   32,   32),
    QEN_FIELD(ComInfo, useVarStationNo, 36,  36,   36,   36),
    QEN_FIELD(ComInfo, hostCounter1,   40,   40,   40,   40),
    QEN_FIELD(ComInfo, framesExpected, 44,   44,   44,   44),
    QEN_FIELD(ComInfo, framesAnswered, 48,   48,   48,   48),
    QEN_FIELD(ComInfo, hostCounter2,   52,   52,   52,   52),
    QEN_FIELD(ComInfo, linkParam1,     56,   56,   56,   56),
    QEN_FIELD(ComInfo, linkParam2,     60,   60,   60,   60),
    QEN_FIELD(ComInfo, linkMode,       64,   64,   64,   64),
    QEN_FIELD(ComInfo, readCycleDone,  68,   68,   68,   68),
    QEN_FIELD(ComInfo, callbackArg,    72,   72,   72,   72),
    QEN_FIELD(ComInfo, hostTail,       76,   76,   76,   76),

    QEN_SIZE(Keyboard,                 56,   32,   56,   120),
    QEN_FIELD(Keyboard, hostText1,     0,    0,    0,    0),
    QEN_FIELD(Keyboard, hostByte1,     8,    4,    8,    24),
    QEN_FIELD(Keyboard, hostByte2,     9,    5,    9,    25),
    QEN_FIELD(Keyboard, hostByte3,     10,   6,    10,   26),
    QEN_FIELD(Keyboard, hostByte4,     11,   7,    11,   27),
    QEN_FIELD(Keyboard, hostText2,     16,   8,    16,   32),
    QEN_FIELD(Keyboard, auxText,       24,   12,   24,   56),
    QEN_FIELD(Keyboard, areaName,      32,   16,   32,   80),
    QEN_FIELD(Keyboard, count,         40,   20,   40,   104),
    QEN_FIELD(Keyboard, hostInt,       44,   24,   44,   108),
    QEN_FIELD(Keyboard, startAddr,     48,   28,   48,   112),
};
// clang-format on

#undef QEN_SIZE
#undef QEN_FIELD

TEST(RecordLayout, SizesAndFieldOffsetsMatchThisTargetsTable)
{
    constexpr Target target = thisTarget();
    // Must be an ASSERT: with UnknownTarget, which is -1, the lines below would index before both
    // tables.
    ASSERT_NE(target, UnknownTarget)
        << "no layout table for this architecture and Qt major: add a column";
    SCOPED_TRACE(kTargetNames[target]);
    for (const Place& p : kPlaces) {
        // Gives "RW_VAR.count" for a field and "RW_VAR size" for a whole record.
        const std::string where =
            std::string(p.record) + (p.field ? std::string(".") + p.field : " size");
        // EXPECT lets the loop go on, so one run lists each place that moved. An int inserted
        // early in a record shows up as a series of failures, and the first of them points at the
        // change.
        EXPECT_EQ(p.actual, p.expected[target]) << where;
    }
}

} // namespace
