// What qenhost shows: the trace, the live table, the final report (text or
// JSON).
// SPDX-License-Identifier: MIT
#pragma once

#include "addresses.h"
#include "cycleLog.h"
#include "hostLoop.h"
#include "log.h"
#include "memoryFile.h"
#include "valueFormat.h"
#include "writeCheck.h"
#include "writeForms.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <deque>
#include <vector>

namespace qenhost
{

using namespace hostcore;

struct Options;

class Report : public LoopObserver
{
  public:
    // views: each read with its format; forms: the writes as given (their
    // statuses come from the loop's writes, in the same order).
    Report(const Options& o, const std::vector<ReadView>& views,
           const std::vector<WriteForm>& forms, const std::deque<WriteItem>& writes);

    // The line as every report names it; simulated: the built-in simulator.
    void setLineName(const QString& name, bool simulated)
    {
        lineName_ = name;
        simulated_ = simulated;
    }
    // The writes shown, after the loop that sent them is gone.
    void setWrites(const std::deque<WriteItem>& writes) { writes_ = &writes; }
    // A problem found after the run (a --save that failed): status 1.
    void addProblem(const QString& text) { laterProblems_ << text; }
    // --compare: what differs from the saved memory, of so many elements.
    void setComparison(const std::vector<Difference>& differences, int elements)
    {
        differences_ = differences;
        compared_ = elements;
    }
    // The line was lost and will be opened again.
    void lineLost(const QString& why);
    // --verify: the read of each write's range, in the order of the writes.
    void setReadBacks(const std::vector<const ReadItem*>& reads) { readBacks_ = reads; }
    // Whether the line runs at --baud, so that its limit means something.
    void setPaced(bool paced) { paced_ = paced; }
    CycleLog& cycleLog() { return log_; }
    // The trace of one exchange.
    void exchanged(const HostLoop&, const TraceRecord& t, const Exchange& ex) override
    {
        noteLate(ex);
        noteOwed(t, ex);
        trace(t, ex);
    }
    // Called by the loop between exchanges; draws when the interval is due.
    void between(const HostLoop& loop, qint64 nowNs) override;
    void cycleEnded(const HostLoop& loop, qint64, bool good) override
    {
        log_.cycleEnded(loop, good);
        ++cycles_;
        badCycles_ += good ? 0 : 1;
        checkOutput();
    }
    // Set when standard output can no longer be written, to end the run.
    void setStopFlag(volatile sig_atomic_t* flag) { stopFlag_ = flag; }
    // The trace of a probe that brings the line back into step.
    void resynced(const HostLoop& loop, const QByteArray& probe, bool answered,
                  const Exchange& ex) override;
    // The end: the last table (watch), values, writes, statistics or JSON;
    // returns the exit status.
    int finish(const HostLoop& loop, const RunResult& result);
    // The end of a run whose line could not be opened: --json still gets
    // its object, with the error and reachable false. Returns 1.
    int finishUnopened(const HostLoop& loop, const QString& error);
    void note(LogLevel level, const QString& text); // a message on standard error

  private:
    QStringList tableLines(const HostLoop& loop, const Stats& stats, qint64 nowNs) const;
    QStringList valueLines(const HostLoop& loop) const;
    QStringList bitLines(const HostLoop& loop, const ReadView& v, bool header) const;
    QStringList wordLines(const HostLoop& loop, const ReadView& v) const;
    void traceLines(const QStringList& lines);
    void trace(const TraceRecord& t, const Exchange& ex);
    QStringList writeLines() const;
    QStringList comparisonLines() const;
    // ok, failed, unconfirmed (went out, not acknowledged), not queued, unanswered.
    QString writeStatus(const WriteItem& w) const;
    // Whether the write is done as asked: acknowledged, or confirmed by its read-back.
    bool writeDone(size_t i) const;
    void checkReadBacks(const HostLoop& loop);
    int exitStatus(const RunResult& r) const;
    QStringList statisticsLines(const Stats& stats) const;
    QStringList problems(const HostLoop& loop, const RunResult& r) const;
    // The steps of finish().
    QStringList finalProblems(const HostLoop& loop, const RunResult& r) const;
    void jsonValues(const HostLoop& loop, QJsonObject* values, QJsonObject* qualities) const;
    QJsonArray jsonWrites() const;
    QJsonObject jsonStatistics(const Stats& s) const;
    QJsonObject jsonComparison() const;
    void printJson(const HostLoop& loop, const RunResult& r, const QStringList& problems,
                   int status) const;
    void printText(const HostLoop& loop, const Stats& s) const;
    QString discarded(qint64 ns, const Exchange& ex);
    QString stamp(qint64 monoNs); // a trace line's time
    // Late replies: bytes discarded after a request whose reply was cut
    // short by its timeout tell how long the PLC really takes.
    void noteOwed(const TraceRecord& t, const Exchange& ex);
    void noteLate(const Exchange& ex);
    QString lateText() const;
    QString bytesText(const QByteArray& bytes) const;
    void appendHex(QStringList* lines, const QByteArray& bytes) const;
    void draw(const QStringList& lines, bool final);
    QString wallTime(qint64 monoNs) const;
    // A reader that went away (a closed pipe) ends the run at once: nobody
    // reads what it would go on printing.
    void checkOutput();

    const Options& o_;
    const std::vector<ReadView>& views_;
    const std::vector<WriteForm>& forms_;
    const std::deque<WriteItem>* writes_;
    CycleLog log_;
    QString lineName_;
    QString openError_;  // the line could not be opened: why
    quint64 cycles_ = 0; // read cycles ended, good or not
    int linesLost_ = 0;  // times the line was lost and opened again
    QStringList laterProblems_;
    std::vector<Difference> differences_;
    int compared_ = -1;     // elements compared with --compare; -1: no comparison
    quint64 badCycles_ = 0; // of them, those with a block given up
    volatile sig_atomic_t* stopFlag_ = nullptr;
    QString outputError_; // why standard output could not be written; empty while it can
    bool simulated_ = false;
    std::vector<const ReadItem*> readBacks_;
    std::vector<Verdict> verdicts_; // of the read-backs, at the end
    bool paced_ = true;
    std::FILE* liveOut_;      // live table
    std::FILE* traceOut_;     // the trace, when it is not kept below the table
    bool inPlace_ = false;    // redraw on a terminal
    bool traceBelow_ = false; // the trace shares the table's terminal: its last lines go below
    QStringList traceTail_;
    int drawnLines_ = 0;
    qint64 startNs_ = 0;
    qint64 nextDrawNs_ = 0;
    qint64 wallOffsetNs_ = 0; // realtime minus monotonic
    qint64 lastTraceNs_ = 0;  // time of the last trace line
    qint64 owedSentNs_ = 0;   // a request whose reply the timeout cut short, 0: none
    qint64 owedTimeoutNs_ = 0;
    qint64 owedReplyNs_ = 0; // the line time of its whole reply
    qint64 lateReplyNs_ = 0; // the longest time from a request to the end of its late reply
    qint64 lateNs_ = 0;      // of which after its timeout
};

// Readable text of frame bytes: "<STX>E00 40C8 02<ETX>E9", "<ACK>", "<0xFF>".
QString readable(const QByteArray& bytes);
// Rows of 16 bytes: offset, hex bytes and the printable characters.
QStringList hexDump(const QByteArray& bytes);

} // namespace qenhost
