// Alarm states: raised, acknowledged and cleared from their sources' values,
// "unknown" while a source is not current.
// SPDX-License-Identifier: MIT
#include "alarms.h"

#include <gtest/gtest.h>

using namespace qenpanel;

namespace
{

// Feeds an AlarmBoard sequences of source readings and checks the status and events it gives back.
// run plays a table of steps on a board of its own, so state carries from one step to the next but
// not between tables. The tests that acknowledge or swap definitions call the board directly, as a
// step has no place for either. Times are plain numbers handed in by the tests, so nothing waits
// on a clock.
Alarm limitAlarm(bool above, double limit, double hysteresis, bool needsAck = true)
{
    Alarm a;
    a.id = QStringLiteral("a");
    a.kind = AlarmKind::Limit;
    a.above = above;
    a.limit = limit;
    a.hysteresis = hysteresis;
    a.needsAck = needsAck;
    return a;
}

// Steps of (known, value) and the status after each: active, in the list, acknowledged.
struct Step {
    bool known;
    double value;
    bool active, inList, acked;
    const char* event; // "" for none
};

void run(const Alarm& a, std::initializer_list<Step> steps)
{
    AlarmBoard board;
    qint64 t = 1000;
    int i = 0;
    for (const Step& s : steps) {
        // A fresh list for each step, so that an event left from an earlier update cannot pass for
        // this one's.
        std::vector<AlarmEvent> events;
        board.update(a, s.known, s.value, t += 10, &events);
        const AlarmStatus& st = board.status(a.id);
        EXPECT_EQ(st.known, s.known) << "step " << i;
        EXPECT_EQ(st.active, s.active) << "step " << i;
        EXPECT_EQ(st.inList, s.inList) << "step " << i;
        EXPECT_EQ(st.acked, s.acked) << "step " << i;
        EXPECT_EQ(events.empty() ? std::string() : alarmEventName(events[0].kind),
                  std::string(s.event))
            << "step " << i;
        ++i;
    }
}

TEST(Alarms, ALimitAlarmClearsOnlyBackByItsHysteresis)
{
    // The limit itself raises nothing: 100 is quiet and 100.5 raises. It then holds until 100 - 5
    // = 95, so 96 is still active, and 99 on the way back up does not raise again.
    run(limitAlarm(true, 100, 5), {{true, 100, false, false, true, ""},
                                   {true, 100.5, true, true, false, "raised"},
                                   {true, 96, true, true, false, ""},
                                   {true, 95, false, true, false, "cleared"},
                                   {true, 99, false, true, false, ""}});
    run(limitAlarm(false, 5, 1, false), {{true, 4, true, true, true, "raised"},
                                         {true, 5.5, true, true, true, ""},
                                         // Needing no acknowledgement, it leaves the list.
                                         {true, 6, false, false, true, "cleared"}});
}

TEST(Alarms, AStaleSourceIsUnknownNeverCleared)
{
    // The 0 passed with an unknown source lies below the limit of 100. Taken as a reading it would
    // clear the alarm at the third step and raise it a second time at the fourth.
    run(limitAlarm(true, 100, 0), {{false, 0, false, false, true, ""},
                                   {true, 150, true, true, false, "raised"},
                                   // A stale value, even one below the limit, clears nothing.
                                   {false, 0, true, true, false, ""},
                                   {true, 150, true, true, false, ""},
                                   {true, 10, false, true, false, "cleared"}});
}

TEST(Alarms, AcknowledgedAndClearedLeavesTheListInEitherOrder)
{
    Alarm a;
    a.id = QStringLiteral("bit");
    a.kind = AlarmKind::Bit;
    // The alarm is active on 0, so below an update with 0 raises it and one with 1 clears it.
    a.activeOn = 0;
    for (bool ackFirst : {true, false}) {
        AlarmBoard board;
        std::vector<AlarmEvent> events;
        QString why;
        EXPECT_FALSE(board.acknowledge(a, QStringLiteral("x"), 1, &why, &events));
        EXPECT_EQ(why, QStringLiteral("alarm 'bit' waits for no acknowledgement"));
        board.update(a, true, 0, 2, &events);
        ASSERT_TRUE(board.status(a.id).inList);
        if (ackFirst) {
            ASSERT_TRUE(board.acknowledge(a, QStringLiteral("127.0.0.1"), 3, &why, &events));
            EXPECT_TRUE(board.status(a.id).inList) << "still active";
            // One acknowledgement each: a second one is refused.
            EXPECT_FALSE(board.acknowledge(a, QStringLiteral("x"), 4, &why, &events));
            board.update(a, true, 1, 5, &events);
        } else {
            board.update(a, true, 1, 3, &events);
            EXPECT_TRUE(board.status(a.id).inList) << "cleared, not acknowledged";
            ASSERT_TRUE(board.acknowledge(a, QStringLiteral("127.0.0.1"), 5, &why, &events));
        }
        EXPECT_FALSE(board.status(a.id).inList);
        EXPECT_EQ(board.status(a.id).ackedBy, QStringLiteral("127.0.0.1"));
        // One event each for the raise, the acknowledgement and the clear; the refused
        // acknowledgements share this list and must add nothing to it.
        ASSERT_EQ(events.size(), 3u);
        // Raised again: waits for a new acknowledgement.
        board.update(a, true, 0, 6, &events);
        EXPECT_FALSE(board.status(a.id).acked);
        EXPECT_TRUE(board.status(a.id).ackedBy.isEmpty());
    }
}

TEST(Alarms, AChangedDefinitionStartsAfresh)
{
    Alarm a = limitAlarm(true, 100, 0);
    AlarmBoard board;
    std::vector<AlarmEvent> events;
    board.update(a, true, 150, 1, &events);
    Alarm same = a, other = limitAlarm(true, 200, 0);
    board.useAlarms({a}, {same});
    EXPECT_TRUE(board.status(a.id).active);
    // Both definitions have the id 'a', so the changed limit, 200 for 100, is what drops the
    // state. The equal copy before it kept the alarm active.
    board.useAlarms({same}, {other});
    EXPECT_FALSE(board.status(a.id).active);
    EXPECT_FALSE(board.status(a.id).inList);
}

} // namespace
