// The real driver library against plcsim over a pseudo-terminal. This file is
// the host: it runs the runtime's loop (ComCommunication, send, collect,
// DataCom) and uses only the driver's public headers.
// SPDX-License-Identifier: MIT
#include "frames.h"
#include "simulator.h"

#include "Func_GetOrSetData.h"
#include "Func_Initi.h"
#include "Morlisk_Qen.h"
#include "hostTypes.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <map>
#include <mutex>

using namespace plcsim_test;

namespace
{

struct Finished {
    int arg, type, id, status;
};
std::mutex finishedMutex;
std::vector<Finished> finished;

void onFinished(int32_t arg, int32_t type, int32_t id, int32_t status)
{
    std::lock_guard<std::mutex> lock(finishedMutex);
    finished.push_back({arg, type, id, status});
}

std::vector<Finished> takeFinished()
{
    std::lock_guard<std::mutex> lock(finishedMutex);
    std::vector<Finished> out;
    out.swap(finished);
    return out;
}

QByteArray registers(const char* area, int start, int count)
{
    QString name = QString::fromLatin1(area);
    QByteArray data;
    GetRegisterData(name, start, 0, &data, count);
    return data;
}

int setRegisters(const char* area, int start, const QByteArray& values, int count)
{
    QString name = QString::fromLatin1(area);
    QByteArray data = values;
    return SetRegisterData(name, start, 0, &data, count);
}

Keyboard key(const char* area, int start, int count)
{
    Keyboard k{};
    k.areaName = QString::fromLatin1(area);
    k.startAddr = start;
    k.count = count;
    return k;
}

QByteArray le16(unsigned v)
{
    QByteArray b(2, '\0');
    b[0] = char(v & 0xFF);
    b[1] = char((v >> 8) & 0xFF);
    return b;
}

QByteArray le32(unsigned v)
{
    return le16(v & 0xFFFF) + le16(v >> 16);
}

class DriverOnSim : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        info = ComInfo{};
        info.maxPerFrame = 32;
        info.retryLimit = 2;
        info.linkMode = 2;
        info.callbackArg = 99;
        SetComInfo(&info);
        RegistCallBackFuncIntf(onFinished, 0);
        takeFinished();
    }

    void TearDown() override
    {
        // Leave the one driver object idle for whatever runs next in this process.
        QList<Keyboard> none;
        ReCreatReadVarList(none);
        if (running_) {
            runUntilIdle(50);
            sim_.stop();
        }
    }

    void startSim(std::vector<std::string> args, const char* preset = "")
    {
        std::ofstream(path("preset.txt")) << preset;
        args.insert(args.begin(), {"--load", path("preset.txt"), "--dump", path("dump.txt")});
        if (overTcp)
            args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        else
            args.insert(args.begin(), "--pty");
        ASSERT_TRUE(sim_.start(args));
        const std::string ready = sim_.readLine();
        ASSERT_FALSE(ready.empty()) << sim_.err();
        if (overTcp) {
            ASSERT_TRUE(line_.connectTcp(listeningPort(ready))) << ready;
        } else {
            ASSERT_TRUE(line_.openPty(ready));
        }
        running_ = true;
    }

    // Lets the driver finish its work, stops the simulator and returns its dump.
    std::string stopSim()
    {
        QList<Keyboard> none;
        ReCreatReadVarList(none);
        runUntilIdle(50);
        running_ = false;
        EXPECT_EQ(sim_.stop(), 0);
        return readFile(path("dump.txt"));
    }

    // One turn of the host loop. The reply is what arrived within the timeout,
    // up to the expected length, plus any bytes right behind it (a line that
    // keeps talking gives a reply of the wrong length).
    bool step(int* result)
    {
        Protocol* p = ComCommunication();
        if (!p)
            return false;
        const int replyLen = p->replyLen;
        line_.drain();
        line_.send(p->frame.left(p->frameLen));
        QByteArray reply = line_.receive(replyLen, timeoutMs);
        if (reply.size() == replyLen)
            reply += line_.receive(64, 5);
        *result = DataCom(&reply);
        return true;
    }

    // Runs the loop until the driver has nothing to send; returns DataCom's
    // results. After five writes in a row the driver pauses for one call, so
    // only two empty calls in a row mean idle.
    std::vector<int> runUntilIdle(int maxSteps = 100)
    {
        std::vector<int> results;
        int r = 0;
        int empty = 0;
        while (int(results.size()) < maxSteps && empty < 2) {
            if (step(&r)) {
                results.push_back(r);
                empty = 0;
            } else {
                ++empty;
            }
        }
        return results;
    }

    std::string path(const char* name) const
    {
        return dir_.filePath(QLatin1String(name)).toStdString();
    }

    static ComInfo info;
    int timeoutMs = 100;
    bool overTcp = false;
    Simulator sim_;
    Line line_;
    bool running_ = false;
    QTemporaryDir dir_;
};

ComInfo DriverOnSim::info;

TEST_F(DriverOnSim, CyclicReadsBringPresetValues)
{
    startSim({}, "D100 = 4660\nD101 = 65535\nM5 = 1\nM15 = 1\nX17 = 1\nY10 = 1\n"
                 "32CV201 = 70000\nSD8002 = 9\nSM8002 = 1\nTV3 = 300\nCV199 = 199\n"
                 "S999 = 1\nT7 = 1\nC255 = 1\n");
    struct Expect {
        const char* area;
        int start, count;
        QByteArray bytes;
    };
    const Expect expected[] = {
        {"D", 100, 2, le16(0x1234) + le16(0xFFFF)},
        {"M", 4, 3, QByteArray("\x00\x01\x00", 3)},
        {"M", 15, 1, QByteArray("\x01", 1)},
        {"X", 15, 2, QByteArray("\x01\x00", 2)}, // X17 octal, X20 octal
        {"Y", 8, 1, QByteArray("\x01", 1)},
        {"32CV", 1, 2, le32(70000)},
        {"SD", 2, 1, le16(9)},
        {"SM", 2, 1, QByteArray("\x01", 1)},
        {"TV", 3, 1, le16(300)},
        {"CV", 199, 1, le16(199)},
        {"S", 999, 1, QByteArray("\x01", 1)},
        {"T", 7, 1, QByteArray("\x01", 1)},
        {"C", 255, 1, QByteArray("\x01", 1)},
    };
    QList<Keyboard> keys;
    for (const Expect& e : expected)
        keys << key(e.area, e.start, e.count);
    ASSERT_GT(ReCreatReadVarList(keys), 0);

    int r = 0;
    for (int i = 0; i < 100 && info.readCycleDone != 1; ++i) {
        ASSERT_TRUE(step(&r));
        ASSERT_EQ(r, 1) << "step " << i;
    }
    ASSERT_EQ(info.readCycleDone, 1);
    for (const Expect& e : expected)
        EXPECT_EQ(show(registers(e.area, e.start, e.count)), show(e.bytes)) << e.area << e.start;
    EXPECT_TRUE(takeFinished().empty()); // cyclic reads make no callback
}

TEST_F(DriverOnSim, WritesOnWordsAndBitsReachTheSimulator)
{
    startSim({}, "M11 = 1\nD202 = 7\n");
    EXPECT_GT(setRegisters("D", 200, le16(12345) + le16(1) + le16(65535), 3), 0);
    EXPECT_GT(setRegisters("M", 10, QByteArray("\x01\x00\x01", 3), 3), 0);
    EXPECT_GT(setRegisters("Y", 8, QByteArray("\x01", 1), 1), 0);
    EXPECT_GT(setRegisters("32CV", 2, le32(123456), 2), 0);
    // A word write longer than one frame is cut into several.
    QByteArray many;
    for (int i = 0; i < 40; ++i)
        many += le16(1000 + i);
    EXPECT_GT(setRegisters("D", 1000, many, 40), 0);

    const std::vector<int> results = runUntilIdle();
    for (int r : results)
        EXPECT_EQ(r, 1);
    EXPECT_EQ(results.size(), 1u + 3 + 1 + 1 + 2);
    const std::vector<Finished> f = takeFinished();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back().status, 1);
    EXPECT_EQ(f.back().arg, 99);

    const std::string dump = stopSim();
    for (const char* line : {"Y10 = 1\n", "M10 = 1\n", "M12 = 1\n", "D200 = 12345\n", "D201 = 1\n",
                             "D202 = 65535\n", "32CV202 = 123456\n", "D1000 = 1000\n",
                             "D1031 = 1031\n", "D1032 = 1032\n", "D1039 = 1039\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
    EXPECT_EQ(dump.find("M11 = 1"), std::string::npos) << dump; // forced off
    EXPECT_EQ(dump.find("D1040"), std::string::npos) << dump;
}

// A serial-to-Ethernet converter in front of the PLC: the same protocol over TCP.
TEST_F(DriverOnSim, ReadsAndWritesOverTcp)
{
    overTcp = true;
    startSim({}, "D100 = 4660\nM5 = 1\n");
    QList<Keyboard> keys;
    keys << key("D", 100, 1) << key("M", 0, 8);
    ASSERT_EQ(ReCreatReadVarList(keys), 2);
    int r = 0;
    for (int i = 0; i < 20 && info.readCycleDone != 1; ++i) {
        ASSERT_TRUE(step(&r));
        ASSERT_EQ(r, 1);
    }
    EXPECT_EQ(registers("D", 100, 1), le16(0x1234));
    EXPECT_EQ(registers("M", 5, 1), QByteArray("\x01", 1));

    ASSERT_GT(setRegisters("D", 300, le16(777), 1), 0);
    for (int i = 0; i < 20 && takeFinished().empty(); ++i) {
        ASSERT_TRUE(step(&r));
        ASSERT_EQ(r, 1);
    }
    EXPECT_NE(stopSim().find("D300 = 777\n"), std::string::npos);
}

struct FaultCase {
    const char* kind;
    bool write; // a write job, else a once-read
    int code;   // DataCom's result when the job is given up
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.kind << (c.write ? " write" : " read") << " -> " << c.code;
}

class DriverFaults : public DriverOnSim, public ::testing::WithParamInterface<FaultCase>
{
};

// Three failing frames with a retry limit of 2: resent twice, then given up
// with the code of the reply's result class; the next job goes through.
TEST_P(DriverFaults, RetriesGivesUpAndRecovers)
{
    const FaultCase& c = GetParam();
    startSim({"--fail-next", "3", "--fail-kind", c.kind, "--delay-ms", "500"}, "D400 = 4242\n");
    const int requesterType = c.write ? 0 : 3;
    const int requesterId = c.write ? 0 : 7;
    auto queue = [&] {
        if (c.write) {
            ASSERT_GT(setRegisters("D", 410, le16(555), 1), 0);
        } else {
            RW_VAR v{};
            v.requesterType = 3;
            v.requesterId = 7;
            v.areaName = QStringLiteral("D");
            v.startAddr = 400;
            v.count = 1;
            ASSERT_GT(AddListOnceReadVar(&v), 0);
        }
    };
    const QByteArray before = registers("D", 400, 1);

    queue();
    std::vector<int> results = runUntilIdle();
    EXPECT_EQ(results, (std::vector<int>{0, 0, c.code}));
    std::vector<Finished> f = takeFinished();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, requesterType);
    EXPECT_EQ(f[0].id, requesterId);
    EXPECT_EQ(f[0].status, 2);
    EXPECT_EQ(info.retryCount, 0);
    if (!c.write) {
        // Nothing of a bad reply reaches the image.
        EXPECT_EQ(registers("D", 400, 1), before);
    }

    // Late replies of the failed frames must not meet the next frame.
    line_.drain(400);
    queue();
    results = runUntilIdle();
    EXPECT_EQ(results, std::vector<int>{1});
    f = takeFinished();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].status, 1);
    if (!c.write) {
        EXPECT_EQ(registers("D", 400, 1), le16(4242));
    }
    const std::string dump = stopSim();
    if (c.write) {
        EXPECT_NE(dump.find("D410 = 555\n"), std::string::npos) << dump;
    }
}

// Once-reads carry requester type 3 (codes 14, 44, 74); SetRegisterData's
// writes carry 0 (base codes 11, 41, 71).
INSTANTIATE_TEST_SUITE_P(
    Kinds, DriverFaults,
    ::testing::Values(FaultCase{"noreply", false, 44}, FaultCase{"noreply", true, 41},
                      FaultCase{"checksum", false, 14}, FaultCase{"checksum", true, 11},
                      FaultCase{"nak", false, 74}, FaultCase{"nak", true, 11},
                      FaultCase{"truncate", false, 74}, FaultCase{"truncate", true, 41},
                      FaultCase{"garbage", false, 74}, FaultCase{"garbage", true, 71},
                      FaultCase{"delay", false, 44}, FaultCase{"delay", true, 41}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        return std::string(info.param.kind) + (info.param.write ? "Write" : "Read");
    });

TEST_F(DriverOnSim, RandomFaultsNeverCorruptValues)
{
    timeoutMs = 40;
    startSim({"--seed", "7", "--fault", "noreply=0.08", "--fault", "checksum=0.1", "--fault",
              "truncate=0.04", "--fault", "garbage=0.05", "--fault", "nak=0.05"},
             "D100 = 4660\nD101 = 22136\nM3 = 1\n");
    QList<Keyboard> keys;
    keys << key("D", 100, 2) << key("M", 0, 8);
    const QByteArray dBefore = registers("D", 100, 2);
    const QByteArray mBefore = registers("M", 0, 8);
    ASSERT_EQ(ReCreatReadVarList(keys), 2);

    std::map<int, int> writeStatus; // write number -> callback status
    int pendingWrite = -1;
    int good = 0, resend = 0, givenUp = 0;
    for (int i = 0; i < 300; ++i) {
        if (pendingWrite < 0 && i % 10 == 0) {
            pendingWrite = i / 10;
            setRegisters("D", 500 + pendingWrite, le16(unsigned(pendingWrite + 1)), 1);
        }
        int r = 0;
        ASSERT_TRUE(step(&r));
        (r == 1 ? good : r == 0 ? resend : givenUp)++;
        for (const Finished& f : takeFinished()) {
            ASSERT_GE(pendingWrite, 0);
            writeStatus[pendingWrite] = f.status;
            pendingWrite = -1;
        }
        // Whatever the line did, the image holds the PLC's values or, until
        // a good reply came, what it held before.
        const QByteArray d = registers("D", 100, 2);
        ASSERT_TRUE(d == le16(0x1234) + le16(0x5678) || d == dBefore) << show(d);
        const QByteArray m = registers("M", 0, 8);
        ASSERT_TRUE(m == QByteArray("\0\0\0\x01\0\0\0\0", 8) || m == mBefore) << show(m);
    }
    EXPECT_GT(good, 150);
    EXPECT_GT(resend, 20);
    EXPECT_GT(givenUp, 0);
    int ok = 0;
    const std::string dump = stopSim();
    for (const auto& w : writeStatus) {
        if (w.second != 1)
            continue;
        ++ok;
        const std::string line =
            "D" + std::to_string(500 + w.first) + " = " + std::to_string(w.first + 1) + "\n";
        EXPECT_NE(dump.find(line), std::string::npos) << line;
    }
    EXPECT_GT(ok, 5);
    EXPECT_EQ(registers("D", 100, 2), le16(0x1234) + le16(0x5678));
}

} // namespace
