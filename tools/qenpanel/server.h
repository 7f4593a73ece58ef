// The page and its WebSocket on one port: plain HTTP for the files shipped
// with the tool, the WebSocket for values, writes and the editor.
// SPDX-License-Identifier: MIT
#pragma once

#include "access.h"
#include "alarms.h"
#include "history.h"
#include "panelLoop.h"
#include "project.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocketServer>

#include <deque>
#include <map>
#include <set>

class QSocketNotifier;
class QTcpSocket;
class QWebSocket;

namespace hostcore
{
struct DriverApi;
} // namespace hostcore

namespace qenpanel
{

using namespace hostcore;

struct PanelDriverApi;

struct ServerSettings {
    QString projectPath;
    bool viewOnly = false;
    QByteArray token; // empty: no token asked
    int language = 1;
    qint64 clientBacklogBytes = 1 << 20;
    int maxClients = 64;
    qint64 staleNs = 3000000000LL;
    QHostAddress listenHost = QHostAddress(QHostAddress::LocalHost);
    QStringList allowHosts;
    int pingTimeoutMs = 15000;
    History* history = nullptr; // alarm events and trend samples; off when not open
};

class PanelServer : public QObject
{
    Q_OBJECT
  public:
    PanelServer(const DriverApi& api, const PanelDriverApi& panelApi, PanelLoop& loop,
                Project project, const ServerSettings& s);
    ~PanelServer() override;

    bool listen(const QHostAddress& host, quint16 port, QString* error);
    quint16 port() const { return tcp_.serverPort(); }
    // The widgets the viewers show now (the start screen while nobody looks).
    std::vector<Widget> shownWidgets() const;

  public slots:
    void takeLoopEvents();

  private:
    struct Client {
        QWebSocket* socket = nullptr;
        int screen = 0;
        int language = 1;
        bool authorised = false;
        QHostAddress peer;
        qint64 heardNs = 0;             // last frame of any kind, a pong included
        qint64 spokeNs = 0;             // last message: a viewer that only looks stays silent
        std::map<QString, qint64> held; // push buttons pressed: widget id -> since (ns)
        bool owesHello = false;         // a new project waits for room to go out
    };
    struct OpenWrite {
        QWebSocket* socket; // nullptr once its page has gone
        QJsonValue req;
        QString widget;
        QString release; // a release the panel made itself: why, for the log
    };
    // A widget's last write result, for every page that shows the widget.
    struct WriteResult {
        QString state; // pending, ok, failed
        QString text;
        qint64 atMs = 0; // wall clock
    };

    void onTcpConnection();
    void admitRequest(QTcpSocket* s);
    void forgetRequest(QTcpSocket* s);
    void onRequestBytes(QTcpSocket* s);
    void refuse(QTcpSocket* s, int code, const char* reason, const QByteArray& text);
    void serveFile(QTcpSocket* s, const QByteArray& path, bool head);
    void onWebSocket();
    void onMessage(QWebSocket* ws, const QString& text);
    void dropClient(QWebSocket* ws, const QString& why);
    void makeRoomForPage();
    void pingPages();
    void releaseHeld(Client& c, const QString& id, const QString& why);
    void checkPressTimes();

    void send(QWebSocket* ws, const QJsonObject& o);
    void sendText(QWebSocket* ws, const QByteArray& text);
    void sendHello(QWebSocket* ws);
    void sendHellos();
    void sendScreenState(QWebSocket* ws);
    void updateShown();

    bool writesAllowed(const Client& c, QString* why) const;
    void onWrite(Client& c, const QJsonObject& m);
    void onCheck(Client& c, const QJsonObject& m);
    void onCopies(Client& c, const QJsonObject& m);
    void onSave(Client& c, const QJsonObject& m);
    void onReload(Client& c, const QJsonObject& m);
    void useProject(Project p);
    qint64 bytesWaiting() const;

    QJsonObject valueJson(const QString& id, const WidgetState& s, qint64 nowNs) const;
    QJsonObject lineJson() const;
    void keepTrendPoints(const std::map<QString, WidgetState>& changed);
    void breakTrend(const QString& id, qint64 nowMs);
    QJsonObject historyJson(const Widget& w) const;
    void shareResult(const QString& widget, const QString& state, const QString& text);
    void evaluateAlarms();
    QJsonObject alarmsJson() const;
    void sendToAll(const QJsonObject& o);
    void onAck(Client& c, const QJsonObject& m);
    void onAlarmHistory(Client& c, const QJsonObject& m);
    void keepAlarmEvents(const std::vector<AlarmEvent>& events);
    void flushHistory();
    void loadTrendHistory();
    QJsonObject resultJson(const QString& id, const WriteResult& r) const;

    const DriverApi& api_;
    const PanelDriverApi& panelApi_;
    PanelLoop& loop_;
    Project project_;
    ServerSettings s_;
    QTcpServer tcp_;
    QWebSocketServer ws_;
    QSocketNotifier* loopEvents_;
    std::map<QWebSocket*, Client> clients_;
    std::map<QString, WidgetState> states_; // last known state by widget id
    // Trend widgets: (wall-clock ms, value) of current values, for pages
    // opened later; only while the trend's screen is polled.
    std::map<QString, std::deque<std::pair<qint64, double>>> trends_;
    std::set<QString> shownTrends_; // the trends the loop polls now
    LineStatus line_;
    std::map<quint64, OpenWrite> writes_;
    std::map<QString, WriteResult> results_; // by widget id
    AlarmBoard alarms_;
    QTimer alarmTimer_; // a source not read again goes unknown without a change
    QTimer historyTimer_;
    quint64 nextWrite_ = 1;
    // HTTP connections not yet answered or upgraded, oldest first.
    std::deque<QTcpSocket*> requests_;
    HostAllowList allow_;
    GuessThrottle guesses_;
    QTimer pingTimer_;
    QTimer pressTimer_;
    QByteArray projectText_; // the project as every page gets it
    int projectVersion_ = 1;
    QByteArray fileHash_; // of the file as last loaded or saved
    bool hellosOwed_ = false;
};

} // namespace qenpanel
