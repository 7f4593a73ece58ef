// TLS to the broker: the files checked before anything starts, the context
// of its connections, and why a handshake failed, in words.
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"

#include <QString>

#include <mutex>

struct mosquitto;
struct ssl_st;
struct ssl_ctx_st;

namespace qengate
{

// The PEM files load and the key belongs to the certificate; false with a
// message naming the field and the file.
bool checkTlsContent(const MqttConfig& mqtt, QString* error);

class BrokerTls
{
  public:
    BrokerTls(const TlsConfig& tls, const QString& host);
    ~BrokerTls();
    BrokerTls(const BrokerTls&) = delete;
    BrokerTls& operator=(const BrokerTls&) = delete;

    // Verification of the broker (its name included) at TLS 1.2 or later,
    // never skipped; false with a message when it cannot be set up.
    bool apply(mosquitto* mosq, QString* error);
    // Why the last handshake failed, in words (empty when none did), and
    // how many have failed so far.
    QString problem(quint64* failures) const;
    void clearProblem();

  private:
    static void onInfo(const ssl_st* ssl, int where, int ret);
    void noteAlert(const ssl_st* ssl, bool sent, int alert);

    const TlsConfig tls_;
    const QString host_;
    mutable std::mutex mutex_;
    ssl_ctx_st* ctx_ = nullptr;
    QString problem_;
    quint64 failures_ = 0;
};

} // namespace qengate
