// qenpanel: an operator panel in the browser. It loads the driver, runs the
// shared host loop over the line and serves the project's screens.
// SPDX-License-Identifier: MIT
#include "driverApi.h"
#include "history.h"
#include "line.h"
#include "log.h"
#include "access.h"
#include "options.h"
#include "panelDriver.h"
#include "panelLoop.h"
#include "project.h"
#include "server.h"
#include "simChild.h"
#include "stopSignals.h"

#include <QDateTime>
#include "toolOptions.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace hostcore;
using namespace qenpanel;

namespace
{

// Starts the panel in a fixed order and then hands control to the Qt event loop. Options, token,
// driver, project and line come first, and a failure in one of them ends the program with a
// message and an exit status. The server listens before the loop's thread starts, and stop signals
// are caught last. After the event loop ends, the loop is stopped before the simulator.
constexpr char kTool[] = "qenpanel";
// The handler writes to [1] and the notifier in main() watches [0]. It is global because a signal
// handler gets no context of its own.
int g_signalFds[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    // write() may be called from a signal handler; Qt functions such as quit() may not, so only
    // one byte is passed on.
    [[maybe_unused]] const ssize_t n = write(g_signalFds[1], &c, 1);
}

int fail(int status, const QString& message)
{
    logLine(LogLevel::Error, message);
    return status;
}

// Reads at most 4096 bytes of the first line. Spaces and the line end are trimmed, so a line of
// blanks counts as empty.
bool readToken(const QString& path, QByteArray* token, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("--token-file %1: %2").arg(path, f.errorString());
        return false;
    }
    *token = f.readLine(4096).trimmed();
    if (token->isEmpty()) {
        *error = QStringLiteral("--token-file %1: the first line is empty").arg(path);
        return false;
    }
    return true;
}

LoopSettings loopSettings(const Options& o)
{
    LoopSettings s = lineLoopSettings(o);
    s.stopWhenUnreachable = false; // a panel waits for its PLC
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    startLog(kTool);
    Options o;
    QString error;
    const ParseResult asked = parseOptions(app.arguments(), &o, &error);
    int answered = 0;
    if (answeredWithoutRunning(asked, kTool, QEN_VERSION, helpText(), error, &answered))
        return answered;
    setLogLevel(o.logLevel);
    // Already while starting: the loop's thread writes to the line before
    // the stop signals are taken.
    signal(SIGPIPE, SIG_IGN);

    QByteArray token;
    if (!o.tokenFile.isEmpty() && !readToken(o.tokenFile, &token, &error))
        return fail(2, error);
    // Beyond this machine a token must resist guessing; one is made up
    // when none is given.
    const bool remote = !o.listenHost.isLoopback();
    if (remote && !token.isEmpty() && token.size() < kMinRemoteTokenChars)
        return fail(2, QStringLiteral("--token-file %1: a token of at least %2 characters is "
                                      "needed to listen beyond this machine")
                           .arg(o.tokenFile)
                           .arg(kMinRemoteTokenChars));
    const bool madeToken = remote && token.isEmpty() && !o.viewOnly;
    if (madeToken)
        token = newToken();

    // Found as qenhost finds it: beside the program, then as installed.
    DriverApi api;
    PanelDriverApi panelApi;
    const QString loaded =
        o.driverPath.isEmpty() ? QStringLiteral("libMorlisk_Qen.so.1") : o.driverPath;
    if (!api.find(o.driverPath, programDir(), &error) || !panelApi.load(loaded, &error))
        return fail(1, error);

    Project project;
    if (!loadProject(api, o.project, o.language, &project, &error))
        return fail(2, error);

    SimChild sim;
    Transport line;
    QString lineName;
    if (!openLine(lineRequestOf(o), sim, line, &lineName, &error))
        return fail(1, error);

    PanelLoop loop(api, loopSettings(o), line, o.port.isEmpty() ? &sim : nullptr,
                   qint64(o.staleMs) * 1000000);
    loop.setReopen(lineRequestOf(o));
    ServerSettings ss;
    ss.projectPath = o.project;
    ss.viewOnly = o.viewOnly;
    ss.token = token;
    ss.language = o.language;
    ss.clientBacklogBytes = qint64(o.clientBacklogKiB) * 1024;
    ss.maxClients = o.maxClients;
    ss.staleNs = qint64(o.staleMs) * 1000000;
    ss.allowHosts = o.allowHosts;
    ss.listenHost = o.listenHost;
    ss.pingTimeoutMs = o.pingTimeoutMs;
    // History that cannot be kept is said, and the panel runs without it.
    History history;
    constexpr qint64 kMsPerDay = 86400000;
    if (!o.historyPath.isEmpty()) {
        QString why;
        const bool on = history.open(
            HistorySettings{o.historyPath, o.historyDays * kMsPerDay, qint64(o.historyMiB) << 20},
            QDateTime::currentMSecsSinceEpoch(), &why);
        logLine(on ? LogLevel::Info : LogLevel::Warning, history.status());
    }
    ss.history = &history;
    PanelServer server(api, panelApi, loop, project, ss);
    if (!server.listen(o.listenHost, o.listenPort, &error))
        return fail(1, error);
    loop.start(project, server.shownWidgets());

    // Signals reach the event loop through a socket pair.
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds);
    QSocketNotifier notifier(g_signalFds[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    catchStopSignals(onSignal);

    QString host = o.listenHost.toString();
    if (o.listenHost.protocol() == QAbstractSocket::IPv6Protocol)
        host = QStringLiteral("[%1]").arg(host);
    std::printf("qenpanel: serving http://%s:%u/\n", host.toUtf8().constData(), server.port());
    std::printf("qenpanel: line %s, project %s%s\n", lineName.toUtf8().constData(),
                o.project.toUtf8().constData(), o.viewOnly ? ", view-only" : "");
    if (madeToken)
        std::printf("qenpanel: token %s (writes and saving from a page need it)\n",
                    token.constData());
    std::fflush(stdout);
    const int status = app.exec();
    loop.stop();
    // What came in the last second is kept too.
    history.flush(QDateTime::currentMSecsSinceEpoch());
    sim.stop();
    return status;
}
