// qengate over TLS to Debian's broker, with a CA of the test's own made by
// openssl: a broker it trusts is served, one it does not is never spoken to.
// SPDX-License-Identifier: MIT
#include "gatewayTest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

using namespace gwtest;

namespace
{

// The test's certificates, made once per test program (EC keys: fast).
struct Certificates {
    TempDir dir;
    std::string ca, caKey, otherCa; // the broker's CA, and one the gateway does not know
    std::string brokerKey, good, wrongName, expired; // broker certificates of ca
    std::string clientKey, client;                   // the gateway's own, of ca
    std::string foreignClient;                       // of otherCa, with clientKey
    bool made = false;
};

bool openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {OPENSSL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int status = run(argv, &out);
    if (status != 0)
        ADD_FAILURE() << "openssl " << args[0] << ": " << out;
    return status == 0;
}

const Certificates& certificates()
{
    static Certificates c;
    if (c.made)
        return c;
    const auto key = [&](const std::string& name) {
        const std::string path = c.dir.file(name + ".key");
        openssl(
            {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
        chmod(path.c_str(), 0600);
        return path;
    };
    const auto selfSigned = [&](const std::string& name, const std::string& keyFile) {
        const std::string path = c.dir.file(name + ".crt");
        openssl({"req", "-x509", "-new", "-key", keyFile, "-subj", "/CN=" + name, "-days", "2",
                 "-out", path});
        return path;
    };
    // days -1: valid from now, and already ended yesterday.
    std::string otherCaKey;
    const auto issue = [&](const std::string& name, const std::string& keyFile,
                           const std::string& san, const std::string& days, bool byOther = false) {
        const std::string csr = c.dir.file(name + ".csr"), path = c.dir.file(name + ".crt");
        const std::string ext = c.dir.file(name + ".ext", "subjectAltName=" + san + "\n");
        openssl({"req", "-new", "-key", keyFile, "-subj", "/CN=" + name, "-out", csr});
        openssl({"x509", "-req", "-in", csr, "-CA", byOther ? c.otherCa : c.ca, "-CAkey",
                 byOther ? otherCaKey : c.caKey, "-CAcreateserial", "-days", days, "-extfile", ext,
                 "-out", path});
        return path;
    };
    c.caKey = key("ca");
    c.ca = selfSigned("ca", c.caKey);
    otherCaKey = key("other-ca");
    c.otherCa = selfSigned("other-ca", otherCaKey);
    c.brokerKey = key("broker");
    c.good = issue("good", c.brokerKey, "IP:127.0.0.1,DNS:localhost", "2");
    c.wrongName = issue("wrong-name", c.brokerKey, "DNS:broker.invalid", "2");
    c.expired = issue("expired", c.brokerKey, "IP:127.0.0.1,DNS:localhost", "-1");
    c.clientKey = key("client");
    c.client = issue("client", c.clientKey, "DNS:gateway", "2");
    c.foreignClient = issue("foreign-client", c.clientKey, "DNS:gateway", "2", true);
    c.made = true;
    return c;
}

// A broker whose only listener is TLS with this certificate, and that asks
// for a client certificate of the test's CA.
void makeTlsBroker(Broker& broker, const std::string& certificate)
{
    const Certificates& c = certificates();
    broker.configure("cafile " + c.ca + "\ncertfile " + certificate + "\nkeyfile " + c.brokerKey +
                     "\nrequire_certificate true\n");
}

std::string gatewayConfig(const TempDir& dir, int port, const std::string& tls)
{
    return dir.file("gw.json", "{\"line\":{\"simulator_args\":[]},\"modbus\":{\"enabled\":false},"
                               "\"mqtt\":{\"host\":\"127.0.0.1\",\"port\":" +
                                   std::to_string(port) + ",\"base\":\"tls\",\"tls\":" + tls +
                                   "},\"tags\":[{\"name\":\"a\",\"address\":\"D0\","
                                   "\"type\":\"int16\",\"writable\":true}]}");
}

std::string tlsFields(const std::string& ca)
{
    const Certificates& c = certificates();
    return "{" + (ca.empty() ? std::string() : "\"ca_file\":\"" + ca + "\",") + "\"cert_file\":\"" +
           c.client + "\",\"key_file\":\"" + c.clientKey + "\"}";
}

std::vector<std::string> clientTls()
{
    const Certificates& c = certificates();
    return {"--cafile", c.ca, "--cert", c.client, "--key", c.clientKey};
}

// Until the gateway's standard error holds text.
bool logs(qen_test::ChildProcess& gw, const std::string& text)
{
    return eventually([&] {
        std::string line;
        gw.readLine(&line, 50);
        return gw.err().find(text) != std::string::npos;
    });
}

} // namespace

// With the CA in ca_file, or in the system's store (OpenSSL's SSL_CERT_FILE
// stands in for it), the gateway connects, publishes and takes sets.
TEST(GatewayTls, ATrustedBrokerIsServedOverTls)
{
    const Certificates& c = certificates();
    const struct {
        const char* what;
        bool systemStore;
    } cases[] = {{"ca_file", false}, {"system store", true}};
    for (const auto& k : cases) {
        TempDir dir;
        Broker broker(dir);
        makeTlsBroker(broker, c.good);
        ASSERT_TRUE(broker.start());
        if (k.systemStore)
            setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
        qen_test::ChildProcess gw;
        ASSERT_TRUE(
            gw.start({QENGATE_PATH, "--config",
                      gatewayConfig(dir, broker.port(), tlsFields(k.systemStore ? "" : c.ca))}));
        unsetenv("SSL_CERT_FILE");
        std::string ready;
        ASSERT_TRUE(gw.readLine(&ready)) << k.what << ": " << gw.err();
        Subscriber sub;
        ASSERT_TRUE(sub.start(broker.port(), "tls/#", clientTls()));
        EXPECT_EQ(sub.nextWith("tls/status", "online"), "online") << k.what << ": " << gw.err();
        EXPECT_NE(sub.next("tls/a").find("\"quality\":\"good\""), std::string::npos) << k.what;
        ASSERT_EQ(run({MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                       "-q", "1", "-t", "tls/set/a", "-m", "{\"value\":5,\"id\":\"t1\"}",
                       "--cafile", c.ca, "--cert", c.client, "--key", c.clientKey}),
                  0);
        EXPECT_EQ(sub.next("tls/result/a"), R"({"id":"t1","result":"ok"})") << k.what;
        EXPECT_EQ(gw.terminate(), 0) << gw.err();
        EXPECT_NE(gw.err().find("connected to the MQTT broker 127.0.0.1:" +
                                std::to_string(broker.port())),
                  std::string::npos)
            << gw.err();
    }
}

// A broker the gateway cannot trust is refused, with why, and the broker
// never sees it connect: not with the check skipped, not in clear.
TEST(GatewayTls, AnUntrustedBrokerIsRefusedWithWhyAndNeverServed)
{
    const Certificates& c = certificates();
    const struct {
        const char* what;
        std::string certificate; // the broker's
        std::string ca;          // the gateway's ca_file; empty: the system's store
        std::string said;
    } cases[] = {
        {"wrong CA", c.good, c.otherCa,
         "the broker's certificate is not signed by a CA of ca_file " + c.otherCa + " ("},
        {"not in the system store", c.good, "",
         "the broker's certificate is not signed by a CA of the system's store ("},
        {"wrong name", c.wrongName, c.ca,
         "the broker's certificate is not for '127.0.0.1' (IP address mismatch); trying again\n"},
        {"expired", c.expired, c.ca,
         "the broker's certificate has expired (certificate has expired); trying again\n"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        Broker broker(dir);
        makeTlsBroker(broker, k.certificate);
        ASSERT_TRUE(broker.start());
        qen_test::ChildProcess gw;
        ASSERT_TRUE(gw.start(
            {QENGATE_PATH, "--config", gatewayConfig(dir, broker.port(), tlsFields(k.ca))}));
        const std::string refusal =
            "qengate: TLS with the MQTT broker 127.0.0.1:" + std::to_string(broker.port()) +
            " failed: " + k.said;
        EXPECT_TRUE(logs(gw, refusal)) << k.what << ": " << gw.err();
        EXPECT_EQ(gw.terminate(), 0) << gw.err();
        const std::string log =
            readFile(dir.file("mosquitto-" + std::to_string(broker.port()) + ".log"));
        // It was reached ("New connection from", or at once "Client
        // connection from ... failed"), and no client was connected.
        EXPECT_NE(log.find("onnection from 127.0.0.1"), std::string::npos) << log;
        EXPECT_EQ(log.find("New client connected"), std::string::npos) << k.what << ": " << log;
        EXPECT_EQ(gw.err().find("connected to the MQTT broker"), std::string::npos) << gw.err();
    }
}

// libmosquitto's own thread gives up at a failed handshake: the gateway
// goes on trying, and connects once the broker's certificate is mended.
TEST(GatewayTls, AfterARefusedHandshakeItConnectsOnceTheBrokerIsMended)
{
    const Certificates& c = certificates();
    TempDir dir;
    auto broker = std::make_unique<Broker>(dir);
    makeTlsBroker(*broker, c.expired);
    ASSERT_TRUE(broker->start());
    const int port = broker->port();
    qen_test::ChildProcess gw;
    ASSERT_TRUE(gw.start({QENGATE_PATH, "--config", gatewayConfig(dir, port, tlsFields(c.ca))}));
    EXPECT_TRUE(logs(gw, "the broker's certificate has expired")) << gw.err();
    broker.reset();
    TempDir mendedDir;
    Broker mended(mendedDir, port);
    makeTlsBroker(mended, c.good);
    ASSERT_TRUE(mended.start());
    Subscriber sub;
    ASSERT_TRUE(sub.start(port, "tls/status", clientTls()));
    EXPECT_EQ(sub.nextWith("tls/status", "online", 15000), "online") << gw.err();
    EXPECT_EQ(gw.terminate(), 0) << gw.err();
}

// The broker refuses a gateway without a certificate of its CA, and the
// gateway says that it was the broker that refused, and why.
TEST(GatewayTls, ABrokerThatRefusesTheGatewaysCertificateIsNamedAsTheOneRefusing)
{
#ifdef QEN_TEST_WRAPPER_DIR
    // An open fault: under user-mode emulation (armhf) the gateway logs
    // nothing at all when the broker refuses its certificate, not within a
    // minute. Not yet known whether it is the gateway's or the emulator's.
    GTEST_SKIP() << "open fault under emulation: a broker's refusal of the gateway's certificate "
                    "is never reported";
#endif
    const Certificates& c = certificates();
    const struct {
        const char* what;
        std::string tls;
        const char* said;
    } cases[] = {
        {"no certificate", "{\"ca_file\":\"" + c.ca + "\"}",
         "it asks for the gateway's certificate (cert_file, key_file)"},
        {"one of another CA",
         "{\"ca_file\":\"" + c.ca + "\",\"cert_file\":\"" + c.foreignClient + "\",\"key_file\":\"" +
             c.clientKey + "\"}",
         "unknown CA"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        Broker broker(dir);
        makeTlsBroker(broker, c.good);
        ASSERT_TRUE(broker.start());
        qen_test::ChildProcess gw;
        ASSERT_TRUE(gw.start({QENGATE_PATH, "--config", gatewayConfig(dir, broker.port(), k.tls)}));
        EXPECT_TRUE(logs(gw, std::string("failed: the broker refused the gateway: ") + k.said +
                                 "; trying again\n"))
            << k.what << ": " << gw.err();
        EXPECT_EQ(gw.terminate(), 0) << gw.err();
    }
}

// Files that TLS cannot use are refused before anything starts.
TEST(GatewayTls, FilesItCannotUseAreRefusedAtTheCheck)
{
    const Certificates& c = certificates();
    TempDir dir;
    const std::string shared = dir.file("shared.key", readFile(c.clientKey));
    chmod(shared.c_str(), 0640);
    const std::string notPem = dir.file("ca.txt", "not a certificate\n");
    const std::string otherKey = dir.file("other.key", readFile(c.brokerKey));
    chmod(otherKey.c_str(), 0600);
    const struct {
        const char* what;
        std::string tls;
        std::string message;
    } cases[] = {
        {"key readable by its group",
         "{\"cert_file\":\"" + c.client + "\",\"key_file\":\"" + shared + "\"}",
         shared + ": others than the gateway's user may read the private key (mode 0640); make "
                  "it readable by the gateway's user only (chmod 600)"},
        {"missing CA file", "{\"ca_file\":\"" + dir.file("none.pem") + "\"}",
         "mqtt.tls.ca_file: cannot read '" + dir.file("none.pem") + "'"},
        {"CA file that is no certificate", "{\"ca_file\":\"" + notPem + "\"}",
         "mqtt.tls.ca_file: '" + notPem + "' holds no PEM certificate"},
        {"key of another certificate",
         "{\"cert_file\":\"" + c.client + "\",\"key_file\":\"" + otherKey + "\"}",
         "mqtt.tls.key_file: '" + otherKey +
             "' holds no PEM private key without a passphrase, or "
             "not the key of cert_file"},
    };
    for (const auto& k : cases) {
        std::string out;
        EXPECT_EQ(run({QENGATE_PATH, "--config", gatewayConfig(dir, 8883, k.tls), "--check"}, &out),
                  2)
            << k.what << ": " << out;
        EXPECT_NE(out.find(k.message), std::string::npos) << k.what << ": " << out;
    }
}
