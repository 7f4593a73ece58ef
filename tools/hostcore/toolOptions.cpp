// The parts of the host tools' command lines that mean the same in each.
// SPDX-License-Identifier: MIT
#include "toolOptions.h"

#include "log.h"

#include <QCommandLineParser>

#include <cstdio>

namespace hostcore
{

namespace
{

// Sorts out what a parsed command line asks for and turns its shared options into settings.
// askedFor comes first, and answeredWithoutRunning prints the help, the version or the usage error
// and sets the exit status. For Run the tool goes on to takeLineOptions, and the LineOptions it
// fills feed the helpers that build the loop settings and the line request or find a conflict.
constexpr int kUsageStatus = 2;

} // namespace

bool takeLineOptions(const QCommandLineParser& p, LineOptions* o, QString* error)
{
    // An option that was not given leaves *o as it was.
    for (const LineSetting& s : lineSettings()) {
        const QString name = QLatin1String(s.option);
        if (!p.isSet(name))
            continue;
        // A single setting takes its last value, but each is checked.
        const QStringList values = p.values(name);
        for (const QString& v : values) {
            QString why;
            if (!setLineSetting(s, v, o, &why)) {
                *error = QStringLiteral("--%1: %2").arg(name, why);
                // Values stored before the bad one stay in *o.
                return false;
            }
        }
    }
    return true;
}

LoopSettings lineLoopSettings(const LineOptions& o)
{
    LoopSettings s;
    s.maxPerFrame = o.maxPerFrame;
    s.retries = o.retries;
    s.station = o.station;
    s.timeoutMs = o.timeoutMs;
    s.line = o.line;
    return s;
}

LineRequest lineRequestOf(const LineOptions& o)
{
    LineRequest asked;
    asked.port = o.port;
    asked.settings = o.line;
    asked.simProgram = o.simProgram;
    asked.simArgs = o.simArgs;
    return asked;
}

QString simulatorOptionsMisplaced(const LineOptions& o)
{
    // A port alone or simulator options alone pass; only the two together give a message.
    if (o.port.isEmpty() || (o.simArgs.isEmpty() && o.simProgram.isEmpty()))
        return QString();
    return QStringLiteral("--sim and --sim-opt are for the built-in simulator, not for --port");
}

ParseResult askedFor(const QCommandLineParser& p, QString* error)
{
    // Checked first, so --help with a stray argument is still a usage error.
    if (!p.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unknown argument '%1'").arg(p.positionalArguments().first());
        return ParseResult::UsageError;
    }
    if (p.isSet(QStringLiteral("help")))
        return ParseResult::Help;
    if (p.isSet(QStringLiteral("version")))
        return ParseResult::Version;
    return ParseResult::Run;
}

int usageError(const char* tool, const QString& message)
{
    // Error is the most important level, so no chosen log level drops this message.
    logLine(LogLevel::Error,
            QStringLiteral("%1\nTry '%2 --help'.").arg(message, QLatin1String(tool)));
    return kUsageStatus;
}

bool answeredWithoutRunning(ParseResult asked, const char* tool, const char* version,
                            const QString& help, const QString& error, int* status)
{
    switch (asked) {
    case ParseResult::Run:
        // *status is left unset here, so the caller may use it only after true.
        return false;
    case ParseResult::Help:
        // fputs writes the text as it stands; as a printf format, a percent sign in the help would
        // be taken for a conversion.
        std::fputs(help.toUtf8().constData(), stdout);
        *status = 0;
        return true;
    case ParseResult::Version:
        std::printf("%s %s\n", tool, version);
        *status = 0;
        return true;
    case ParseResult::UsageError:
        break;
    }
    *status = usageError(tool, error);
    return true;
}

} // namespace hostcore
