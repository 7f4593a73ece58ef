// qenhost run to its end and plcsim as the PLC, for the end-to-end tests:
// what a run printed and returned, its JSON, and a simulator to point it at.
// SPDX-License-Identifier: MIT
#pragma once

#include "childProcess.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <string>
#include <vector>

namespace host_test
{

const std::string kQenhost = QENHOST_PATH;
const std::string kPlcsim = PLCSIM_PATH;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    double seconds = 0;
    QJsonObject json; // standard output, when it is one JSON object
};

inline Outcome run(const std::string& program, const std::vector<std::string>& args,
                   int timeoutMs = 30000)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    qen_test::ChildProcess p;
    Outcome r;
    const auto t0 = std::chrono::steady_clock::now();
    if (!p.start(argv))
        return r;
    r.status = p.wait(timeoutMs);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.out = p.out();
    r.err = p.err();
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out));
    if (doc.isObject())
        r.json = doc.object();
    return r;
}

inline Outcome qenhost(const std::vector<std::string>& args, int timeoutMs = 30000)
{
    return run(kQenhost, args, timeoutMs);
}

// A value of --json's "values" by its typed address.
inline QJsonValue value(const Outcome& r, const std::string& address)
{
    return r.json.value(QStringLiteral("values")).toObject().value(QString::fromStdString(address));
}

// plcsim as the PLC at the far end: started, ready, stopped by pid.
class Plc
{
  public:
    // --pty: the readiness line is the device path.
    bool startPty(std::vector<std::string> extra)
    {
        std::vector<std::string> argv{kPlcsim, "--pty"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return process_.start(argv) && process_.readLine(&device_) &&
               device_.rfind("/dev/", 0) == 0;
    }
    // --listen: the readiness line is "listening HOST:PORT".
    bool startTcp(std::vector<std::string> extra)
    {
        std::vector<std::string> argv{kPlcsim, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string line;
        if (!process_.start(argv) || !process_.readLine(&line))
            return false;
        const std::string prefix = "listening ";
        if (line.rfind(prefix, 0) != 0)
            return false;
        device_ = "tcp://" + line.substr(prefix.size());
        return true;
    }
    const std::string& port() const { return device_; }
    int stop() { return process_.terminate(); }

  private:
    qen_test::ChildProcess process_;
    std::string device_;
};

} // namespace host_test
