// The history file keeps trend samples and alarm events for its period:
// each flush drops exactly the rows older than that, whatever share of the
// file they are.
// SPDX-License-Identifier: MIT
#include "history.h"

#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

using namespace qenpanel;

namespace
{

constexpr qint64 kDayMs = 86400000;
constexpr qint64 kNowMs = 1700000000000;
const QString kTrend = QStringLiteral("trend|D100|dec");

struct AgeCase {
    const char* name;
    std::vector<qint64> agesDays; // in the order they are added, oldest first
    std::vector<qint64> keptDays;
};

void PrintTo(const AgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class HistoryAge : public ::testing::TestWithParam<AgeCase>
{
};

TEST_P(HistoryAge, OnlyRowsOlderThanThePeriodGo)
{
    const AgeCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    History h;
    QString why;
    ASSERT_TRUE(h.open(HistorySettings{dir.filePath(QStringLiteral("h.db")), 7 * kDayMs, 1 << 20},
                       kNowMs - 30 * kDayMs, &why))
        << why.toStdString();
    for (qint64 age : c.agesDays) {
        h.addSample(kTrend, kNowMs - age * kDayMs, double(age));
        h.addAlarmEvent(kNowMs - age * kDayMs, QStringLiteral("a"), QStringLiteral("raised"),
                        QString(), QStringLiteral("text"));
    }
    // Written while all were young, then trimmed at now.
    ASSERT_TRUE(h.flush(kNowMs - 30 * kDayMs));
    ASSERT_TRUE(h.flush(kNowMs));

    std::vector<qint64> samples, events;
    for (const auto& s : h.samples(kTrend, 0))
        samples.push_back((kNowMs - s.first) / kDayMs);
    bool more = false;
    const QJsonArray e = h.alarmEvents(0, 50, &more);
    for (int i = e.size() - 1; i >= 0; --i) // newest first
        events.push_back((kNowMs - qint64(e[i].toObject()[QStringLiteral("at")].toDouble())) /
                         kDayMs);
    EXPECT_EQ(samples, c.keptDays);
    EXPECT_EQ(events, c.keptDays);
}

INSTANTIATE_TEST_SUITE_P(Trim, HistoryAge,
                         ::testing::Values(AgeCase{"SomeOld", {20, 10, 8, 6, 1}, {6, 1}},
                                           AgeCase{"AllOld", {20, 10, 8}, {}},
                                           AgeCase{"NoneOld", {6, 3, 0}, {6, 3, 0}}),
                         [](const ::testing::TestParamInfo<AgeCase>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
