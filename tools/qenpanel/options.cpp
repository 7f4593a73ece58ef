// Options of qenpanel, each value checked with the option's name in its message.
// SPDX-License-Identifier: MIT
#include "options.h"

#include "hostCodes.h"

#include <QCommandLineParser>

#include <climits>

namespace qenpanel
{

using namespace hostcore;

namespace
{

// Turns the command line into an Options, or into an error text that names the option at fault.
// parseOptions() registers the panel's own options and those of the shared line table, parses,
// answers requests such as help first, and only then checks values one group at a time. It stops
// at the first bad value, so error holds one message, and Options may by then be partly filled.
// Options that are not given leave the numeric fields, language and listen address as the caller
// had them. helpText() builds the usage text from the template below.
const char kHelp[] = R"(usage: qenpanel --project FILE [options]

An operator panel in the browser: the screens of a project file, their values
read through the driver over a serial line, TCP or the built-in simulator.

Panel:
  --project FILE        the project (JSON): screens of widgets; saved by the editor
  --listen HOST:PORT    where the page is served (default 127.0.0.1:8620; port 0
                        picks a free one). Anything but a loopback address needs
                        --token-file (or --view-only), or a token is made up
                        and printed
  --allow-host NAME     also serve requests that name the panel NAME (its name
                        in DNS, say); repeatable. Loopback, localhost and the
                        listen address are always served, any other name is not
  --token-file FILE     writes and saving need the token in the file's first line
                        (at least 32 characters when listening beyond loopback)
  --view-only           no writes and no saving from any page
  --lang en|zh          language of the driver's messages at start (default en)
  --stale-ms MS         a value not read again for that long is drawn stale
                        (default 3000)
  --client-backlog KIB  a page that has this much unsent is dropped (default 1024)
  --max-clients N       pages connected at once (default 64); a new page past
                        them closes the one that has been silent longest
  --ping-timeout MS     a page that answers no ping for that long is closed
                        (default 15000)
  --history FILE        keep alarm events and trend samples in this SQLite file
                        (made when missing); one that cannot be used is said
                        and the panel runs without history
  --history-days N      how long they are kept, 1 to 3650 days (default 7)
  --history-mib N       the file's bound, 1 to 4096 MiB (default 64)
  --log-level LEVEL     print log lines of this level and above on standard
                        error: error, warning, notice, info (default) or debug

Line and driver (as qenhost):
%LINE%
  --version  --help

The first line of standard output is "qenpanel: serving http://HOST:PORT/".
)";

// The panel's own valued options; the line's come from their table.
const char* const kValued[] = {"project",      "listen",         "token-file",   "lang",
                               "stale-ms",     "client-backlog", "max-clients",  "allow-host",
                               "ping-timeout", "history",        "history-days", "history-mib",
                               "log-level"};

// Where the help's descriptions start, and its width.
constexpr int kHelpColumn = 24;
constexpr int kHelpWidth = 78;

// The panel's own limits (the line's are in lineOptions.cpp).
struct Limit {
    // Both ends are allowed values.
    int low;
    int high;
};
constexpr Limit kStaleMs{50, 3600000};
// In KiB, so the upper end is 1 GiB; main() widens to 64 bits before multiplying by 1024.
constexpr Limit kClientBacklogKiB{4, 1 << 20};
constexpr Limit kMaxClients{1, 1000};
constexpr Limit kPingTimeoutMs{1000, 600000};
constexpr Limit kHistoryDays{1, 3650};
// 4096 MiB is 4 GiB, more than an int holds in bytes, so the conversion in main() is done in
// qint64.
constexpr Limit kHistoryMiB{1, 4096};

bool number(const QCommandLineParser& p, const char* name, Limit limit, int* out, QString* error)
{
    const int low = limit.low, high = limit.high;
    // An absent option succeeds without touching *out, which keeps the default already there.
    if (!p.isSet(QLatin1String(name)))
        return true;
    bool ok = false;
    const QString t = p.value(QLatin1String(name));
    // Read as 64 bits so that a number too large for int, such as 4294967297, fails the range
    // check instead of wrapping to 1 in the cast below.
    const qlonglong v = t.toLongLong(&ok, 10);
    if (!ok || v < low || v > high) {
        *error = QStringLiteral("--%1: '%2' is not a number from %3 to %4")
                     .arg(QLatin1String(name), t)
                     .arg(low)
                     .arg(high);
        return false;
    }
    *out = int(v);
    return true;
}

bool parseListen(const QString& text, Options* o, QString* error)
{
    // The last colon separates the port, because an IPv6 host has colons of its own.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok, 10);
    QString host = colon >= 0 ? text.left(colon) : QString();
    // "[::1]:8620" has given the host "[::1]" by now; the brackets go because QHostAddress takes
    // the bare "::1".
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    QHostAddress a;
    // Names such as "localhost" fail in setAddress(), which parses numeric addresses and looks
    // nothing up. The port bound matters for the cast below: 70000 would otherwise become 4464.
    // Port 0 passes and leaves the choice to the system.
    if (colon < 0 || !ok || port > 65535 || !a.setAddress(host)) {
        *error = QStringLiteral("--listen: '%1' is not HOST:PORT with a numeric host").arg(text);
        return false;
    }
    // Stored only after every check, so a refused text leaves the earlier address and port in
    // place.
    o->listenHost = a;
    o->listenPort = quint16(port);
    return true;
}

bool parseLine(const QCommandLineParser& p, Options* o, QString* error)
{
    if (!takeLineOptions(p, o, error))
        return false;
    *error = simulatorOptionsMisplaced(*o);
    // The misplacement check reports through its text: an empty one means the options fit
    // together.
    return error->isEmpty();
}

} // namespace

QString helpText()
{
    // The line options' help comes from the same table that parseOptions() registers, so a setting
    // added there appears in both.
    return QString::fromUtf8(kHelp).replace(QStringLiteral("%LINE%"),
                                            lineSettingsHelp(kHelpColumn, kHelpWidth));
}

ParseResult parseOptions(const QStringList& args, Options* o, QString* error)
{
    QCommandLineParser p;
    // A name must be registered before parse(), or the parser rejects it as unknown; a new valued
    // option therefore needs an entry in kValued as well as its reading below.
    for (const char* name : kValued)
        p.addOption(QCommandLineOption(QLatin1String(name), QString(), QStringLiteral("value")));
    for (const LineSetting& s : lineSettings()) {
        QStringList names{QLatin1String(s.option)};
        // Not every line setting has a short form, and a null pointer marks those without one.
        if (s.shortName != nullptr)
            names << QLatin1String(s.shortName);
        p.addOption(QCommandLineOption(names, QString(), QStringLiteral("value")));
    }
    // Registered without a value name, so these are plain switches and take no argument.
    for (const char* name : {"view-only", "help", "version"})
        p.addOption(QCommandLineOption(QLatin1String(name)));
    // parse() returns its failure, where process() would print and exit by itself; the caller thus
    // keeps control of the output and the exit status.
    if (!p.parse(args)) {
        *error = p.errorText();
        return ParseResult::UsageError;
    }
    // Comes before the check for --project, so that a request such as --help is answered without a
    // project.
    const ParseResult asked = askedFor(p, error);
    if (asked != ParseResult::Run)
        return asked;
    o->project = p.value(QStringLiteral("project"));
    if (o->project.isEmpty()) {
        *error = QStringLiteral("--project FILE is needed");
        return ParseResult::UsageError;
    }
    o->tokenFile = p.value(QStringLiteral("token-file"));
    o->historyPath = p.value(QStringLiteral("history"));
    o->viewOnly = p.isSet(QStringLiteral("view-only"));
    // The isSet() test keeps the default level; an absent option would otherwise hand an empty
    // text to the check.
    if (p.isSet(QStringLiteral("log-level")) &&
        !logLevelOption(p.value(QStringLiteral("log-level")), &o->logLevel, error))
        return ParseResult::UsageError;
    if (p.isSet(QStringLiteral("lang"))) {
        const QString t = p.value(QStringLiteral("lang"));
        // The comparison is exact, so "EN" is refused.
        if (t != QLatin1String("en") && t != QLatin1String("zh")) {
            *error = QStringLiteral("--lang: '%1' is not en or zh").arg(t);
            return ParseResult::UsageError;
        }
        o->language = t == QLatin1String("zh") ? qen::LanguageChinese : qen::LanguageEnglish;
    }
    if (p.isSet(QStringLiteral("listen")) &&
        !parseListen(p.value(QStringLiteral("listen")), o, error))
        return ParseResult::UsageError;
    // The chain stops at the first failure, which keeps that option's message from being
    // overwritten by a later one. The line options come last and follow the same rule.
    if (!number(p, "stale-ms", kStaleMs, &o->staleMs, error) ||
        !number(p, "client-backlog", kClientBacklogKiB, &o->clientBacklogKiB, error) ||
        !number(p, "max-clients", kMaxClients, &o->maxClients, error) ||
        !number(p, "ping-timeout", kPingTimeoutMs, &o->pingTimeoutMs, error) ||
        !number(p, "history-days", kHistoryDays, &o->historyDays, error) ||
        !number(p, "history-mib", kHistoryMiB, &o->historyMiB, error) || !parseLine(p, o, error))
        return ParseResult::UsageError;
    // values() returns each occurrence of the repeatable option, where value() would give only the
    // last.
    o->allowHosts = p.values(QStringLiteral("allow-host"));
    for (const QString& h : o->allowHosts) {
        if (h.isEmpty() || h.contains(QLatin1Char(':')) || h.contains(QLatin1Char('/'))) {
            *error = QStringLiteral("--allow-host: '%1' is not a host name").arg(h);
            return ParseResult::UsageError;
        }
    }
    return ParseResult::Run;
}

} // namespace qenpanel
