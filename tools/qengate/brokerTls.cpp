// TLS to the broker: libmosquitto connects over a context of the
// gateway's, so that a refused handshake can be told in words.
// SPDX-License-Identifier: MIT
#include "brokerTls.h"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qengate
{

namespace
{

QString lastSslError()
{
    char text[256] = "";
    const unsigned long e = ERR_peek_last_error();
    if (e != 0)
        ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return QString::fromUtf8(text);
}

// The context of every connection to the broker: its certificate checked
// against the CA and the host's name or address, TLS 1.2 or later, the
// gateway's own certificate when one is named. Null with the message.
SSL_CTX* makeContext(const TlsConfig& tls, const QString& host, QString* error)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        *error = QStringLiteral("mqtt.tls: cannot set up TLS: %1").arg(lastSslError());
        return nullptr;
    }
    const auto fail = [&](const char* field, const QString& file, const char* what) {
        *error = QStringLiteral("mqtt.tls.%1: '%2' %3 (%4)")
                     .arg(QLatin1String(field), file, QLatin1String(what), lastSslError());
        SSL_CTX_free(ctx);
        return nullptr;
    };
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const QByteArray name = host.toUtf8();
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is checked against the certificate's addresses, a name
    // against its names.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, name.constData(), 0) != 1) {
        *error =
            QStringLiteral("mqtt.host: '%1' cannot be checked against a certificate").arg(host);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    ERR_clear_error();
    const QByteArray ca = tls.caFile.toLocal8Bit(), cert = tls.certFile.toLocal8Bit(),
                     key = tls.keyFile.toLocal8Bit();
    // The system's store honours SSL_CERT_FILE and SSL_CERT_DIR.
    if (ca.isEmpty())
        SSL_CTX_set_default_verify_paths(ctx);
    else if (SSL_CTX_load_verify_file(ctx, ca.constData()) != 1)
        return fail("ca_file", tls.caFile, "holds no PEM certificate");
    if (!cert.isEmpty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, cert.constData()) != 1)
            return fail("cert_file", tls.certFile, "holds no PEM certificate");
        if (SSL_CTX_use_PrivateKey_file(ctx, key.constData(), SSL_FILETYPE_PEM) != 1)
            return fail("key_file", tls.keyFile,
                        "holds no PEM private key without a passphrase, or not the key of "
                        "cert_file");
        if (SSL_CTX_check_private_key(ctx) != 1)
            return fail("key_file", tls.keyFile, "is not the key of cert_file");
    }
    return ctx;
}

} // namespace

bool checkTlsContent(const MqttConfig& mqtt, QString* error)
{
    if (!mqtt.tls.enabled)
        return true;
    SSL_CTX* ctx = makeContext(mqtt.tls, mqtt.host, error);
    SSL_CTX_free(ctx);
    return ctx != nullptr;
}

BrokerTls::BrokerTls(const TlsConfig& tls, const QString& host) : tls_(tls), host_(host) {}

BrokerTls::~BrokerTls()
{
    SSL_CTX_free(ctx_);
}

// The gateway's own context, not one libmosquitto would make: its
// handshakes are followed from the very first, which libmosquitto may run
// before it returns from connecting.
bool BrokerTls::apply(mosquitto* mosq, QString* error)
{
    ctx_ = makeContext(tls_, host_, error);
    if (ctx_ == nullptr)
        return false;
    SSL_CTX_set_app_data(ctx_, this);
    SSL_CTX_set_info_callback(ctx_, &BrokerTls::onInfo);
    int rc = mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, ctx_);
    // Without libmosquitto's defaults over it: they would replace the
    // verification set here.
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_tls_insecure_set(mosq, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("MQTT TLS: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
        return false;
    }
    return true;
}

QString BrokerTls::problem(quint64* failures) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    *failures = failures_;
    return problem_;
}

void BrokerTls::clearProblem()
{
    std::lock_guard<std::mutex> lock(mutex_);
    problem_.clear();
}

void BrokerTls::onInfo(const SSL* ssl, int where, int ret)
{
    auto* self = static_cast<BrokerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (self == nullptr)
        return;
    constexpr int kLevelShift = 8; // ret: the alert's level, then its description
    if ((where & SSL_CB_HANDSHAKE_START) != 0)
        self->clearProblem();
    else if ((where & SSL_CB_ALERT) != 0 && (ret >> kLevelShift) == SSL3_AL_FATAL)
        self->noteAlert(ssl, (where & SSL_CB_WRITE) != 0, ret);
}

// The alert that ended the handshake says who refused whom; when the
// gateway refused the broker, its verification says why.
void BrokerTls::noteAlert(const SSL* ssl, bool sent, int alert)
{
    constexpr int kDescription = 0xFF; // the alert's low byte
    const QString said = QString::fromUtf8(SSL_alert_desc_string_long(alert));
    QString text;
    // TLS 1.3's own alert, which OpenSSL does not name.
    if (!sent && (alert & kDescription) == SSL_AD_CERTIFICATE_REQUIRED) {
        text = QStringLiteral("the broker refused the gateway: it asks for the gateway's "
                              "certificate (cert_file, key_file)");
    } else if (!sent) {
        text = QStringLiteral("the broker refused the gateway: %1").arg(said);
    } else {
        const long verify = SSL_get_verify_result(ssl);
        const QString detail = QString::fromUtf8(X509_verify_cert_error_string(verify));
        const QString store = tls_.caFile.isEmpty() ? QStringLiteral("the system's store")
                                                    : QStringLiteral("ca_file %1").arg(tls_.caFile);
        switch (verify) {
        case X509_V_OK:
            text = QStringLiteral("the gateway ended the handshake: %1").arg(said);
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            text = QStringLiteral("the broker's certificate has expired");
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            text = QStringLiteral("the broker's certificate is not valid yet");
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            text = QStringLiteral("the broker's certificate is not for '%1'").arg(host_);
            break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            text =
                QStringLiteral("the broker's certificate is not signed by a CA of %1").arg(store);
            break;
        default:
            text = QStringLiteral("the broker's certificate is not trusted");
            break;
        }
        if (verify != X509_V_OK)
            text += QStringLiteral(" (%1)").arg(detail);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (problem_.isEmpty()) // the first alert is the cause; a close may follow
        problem_ = text;
    ++failures_;
}

} // namespace qengate
