// Alarm events and trend samples kept in an SQLite file through Qt SQL, so
// that a restart keeps them: for a given period and up to a given size. A
// file that cannot be used turns history off with the reason; the panel
// runs on without it.
// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonArray>
#include <QString>

#include <utility>
#include <vector>

namespace qenpanel
{

struct HistorySettings {
    QString path;        // empty: no history
    qint64 keepMs = 0;   // older rows go
    qint64 maxBytes = 0; // the file's bound
};

class History
{
  public:
    History();
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // False with the reason when the file cannot be used; history is then off.
    bool open(const HistorySettings& s, qint64 nowMs, QString* why);
    bool isOn() const { return on_; }
    // "history in FILE" or "history off: why".
    QString status() const { return status_; }

    // Buffered until flush(); a NaN value marks the start of a gap.
    void addSample(const QString& trend, qint64 atMs, double value);
    void addAlarmEvent(qint64 atMs, const QString& alarm, const QString& event, const QString& by,
                       const QString& text);
    // Writes what is buffered in one transaction and drops what is too old
    // or beyond the size; false when history has just gone off.
    bool flush(qint64 nowMs);

    // A trend's samples from fromMs on, oldest first.
    std::vector<std::pair<qint64, double>> samples(const QString& trend, qint64 fromMs);
    // Alarm events older than beforeId (0: the newest), newest first, at most limit.
    QJsonArray alarmEvents(qint64 beforeId, int limit, bool* more);
    qint64 fileBytes();

  private:
    bool fail(const QString& why);
    bool exec(const QString& sql);

    struct Sample {
        QString trend;
        qint64 at;
        double value;
    };
    struct Event {
        qint64 at;
        QString alarm, event, by, text;
    };
    QString connection_;
    HistorySettings s_;
    bool on_ = false;
    QString status_ = QStringLiteral("history off: no --history file");
    std::vector<Sample> samples_;
    std::vector<Event> events_;
};

} // namespace qenpanel
