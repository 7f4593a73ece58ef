// What qenhost shows: the trace, the live table, the final report (text or
// JSON).
#pragma once

#include "addresses.h"
#include "hostLoop.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <vector>

struct Options;

class Report : public LoopObserver
{
  public:
    Report(const Options& o, const std::vector<ReadItem>& reads,
           const std::vector<WriteItem>& writes);

    void setLineName(const QString& name) { lineName_ = name; }
    // The trace of one exchange.
    void exchanged(const HostLoop& loop, const TraceRecord& t, const Exchange& ex) override;
    // Called by the loop between exchanges; draws when the interval is due.
    void between(const HostLoop& loop, qint64 nowNs) override;
    void writeEnded(const HostLoop&, const WriteItem&) override {}
    // The end: the last table (watch), values, writes, statistics or JSON.
    void finish(const HostLoop& loop, const RunResult& result);
    void note(const QString& text); // a message on standard error

  private:
    QStringList tableLines(const HostLoop& loop, const Stats& stats, qint64 nowNs) const;
    QStringList valueLines(const HostLoop& loop) const;
    QStringList writeLines() const;
    QStringList statisticsLines(const Stats& stats) const;
    void draw(const QStringList& lines, bool final);
    QString wallTime(qint64 monoNs) const;

    const Options& o_;
    const std::vector<ReadItem>& reads_;
    const std::vector<WriteItem>& writes_;
    QString lineName_;
    std::FILE* liveOut_;   // live table and trace
    bool inPlace_ = false; // redraw on a terminal
    int drawnLines_ = 0;
    qint64 startNs_ = 0;
    qint64 nextDrawNs_ = 0;
    qint64 wallOffsetNs_ = 0; // realtime minus monotonic
};

// Readable text of frame bytes: "<STX>E00 40C8 02<ETX>E9", "<ACK>", "<0xFF>".
QString readable(const QByteArray& bytes);
