// The per-cycle logs: --log FILE (CSV) and --ndjson (standard output), one
// line per read cycle, flushed at once so that a crash loses at most the
// cycle in progress.
#pragma once

#include "valueFormat.h"

#include <QString>

#include <cstdio>
#include <vector>

class HostLoop;

class CycleLog
{
  public:
    CycleLog(const std::vector<ReadView>& views, bool ndjson);
    ~CycleLog();
    CycleLog(const CycleLog&) = delete;
    CycleLog& operator=(const CycleLog&) = delete;

    // Opens FILE for appending. A new or empty file gets the header line; a
    // file whose header names other columns is refused, so that one file
    // never mixes two layouts.
    bool openCsv(const QString& path, QString* error);
    bool active() const { return csv_ != nullptr || ndjson_; }
    // One line for the cycle that just ended.
    void cycleEnded(const HostLoop& loop, bool good);
    // A line could not be written (a full disk, say); empty while all went well.
    const QString& failure() const { return failure_; }

    // Local time with milliseconds and the UTC offset: 2026-03-01T14:05:09.250+01:00
    static QString isoTime(qint64 realNs);

  private:
    QString header() const;

    const std::vector<ReadView>& views_;
    bool ndjson_;
    std::FILE* csv_ = nullptr;
    QString path_;
    QString failure_;
    quint64 cycles_ = 0;
};
