// One thread exchanging frames, whole or streamed, while others read and
// write memory or change the faults, as a host tool and a soak test use the
// in-process simulator.
// SPDX-License-Identifier: MIT
#include "frames.h"
#include "plcsim_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace plcsim;
using namespace plcsim_test;

TEST(Concurrency, BlockReadsSeeWholeValuesWhileOthersWrite)
{
    Device d;
    d.setSeed(5);
    d.setFaultProbability(Fault::NoReply, 0.05);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&, t] {
            // Each value has four equal bytes, so a torn read shows.
            for (quint32 k = 0; !stop.load(); ++k) {
                const quint32 b = (k * 3 + quint32(t)) & 0xFF;
                d.memory().set(QStringLiteral("32CV200"), qint64(b * 0x01010101u));
                d.memory().get(QStringLiteral("D0"));
                d.counters();
            }
        });
    }
    const QByteArray read = readFrame(0x0C00, 4);
    const QByteArray write = frame("E10400002"
                                   "3412");
    int torn = 0;
    int replies = 0;
    for (int i = 0; i < 20000; ++i) {
        const QByteArray reply = d.exchange(i % 4 ? read : write);
        if (i % 4 == 0 || reply.isEmpty())
            continue;
        ++replies;
        const QByteArray data = replyData(reply);
        ASSERT_EQ(data.size(), 8);
        torn += data.left(2) != data.mid(2, 2) || data.left(2) != data.mid(4, 2) ||
                data.left(2) != data.mid(6, 2);
    }
    stop = true;
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(replies, 10000);
    EXPECT_EQ(d.memory().get(QStringLiteral("D0")), 0x1234u);
    const Counters c = d.counters();
    EXPECT_EQ(c.frames[int(Command::Read)] + c.frames[int(Command::Write)], 20000u);
}

TEST(Concurrency, ConfigurationChangesWhileExchanging)
{
    Device d;
    std::atomic<bool> stop{false};
    std::thread tuner([&] {
        for (int k = 0; !stop.load(); ++k) {
            d.setFaultProbability(Fault::Nak, (k % 10) / 20.0);
            d.failNext(k % 3, Fault::Truncate);
            d.tick();
        }
    });
    ASSERT_TRUE(d.addCounter(QStringLiteral("D100")));
    const QByteArray read = readFrame(0x40C8, 2);
    for (int i = 0; i < 5000; ++i) {
        // Both ways in: a whole frame, and the same bytes as a stream.
        QByteArray reply;
        if (i % 2 == 0) {
            reply = d.exchange(read);
        } else {
            for (const Response& r : d.feed(read))
                reply += r.reply;
        }
        // Whatever the fault, a reply is a prefix of a data reply or a NAK.
        ASSERT_TRUE(reply.isEmpty() || reply.startsWith('\x02') || reply == QByteArray("\x15", 1));
    }
    stop = true;
    tuner.join();
}
