// The checks of the state that loading the library leaves: the first test
// program sees it as loaded, the reset's test sees it after a reset.
// SPDX-License-Identifier: MIT
#ifndef QEN_TESTS_DRIVER_LOADEDSTATE_H
#define QEN_TESTS_DRIVER_LOADEDSTATE_H

#include "Func_GetOrSetData.h"
#include "Morlisk_Qen.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <vector>

inline void expectAsLoaded()
{
    struct AreaRange {
        const char* name;
        int addresses; // internal addresses 0 .. addresses - 1
        int bytesPerAddress;
    };
    const Morlisk_Qen& d = PLC_driver;
    EXPECT_EQ(d.jobKind, 100);
    EXPECT_TRUE(d.readList.isEmpty());
    EXPECT_TRUE(d.writeList.isEmpty());
    EXPECT_TRUE(d.onceReadList.isEmpty());
    EXPECT_TRUE(d.frameQueue.isEmpty());
    EXPECT_EQ(d.flashParam1, 0);
    EXPECT_EQ(d.flashParam2, 0);
    EXPECT_EQ(d.flashParam3, 0);
    EXPECT_EQ(d.comInfo, nullptr);
    EXPECT_EQ(d.readFinishCallback, nullptr);
    EXPECT_EQ(d.callbackParam, 0);
    EXPECT_EQ(d.writeStreak, 0);
    EXPECT_EQ(d.onceReadStreak, 0);
    EXPECT_EQ(d.cycleProgress, 0);
    EXPECT_FALSE(d.commFailed.load());
    EXPECT_TRUE(d.lastFinishedVar.areaName.isEmpty());
    EXPECT_TRUE(d.lastFinishedVar.auxText.isEmpty());
    EXPECT_TRUE(d.lastFinishedVar.data.isEmpty());
    EXPECT_FALSE(d.writeHeadValid);
    EXPECT_TRUE(d.writeHead.areaName.isEmpty() && d.writeHead.data.isEmpty());

    const auto* image = reinterpret_cast<const unsigned char*>(&d.image);
    EXPECT_EQ(std::vector<unsigned char>(image, image + sizeof(RegisterImage)),
              std::vector<unsigned char>(sizeof(RegisterImage), 0));

    // The host sees zeros for every address of every area.
    const std::vector<AreaRange> areas = {
        {"X", 256, 1},  {"Y", 256, 1},  {"M", 8000, 1}, {"SM", 256, 1},
        {"S", 1000, 1}, {"T", 256, 1},  {"C", 256, 1},  {"D", 8000, 2},
        {"SD", 256, 2}, {"TV", 256, 2}, {"CV", 200, 2}, {"32CV", 56, 4},
    };
    for (const AreaRange& a : areas) {
        SCOPED_TRACE(a.name);
        QString area = QString::fromLatin1(a.name);
        const int count = a.bytesPerAddress == 4 ? 2 * a.addresses : a.addresses;
        QByteArray values;
        EXPECT_EQ(GetRegisterData(area, 0, 0, &values, count), 1);
        EXPECT_EQ(values, QByteArray(a.addresses * a.bytesPerAddress, '\0'));
    }
    // Both mutexes are unlocked.
    for (QMutex* m : {&PLC_driver.imageMutex, &PLC_driver.listMutex}) {
        if (m->tryLock())
            m->unlock();
        else
            ADD_FAILURE() << "a mutex is locked";
    }
}

#endif
