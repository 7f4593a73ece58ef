// A small PLC stand-in for scheduler tests: it reads the request frames
// itself (no driver code), keeps a byte memory for block reads and writes
// and the forced bits, and answers like the device unless the test scripted
// a fault for the next reply. Used from one thread only.
// SPDX-License-Identifier: MIT
#ifndef QEN_TESTS_SCRIPTEDPLC_H
#define QEN_TESTS_SCRIPTEDPLC_H

#include "Morlisk_Qen.h"
#include "driverFixture.h"

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

enum class Reply {
    Good,    // what the device answers
    Empty,   // no answer at all
    Short,   // the good answer without its last byte
    Corrupt, // right length, one data character changed (checksum no longer matches)
    Nak,     // the single byte 0x15
};

class ScriptedPlc
{
  public:
    std::map<int, uint8_t> memory;  // block-map byte address -> byte
    std::map<int, bool> forced;     // force-map bit address -> last state forced
    std::vector<QByteArray> frames; // every frame received, in order
    std::deque<Reply> script;       // faults for the next replies; Good once empty
    int badFrames = 0;              // frames whose own checksum or shape was wrong

    void setWord(int address, uint16_t value)
    {
        memory[address] = static_cast<uint8_t>(value & 0xFF);
        memory[address + 1] = static_cast<uint8_t>(value >> 8);
    }
    uint16_t word(int address) const
    {
        return static_cast<uint16_t>(byte(address) | byte(address + 1) << 8);
    }
    uint32_t dword(int address) const
    {
        return static_cast<uint32_t>(word(address)) | static_cast<uint32_t>(word(address + 2))
                                                          << 16;
    }
    uint8_t byte(int address) const
    {
        auto it = memory.find(address);
        return it == memory.end() ? 0 : it->second;
    }

    QByteArray answer(const QByteArray& frame)
    {
        frames.push_back(frame);
        const QByteArray good = deviceAnswer(frame);
        const Reply fault = script.empty() ? Reply::Good : script.front();
        if (!script.empty())
            script.pop_front();
        switch (fault) {
        case Reply::Good:
            return good;
        case Reply::Empty:
            return QByteArray();
        case Reply::Short:
            return good.left(good.size() - 1);
        case Reply::Corrupt: {
            QByteArray bad = good;
            if (bad.size() == 1)
                bad[0] = 0x07;
            else
                bad[1] = bad.at(1) == '0' ? '1' : '0';
            return bad;
        }
        case Reply::Nak:
            return QByteArray(1, 0x15);
        }
        return good;
    }

    // Sum of the bytes after STX up to and including ETX, as two upper-case
    // hex characters.
    static QByteArray checksum(const QByteArray& text, int from, int to)
    {
        unsigned sum = 0;
        for (int i = from; i <= to; ++i)
            sum += static_cast<unsigned char>(text.at(i));
        return hexByte(sum & 0xFF);
    }

    static QByteArray hexByte(unsigned v)
    {
        static const char digits[] = "0123456789ABCDEF";
        QByteArray out;
        out.append(digits[(v >> 4) & 0x0F]);
        out.append(digits[v & 0x0F]);
        return out;
    }

    static QByteArray dataReply(const std::vector<uint8_t>& bytes)
    {
        QByteArray r(1, 0x02);
        for (uint8_t b : bytes)
            r.append(hexByte(b));
        r.append(char(0x03));
        r.append(checksum(r, 1, r.size() - 1));
        return r;
    }

  private:
    static int hex(const QByteArray& chars)
    {
        bool ok = false;
        const int v = chars.toInt(&ok, 16);
        return ok ? v : -1;
    }

    bool wellFormed(const QByteArray& f)
    {
        const int n = f.size();
        if (n < 10 || f.at(0) != 0x02 || f.at(n - 3) != 0x03 ||
            f.right(2) != checksum(f, 1, n - 3)) {
            ++badFrames;
            return false;
        }
        return true;
    }

    QByteArray deviceAnswer(const QByteArray& f)
    {
        const QByteArray nak(1, 0x15);
        const QByteArray ack(1, 0x06);
        if (!wellFormed(f))
            return nak;
        const QByteArray command = f.mid(1, 3);
        if (command == "E00" && f.size() == 13) {
            const int address = hex(f.mid(4, 4));
            const int n = hex(f.mid(8, 2));
            std::vector<uint8_t> bytes;
            for (int i = 0; i < n; ++i)
                bytes.push_back(byte(address + i));
            return dataReply(bytes);
        }
        if (command == "E10" && f.size() >= 13) {
            const int address = hex(f.mid(4, 4));
            const int n = hex(f.mid(8, 2));
            if (f.size() != 13 + 2 * n) {
                ++badFrames;
                return nak;
            }
            for (int i = 0; i < n; ++i)
                memory[address + i] = static_cast<uint8_t>(hex(f.mid(10 + 2 * i, 2)));
            return ack;
        }
        if ((f.mid(1, 2) == "E7" || f.mid(1, 2) == "E8") && f.size() == 10) {
            const int address = hex(f.mid(3, 2)) | hex(f.mid(5, 2)) << 8;
            forced[address] = f.at(2) == '7';
            return ack;
        }
        ++badFrames;
        return nak;
    }
};

// The completion callback's calls, in order. Guarded by a mutex of the
// test's own, as the loop may run on another thread.
struct FinishCall {
    int arg, type, id, status;
    bool listLocked; // listMutex was held (by someone) during the call
    bool operator==(const FinishCall& o) const
    {
        return arg == o.arg && type == o.type && id == o.id && status == o.status;
    }
};

inline std::mutex& finishMutex()
{
    static std::mutex m;
    return m;
}

inline std::vector<FinishCall>& finishCalls()
{
    static std::vector<FinishCall> calls;
    return calls;
}

inline void recordFinish(int32_t arg, int32_t type, int32_t id, int32_t status)
{
    // Whether someone holds the list lock; tryLock on a lock that is free
    // takes it, so give it back at once.
    const bool free = PLC_driver.listMutex.tryLock();
    if (free)
        PLC_driver.listMutex.unlock();
    std::lock_guard<std::mutex> lock(finishMutex());
    finishCalls().push_back({arg, type, id, status, !free});
}

inline std::vector<FinishCall> takeFinishCalls()
{
    std::lock_guard<std::mutex> lock(finishMutex());
    std::vector<FinishCall> out;
    out.swap(finishCalls());
    return out;
}

// A driver test whose completion callback records into takeFinishCalls(),
// with callbackArg 99 and no calls left over from another test.
class RecordingTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        info.callbackArg = 99;
        RegistCallBackFuncIntf(recordFinish, 0);
        takeFinishCalls();
    }
    void TearDown() override
    {
        takeFinishCalls();
        DriverTest::TearDown();
    }
};

// One turn of the host's loop: ask for a frame and, when there is one, hand
// the PLC's answer to it back. label is the served variable's auxText.
struct Turn {
    bool sent;
    std::string label;
    int result;
};

inline Turn hostTurn(ScriptedPlc& plc)
{
    Protocol* p = ComCommunication();
    if (p == nullptr)
        return {false, "-", 0};
    const std::string label = p->var.auxText.toStdString();
    QByteArray reply = plc.answer(p->frame.left(p->frameLen));
    return {true, label, DataCom(&reply)};
}

// Turns until one sends nothing (at most limit turns); the DataCom results.
inline std::vector<int> runUntilIdle(ScriptedPlc& plc, int limit = 5000)
{
    std::vector<int> results;
    for (int i = 0; i < limit; ++i) {
        const Turn t = hostTurn(plc);
        if (!t.sent)
            break;
        results.push_back(t.result);
    }
    return results;
}

inline std::string describe(const std::vector<FinishCall>& calls)
{
    std::string out;
    for (const FinishCall& c : calls) {
        out += "(" + std::to_string(c.arg) + "," + std::to_string(c.type) + "," +
               std::to_string(c.id) + "," + std::to_string(c.status) + ")";
    }
    return out;
}

#endif
