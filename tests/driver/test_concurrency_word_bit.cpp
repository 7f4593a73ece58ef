// The merge decoder reads the write list's head while host threads append
// writes; it must neither race with them nor take the list lock while the
// image lock is held (which would invert the lock order).
// SPDX-License-Identifier: MIT
#include "driverFixture.h"

#include "Func_DealData.h"
#include "Func_GetOrSetData.h"
#include "Func_Write.h"

#include <QMutexLocker>

#include <atomic>
#include <thread>

namespace
{

class SpecialSaveConcurrencyTest : public DriverTest
{
};

TEST_F(SpecialSaveConcurrencyTest, DecodingWhileHostsAppendWrites)
{
    RW_VAR head = makeVar("D", 17, 1, QByteArray(1, 1));
    AddListWriteVar(&head);

    Protocol read;
    read.frameLen = 13;
    read.replyLen = 8;
    read.replyDataOffset = 1;
    read.replyDataLen = 4;
    read.var = makeVar("D", 1, 1);
    read.var.operation = 2;
    read.extraInt1 = read.extraInt2 = read.extraInt3 = 0;
    Protocol write = read;
    write.var.operation = 1;
    write.frame = wire("<STX>E104002 0000<ETX>00");
    PLC_driver.frameQueue.append(read);
    PLC_driver.frameQueue.append(write);

    std::atomic<bool> stop(false);
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&stop, t] {
            QString area = QStringLiteral("D");
            QByteArray value(2, static_cast<char>(t));
            while (!stop.load()) {
                RW_VAR v = makeVar("D", 100 + t, 1, value);
                if (AddListWriteVar(&v) >= 1024) {
                    // Make room again, as a scheduler would, through the lock.
                    QMutexLocker lock(&PLC_driver.listMutex);
                    while (PLC_driver.writeList.size() > 1)
                        PLC_driver.writeList.removeLast();
                }
                QByteArray out;
                GetRegisterData(area, 1, 0, &out, 1);
            }
        });
    }

    QByteArray reply = wire("<STX>3412<ETX>CD");
    for (int i = 0; i < 2000; ++i) {
        QMutexLocker lock(&PLC_driver.imageMutex);
        SpecialRegisterSave(&reply, PLC_driver.image.imageD);
    }
    stop.store(true);
    for (std::thread& h : hosts)
        h.join();

    // The head never changed, so every merge used bit 1 of start 17.
    EXPECT_EQ(PLC_driver.frameQueue[1].frame.mid(8, 4), QByteArray("3612"));
    EXPECT_EQ(PLC_driver.image.imageD[1], 0x1234);
}

} // namespace
