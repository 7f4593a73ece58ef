// Alarm states from their sources' values and the operators' acknowledgements.
// SPDX-License-Identifier: MIT
#include "alarms.h"

namespace qenpanel
{

using namespace hostcore;

// Turns source values into alarm states and the events to report. update() feeds each value
// through alarmCondition() and compares the answer with the stored state, so an event arises only
// on a transition. acknowledge() works on the same stored state and decides with it when an alarm
// leaves the list. useAlarms() replaces that table when the project's alarms change.
const char* alarmEventName(AlarmEventKind k)
{
    switch (k) {
    case AlarmEventKind::Raised:
        return "raised";
    case AlarmEventKind::Acknowledged:
        return "acknowledged";
    case AlarmEventKind::Cleared:
        return "cleared";
    }
    return "?";
}

bool alarmCondition(const Alarm& a, bool wasActive, double value)
{
    // Bit alarms ignore limit and hysteresis: with activeOn 0, a value of 0 raises.
    if (a.kind == AlarmKind::Bit)
        return (value != 0 ? 1 : 0) == a.activeOn;
    // With limit 80 and hysteresis 5, 81 raises, 78 keeps an active alarm active, and 75 clears
    // it.
    if (a.above)
        return wasActive ? value > a.limit - a.hysteresis : value > a.limit;
    return wasActive ? value < a.limit + a.hysteresis : value < a.limit;
}

namespace
{

bool sameAlarm(const Alarm& x, const Alarm& y)
{
    // The id is left to the caller to match; a difference in a field compared here discards the
    // old state.
    return x.kind == y.kind && x.source.address == y.source.address &&
           x.source.bit == y.source.bit && x.source.format == y.source.format &&
           x.source.scale == y.source.scale && x.source.offset == y.source.offset &&
           x.activeOn == y.activeOn && x.above == y.above && x.limit == y.limit &&
           x.hysteresis == y.hysteresis && x.needsAck == y.needsAck;
}

} // namespace

void AlarmBoard::useAlarms(const std::vector<Alarm>& before, const std::vector<Alarm>& now)
{
    std::map<QString, AlarmStatus> kept;
    for (const Alarm& a : now) {
        for (const Alarm& b : before) {
            const auto it = states_.find(a.id);
            if (b.id == a.id && sameAlarm(a, b) && it != states_.end())
                kept[a.id] = it->second;
        }
    }
    // Alarms missing from the new set lose their state here.
    states_.swap(kept);
}

bool AlarmBoard::update(const Alarm& a, bool known, double value, qint64 nowMs,
                        std::vector<AlarmEvent>* events)
{
    AlarmStatus& s = states_[a.id];
    // Copied before the changes, since the return value compares against it.
    const AlarmStatus before = s;
    s.known = known;
    // A value that is not current changes nothing but "unknown": never a clear.
    if (known) {
        const bool active = alarmCondition(a, s.active, value);
        if (active && !s.active) {
            s.active = true;
            s.raisedMs = nowMs;
            s.clearedMs = 0;
            // An alarm that needs no acknowledgement counts as acknowledged from the start, so it
            // leaves the list as soon as it clears.
            s.acked = !a.needsAck;
            s.ackedBy.clear();
            s.ackedMs = 0;
            s.inList = true;
            events->push_back(AlarmEvent{a.id, AlarmEventKind::Raised, nowMs, QString()});
        } else if (!active && s.active) {
            s.active = false;
            s.clearedMs = nowMs;
            s.inList = !s.acked;
            events->push_back(AlarmEvent{a.id, AlarmEventKind::Cleared, nowMs, QString()});
        }
    }
    return s.known != before.known || s.active != before.active || s.inList != before.inList;
}

bool AlarmBoard::acknowledge(const Alarm& a, const QString& by, qint64 nowMs, QString* why,
                             std::vector<AlarmEvent>* events)
{
    AlarmStatus& s = states_[a.id];
    // A new entry has inList false, so an alarm never raised is refused here.
    if (!s.inList || s.acked) {
        *why = QStringLiteral("alarm '%1' waits for no acknowledgement").arg(a.id);
        return false;
    }
    s.acked = true;
    s.ackedMs = nowMs;
    s.ackedBy = by;
    // A cleared alarm leaves the list once acknowledged.
    s.inList = s.active;
    events->push_back(AlarmEvent{a.id, AlarmEventKind::Acknowledged, nowMs, by});
    return true;
}

const AlarmStatus& AlarmBoard::status(const QString& id) const
{
    // An id without a state gets this shared default: inactive, unknown and not listed.
    static const AlarmStatus none;
    const auto it = states_.find(id);
    return it == states_.end() ? none : it->second;
}

} // namespace qenpanel
