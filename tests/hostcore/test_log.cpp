// The tools' log: which lines a level lets through, the names --log-level
// takes, and the journal's priority prefixes only on the journal's stream.
// SPDX-License-Identifier: MIT
#include "log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

using namespace hostcore;

namespace
{

// Standard error, for the time of one call, into a file of its own; what
// came, and the file's "DEVICE:INODE" as systemd would name it.
struct Captured {
    std::string text;
    std::string stream;
};

// Redirects descriptor 2 itself, so output is caught however it is written to standard error. The
// file's name as a stream is handed to the call before anything is logged, so a test can put it in
// JOURNAL_STREAM.
Captured capture(const std::function<void(const std::string& stream)>& call)
{
    // An array and not a pointer to a literal, because mkstemp() writes the final name over the
    // X's.
    char path[] = "/tmp/qen-log-XXXXXX";
    const int fd = mkstemp(path);
    struct stat st;
    fstat(fd, &st);
    const std::string stream = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                               std::to_string(static_cast<unsigned long long>(st.st_ino));
    // Text still buffered from before must go to the real standard error, not into the file.
    std::fflush(stderr);
    // Keeps the real standard error open; the dup2() below would otherwise drop it with no way
    // back.
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    call(stream);
    // Flushed before the switch back, or buffered lines would miss the file.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    char buf[512];
    ssize_t n;
    // Both descriptors share one file offset, which the writes left at the end; without rewinding,
    // the first read would return nothing.
    lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    ::close(fd);
    unlink(path);
    return {text, stream};
}

class Log : public ::testing::Test
{
  protected:
    // Level, name and environment belong to the whole process and would leak into the next test.
    // The variable is cleared before startLog(), matching the tests, which set it before starting
    // the log.
    void TearDown() override
    {
        unsetenv("JOURNAL_STREAM");
        startLog("");
        setLogLevel(kDefaultLogLevel);
    }
};

TEST_F(Log, ALevelLetsThroughItsOwnLinesAndMoreImportantOnes)
{
    const LogLevel all[] = {LogLevel::Error, LogLevel::Warning, LogLevel::Notice, LogLevel::Info,
                            LogLevel::Debug};
    const struct {
        LogLevel lowest;
        const char* printed; // the first letters of the levels that came
    } cases[] = {
        {LogLevel::Error, "e"},   {LogLevel::Warning, "ew"},  {LogLevel::Notice, "ewn"},
        {LogLevel::Info, "ewni"}, {LogLevel::Debug, "ewnid"},
    };
    for (const auto& k : cases) {
        const Captured c = capture([&](const std::string&) {
            startLog("tool");
            setLogLevel(k.lowest);
            // Each level logs one letter chosen by its number: Error is 3, giving index 0 and 'e';
            // Debug is 7, giving index 4 and 'd'.
            for (LogLevel l : all)
                logLine(l, QString(QLatin1Char("ewnid"[int(l) - 3])));
        });
        // Builds the whole output, so order and repeats count too: "ew" becomes "tool: e\ntool:
        // w\n".
        std::string expected;
        for (const char* p = k.printed; *p != '\0'; ++p)
            expected += std::string("tool: ") + *p + "\n";
        EXPECT_EQ(c.text, expected) << "lowest " << int(k.lowest);
    }
}

// Sets no level on purpose, and so depends on TearDown() having restored the default after earlier
// tests.
TEST_F(Log, TheDefaultLeavesOutOnlyDebugLines)
{
    const Captured c = capture([](const std::string&) {
        startLog("tool");
        logLine(LogLevel::Info, QStringLiteral("info"));
        logLine(LogLevel::Debug, QStringLiteral("debug"));
    });
    EXPECT_EQ(c.text, "tool: info\n");
}

// Names must match exactly: abbreviations, capitals, numbers and a trailing space are refused.
TEST_F(Log, LevelNamesAreTheLowerCaseWordsOnly)
{
    const struct {
        const char* name;
        bool known;
        LogLevel level;
    } cases[] = {
        {"error", true, LogLevel::Error},   {"warning", true, LogLevel::Warning},
        {"notice", true, LogLevel::Notice}, {"info", true, LogLevel::Info},
        {"debug", true, LogLevel::Debug},   {"warn", false, LogLevel::Info},
        {"WARNING", false, LogLevel::Info}, {"4", false, LogLevel::Info},
        {"", false, LogLevel::Info},        {"info ", false, LogLevel::Info},
    };
    for (const auto& k : cases) {
        // Starts at Info, the level refused rows expect, so those rows also show that a refusal
        // leaves the caller's value alone.
        LogLevel got = LogLevel::Info;
        QString error;
        EXPECT_EQ(logLevelOption(QString::fromUtf8(k.name), &got, &error), k.known) << k.name;
        EXPECT_EQ(got, k.level) << k.name;
        if (!k.known) {
            EXPECT_EQ(error.toStdString(), std::string("--log-level: '") + k.name +
                                               "' is not error, warning, notice, info or debug");
        }
    }
}

// The journal reads "<N>" at the start of each line as its priority; a
// line of two gets it twice, the tool's name once.
TEST_F(Log, OnTheJournalsStreamEachLineCarriesItsPriority)
{
    const Captured c = capture([](const std::string& stream) {
        // Names the file that standard error now points to, the one condition under which prefixes
        // are expected. It is set before startLog(), like in the test below.
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        startLog("tool");
        // Needed for the last priority: at the default level the debug line would be left out.
        setLogLevel(LogLevel::Debug);
        logLine(LogLevel::Error, QStringLiteral("e"));
        logLine(LogLevel::Warning, QStringLiteral("w"));
        logLine(LogLevel::Notice, QStringLiteral("n"));
        logLine(LogLevel::Info, QStringLiteral("i"));
        logLine(LogLevel::Debug, QStringLiteral("d"));
        logLine(LogLevel::Error, QStringLiteral("bad value\nTry 'tool --help'."));
    });
    EXPECT_EQ(c.text, "<3>tool: e\n<4>tool: w\n<5>tool: n\n<6>tool: i\n<7>tool: d\n"
                      "<3>tool: bad value\n<3>Try 'tool --help'.\n");
}

TEST_F(Log, AnywhereElseLinesHaveNoPrefix)
{
    // Most rows are near misses built from the real name: for a stream 8:123 they give 8:1, 8:123x
    // and 8: with no inode.
    const struct {
        const char* what;
        std::function<std::string(const std::string& stream)> journalStream; // null: unset
    } cases[] = {
        {"not under systemd", nullptr},
        {"standard error went elsewhere", [](const std::string&) { return std::string("1:2"); }},
        {"another inode on the device",
         [](const std::string& s) { return s.substr(0, s.find(':')) + ":1"; }},
        {"junk after the inode", [](const std::string& s) { return s + "x"; }},
        {"no inode", [](const std::string& s) { return s.substr(0, s.find(':') + 1); }},
        {"empty", [](const std::string&) { return std::string(); }},
    };
    for (const auto& k : cases) {
        const Captured c = capture([&](const std::string& stream) {
            // An empty std::function must not be called; skipping it leaves the variable unset,
            // which is that row's case.
            if (k.journalStream)
                setenv("JOURNAL_STREAM", k.journalStream(stream).c_str(), 1);
            startLog("tool");
            logLine(LogLevel::Warning, QStringLiteral("w"));
        });
        // Cleared after each row, so a row that sets nothing finds it unset wherever it stands in
        // the table.
        unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(c.text, "tool: w\n") << k.what;
    }
}

} // namespace
