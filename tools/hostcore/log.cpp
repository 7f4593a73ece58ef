// The levelled log on standard error, with the journal's priority prefixes
// when systemd reads the stream.
// SPDX-License-Identifier: MIT
#include "log.h"

#include <QByteArray>
#include <QList>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hostcore
{

namespace
{

// Filters messages by level and writes them to standard error. startLog stores the tool's name and
// works out once whether the stream is the journal's; logLine reads both without a lock, so
// startLog has to come first. The threshold is atomic, so setLogLevel may change it while other
// threads log.
const struct {
    const char* name;
    LogLevel level;
} kLevels[] = {
    {"error", LogLevel::Error}, {"warning", LogLevel::Warning}, {"notice", LogLevel::Notice},
    {"info", LogLevel::Info},   {"debug", LogLevel::Debug},
};

// Set by startLog before any thread runs; only the level changes later.
const char* g_tool = "";
bool g_journal = false;
std::atomic<int> g_lowest{int(kDefaultLogLevel)};

bool parseNumber(const char** p, unsigned long long* out)
{
    char* end = nullptr;
    errno = 0;
    // strtoull would accept leading spaces and a sign, so the first character must be a digit.
    // errno is cleared beforehand because only an overflow check reads it.
    if (**p < '0' || **p > '9')
        return false;
    *out = std::strtoull(*p, &end, 10);
    if (errno != 0)
        return false;
    *p = end;
    return true;
}

} // namespace

bool streamIsJournal(const char* journalStream, int fd)
{
    if (journalStream == nullptr)
        return false;
    const char* p = journalStream;
    unsigned long long device = 0, inode = 0;
    // The whole text must match: "8:1234" gives device 8 and inode 1234, and anything after that
    // fails.
    if (!parseNumber(&p, &device) || *p++ != ':' || !parseNumber(&p, &inode) || *p != '\0')
        return false;
    struct stat st;
    // The variable is inherited even when standard error is redirected, so the open stream itself
    // is compared.
    return fstat(fd, &st) == 0 && st.st_dev == dev_t(device) && st.st_ino == ino_t(inode);
}

void startLog(const char* tool)
{
    // Only the pointer is kept, so the text must outlive the logging.
    g_tool = tool;
    g_journal = streamIsJournal(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
}

void setLogLevel(LogLevel lowest)
{
    g_lowest.store(int(lowest), std::memory_order_relaxed);
}

bool parseLogLevel(const QString& name, LogLevel* out)
{
    for (const auto& l : kLevels) {
        if (name == QLatin1String(l.name)) {
            *out = l.level;
            return true;
        }
    }
    return false;
}

bool logLevelOption(const QString& value, LogLevel* out, QString* error)
{
    if (parseLogLevel(value, out))
        return true;
    *error =
        QStringLiteral("--log-level: '%1' is not %2").arg(value, QLatin1String(kLogLevelNames));
    return false;
}

void logLine(LogLevel level, const QString& text)
{
    // Higher numbers are less urgent.
    if (int(level) > g_lowest.load(std::memory_order_relaxed))
        return;
    const QByteArray journal =
        g_journal ? "<" + QByteArray::number(int(level)) + ">" : QByteArray();
    const QList<QByteArray> lines = text.toUtf8().split('\n');
    QByteArray out;
    for (int i = 0; i < lines.size(); ++i) {
        // The journal reads a priority per line, so each one repeats the prefix; the tool's name
        // appears once.
        out += journal;
        if (i == 0 && *g_tool != '\0')
            out += QByteArray(g_tool) + ": ";
        out += lines[i];
        out += '\n';
    }
    // One write for the whole message, so that lines of two threads never mix.
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
}

} // namespace hostcore
