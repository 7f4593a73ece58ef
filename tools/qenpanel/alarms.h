// The alarms' states: raised, acknowledged and cleared from their sources'
// values, with "unknown" while a source is not current. Pure: the server
// hands in values and times and sends what changed.
// SPDX-License-Identifier: MIT
#pragma once

#include "project.h"

#include <QString>

#include <map>
#include <vector>

namespace qenpanel
{

using namespace hostcore;

struct AlarmStatus {
    bool active = false;  // as last known
    bool known = false;   // the source's value is current
    bool acked = true;    // nothing waits for an acknowledgement
    bool inList = false;  // shown in the list: active, or cleared and not yet acknowledged
    qint64 raisedMs = 0;  // wall clock of the last raise
    qint64 clearedMs = 0; // of the last clear (0 while active)
    qint64 ackedMs = 0;
    QString ackedBy;
};

enum class AlarmEventKind { Raised, Acknowledged, Cleared };

struct AlarmEvent {
    QString id;
    AlarmEventKind kind;
    qint64 atMs;
    QString by; // who acknowledged
};

const char* alarmEventName(AlarmEventKind k);

// Whether the alarm's condition holds for the value; a limit alarm that is
// active clears only once the value is back by its hysteresis.
bool alarmCondition(const Alarm& a, bool wasActive, double value);

class AlarmBoard
{
  public:
    // Keeps the states of alarms that stay the same; the others start afresh.
    void useAlarms(const std::vector<Alarm>& before, const std::vector<Alarm>& now);
    // The source's value (known: read and current); true when the status changed.
    bool update(const Alarm& a, bool known, double value, qint64 nowMs,
                std::vector<AlarmEvent>* events);
    // False with why when the alarm waits for no acknowledgement.
    bool acknowledge(const Alarm& a, const QString& by, qint64 nowMs, QString* why,
                     std::vector<AlarmEvent>* events);
    const AlarmStatus& status(const QString& id) const;

  private:
    std::map<QString, AlarmStatus> states_;
};

} // namespace qenpanel
