// The per-cycle logs: --log FILE (CSV) and --ndjson (standard output), one
// line per read cycle, flushed at once so that a crash loses at most the
// cycle in progress.
// SPDX-License-Identifier: MIT
#pragma once

#include "valueFormat.h"

#include <QString>

#include <cstdio>
#include <vector>

namespace hostcore
{
class HostLoop;
} // namespace hostcore

namespace qenhost
{

using namespace hostcore;

// How the CSV's time column is written.
enum class LogTime {
    Iso,         // 2026-03-01T14:05:09.250+01:00
    Spreadsheet, // 2026-03-01 14:05:09.250: local time that spreadsheets import as a time
};

class CycleLog
{
  public:
    CycleLog(const std::vector<ReadView>& views, bool ndjson, LogTime time = LogTime::Iso);
    ~CycleLog();
    CycleLog(const CycleLog&) = delete;
    CycleLog& operator=(const CycleLog&) = delete;

    // Opens FILE for appending. A new or empty file gets the header line; a
    // file whose header names other columns is refused, so that one file
    // never mixes two layouts.
    bool openCsv(const QString& path, QString* error);
    bool active() const { return csv_ != nullptr || ndjson_; }
    // One line for the cycle that just ended: each value with its quality,
    // and the cycle's (good, or stale when a block was given up).
    void cycleEnded(const HostLoop& loop, bool good);
    // A line for a time without a line: no values, quality lost.
    void lineLost();
    // A line could not be written (a full disk, say); empty while all went well.
    const QString& failure() const { return failure_; }

    // Local time with milliseconds and the UTC offset: 2026-03-01T14:05:09.250+01:00
    static QString isoTime(qint64 realNs);
    static QString spreadsheetTime(qint64 realNs);

  private:
    QString header() const;
    // One value and its quality per read value; null loop: none (lost).
    void writeLine(const HostLoop* loop, const char* quality);

    const std::vector<ReadView>& views_;
    bool ndjson_;
    LogTime time_;
    std::FILE* csv_ = nullptr;
    QString path_;
    QString failure_;
    quint64 cycles_ = 0;
};

} // namespace qenhost
