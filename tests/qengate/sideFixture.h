// The gateway's board with the test standing in for the poll loop: it
// feeds values as the loop would, and answers writes as the PLC would.
// SPDX-License-Identifier: MIT
#pragma once

#include "board.h"
#include "config.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace gwtest
{

inline std::vector<qengate::Tag> sampleTags()
{
    struct {
        const char* name;
        const char* address;
        qengate::ValueType type;
        bool writable;
        qengate::WordOrder order;
    } defs[] = {
        {"run", "M5", qengate::ValueType::Bool, true, qengate::WordOrder::LowFirst},
        {"in17", "X17", qengate::ValueType::Bool, false, qengate::WordOrder::LowFirst},
        {"speed", "D100", qengate::ValueType::Int16, true, qengate::WordOrder::LowFirst},
        {"level", "D101", qengate::ValueType::Uint16, false, qengate::WordOrder::LowFirst},
        {"total", "D200", qengate::ValueType::Int32, true, qengate::WordOrder::LowFirst},
        {"flow", "D202", qengate::ValueType::Float32, true, qengate::WordOrder::HighFirst},
        {"big", "D204", qengate::ValueType::Uint32, true, qengate::WordOrder::LowFirst},
        {"c201", "32CV201", qengate::ValueType::Int32, true, qengate::WordOrder::LowFirst},
        {"temp", "D300", qengate::ValueType::Int16, true, qengate::WordOrder::LowFirst},
        {"sflow", "D302", qengate::ValueType::Float32, true, qengate::WordOrder::LowFirst},
    };
    std::vector<qengate::Tag> tags;
    for (const auto& d : defs) {
        qengate::Tag t;
        t.name = QLatin1String(d.name);
        t.address = QLatin1String(d.address);
        QString why;
        qengate::parseAddress(t.address, &t.area, &t.start, &why);
        t.type = d.type;
        t.writable = d.writable;
        t.order = d.order;
        tags.push_back(t);
    }
    // Two scaled tags: tenths of a degree from -40, and a float whose
    // offset dwarfs its value.
    for (qengate::Tag& t : tags) {
        if (t.name == QLatin1String("temp")) {
            t.scale = 0.1;
            t.offset = -40;
        } else if (t.name == QLatin1String("sflow")) {
            t.scale = 0.001;
            t.offset = 1e6;
        }
    }
    return tags;
}

// Stands in for the loop: writes are taken and answered by a thread of its
// own, acknowledged unless told to fail them.
class FakeLine
{
  public:
    explicit FakeLine(qengate::Board& board) : board_(board)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeLine()
    {
        stop_ = true;
        thread_.join();
    }
    void failWrites(bool fail) { fail_ = fail; }
    // A held line takes no write, as one busy with a long exchange; the
    // deadlines of those waiting still pass.
    void hold(bool held) { held_ = held; }
    std::vector<qengate::WriteJob> jobs()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return jobs_;
    }
    // The host bytes of a value as GetRegisterData would give them.
    void feed(const char* address, const QByteArray& host)
    {
        const qengate::Area* area = nullptr;
        int start = 0;
        QString why;
        qengate::parseAddress(QLatin1String(address), &area, &start, &why);
        const int size = area->kind == qengate::ElementKind::Bit      ? 1
                         : area->kind == qengate::ElementKind::Word16 ? 2
                                                                      : 4;
        board_.blockRead({area, start, int(host.size()) / size}, host, nowUs());
    }
    static qint64 nowUs()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

  private:
    void run()
    {
        while (!stop_) {
            qengate::WriteJob job;
            if (held_) {
                board_.expireWrites();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (!board_.takeWrite(&job)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                jobs_.push_back(job);
            }
            board_.writeEnded(job.id, fail_ ? qengate::WriteEnd::Unacknowledged
                                            : qengate::WriteEnd::Acknowledged);
        }
    }

    qengate::Board& board_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> fail_{false};
    std::atomic<bool> held_{false};
    std::mutex mutex_;
    std::vector<qengate::WriteJob> jobs_;
};

// Takes ints so that values from 0x80 up can stand in the braces, where a signed char would be
// refused as narrowing.
inline QByteArray hostBytes(std::initializer_list<int> b)
{
    QByteArray out;
    for (int x : b)
        out.append(char(x));
    return out;
}

} // namespace gwtest
