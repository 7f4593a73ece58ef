// The shared host loop on a thread of its own, polling what the panel's
// viewers show: the read list follows the shown widgets, writes from the
// page go in between exchanges, and every value carries its age.
// SPDX-License-Identifier: MIT
#pragma once

#include "hostLoop.h"
#include "line.h"
#include "project.h"
#include "widgetValue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qenpanel
{

using namespace hostcore;

// One write asked for by a viewer, as the loop carries it out.
struct PanelWrite {
    quint64 id = 0;
    Widget widget;
    qint64 value = 0;    // the element's value; for a bit of a register 0 or 1
    qint64 queuedNs = 0; // when the panel took it; set by submit
};

struct WidgetState {
    bool read = false; // a value came at least once
    bool stale = true; // not known to be the PLC's current value
    // A write to one of its elements has not yet been followed by a read:
    // the driver's image may hold the written value, not the PLC's.
    bool pending = false;
    qint64 goodNs = 0; // last good read of all its elements
    WidgetValue value;
};

// The line as the header bar shows it.
enum class PanelLine { Starting, Ok, Errors, Down, Resync, Lost, Stopped };

struct LineStatus {
    PanelLine state = PanelLine::Starting;
    QString text;
    quint64 exchanges = 0;
    quint64 good = 0;
};

const char* panelLineName(PanelLine s);

// What the loop has for the page since the last take.
struct LoopEvents {
    std::map<QString, WidgetState> changed; // by widget id
    std::vector<std::pair<quint64, QString>> writesOk;
    std::vector<std::pair<quint64, QString>> writesFailed;
    bool lineChanged = false;
    LineStatus line;
};

class PanelLoop : public LoopObserver
{
  public:
    // staleNs: a value not read again for that long is stale.
    PanelLoop(const DriverApi& api, const LoopSettings& s, Transport& line, SimChild* sim,
              qint64 staleNs);
    ~PanelLoop() override;

    // Starts the thread; everything the project can show is the loop's
    // first read list, narrowed to the shown widgets before the first request.
    void start(const Project& project, std::vector<Widget> shown);
    // A line that is lost is opened again as asked (not the built-in simulator's).
    void setReopen(const LineRequest& asked) { reopen_ = asked; }
    void stop();

    // From the server's thread.
    void show(std::vector<Widget> widgets);
    void submit(PanelWrite w);
    // Writes not yet handed to the driver end now, failed with why; those
    // already on the line end as they end.
    void cancel(const std::vector<quint64>& ids, const QString& why);
    LoopEvents take();
    // Readable when take() has something new (an eventfd, so that the
    // hand-over needs nothing but the mutex and a system call).
    int wakeFd() const { return wakeFd_; }

    // LoopObserver, on the loop's thread.
    void between(const HostLoop& loop, qint64 nowNs) override;
    void lineChecked(const HostLoop& loop, const LineCheck& c) override;
    void writeEnded(const HostLoop& loop, const WriteEnded& w) override;

  private:
    // An element of an area, for writes that are not yet read back.
    using Element = std::pair<const HostArea*, int>;

    void run();
    bool runOnce(qint64* retryMs);
    bool waitUnlessStopped(qint64 ms);
    void failOpen(const QString& why, PanelLine state);
    void logLine(const LineStatus& s);
    bool expireWaiting(qint64 nowNs);
    void markWritten(const WriteItem& item, bool open, qint64 ns);
    bool writtenSinceRead(const ReadItem& item);
    void rebuildReadList(const std::vector<Widget>& widgets);
    void issue(HostLoop& loop, const PanelWrite& w);
    void refresh(qint64 nowNs);
    void noteLine(LineState state, const QString& why);
    void publish(const QString& id, const WidgetState& s);
    void notify();

    const DriverApi& api_;
    LoopSettings settings_;
    Transport* line_;
    LineRequest reopen_;                  // how the line was opened, to open it again
    std::unique_ptr<Transport> reopened_; // the line once opened again
    SimChild* sim_;
    qint64 staleNs_;
    std::unique_ptr<HostLoop> loop_; // replaced under mutex_ when the line is opened again
    std::vector<ReadItem> reads_;
    std::thread thread_;
    int wakeFd_ = -1;

    // Shared with the server's thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool ended_ = false; // the run is over: writes fail at once
    QString endText_;
    bool showChanged_ = false;
    bool rebuildNeeded_ = false; // the shown widgets read other elements
    std::vector<Widget> nextShown_;
    std::vector<PanelWrite> pending_;
    LoopEvents events_;
    bool woken_ = false;

    // The loop's thread only.
    std::vector<Widget> shown_;
    std::map<QString, WidgetState> states_;
    std::map<quint64, quint64> writes_;    // the loop's id of a write -> the panel's
    std::map<quint64, WriteItem> written_; // the loop's id -> what it writes
    // Elements with a write open (count) and when the last one ended: a
    // value is the PLC's only from a read sent after the write ended (the
    // loop's lastGoodRead).
    std::map<Element, int> openWrites_;
    std::map<Element, qint64> writeEndNs_;
    LineStatus lineStatus_;
    PanelLine logged_ = PanelLine::Starting;
    int badInRow_ = 0;
    qint64 lastRebuildNs_ = 0;
};

} // namespace qenpanel
