// MQTT over libmosquitto: value messages, set requests and their results,
// the gateway's status with the broker's last will.
// SPDX-License-Identifier: MIT
#include "mqttSide.h"

#include "discovery.h"
#include "log.h"

#include <QDateTime>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>

namespace qengate
{

using namespace hostcore;

namespace
{

constexpr int kQos = 1;
constexpr int kReconnectMinSeconds = 1;
constexpr int kReconnectMaxSeconds = 30;
constexpr int kFirstV5Reason = 128;
constexpr int kMaxInflight = 1000; // our own bound on unacknowledged messages
constexpr int kStopFlushMs = 1000;
constexpr int kMaxOwedResults = kDefaultMaxPendingWrites;
const char kOnline[] = "online";
const char kOffline[] = "offline";
const char kRetainedSet[] = "a retained set is not carried out; publish sets without retain";

// UTC with microseconds: fine enough to tell a reply's delay on a fast line.
QByteArray isoTime(qint64 us)
{
    constexpr qint64 kUsPerMs = 1000;
    const qint64 ms = us / kUsPerMs;
    char micro[8];
    std::snprintf(micro, sizeof micro, "%03d", int(us % kUsPerMs));
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
               .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
               .toLatin1() +
           QByteArray(micro) + QByteArray("Z");
}

// A float32's 9 digits give its bits back. A scaled value takes 15, what
// a double holds without noise: fewer would lose the raw value where the
// offset dwarfs it.
constexpr int kFloat32Digits = 9;
constexpr int kScaledDigits = 15;

QByteArray numberJson(const Tag& tag, const Value& raw)
{
    if (tag.type == ValueType::Bool)
        return raw.i != 0 ? "true" : "false";
    const Value v = engineeringValue(tag, raw);
    if (!v.isFloat)
        return QByteArray::number(v.i);
    if (!std::isfinite(v.f))
        return "null"; // JSON has no NaN or infinity
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*g", tag.scaled() ? kScaledDigits : kFloat32Digits, v.f);
    return buf;
}

} // namespace

QByteArray valuePayload(const Tag& tag, const TagState& s)
{
    QByteArray unit;
    if (!tag.unit.isEmpty())
        unit = ",\"unit\":" + jsonText(tag.unit);
    return "{\"value\":" + numberJson(tag, s.value) + unit + ",\"quality\":\"" +
           qualityName(s.quality) + "\",\"ts\":\"" + isoTime(s.readUs) + "\"}";
}

MqttSide::MqttSide(const MqttConfig& config, Board& board) : config_(config), board_(board) {}

QString MqttSide::valueTopic(const QString& tag) const
{
    return config_.base + QLatin1Char('/') + tag;
}

QString MqttSide::topicOf(const char* level, const QString& tag) const
{
    QString t = config_.base + QLatin1Char('/') + QLatin1String(level);
    return tag.isEmpty() ? t : t + QLatin1Char('/') + tag;
}

void MqttSide::setDiscovery(const DiscoveryConfig& discovery)
{
    discovery_ = discovery;
    discoveryTopics_.clear();
    if (!discovery_.enabled)
        return;
    for (const Tag& t : board_.tags())
        discoveryTopics_.insert(discoveryTopic(discovery_, config_.base, t).topic);
}

MqttSide::~MqttSide()
{
    stop();
}

bool MqttSide::start(QString* error)
{
    mosquitto_lib_init();
    mosq_ = mosquitto_new(config_.clientId.toUtf8().constData(), true, this);
    if (mosq_ == nullptr) {
        *error = QStringLiteral("cannot create the MQTT client");
        return false;
    }
    // Never in clear when TLS is asked for: a failed setup stops here.
    if (config_.tls.enabled) {
        tls_ = std::make_unique<BrokerTls>(config_.tls, config_.host);
        if (!tls_->apply(mosq_, error))
            return false;
    }
    mosquitto_connect_callback_set(mosq_, &MqttSide::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttSide::onDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttSide::onMessage);
    mosquitto_publish_callback_set(mosq_, &MqttSide::onPublish);
    mosquitto_reconnect_delay_set(mosq_, kReconnectMinSeconds, kReconnectMaxSeconds, true);
    // MQTT 5, so that a set published with the retain flag still carries it
    // when it reaches the gateway live, and is refused then too.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (!config_.username.isEmpty())
        mosquitto_username_pw_set(
            mosq_, config_.username.toUtf8().constData(),
            config_.password.isEmpty() ? nullptr : config_.password.toUtf8().constData());
    const QByteArray statusTopic = topicOf(kStatusLevel).toUtf8();
    int rc = mosquitto_will_set(mosq_, statusTopic.constData(), int(sizeof kOffline - 1), kOffline,
                                kQos, true);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_async(mosq_, config_.host.toUtf8().constData(), config_.port,
                                     config_.keepaliveSeconds);
    // A broker that is not there yet is tried again, with back-off, by the
    // publishing thread (libmosquitto's own thread retries only once a
    // first connection attempt got under way).
    if (rc == MOSQ_ERR_ERRNO) {
        logBroker(BrokerState::Unreachable, QString::fromLocal8Bit(std::strerror(errno)));
        nextAttempt_ = std::chrono::steady_clock::now() + attemptWait_;
    } else if (rc == MOSQ_ERR_TLS && tls_) {
        // A handshake that failed at once: told and tried again as any.
        nextAttempt_ = std::chrono::steady_clock::now() + attemptWait_;
        rc = MOSQ_ERR_ERRNO;
    } else if (rc == MOSQ_ERR_SUCCESS) {
        rc = startNetwork();
    }
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) {
        *error = QStringLiteral("MQTT: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
        return false;
    }
    publisher_ = std::thread([this] { publishLoop(); });
    return true;
}

int MqttSide::startNetwork()
{
    const int rc = mosquitto_loop_start(mosq_);
    networkStarted_ = rc == MOSQ_ERR_SUCCESS;
    return rc;
}

// Until a first connection attempt gets under way; then libmosquitto's
// thread reconnects on its own.
void MqttSide::tryFirstConnection(std::chrono::steady_clock::time_point now)
{
    if (networkStarted_ || now < nextAttempt_)
        return;
    const int rc = mosquitto_reconnect_async(mosq_);
    if (rc == MOSQ_ERR_SUCCESS && startNetwork() == MOSQ_ERR_SUCCESS)
        return;
    attemptWait_ = std::min<std::chrono::steady_clock::duration>(
        2 * attemptWait_, std::chrono::seconds(kReconnectMaxSeconds));
    nextAttempt_ = now + attemptWait_;
}

// Each change of the broker's state once, not every attempt.
void MqttSide::logBroker(BrokerState state, const QString& why)
{
    {
        // A TLS failure is logged again when its cause changes.
        std::lock_guard<std::mutex> lock(logMutex_);
        if (state == logged_ && (state != BrokerState::Untrusted || why == loggedWhy_))
            return;
        logged_ = state;
        loggedWhy_ = why;
    }
    const QString broker = QStringLiteral("%1:%2").arg(config_.host).arg(config_.port);
    switch (state) {
    case BrokerState::Connected:
        logLine(LogLevel::Notice, QStringLiteral("connected to the MQTT broker %1").arg(broker));
        break;
    case BrokerState::Unreachable:
        logLine(LogLevel::Warning,
                QStringLiteral("MQTT broker %1 not reachable: %2; trying again").arg(broker, why));
        break;
    case BrokerState::Lost:
        logLine(LogLevel::Warning,
                QStringLiteral("lost the MQTT broker %1; trying again").arg(broker));
        break;
    case BrokerState::Refused:
        // Credentials or a client id the broker will not take: trying again
        // does not mend that.
        logLine(LogLevel::Error,
                QStringLiteral("the MQTT broker %1 refused the connection: %2").arg(broker, why));
        break;
    case BrokerState::Untrusted:
        logLine(LogLevel::Warning,
                QStringLiteral("TLS with the MQTT broker %1 failed: %2; trying again")
                    .arg(broker, why));
        break;
    case BrokerState::None:
        break;
    }
}

// libmosquitto's network thread ends at a failed handshake, without a
// callback: the publishing thread tells why, and tries again itself, with
// back-off, as before a first connection.
void MqttSide::checkTls(std::chrono::steady_clock::time_point now)
{
    if (!tls_)
        return;
    quint64 failures = 0;
    const QString problem = tls_->problem(&failures);
    if (failures == tlsFailuresSeen_)
        return;
    tlsFailuresSeen_ = failures;
    logBroker(BrokerState::Untrusted, problem);
    if (!networkStarted_)
        return; // tryFirstConnection's own attempt failed; it waits already
    mosquitto_loop_stop(mosq_, false);
    networkStarted_ = false;
    nextAttempt_ = now + attemptWait_;
    attemptWait_ = std::min<std::chrono::steady_clock::duration>(
        2 * attemptWait_, std::chrono::seconds(kReconnectMaxSeconds));
}

void MqttSide::stop()
{
    if (mosq_ == nullptr)
        return;
    stopping_ = true;
    board_.poke();
    if (publisher_.joinable())
        publisher_.join();
    if (connected_) {
        // The writes the stop ended get their results.
        std::deque<Result> owed;
        {
            std::lock_guard<std::mutex> lock(resultsMutex_);
            owed.swap(results_);
        }
        for (const Result& r : owed)
            publish(topicOf(kResultLevel, board_.tags()[size_t(r.tag)].name), r.payload, false);
        // Nothing will refresh the values any more: their retained copies
        // say so before the gateway goes.
        for (int i = 0; i < int(board_.tags().size()); ++i) {
            TagState s = board_.state(i);
            if (s.quality == Quality::Never)
                continue;
            s.quality = Quality::Stale;
            publish(valueTopic(board_.tags()[size_t(i)].name),
                    valuePayload(board_.tags()[size_t(i)], s), true);
        }
        publish(topicOf(kStatusLevel), kOffline, true);
        // Let the network thread deliver what is outstanding, "offline" last.
        for (int waited = 0; inflight_ > 0 && connected_ && waited < kStopFlushMs; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mosquitto_disconnect(mosq_);
    if (networkStarted_)
        mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    mosquitto_lib_cleanup();
}

void MqttSide::onConnect(mosquitto* mosq, void* obj, int rc)
{
    auto* self = static_cast<MqttSide*>(obj);
    if (rc != 0) {
        // MQTT 5's reason codes start at 128; below are MQTT 3's.
        self->logBroker(BrokerState::Refused,
                        QString::fromUtf8(rc >= kFirstV5Reason ? mosquitto_reason_string(rc)
                                                               : mosquitto_connack_string(rc)));
        return;
    }
    self->logBroker(BrokerState::Connected, QString());
    const QByteArray sets = (self->topicOf(kSetLevel) + QStringLiteral("/+")).toUtf8();
    mosquitto_subscribe_v5(mosq, nullptr, sets.constData(), kQos, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                           nullptr);
    // The broker hands over the retained configs of this node: those the
    // gateway published before, under its earlier configurations.
    if (self->discovery_.enabled)
        mosquitto_subscribe(
            mosq, nullptr,
            discoveryFilter(self->discovery_, self->config_.base).toUtf8().constData(), kQos);
    self->inflight_ = 0;
    self->connected_ = true;
    self->publish(self->topicOf(kStatusLevel), kOnline, true);
    ++self->connects_;
    self->board_.poke();
}

void MqttSide::onDisconnect(mosquitto*, void* obj, int rc)
{
    auto* self = static_cast<MqttSide*>(obj);
    if (rc != 0 && self->connected_)
        self->logBroker(BrokerState::Lost, QString());
    self->connected_ = false;
    self->board_.poke();
}

void MqttSide::onPublish(mosquitto*, void* obj, int)
{
    auto* self = static_cast<MqttSide*>(obj);
    if (self->inflight_ > 0)
        --self->inflight_;
    self->board_.poke();
}

void MqttSide::onMessage(mosquitto*, void* obj, const mosquitto_message* m)
{
    auto* self = static_cast<MqttSide*>(obj);
    const QString topic = QString::fromUtf8(m->topic);
    const QByteArray payload(static_cast<const char*>(m->payload), m->payloadlen);
    if (self->discovery_.enabled && ownDiscoveryTopic(self->discovery_, self->config_.base, topic))
        return self->handleDiscovery(topic, payload, m->retain);
    self->handleSet(topic, payload, m->retain);
}

// A retained config of this node that no tag of this configuration has
// (the tag left, or its type or writability changed its component) would
// show consumers a tag that is not served: cleared with an empty one.
void MqttSide::handleDiscovery(const QString& topic, const QByteArray& payload, bool retained)
{
    if (!retained || payload.isEmpty() || discoveryTopics_.contains(topic))
        return;
    if (publish(topic, QByteArray(), true))
        logLine(
            LogLevel::Notice,
            QStringLiteral("discovery: removed %1: no tag of the configuration has it").arg(topic));
}

bool MqttSide::publishDiscovery()
{
    for (const Tag& t : board_.tags()) {
        if (!publish(discoveryTopic(discovery_, config_.base, t).topic,
                     discoveryPayload(discovery_, config_.base, t), true))
            return false;
    }
    return true;
}

void MqttSide::handleSet(const QString& topic, const QByteArray& payload, bool retained)
{
    const QString prefix = topicOf(kSetLevel) + QLatin1Char('/');
    if (!topic.startsWith(prefix))
        return;
    const int tag = board_.tagIndex(topic.mid(prefix.size()));
    if (tag < 0)
        return; // no such tag: there is no result topic to answer on
    const Tag& t = board_.tags()[size_t(tag)];
    SetRequest req;
    QString why;
    const bool parsed = parseSetPayload(payload, &req, &why);
    // A retained set comes again at every connection: nobody asks for it now.
    if (retained) {
        logLine(LogLevel::Warning,
                QStringLiteral("%1: %2").arg(topic, QLatin1String(kRetainedSet)));
        return refuse(tag, req.idJson, QLatin1String(kRetainedSet));
    }
    if (!parsed)
        return refuse(tag, req.idJson, why);
    if (!t.writable)
        return refuse(tag, req.idJson, QStringLiteral("tag '%1' is not writable").arg(t.name));
    if (req.isBool && t.type != ValueType::Bool)
        return refuse(tag, req.idJson,
                      QStringLiteral("true and false are values of bool tags only"));
    if (!rawFromEngineering(t, &req.value, &why))
        return refuse(tag, req.idJson, why);
    WriteJob job;
    job.area = t.area;
    job.start = t.start;
    job.data = encodeValue(t, req.value);
    job.units = t.units();
    // Every write's result waits here until it is published: their number
    // is bounded by refusing more writes, never by dropping a result.
    if (owed_.fetch_add(1) >= kMaxOwedResults) {
        --owed_;
        return refuse(tag, req.idJson, QStringLiteral("too many writes are waiting for the PLC"));
    }
    const QByteArray id = req.idJson;
    board_.submitWrite(job, [this, tag, id](WriteOutcome outcome, const QString& reason) {
        {
            std::lock_guard<std::mutex> lock(resultsMutex_);
            results_.push_back({tag, resultPayload(id, outcome, reason)});
        }
        board_.poke();
    });
}

QByteArray MqttSide::resultPayload(const QByteArray& idJson, WriteOutcome outcome,
                                   const QString& why)
{
    const char* word = outcome == WriteOutcome::Ok        ? "ok"
                       : outcome == WriteOutcome::Refused ? "refused"
                                                          : "failed";
    QByteArray payload = "{";
    if (!idJson.isEmpty())
        payload += "\"id\":" + idJson + ",";
    payload += "\"result\":\"" + QByteArray(word) + "\"";
    if (!why.isEmpty())
        payload += ",\"reason\":" + jsonText(why);
    payload += "}";
    return payload;
}

// On the network thread, at once: a flood of refusals goes out as fast as
// it comes in, each behind the acknowledgement of its set, so the broker
// takes them before it sends more.
void MqttSide::refuse(int tag, const QByteArray& idJson, const QString& why)
{
    const QString topic = topicOf(kResultLevel, board_.tags()[size_t(tag)].name);
    const QByteArray payload = resultPayload(idJson, WriteOutcome::Refused, why);
    if (publish(topic, payload, false))
        return;
    {
        // Not handed over (the connection is going): with the others.
        std::lock_guard<std::mutex> lock(resultsMutex_);
        results_.push_back({tag, payload});
    }
    ++owed_;
    board_.poke();
}

bool MqttSide::publish(const QString& topic, const QByteArray& payload, bool retain)
{
    const QByteArray t = topic.toUtf8();
    const int rc = mosquitto_publish(mosq_, nullptr, t.constData(), payload.size(),
                                     payload.constData(), kQos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    ++inflight_;
    return true;
}

// A change of quality always; a change of value only past the deadband
// from the value last published, so that drift adds up until it is shown.
bool MqttSide::worthPublishing(const Tag& tag, const TagState& sent, const TagState& now)
{
    return sent.quality != now.quality || beyondDeadband(tag, sent.value, now.value);
}

bool MqttSide::publishTag(int tag, const TagState& s)
{
    if (s.quality == Quality::Never)
        return true; // never read: nothing to say yet
    const Tag& t = board_.tags()[size_t(tag)];
    return publish(valueTopic(t.name), valuePayload(t, s), true);
}

void MqttSide::publishLoop()
{
    const int n = int(board_.tags().size());
    std::vector<quint64> published(size_t(n), 0);       // seq of the state last published
    std::vector<TagState> sent(static_cast<size_t>(n)); // the state last published
    quint64 seenConnects = 0;
    bool linePublished = false;
    LineStatus publishedLine = LineStatus::Up;
    auto nextRefresh = std::chrono::steady_clock::now();
    while (!stopping_) {
        const quint64 seen = board_.sequence();
        const auto now = std::chrono::steady_clock::now();
        if (connected_ && inflight_ < kMaxInflight) {
            // After every (re)connection, and at every refresh, the whole set:
            // the latest value of every tag, nothing older.
            const bool connection = connects_ != seenConnects;
            const bool all = connection || now >= nextRefresh;
            if (all) {
                seenConnects = connects_;
                nextRefresh = now + std::chrono::seconds(config_.refreshSeconds);
            }
            const LineStatus line = board_.line();
            // Once per connection, ahead of the values they describe.
            bool ok = !connection || !discovery_.enabled || publishDiscovery();
            if (all || !linePublished || line != publishedLine) {
                ok = publish(topicOf(kLineLevel), lineStatusName(line), true);
                linePublished = ok;
                publishedLine = line;
            }
            for (int i = 0; i < n && ok && connected_; ++i) {
                const TagState state = board_.state(i);
                if (!all && state.seq == published[size_t(i)])
                    continue;
                published[size_t(i)] = state.seq;
                if (!all && !worthPublishing(board_.tags()[size_t(i)], sent[size_t(i)], state))
                    continue;
                ok = publishTag(i, state);
                if (ok)
                    sent[size_t(i)] = state;
                else
                    published[size_t(i)] = 0; // tried again on the next pass
            }
            while (ok && connected_) {
                Result r;
                {
                    std::lock_guard<std::mutex> lock(resultsMutex_);
                    if (results_.empty())
                        break;
                    r = results_.front();
                }
                const QString topic = topicOf(kResultLevel, board_.tags()[size_t(r.tag)].name);
                ok = publish(topic, r.payload, false);
                if (ok) {
                    std::lock_guard<std::mutex> lock(resultsMutex_);
                    results_.pop_front();
                    --owed_;
                }
            }
        }
        if (connected_)
            attemptWait_ = std::chrono::seconds(kReconnectMinSeconds);
        checkTls(now);
        tryFirstConnection(now);
        const auto wake = connected_ ? std::min(nextRefresh, now + std::chrono::seconds(1))
                                     : now + std::chrono::milliseconds(200);
        board_.waitChange(seen, wake);
    }
}

} // namespace qengate
