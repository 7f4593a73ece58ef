// What the gateway's tests share beside loopback.h's ports: a real
// mosquitto broker in a temporary folder, and the outside world's clients
// (mosquitto_sub, mosquitto_pub, mbpoll), all started through ChildProcess.
// SPDX-License-Identifier: MIT
#pragma once

#include "childProcess.h"
#include "../qenhost/testFiles.h"
#include "loopback.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gwtest
{

// Debian's broker on a loopback port, with its configuration and its log in
// a folder of the test's own; ready when its log says it runs. A port that
// was taken meanwhile is given up for another one, unless the test asked
// for that port.
class Broker
{
  public:
    explicit Broker(const TempDir& dir, int port = 0)
        : dir_(dir), fixed_(port != 0), port_(port ? port : freeLowPort())
    {
    }
    bool start()
    {
        constexpr int kAttempts = 5;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const std::string log = dir_.file("mosquitto-" + std::to_string(port_) + ".log");
            std::remove(log.c_str());
            // As root the broker would drop to its own user, which cannot
            // write into the test's folder; as anyone else "user" is ignored.
            const std::string conf = dir_.file(
                "mosquitto.conf", "listener " + std::to_string(port_) +
                                      " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                      "user root\nlog_dest file " +
                                      log + "\n" + extra_);
            process_ = std::make_unique<qen_test::ChildProcess>();
            if (!process_->start({MOSQUITTO_PATH, "-c", conf}))
                return false;
            std::string text;
            const bool settled = eventually([&] {
                text = readFile(log);
                return text.find(" running") != std::string::npos ||
                       text.find("Error") != std::string::npos;
            });
            if (settled && text.find(" running") != std::string::npos) {
                fixed_ = true; // a restart comes back where the clients look
                return true;
            }
            stop();
            if (fixed_)
                return false;
            port_ = freeLowPort();
        }
        return false;
    }
    // Lines added to the broker's configuration before start.
    void configure(const std::string& lines) { extra_ += lines; }
    void stop()
    {
        if (process_)
            process_->terminate();
        process_.reset();
    }
    int port() const { return port_; }

  private:
    const TempDir& dir_;
    bool fixed_;
    int port_;
    std::string extra_;
    std::unique_ptr<qen_test::ChildProcess> process_;
};

// mosquitto_sub on a topic filter, printing "topic payload" per message.
// Ready once a retained message that is known to exist has come.
class Subscriber
{
  public:
    bool start(int port, const std::string& filter, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> argv = {MOSQUITTO_SUB_PATH,
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(port),
                                         "-q",
                                         "1",
                                         "-v",
                                         "-t",
                                         filter};
        argv.insert(argv.end(), more.begin(), more.end());
        return p_.start(argv);
    }
    // The next message on topic; those on other topics are kept for their
    // own turn. Empty when none came in time.
    std::string next(const std::string& topic, int timeoutMs = 10000)
    {
        std::deque<std::string>& mine = queues_[topic];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (mine.empty()) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now())
                                     .count());
            std::string line;
            if (left <= 0 || !p_.readLine(&line, left))
                return std::string();
            const size_t space = line.find(' ');
            queues_[line.substr(0, space)].push_back(
                space == std::string::npos ? std::string() : line.substr(space + 1));
        }
        const std::string m = mine.front();
        mine.pop_front();
        return m;
    }
    // The next message on any topic, in arrival order; its topic in *topic
    // (empty when none came in time). Only before any next(topic).
    std::string nextAny(std::string* topic, int timeoutMs = 10000)
    {
        std::string line;
        topic->clear();
        if (!p_.readLine(&line, timeoutMs))
            return std::string();
        const size_t space = line.find(' ');
        *topic = line.substr(0, space);
        return space == std::string::npos ? std::string() : line.substr(space + 1);
    }
    // The next message on topic whose payload contains text.
    std::string nextWith(const std::string& topic, const std::string& text, int timeoutMs = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now())
                                     .count());
            if (left <= 0)
                return std::string();
            const std::string m = next(topic, left);
            if (m.empty() || m.find(text) != std::string::npos)
                return m;
        }
    }

  private:
    qen_test::ChildProcess p_;
    std::map<std::string, std::deque<std::string>> queues_; // by topic
};

// Runs a client to its end; its exit status, output in *out.
inline int run(const std::vector<std::string>& argv, std::string* out = nullptr,
               int timeoutMs = 10000)
{
    qen_test::ChildProcess p;
    if (!p.start(argv))
        return -1;
    const int status = p.wait(timeoutMs);
    if (out != nullptr)
        *out = p.out() + p.err();
    return status;
}

inline int publish(int port, const std::string& topic, const std::string& payload)
{
    return run({MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t",
                topic, "-m", payload});
}

// mbpoll once against 127.0.0.1:port, PDU addressing (-0).
inline int mbpoll(int port, const std::vector<std::string>& args, std::string* out)
{
    std::vector<std::string> argv = {MBPOLL_PATH, "-m", "tcp", "-p", std::to_string(port),
                                     "-0",        "-1", "-o",  "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, out, 20000);
}

} // namespace gwtest
