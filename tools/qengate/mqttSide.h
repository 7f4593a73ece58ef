// The gateway's MQTT client: values out, writes in, the gateway's status,
// on libmosquitto's own network thread plus one publishing thread.
// SPDX-License-Identifier: MIT
#pragma once

#include "board.h"
#include "brokerTls.h"
#include "config.h"
#include "setPayload.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace qengate
{

using namespace hostcore;

// The JSON of one tag's value message.
QByteArray valuePayload(const Tag& tag, const TagState& s);

class MqttSide
{
  public:
    MqttSide(const MqttConfig& config, Board& board);
    ~MqttSide();
    MqttSide(const MqttSide&) = delete;
    MqttSide& operator=(const MqttSide&) = delete;

    // Starts connecting (in the background, retried with back-off) and
    // publishing; false with a message when the client cannot be set up.
    bool start(QString* error);
    // Publishes "offline", disconnects, joins the threads.
    void stop();

    bool connected() const { return connected_; }
    // Before start: publish a discovery config per tag at every connection,
    // and clear those of this node that name no tag any more.
    void setDiscovery(const DiscoveryConfig& discovery);
    // The broker's state in a few words, for the service manager.
    QString stateText() const;

  private:
    // What an MQTT 5 set may carry beside its payload.
    struct SetExtras {
        qint64 deadlineNs = 0;    // nowNs() when its message expires; 0: never
        QByteArray responseTopic; // where its result goes too
        QByteArray correlation;   // copied into that result
    };
    struct Result {
        int tag = 0;
        QByteArray payload;
        QByteArray responseTopic;
        QByteArray correlation;
        bool onResultTopic = false; // handed over there already
    };
    static QByteArray resultPayload(const QByteArray& idJson, WriteOutcome outcome,
                                    const QString& why);
    void refuse(int tag, const QByteArray& idJson, const QString& why, const SetExtras& extras);
    // Hands both copies over; false when one is still owed.
    bool publishResult(Result* r);

    enum class BrokerState { None, Connected, Unreachable, Lost, Refused, Untrusted };
    // BASE/LEVEL, or BASE/LEVEL/TAG.
    QString topicOf(const char* level, const QString& tag = QString()) const;
    QString valueTopic(const QString& tag) const; // BASE/TAG
    int startNetwork();
    void tryFirstConnection(std::chrono::steady_clock::time_point now);
    void logBroker(BrokerState state, const QString& why);
    void restartEndedNetwork(std::chrono::steady_clock::time_point now);

    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property* p);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property* p);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m,
                          const mosquitto_property* p);
    static void onPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property* p);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                            const mosquitto_property* p);
    // The broker does not speak MQTT 5: whether 3.1.1 is tried next.
    bool fallBack();
    void subscribeSets(mosquitto* mosq);
    void brokerRefused(const char* what, const QByteArray& topic, int reason,
                       const mosquitto_property* p);

    void handleSet(const QString& topic, const QByteArray& payload, bool retained,
                   SetExtras extras);
    void handleDiscovery(const QString& topic, const QByteArray& payload, bool retained);
    bool publishDiscovery();
    void publishLoop();
    static bool worthPublishing(const Tag& tag, const TagState& sent, const TagState& now);
    bool publishTag(int tag, const TagState& s);
    // False when not handed over to libmosquitto; *rc says why.
    bool publish(const QString& topic, const QByteArray& payload, bool retain,
                 const QByteArray& correlation = QByteArray(), int* rc = nullptr);

    const MqttConfig config_;
    Board& board_;
    DiscoveryConfig discovery_;
    QSet<QString> discoveryTopics_; // this configuration's config topics
    mosquitto* mosq_ = nullptr;
    std::thread publisher_;
    std::atomic<bool> stopping_{false};
    bool networkStarted_ = false; // libmosquitto's thread runs
    std::chrono::steady_clock::time_point nextAttempt_{};
    std::chrono::steady_clock::duration attemptWait_ = std::chrono::seconds(1);
    std::unique_ptr<BrokerTls> tls_; // with mqtt.tls
    quint64 tlsFailuresSeen_ = 0;
    mutable std::mutex logMutex_; // logged_ and loggedWhy_, read by stateText too
    BrokerState logged_ = BrokerState::None;
    QString loggedWhy_;
    std::atomic<bool> connected_{false};
    std::atomic<quint64> connects_{0}; // connections made so far
    std::atomic<int> inflight_{0};     // QoS 1 messages not yet acknowledged
    std::atomic<int> protocol_{0};     // the MQTT version spoken now
    // Set by what ends libmosquitto's network thread (a refused
    // connection); the publishing thread starts it again.
    std::atomic<bool> networkEnded_{false};
    std::mutex midsMutex_;
    std::map<int, QByteArray> midTopics_; // in flight: for the broker's refusals
    std::set<QByteArray> refusedTopics_;  // each logged once
    std::mutex resultsMutex_;
    std::deque<Result> results_; // write results not yet published
    std::atomic<int> owed_{0};   // of them, and of writes not ended yet
};

} // namespace qengate
