// The page and its WebSocket on one port: plain HTTP for the files shipped
// with the tool, the WebSocket for values, writes and the editor.
#pragma once

#include "panelLoop.h"
#include "project.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QTcpServer>
#include <QWebSocketServer>

#include <deque>
#include <map>

struct DriverApi;
struct PanelDriverApi;
class QSocketNotifier;
class QTcpSocket;
class QWebSocket;

struct ServerSettings {
    QString projectPath;
    bool viewOnly = false;
    QByteArray token; // empty: no token asked
    int language = 1;
    qint64 clientBacklogBytes = 1 << 20;
    int maxClients = 64;
    qint64 staleNs = 3000000000LL;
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
    };
    struct OpenWrite {
        QWebSocket* socket;
        QJsonValue req;
        QString widget;
    };

    void onTcpConnection();
    void onRequestBytes(QTcpSocket* s);
    void serveFile(QTcpSocket* s, const QByteArray& path, bool head);
    void onWebSocket();
    void onMessage(QWebSocket* ws, const QString& text);
    void dropClient(QWebSocket* ws, const char* why);

    void send(QWebSocket* ws, const QJsonObject& o);
    void sendHello(QWebSocket* ws);
    void sendScreenState(QWebSocket* ws);
    void updateShown();

    bool writesAllowed(const Client& c, QString* why) const;
    void onWrite(Client& c, const QJsonObject& m);
    void onCheck(Client& c, const QJsonObject& m);
    void onCopies(Client& c, const QJsonObject& m);
    void onSave(Client& c, const QJsonObject& m);
    void onReload(Client& c, const QJsonObject& m);
    void useProject(Project p);

    QJsonObject valueJson(const QString& id, const WidgetState& s, qint64 nowNs) const;
    QJsonObject lineJson() const;
    void keepTrendPoints(const std::map<QString, WidgetState>& changed);
    QJsonObject historyJson(const Widget& w) const;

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
    LineStatus line_;
    std::map<quint64, OpenWrite> writes_;
    quint64 nextWrite_ = 1;
    int requestSockets_ = 0; // HTTP connections not yet answered or upgraded
};
