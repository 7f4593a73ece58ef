// The runtime's communication loop around the driver, on one thread.
#pragma once

#include "addresses.h"
#include "hostTypes.h"

#include <QString>

#include <csignal>
#include <map>
#include <vector>

struct DriverApi;
struct Options;
class Report;
class SimChild;
class Transport;

struct Stats {
    quint64 exchanges = 0;
    quint64 good = 0;
    quint64 badReply = 0;    // right length, wrong content (envelope, checksum, NAK)
    quint64 noReply = 0;     // nothing came
    quint64 wrongLength = 0; // something else than the expected number of bytes
    quint64 givenUp = 0;     // jobs the driver gave up after too many bad replies
    quint64 staleBytes = 0;  // discarded before requests
    quint64 bytesSent = 0;
    quint64 bytesReceived = 0; // every byte that came, stale ones included
    quint64 cycles = 0;        // complete read cycles counted
    qint64 firstNs = 0;        // first request sent
    qint64 lastNs = 0;         // last exchange finished
    qint64 cycleFromNs = 0;    // cycle counting started
    qint64 cycleToNs = 0;      // last cycle completed

    double elapsedSeconds() const { return lastNs > firstNs ? (lastNs - firstNs) / 1e9 : 0.0; }
    double rate() const { return elapsedSeconds() > 0 ? exchanges / elapsedSeconds() : 0.0; }
    // Exchanges per second that the line could carry at this baud with the
    // bytes that these exchanges moved.
    double wireLimit(int baud, int bitsPerChar) const
    {
        const double bytes = double(bytesSent + bytesReceived);
        return bytes > 0 ? exchanges * double(baud) / (bitsPerChar * bytes) : 0.0;
    }
    double meanCycleMs() const
    {
        return cycles > 0 ? (cycleToNs - cycleFromNs) / 1e6 / double(cycles) : 0.0;
    }
};

struct RunResult {
    Stats stats;
    bool unreachable = false; // the first pass over the work had no good reply at all
    bool interrupted = false;
    QString lineError; // last line failure, for the report
    int exitStatus = 0;
};

class Host
{
  public:
    Host(const DriverApi& api, const Options& o, Transport& line, SimChild* sim,
         std::vector<ReadItem>& reads, std::vector<WriteItem>& writes);

    RunResult run(Report& report);

    // Whether every element of the item has been read at least once.
    bool elementRead(const ReadItem& item, int i) const;

  private:
    const DriverApi& api_;
    const Options& o_;
    Transport& line_;
    SimChild* sim_;
    std::vector<ReadItem>& reads_;
    std::vector<WriteItem>& writes_;
    void markRead(const RW_VAR& block);

    ComInfo info_{};                                    // stays in place while the driver is loaded
    std::map<const HostArea*, std::vector<bool>> seen_; // elements read at least once
};

// Set by SIGINT/SIGTERM.
extern volatile sig_atomic_t g_stopRequested;
