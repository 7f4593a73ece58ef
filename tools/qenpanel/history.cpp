// The history file: two tables, written in batches, trimmed by age and size.
// SPDX-License-Identifier: MIT
#include "history.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <QDir>

#include <atomic>
#include <limits>
#include <cmath>

namespace qenpanel
{

namespace
{

// Buffered rows beyond this are dropped: a file that stopped taking them
// must not cost memory without bound.
constexpr size_t kMaxBuffered = 100000;
// What goes at once when the file is over its size: a tenth of the samples.
constexpr int kTrimDivisor = 10;

std::atomic<int> g_connections{0};

// Rows are added in time order, so the old ones are the first rowids: this
// reads only the rows that go and the first that stays, where "at < from"
// would read the whole table at every flush (about 80 ms of the server's
// thread each second once the file holds a million samples). A row older
// than one before it (the clock set back) goes once those before it have.
QString olderRows(const QString& table, qint64 fromMs)
{
    return QStringLiteral("DELETE FROM %1 WHERE rowid < coalesce((SELECT rowid FROM %1 WHERE at >= "
                          "%2 ORDER BY rowid LIMIT 1), (SELECT max(rowid) + 1 FROM %1), 0)")
        .arg(table)
        .arg(fromMs);
}

} // namespace

History::History()
    : connection_(QStringLiteral("qenpanel-history-%1").arg(g_connections.fetch_add(1)))
{
}

History::~History()
{
    if (QSqlDatabase::contains(connection_)) {
        {
            QSqlDatabase db = QSqlDatabase::database(connection_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(connection_);
    }
}

bool History::fail(const QString& why)
{
    on_ = false;
    status_ = QStringLiteral("history off: %1").arg(why);
    samples_.clear();
    events_.clear();
    if (QSqlDatabase::contains(connection_)) {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        db.close();
    }
    return false;
}

bool History::exec(const QString& sql)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (q.exec(sql))
        return true;
    return fail(QStringLiteral("%1: %2").arg(s_.path, q.lastError().text()));
}

bool History::open(const HistorySettings& s, qint64 nowMs, QString* why)
{
    s_ = s;
    if (s.path.isEmpty()) {
        *why = status_;
        return false;
    }
    const auto off = [&](const QString& text) {
        fail(QStringLiteral("%1: %2").arg(s.path, text));
        *why = status_;
        return false;
    };
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
        return off(QStringLiteral("Qt's SQLite driver is not installed (libqt5sql5-sqlite)"));
    const QFileInfo file(s.path);
    if (!file.absoluteDir().exists())
        return off(QStringLiteral("its folder %1 does not exist").arg(file.absolutePath()));
    const bool fresh = !file.exists();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    db.setDatabaseName(s.path);
    // Another program holding the file is said at once, not waited for.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
    if (!db.open())
        return off(db.lastError().text());
    QSqlQuery q(db);
    // The file is this panel's alone while it runs: a second one is told so.
    if (!q.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")) ||
        !q.exec(QStringLiteral("BEGIN EXCLUSIVE")) || !q.exec(QStringLiteral("COMMIT"))) {
        const QString e = q.lastError().text();
        return off(e.contains(QLatin1String("locked"), Qt::CaseInsensitive)
                       ? QStringLiteral("in use by another program (%1)").arg(e)
                       : QStringLiteral("not a history file: %1").arg(e));
    }
    if (!q.exec(QStringLiteral("PRAGMA quick_check")) || !q.next() ||
        q.value(0).toString() != QLatin1String("ok"))
        return off(
            QStringLiteral("damaged: %1")
                .arg(q.lastError().isValid() ? q.lastError().text() : q.value(0).toString()));
    if (!q.exec(QStringLiteral("PRAGMA page_size")) || !q.next())
        return off(q.lastError().text());
    const qint64 page = q.value(0).toLongLong();
    // SQLite itself refuses to grow the file past its bound.
    if (!q.exec(QStringLiteral("PRAGMA max_page_count=%1").arg(s.maxBytes / page)) ||
        !q.exec(QStringLiteral("PRAGMA synchronous=NORMAL")) ||
        !q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS samples(trend TEXT NOT NULL, "
                               "at INTEGER NOT NULL, value REAL)")) ||
        !q.exec(
            QStringLiteral("CREATE INDEX IF NOT EXISTS samples_by_trend ON samples(trend, at)")) ||
        !q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS alarm_events(id INTEGER PRIMARY KEY, "
                               "at INTEGER NOT NULL, alarm TEXT NOT NULL, event TEXT NOT NULL, "
                               "by TEXT NOT NULL, text TEXT NOT NULL)")))
        return off(QStringLiteral("damaged or not a history file: %1").arg(q.lastError().text()));
    on_ = true;
    status_ =
        QStringLiteral("history in %1%2").arg(s.path, fresh ? QStringLiteral(" (new)") : QString());
    flush(nowMs);
    return on_;
}

void History::addSample(const QString& trend, qint64 atMs, double value)
{
    if (on_ && samples_.size() < kMaxBuffered)
        samples_.push_back(Sample{trend, atMs, value});
}

void History::addAlarmEvent(qint64 atMs, const QString& alarm, const QString& event,
                            const QString& by, const QString& text)
{
    if (on_ && events_.size() < kMaxBuffered)
        // An empty text is bound as "", not as NULL.
        events_.push_back(Event{atMs, alarm, event, by.isNull() ? QStringLiteral("") : by,
                                text.isNull() ? QStringLiteral("") : text});
}

bool History::flush(qint64 nowMs)
{
    if (!on_)
        return false;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction())
        return fail(QStringLiteral("%1: %2").arg(s_.path, db.lastError().text()));
    QSqlQuery sample(db), event(db);
    sample.prepare(QStringLiteral("INSERT INTO samples(trend, at, value) VALUES(?, ?, ?)"));
    event.prepare(QStringLiteral(
        "INSERT INTO alarm_events(at, alarm, event, by, text) VALUES(?, ?, ?, ?, ?)"));
    bool ok = true;
    for (const Sample& x : samples_) {
        sample.addBindValue(x.trend);
        sample.addBindValue(x.at);
        sample.addBindValue(std::isnan(x.value) ? QVariant() : QVariant(x.value));
        ok = ok && sample.exec();
    }
    for (const Event& e : events_) {
        for (const QVariant& v : {QVariant(e.at), QVariant(e.alarm), QVariant(e.event),
                                  QVariant(e.by), QVariant(e.text)})
            event.addBindValue(v);
        ok = ok && event.exec();
    }
    QSqlQuery trim(db);
    const qint64 from = nowMs - s_.keepMs;
    ok = ok && trim.exec(olderRows(QStringLiteral("samples"), from)) &&
         trim.exec(olderRows(QStringLiteral("alarm_events"), from));
    const QString error = !ok ? (sample.lastError().isValid()  ? sample.lastError().text()
                                 : event.lastError().isValid() ? event.lastError().text()
                                                               : trim.lastError().text())
                              : QString();
    if (!ok) {
        db.rollback();
        // A full file loses its oldest samples, and the rows try again next time.
        if (error.contains(QLatin1String("full"), Qt::CaseInsensitive) &&
            trim.exec(QStringLiteral("DELETE FROM samples WHERE rowid IN (SELECT rowid FROM "
                                     "samples ORDER BY at LIMIT (SELECT count(*) / %1 + 1 FROM "
                                     "samples))")
                          .arg(kTrimDivisor)))
            return true;
        return fail(QStringLiteral("%1: %2").arg(s_.path, error));
    }
    if (!db.commit())
        return fail(QStringLiteral("%1: %2").arg(s_.path, db.lastError().text()));
    samples_.clear();
    events_.clear();
    return true;
}

std::vector<std::pair<qint64, double>> History::samples(const QString& trend, qint64 fromMs)
{
    std::vector<std::pair<qint64, double>> out;
    if (!on_)
        return out;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(
        QStringLiteral("SELECT at, value FROM samples WHERE trend = ? AND at >= ? ORDER BY at"));
    q.addBindValue(trend);
    q.addBindValue(fromMs);
    if (!q.exec()) {
        fail(QStringLiteral("%1: %2").arg(s_.path, q.lastError().text()));
        return out;
    }
    while (q.next())
        out.emplace_back(q.value(0).toLongLong(),
                         q.value(1).isNull() ? std::nan("") : q.value(1).toDouble());
    return out;
}

QJsonArray History::alarmEvents(qint64 beforeId, int limit, bool* more)
{
    QJsonArray out;
    *more = false;
    if (!on_)
        return out;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("SELECT id, at, alarm, event, by, text FROM alarm_events WHERE id < ? "
                             "ORDER BY id DESC LIMIT ?"));
    q.addBindValue(beforeId > 0 ? beforeId : std::numeric_limits<qint64>::max());
    q.addBindValue(limit + 1);
    if (!q.exec()) {
        fail(QStringLiteral("%1: %2").arg(s_.path, q.lastError().text()));
        return out;
    }
    while (q.next()) {
        if (out.size() == limit) {
            *more = true;
            break;
        }
        out.append(QJsonObject{{QStringLiteral("id"), double(q.value(0).toLongLong())},
                               {QStringLiteral("at"), double(q.value(1).toLongLong())},
                               {QStringLiteral("alarm"), q.value(2).toString()},
                               {QStringLiteral("event"), q.value(3).toString()},
                               {QStringLiteral("by"), q.value(4).toString()},
                               {QStringLiteral("text"), q.value(5).toString()}});
    }
    return out;
}

qint64 History::fileBytes()
{
    return QFileInfo(s_.path).size();
}

} // namespace qenpanel
