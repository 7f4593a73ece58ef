// MQTT over libmosquitto: value messages, set requests and their results,
// the gateway's status with the broker's last will.
// SPDX-License-Identifier: MIT
#include "mqttSide.h"

#include "discovery.h"
#include "log.h"
#include "transport.h"

#include <QDateTime>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>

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
constexpr qint64 kNsPerSecond = 1000000000;
// Each refused topic is logged once; past this many, no more are.
constexpr size_t kMaxRefusedTopicsLogged = 256;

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
    mosquitto_connect_v5_callback_set(mosq_, &MqttSide::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttSide::onDisconnect);
    mosquitto_message_v5_callback_set(mosq_, &MqttSide::onMessage);
    mosquitto_publish_v5_callback_set(mosq_, &MqttSide::onPublish);
    mosquitto_subscribe_v5_callback_set(mosq_, &MqttSide::onSubscribe);
    mosquitto_reconnect_delay_set(mosq_, kReconnectMinSeconds, kReconnectMaxSeconds, true);
    // MQTT 5, so that a set published with the retain flag still carries it
    // when it reaches the gateway live (and is refused then too), and sets
    // may expire and ask for their result on a topic of their own.
    protocol_ = config_.protocol == MqttProtocol::V311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol_);
    // A result follows the set's acknowledgement within milliseconds: held
    // back until the broker acknowledged that segment, it would wait for
    // the broker's delayed acknowledgement (tens of ms).
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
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
        if (why.isEmpty())
            logLine(LogLevel::Warning,
                    QStringLiteral("lost the MQTT broker %1; trying again").arg(broker));
        else
            logLine(LogLevel::Warning,
                    QStringLiteral("lost the MQTT broker %1: %2; trying again").arg(broker, why));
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

// libmosquitto's network thread ends at a failed handshake or a refused
// connection, without a word for the first: the publishing thread tells
// why, and tries again itself, with back-off, as before a first
// connection.
void MqttSide::restartEndedNetwork(std::chrono::steady_clock::time_point now)
{
    bool ended = networkEnded_.exchange(false);
    if (tls_) {
        quint64 failures = 0;
        const QString problem = tls_->problem(&failures);
        if (failures != tlsFailuresSeen_) {
            tlsFailuresSeen_ = failures;
            logBroker(BrokerState::Untrusted, problem);
            ended = true;
        }
    }
    if (!ended || !networkStarted_)
        return; // tryFirstConnection's own attempt failed; it waits already
    // Should the thread still run, the disconnection ends it: a join alone
    // would wait for it for ever.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    networkStarted_ = false;
    nextAttempt_ = now + attemptWait_;
    attemptWait_ = std::min<std::chrono::steady_clock::duration>(
        2 * attemptWait_, std::chrono::seconds(kReconnectMaxSeconds));
}

QString MqttSide::stateText() const
{
    const QString broker = QStringLiteral("MQTT broker %1:%2").arg(config_.host).arg(config_.port);
    BrokerState state;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        state = logged_;
    }
    switch (state) {
    case BrokerState::Connected:
        return broker + QStringLiteral(" connected");
    case BrokerState::Unreachable:
        return broker + QStringLiteral(" not reachable");
    case BrokerState::Lost:
        return broker + QStringLiteral(" lost");
    case BrokerState::Refused:
        return broker + QStringLiteral(" refused the connection");
    case BrokerState::Untrusted:
        return broker + QStringLiteral(" not trusted");
    case BrokerState::None:
        break;
    }
    return broker + QStringLiteral(" connecting");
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
        for (Result& r : owed)
            publishResult(&r);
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

void MqttSide::onConnect(mosquitto* mosq, void* obj, int rc, int, const mosquitto_property* p)
{
    auto* self = static_cast<MqttSide*>(obj);
    if (rc != 0) {
        // libmosquitto's thread stops here; the publishing thread tries again.
        self->networkEnded_ = true;
        if ((rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION ||
             rc == CONNACK_REFUSED_PROTOCOL_VERSION) &&
            self->fallBack())
            return;
        self->brokerRefused("the connection", QByteArray(), rc, p);
        return;
    }
    self->logBroker(BrokerState::Connected, QString());
    self->subscribeSets(mosq);
    // The broker hands over the retained configs of this node: those the
    // gateway published before, under its earlier configurations.
    if (self->discovery_.enabled)
        mosquitto_subscribe(
            mosq, nullptr,
            discoveryFilter(self->discovery_, self->config_.base).toUtf8().constData(), kQos);
    {
        // What was in flight is not acknowledged on this connection.
        std::lock_guard<std::mutex> lock(self->midsMutex_);
        self->midTopics_.clear();
    }
    self->inflight_ = 0;
    self->connected_ = true;
    self->publish(self->topicOf(kStatusLevel), kOnline, true);
    ++self->connects_;
    self->board_.poke();
}

// MQTT 5 unless it was asked for: the broker is spoken to in 3.1.1 from
// the next attempt on, for the rest of the run.
bool MqttSide::fallBack()
{
    if (config_.protocol != MqttProtocol::Auto || protocol_ != MQTT_PROTOCOL_V5)
        return false;
    protocol_ = MQTT_PROTOCOL_V311;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    logLine(LogLevel::Warning,
            QStringLiteral("the MQTT broker %1:%2 does not speak MQTT 5: speaking 3.1.1 to it "
                           "(no message expiry, no response topics; a set published with retain "
                           "is refused only when the broker hands over its retained copy)")
                .arg(config_.host)
                .arg(config_.port));
    return true;
}

void MqttSide::subscribeSets(mosquitto* mosq)
{
    const QByteArray sets = (topicOf(kSetLevel) + QStringLiteral("/+")).toUtf8();
    // Subscription options are MQTT 5's; a 3.1.1 broker takes them for a
    // malformed request.
    const int options = protocol_ == MQTT_PROTOCOL_V5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    mosquitto_subscribe_v5(mosq, nullptr, sets.constData(), kQos, options, nullptr);
}

// A refusal by the broker, with its reason code and, in MQTT 5, the reason
// string it gave.
void MqttSide::brokerRefused(const char* what, const QByteArray& topic, int reason,
                             const mosquitto_property* p)
{
    // MQTT 5's reason codes start at 128; below are MQTT 3's.
    QString why = QString::fromUtf8(protocol_ == MQTT_PROTOCOL_V5 || reason >= kFirstV5Reason
                                        ? mosquitto_reason_string(reason)
                                        : mosquitto_connack_string(reason));
    char* text = nullptr;
    if (p != nullptr && mosquitto_property_read_string(p, MQTT_PROP_REASON_STRING, &text, false)) {
        why += QStringLiteral(" (%1)").arg(QString::fromUtf8(text));
        std::free(text);
    }
    if (topic.isEmpty())
        return logBroker(BrokerState::Refused, why);
    {
        std::lock_guard<std::mutex> lock(midsMutex_);
        if (refusedTopics_.size() >= kMaxRefusedTopicsLogged ||
            !refusedTopics_.insert(topic).second)
            return;
    }
    logLine(LogLevel::Warning, QStringLiteral("the MQTT broker %1:%2 refused %3 %4: %5")
                                   .arg(config_.host)
                                   .arg(config_.port)
                                   .arg(QLatin1String(what), QString::fromUtf8(topic), why));
}

void MqttSide::onDisconnect(mosquitto*, void* obj, int rc, const mosquitto_property* p)
{
    auto* self = static_cast<MqttSide*>(obj);
    if (rc != 0 && self->connected_) {
        // The broker's DISCONNECT says why (another client took the id, …).
        char* text = nullptr;
        QString why;
        if (rc >= kFirstV5Reason)
            why = QString::fromUtf8(mosquitto_reason_string(rc));
        if (p != nullptr &&
            mosquitto_property_read_string(p, MQTT_PROP_REASON_STRING, &text, false)) {
            why += QStringLiteral(" (%1)").arg(QString::fromUtf8(text));
            std::free(text);
        }
        self->logBroker(BrokerState::Lost, why);
    }
    self->connected_ = false;
    self->board_.poke();
}

void MqttSide::onPublish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property* p)
{
    auto* self = static_cast<MqttSide*>(obj);
    QByteArray topic;
    {
        std::lock_guard<std::mutex> lock(self->midsMutex_);
        const auto it = self->midTopics_.find(mid);
        if (it != self->midTopics_.end()) {
            topic = it->second;
            self->midTopics_.erase(it);
        }
    }
    if (reason >= kFirstV5Reason)
        self->brokerRefused("a message on", topic, reason, p);
    if (self->inflight_ > 0)
        --self->inflight_;
    self->board_.poke();
}

void MqttSide::onSubscribe(mosquitto*, void* obj, int, int count, const int* granted,
                           const mosquitto_property* p)
{
    auto* self = static_cast<MqttSide*>(obj);
    if (count >= 1 && granted[0] >= kFirstV5Reason)
        self->brokerRefused("the subscription to",
                            (self->topicOf(kSetLevel) + QStringLiteral("/+")).toUtf8(), granted[0],
                            p);
}

void MqttSide::onMessage(mosquitto*, void* obj, const mosquitto_message* m,
                         const mosquitto_property* p)
{
    auto* self = static_cast<MqttSide*>(obj);
    const QString topic = QString::fromUtf8(m->topic);
    const QByteArray payload(static_cast<const char*>(m->payload), m->payloadlen);
    if (self->discovery_.enabled && ownDiscoveryTopic(self->discovery_, self->config_.base, topic))
        return self->handleDiscovery(topic, payload, m->retain);
    SetExtras extras;
    uint32_t expiry = 0;
    // The broker hands it over with the seconds it has left.
    if (mosquitto_property_read_int32(p, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false))
        extras.deadlineNs = nowNs() + qint64(expiry) * kNsPerSecond;
    char* response = nullptr;
    if (mosquitto_property_read_string(p, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
        extras.responseTopic = QByteArray(response);
        std::free(response);
    }
    void* data = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(p, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
        extras.correlation = QByteArray(static_cast<const char*>(data), length);
        std::free(data);
    }
    self->handleSet(topic, payload, m->retain, extras);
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

void MqttSide::handleSet(const QString& topic, const QByteArray& payload, bool retained,
                         SetExtras extras)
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
    const auto refused = [&](const QString& reason) { refuse(tag, req.idJson, reason, extras); };
    // A retained set comes again at every connection: nobody asks for it now.
    if (retained) {
        logLine(LogLevel::Warning,
                QStringLiteral("%1: %2").arg(topic, QLatin1String(kRetainedSet)));
        return refused(QLatin1String(kRetainedSet));
    }
    // A response topic may not speak for the gateway, nor name many topics.
    const QByteArray& response = extras.responseTopic;
    if (!extras.responseTopic.isNull() &&
        (response.isEmpty() ||
         mosquitto_pub_topic_check(response.constData()) != MOSQ_ERR_SUCCESS ||
         response == config_.base.toUtf8() || response.startsWith(config_.base.toUtf8() + '/'))) {
        extras.responseTopic.clear();
        return refused(QStringLiteral("the response topic must be a topic outside %1/ without "
                                      "'+' or '#'")
                           .arg(config_.base));
    }
    if (!parsed)
        return refused(why);
    if (!t.writable)
        return refused(QStringLiteral("tag '%1' is not writable").arg(t.name));
    if (req.isBool && t.type != ValueType::Bool)
        return refused(QStringLiteral("true and false are values of bool tags only"));
    if (!rawFromEngineering(t, &req.value, &why))
        return refused(why);
    WriteJob job;
    job.area = t.area;
    job.start = t.start;
    job.data = encodeValue(t, req.value);
    job.units = t.units();
    job.deadlineNs = extras.deadlineNs; // an expired set is never carried out
    // Every write's result waits here until it is published: their number
    // is bounded by refusing more writes, never by dropping a result.
    if (owed_.fetch_add(1) >= kMaxOwedResults) {
        --owed_;
        return refused(QStringLiteral("too many writes are waiting for the PLC"));
    }
    const QByteArray id = req.idJson;
    board_.submitWrite(job, [this, tag, id, extras](WriteOutcome outcome, const QString& reason) {
        Result r;
        r.tag = tag;
        r.payload = resultPayload(id, outcome, reason);
        r.responseTopic = extras.responseTopic;
        r.correlation = extras.correlation;
        {
            std::lock_guard<std::mutex> lock(resultsMutex_);
            results_.push_back(r);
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
void MqttSide::refuse(int tag, const QByteArray& idJson, const QString& why,
                      const SetExtras& extras)
{
    Result r;
    r.tag = tag;
    r.payload = resultPayload(idJson, WriteOutcome::Refused, why);
    r.responseTopic = extras.responseTopic;
    r.correlation = extras.correlation;
    if (publishResult(&r))
        return;
    {
        // Not handed over (the connection is going): with the others.
        std::lock_guard<std::mutex> lock(resultsMutex_);
        results_.push_back(r);
    }
    ++owed_;
    board_.poke();
}

// The result topic first, then the set's response topic with its
// correlation data; each copy goes once.
bool MqttSide::publishResult(Result* r)
{
    if (!r->onResultTopic)
        r->onResultTopic =
            publish(topicOf(kResultLevel, board_.tags()[size_t(r->tag)].name), r->payload, false);
    if (!r->onResultTopic)
        return false;
    if (r->responseTopic.isEmpty())
        return true;
    int rc = MOSQ_ERR_SUCCESS;
    if (!publish(QString::fromUtf8(r->responseTopic), r->payload, false, r->correlation, &rc) &&
        rc == MOSQ_ERR_NO_CONN)
        return false; // again once connected
    // One the broker cannot take (larger than it allows) is not tried again:
    // the result topic has the result.
    if (rc != MOSQ_ERR_SUCCESS)
        logLine(LogLevel::Warning,
                QStringLiteral("the result for %1 not sent to its response topic: %2")
                    .arg(board_.tags()[size_t(r->tag)].name,
                         QString::fromUtf8(mosquitto_strerror(rc))));
    r->responseTopic.clear();
    return true;
}

bool MqttSide::publish(const QString& topic, const QByteArray& payload, bool retain,
                       const QByteArray& correlation, int* rcOut)
{
    const QByteArray t = topic.toUtf8();
    mosquitto_property* props = nullptr;
    if (!correlation.isEmpty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.constData(),
                                      uint16_t(correlation.size()));
    int mid = 0;
    // Under the lock, so that an acknowledgement finds its topic.
    std::lock_guard<std::mutex> lock(midsMutex_);
    const int rc = mosquitto_publish_v5(mosq_, &mid, t.constData(), payload.size(),
                                        payload.constData(), kQos, retain, props);
    mosquitto_property_free_all(&props);
    if (rcOut != nullptr)
        *rcOut = rc;
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    ++inflight_;
    midTopics_[mid] = t;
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
                ok = publishResult(&r);
                std::lock_guard<std::mutex> lock(resultsMutex_);
                if (ok) {
                    results_.pop_front();
                    --owed_;
                } else {
                    results_.front() = r; // what went out stays out
                }
            }
        }
        if (connected_)
            attemptWait_ = std::chrono::seconds(kReconnectMinSeconds);
        restartEndedNetwork(now);
        tryFirstConnection(now);
        const auto wake = connected_ ? std::min(nextRefresh, now + std::chrono::seconds(1))
                                     : now + std::chrono::milliseconds(200);
        board_.waitChange(seen, wake);
    }
}

} // namespace qengate
