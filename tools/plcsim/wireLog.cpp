// plcsim's clock and its frame log on standard error.
// SPDX-License-Identifier: MIT
#include "wireLog.h"

#include <cstdio>
#include <ctime>

namespace plcsim
{

namespace
{
bool loggingOn = false;
}

qint64 nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void setLogging(bool on)
{
    loggingOn = on;
}

bool logging()
{
    return loggingOn;
}

void logLine(const QString& text)
{
    // The check comes before the clock is read and the text converted; callers with costly texts
    // ask logging() first to skip building them.
    if (!loggingOn)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    // Nanoseconds become milliseconds by integer division: 45678901 ns prints as .045.
    std::fprintf(stderr, "%02d:%02d:%02d.%03ld %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                 ts.tv_nsec / 1000000, qPrintable(text));
}

} // namespace plcsim
