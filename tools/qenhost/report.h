// What qenhost shows: the trace, the live table, the final report (text or
// JSON).
#pragma once

#include "addresses.h"
#include "hostTypes.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <vector>

struct DriverApi;
struct Exchange;
struct Options;
struct RunResult;
struct Stats;
class Host;

// One exchange as the trace shows it.
struct TraceRecord {
    RW_VAR var;       // the variable the frame served
    QByteArray frame; // as sent
    int replyLen = 0;
    int result = 0; // DataCom's result
    const char* verdict = "";
};

class Report
{
  public:
    Report(const DriverApi& api, const Options& o, const std::vector<ReadItem>& reads,
           const std::vector<WriteItem>& writes);

    void setLineName(const QString& name) { lineName_ = name; }
    void trace(const TraceRecord& t, const Exchange& ex);
    // Called by the loop between exchanges; draws when the interval is due.
    void live(const Host& host, const Stats& stats, qint64 nowNs);
    // The end: the last table (watch), values, writes, statistics or JSON.
    void finish(const Host& host, const RunResult& result);
    void note(const QString& text); // a message on standard error

  private:
    QStringList tableLines(const Host& host, const Stats& stats, qint64 nowNs) const;
    QStringList valueLines(const Host& host) const;
    QStringList writeLines() const;
    QStringList statisticsLines(const Stats& stats) const;
    void draw(const QStringList& lines, bool final);
    QString wallTime(qint64 monoNs) const;

    const DriverApi& api_;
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
