// HTTP for the page's files, the WebSocket for everything live.
#include "server.h"

#include "driverApi.h"
#include "panelDriver.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <cstdio>
#include <set>

namespace
{

// Serves the panel's page and its live WebSocket from one listening port. A new connection is
// peeked at until its request head is complete, then gets one reply and is closed, or is handed to
// the WebSocket server, which does no listening itself. An accepted page gets an entry in
// clients_, and the screens held there decide which widgets the loop is told to show. Values and
// write results come back through takeLoopEvents, which stores them before sending. An entry in
// writes_ ties a submitted write to the page that asked for it.
constexpr int kMaxRequestHead = 8192;
constexpr int kRequestTimeoutMs = 10000;
constexpr quint64 kMaxMessageBytes = 4 * 1024 * 1024; // a saved project
constexpr int kMaxCopies = 256;
// A page waits for its writes one at a time in practice; more than this
// open at once is a page gone wrong, and is not queued without end.
constexpr int kMaxOpenWritesPerPage = 64;
// Connections that have not yet sent a whole request.
constexpr int kMaxRequestSockets = 128;
constexpr size_t kMaxTrendPoints = 4000;
constexpr qint64 kMsPerMinute = 60000;

struct PageFile {
    const char* path;
    const char* resource;
    const char* type;
};
const PageFile kFiles[] = {
    {"/", ":/web/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/web/index.html", "text/html; charset=utf-8"},
    {"/panel.js", ":/web/panel.js", "text/javascript; charset=utf-8"},
    {"/panel.css", ":/web/panel.css", "text/css; charset=utf-8"},
};

// Content-Length counts the body even when head is set and the body is left out, as HEAD expects.
// Connection: close matches the callers, which disconnect after writing.
QByteArray httpResponse(int code, const char* reason, const char* type, const QByteArray& body,
                        bool head)
{
    QByteArray r = "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\n";
    r += "Content-Type: " + QByteArray(type) + "\r\n";
    r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    r += "Cache-Control: no-store\r\nConnection: close\r\nX-Frame-Options: DENY\r\n";
    r += "Content-Security-Policy: default-src 'self'; connect-src 'self'; "
         "img-src 'self' data:\r\n\r\n";
    if (!head)
        r += body;
    return r;
}

// Only a page served from this panel may open the WebSocket: a page of
// another site in the same browser must not drive the PLC.
bool sameOrigin(const QByteArray& origin, const QByteArray& host)
{
    // A request without an Origin passes. Otherwise the match is exact, port included, so a page
    // from the same host on another port is refused.
    return origin.isEmpty() || origin == "http://" + host;
}

bool sameToken(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Differences are collected over the whole length, so the time taken does not tell where the
    // first wrong byte is. A differing length returns at once.
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Takes JSON numbers without a fraction, up to 4294967296 either side of zero. 12.5 becomes 12 in
// the cast, no longer equals itself and is refused. On refusal *out is left untouched.
bool integral(const QJsonValue& v, qint64* out)
{
    const double d = v.toDouble(0.5);
    if (!v.isDouble() || d != double(qint64(d)) || d < -4294967296.0 || d > 4294967296.0)
        return false;
    *out = qint64(d);
    return true;
}

QString languageName(int language)
{
    return language == 0 ? QStringLiteral("zh") : QStringLiteral("en");
}

} // namespace

// The two driver tables and the loop are kept by reference and must outlive the server. The
// notifier calls takeLoopEvents when the loop's wake descriptor becomes readable.
PanelServer::PanelServer(const DriverApi& api, const PanelDriverApi& panelApi, PanelLoop& loop,
                         Project project, const ServerSettings& s)
    : api_(api), panelApi_(panelApi), loop_(loop), project_(std::move(project)), s_(s),
      ws_(QStringLiteral("qenpanel"), QWebSocketServer::NonSecureMode),
      loopEvents_(new QSocketNotifier(loop.wakeFd(), QSocketNotifier::Read, this))
{
    connect(&tcp_, &QTcpServer::newConnection, this, &PanelServer::onTcpConnection);
    connect(&ws_, &QWebSocketServer::newConnection, this, &PanelServer::onWebSocket);
    connect(loopEvents_, &QSocketNotifier::activated, this, &PanelServer::takeLoopEvents);
}

PanelServer::~PanelServer()
{
    // The pages go first, quietly: their disconnection must not reach a
    // server whose members are already gone.
    for (auto& c : clients_) {
        // abort() can emit disconnected, which would run dropClient and erase from clients_ during
        // this walk over it.
        disconnect(c.first, nullptr, this, nullptr);
        c.first->abort();
        delete c.first;
    }
    clients_.clear();
}

bool PanelServer::listen(const QHostAddress& host, quint16 port, QString* error)
{
    if (!tcp_.listen(host, port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(host.toString())
                     .arg(port)
                     .arg(tcp_.errorString());
        return false;
    }
    return true;
}

void PanelServer::onTcpConnection()
{
    while (QTcpSocket* s = tcp_.nextPendingConnection()) {
        if (requestSockets_ >= kMaxRequestSockets) {
            s->abort();
            s->deleteLater();
            continue;
        }
        // Counted until the socket is destroyed, or until onRequestBytes takes an upgraded one out
        // of the count by hand.
        ++requestSockets_;
        connect(s, &QObject::destroyed, this, [this] { --requestSockets_; });
        connect(s, &QTcpSocket::readyRead, this, [this, s] { onRequestBytes(s); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        // A request that never completes does not hold its socket for ever.
        QTimer::singleShot(kRequestTimeoutMs, s, [s] {
            // The timer runs from the accept, so a file reply still unsent after ten seconds is
            // cut off too. With s as its context it lapses if the socket is destroyed first.
            if (!s->property("upgraded").toBool())
                s->abort();
        });
    }
}

// Runs on each readyRead and reads the request from its start again, since nothing is consumed
// before the head is complete. It then waits for more, replies and disconnects, or hands the
// socket to ws_.
void PanelServer::onRequestBytes(QTcpSocket* s)
{
    // Peek only: an upgrade leaves the handshake for the WebSocket server.
    const QByteArray head = s->peek(kMaxRequestHead);
    const int end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        // peek shows no more than these 8192 bytes, so a full buffer without the blank line would
        // not become a complete head by waiting.
        if (head.size() >= kMaxRequestHead) {
            s->write(httpResponse(431, "Request Header Fields Too Large", "text/plain",
                                  "request too large\n", false));
            s->disconnectFromHost();
        }
        return;
    }
    // trimmed() removes the \r that splitting at \n leaves. GET /panel.js?v=2 HTTP/1.1 gives the
    // method GET and, once the query is cut, the path /panel.js. Missing parts come out of value()
    // as empty strings.
    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    QByteArray upgrade, origin, host;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (name == "upgrade")
            upgrade = value.toLower();
        else if (name == "origin")
            origin = value;
        else if (name == "host")
            host = value;
    }
    const QByteArray method = request.value(0);
    QByteArray path = request.value(1);
    path = path.left(path.indexOf('?') >= 0 ? path.indexOf('?') : path.size());
    if (method == "GET" && path == "/ws" && upgrade == "websocket") {
        if (!sameOrigin(origin, host)) {
            s->write(httpResponse(403, "Forbidden", "text/plain", "foreign origin\n", false));
            s->disconnectFromHost();
            return;
        }
        // The WebSocket side now decides how long the socket lives. The deleteLater link could
        // destroy it under the QWebSocket, and the destroyed link would lower requestSockets_ a
        // second time after the decrement here.
        disconnect(s, &QTcpSocket::readyRead, this, nullptr);
        disconnect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        disconnect(s, &QObject::destroyed, this, nullptr);
        --requestSockets_;
        s->setProperty("upgraded", true);
        ws_.handleConnection(s);
        return;
    }
    // Takes the head and its closing four bytes out of the buffer. Without the disconnect that
    // follows, later bytes such as a request body would be answered as a new request.
    s->read(end + 4);
    disconnect(s, &QTcpSocket::readyRead, this, nullptr);
    if (method != "GET" && method != "HEAD") {
        s->write(httpResponse(405, "Method Not Allowed", "text/plain", "GET only\n", false));
        s->disconnectFromHost();
        return;
    }
    serveFile(s, path, method == "HEAD");
}

// The path is compared with the table and not turned into a file name, so /../x matches no row and
// gets the 404. disconnectFromHost still sends what was written before it closes.
void PanelServer::serveFile(QTcpSocket* s, const QByteArray& path, bool head)
{
    for (const PageFile& f : kFiles) {
        if (path != f.path)
            continue;
        QFile file(QLatin1String(f.resource));
        file.open(QIODevice::ReadOnly);
        s->write(httpResponse(200, "OK", f.type, file.readAll(), head));
        s->disconnectFromHost();
        return;
    }
    s->write(httpResponse(404, "Not Found", "text/plain", "not found\n", head));
    s->disconnectFromHost();
}

void PanelServer::onWebSocket()
{
    while (QWebSocket* ws = ws_.nextPendingConnection()) {
        if (int(clients_.size()) >= s_.maxClients) {
            ws->close(QWebSocketProtocol::CloseCodeTooMuchData,
                      QStringLiteral("too many pages open"));
            ws->deleteLater();
            continue;
        }
        ws->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
        Client c;
        c.socket = ws;
        c.language = s_.language;
        c.authorised = s_.token.isEmpty();
        // The entry must exist before the sends below: sendHello and sendScreenState look the page
        // up with at(), which throws for an unknown socket.
        clients_[ws] = c;
        connect(ws, &QWebSocket::textMessageReceived, this,
                [this, ws](const QString& text) { onMessage(ws, text); });
        connect(ws, &QWebSocket::disconnected, this, [this, ws] { dropClient(ws, nullptr); });
        sendHello(ws);
        sendScreenState(ws);
        updateShown();
    }
}

// Reached from the page's own disconnect, with a null why, or from send with a reason to log. The
// entry is erased first because abort() can emit disconnected and come back in here; that second
// call then finds nothing and returns.
void PanelServer::dropClient(QWebSocket* ws, const char* why)
{
    const auto it = clients_.find(ws);
    if (it == clients_.end())
        return;
    clients_.erase(it);
    // The writes are not withdrawn from the loop. Their entries stay with a null socket, so
    // takeLoopEvents can retire them without sending to a deleted page.
    for (auto& w : writes_) {
        if (w.second.socket == ws)
            w.second.socket = nullptr;
    }
    if (why != nullptr)
        std::fprintf(stderr, "qenpanel: dropped a page: %s\n", why);
    ws->abort();
    ws->deleteLater();
    updateShown();
}

// Does nothing for a socket that is null, unknown or already given up, so callers need not check
// after an earlier send.
void PanelServer::send(QWebSocket* ws, const QJsonObject& o)
{
    const auto it = clients_.find(ws);
    if (it == clients_.end() || it->second.socket == nullptr)
        return;
    ws->sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    // A page that stops reading is dropped, not buffered for without end.
    if (ws->bytesToWrite() > s_.clientBacklogBytes) {
        // The drop waits for the event loop because callers such as onWrite still hold a reference
        // to this Client, which erasing now would leave dangling. Clearing socket makes further
        // sends to the page return early until then.
        QTimer::singleShot(0, this, [this, ws] { dropClient(ws, "it stopped reading"); });
        it->second.socket = nullptr;
    }
}

std::vector<Widget> PanelServer::shownWidgets() const
{
    // The set counts a screen once however many pages show it: pages on screens 2, 0 and 2 give
    // the widgets of screen 0, then those of screen 2.
    std::set<int> screens;
    for (const auto& c : clients_)
        screens.insert(c.second.screen);
    if (screens.empty())
        screens.insert(0);
    std::vector<Widget> out;
    for (int s : screens) {
        if (s >= 0 && s < int(project_.screens.size()))
            out.insert(out.end(), project_.screens[size_t(s)].widgets.begin(),
                       project_.screens[size_t(s)].widgets.end());
    }
    return out;
}

// Has to follow a change to the set of pages, a page's screen or the project, or the loop keeps
// the old widget set.
void PanelServer::updateShown()
{
    loop_.show(shownWidgets());
}

void PanelServer::sendHello(QWebSocket* ws)
{
    const Client& c = clients_.at(ws);
    send(ws, QJsonObject{{QStringLiteral("t"), QStringLiteral("hello")},
                         {QStringLiteral("version"), QStringLiteral(QEN_VERSION)},
                         {QStringLiteral("project"), projectToJson(project_)},
                         {QStringLiteral("file"), QFileInfo(s_.projectPath).fileName()},
                         {QStringLiteral("viewOnly"), s_.viewOnly},
                         {QStringLiteral("needToken"), !s_.token.isEmpty()},
                         {QStringLiteral("authorised"), c.authorised},
                         {QStringLiteral("lang"), languageName(c.language)}});
}

// A value is stale by its own flag or when goodNs lies more than staleNs back, 3 seconds by
// default. Text, number and age are left out unless read is set. The age is in milliseconds:
// 2500000000 ns gives 2500.
QJsonObject PanelServer::valueJson(const QString& id, const WidgetState& s, qint64 nowNs) const
{
    QJsonObject o{{QStringLiteral("id"), id},
                  {QStringLiteral("read"), s.read},
                  {QStringLiteral("stale"), s.stale || nowNs - s.goodNs > s_.staleNs}};
    if (s.read) {
        o.insert(QStringLiteral("text"), s.value.text);
        o.insert(QStringLiteral("n"), s.value.number);
        o.insert(QStringLiteral("age"), double((nowNs - s.goodNs) / 1000000));
    }
    return o;
}

QJsonObject PanelServer::lineJson() const
{
    return QJsonObject{{QStringLiteral("t"), QStringLiteral("line")},
                       {QStringLiteral("state"), QLatin1String(panelLineName(line_.state))},
                       {QStringLiteral("text"), line_.text},
                       {QStringLiteral("exchanges"), double(line_.exchanges)},
                       {QStringLiteral("good"), double(line_.good)}};
}

void PanelServer::keepTrendPoints(const std::map<QString, WidgetState>& changed)
{
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (const auto& e : changed) {
        // Unread and stale states add no point, so a failed reading leaves a gap in time and not a
        // repeated value.
        const Widget* w = project_.findWidget(e.first);
        if (w == nullptr || w->type != WidgetType::Trend || !e.second.read || e.second.stale)
            continue;
        auto& points = trends_[e.first];
        points.emplace_back(nowMs, e.second.value.number);
        // With minutes at 10, from lies 600 seconds back. Of points 700, 601 and 5 seconds old,
        // the first goes because the second is also before from; the second stays because the
        // third is inside. Above kMaxTrendPoints the oldest goes regardless, so a fast trend can
        // cover less than its span.
        const qint64 from = nowMs - qint64(w->minutes * kMsPerMinute);
        // The oldest point inside the span keeps the one before it, where the line starts.
        while (points.size() > kMaxTrendPoints || (points.size() > 1 && points[1].first < from))
            points.pop_front();
    }
}

// now comes from the same clock as the stored points, so their age can be worked out without the
// browser's clock. A trend without points sends an empty array.
QJsonObject PanelServer::historyJson(const Widget& w) const
{
    QJsonArray points;
    const auto it = trends_.find(w.id);
    if (it != trends_.end()) {
        for (const auto& p : it->second)
            points.append(QJsonArray{double(p.first), p.second});
    }
    return QJsonObject{{QStringLiteral("t"), QStringLiteral("history")},
                       {QStringLiteral("id"), w.id},
                       {QStringLiteral("now"), double(QDateTime::currentMSecsSinceEpoch())},
                       {QStringLiteral("points"), points}};
}

// Brings a page up to date from stored state, without waiting for the loop. The page's screen must
// be a valid index: onMessage checks it, and useProject resets one past the end. Trend histories
// leave during the walk, ahead of the screen and values messages.
void PanelServer::sendScreenState(QWebSocket* ws)
{
    const Client& c = clients_.at(ws);
    const qint64 now = nowNs();
    QJsonArray list;
    for (const Widget& w : project_.screens[size_t(c.screen)].widgets) {
        const auto it = states_.find(w.id);
        list.append(valueJson(w.id, it == states_.end() ? WidgetState{} : it->second, now));
        if (w.type == WidgetType::Trend)
            send(ws, historyJson(w));
    }
    send(ws, QJsonObject{{QStringLiteral("t"), QStringLiteral("screen")},
                         {QStringLiteral("index"), c.screen}});
    send(ws, QJsonObject{{QStringLiteral("t"), QStringLiteral("values")},
                         {QStringLiteral("list"), list}});
    send(ws, lineJson());
}

// Takes one batch from the loop. Changes on screens nobody has open are stored too, so that
// sendScreenState can supply them later. Write results go out after the values, so when both come
// in one batch the page has the new value before the ok.
void PanelServer::takeLoopEvents()
{
    LoopEvents ev = loop_.take();
    const qint64 now = nowNs();
    for (const auto& e : ev.changed)
        states_[e.first] = e.second;
    keepTrendPoints(ev.changed);
    line_ = ev.line;
    // The sockets are copied out so that this walk holds no iterator into clients_ while send
    // runs.
    std::vector<QWebSocket*> sockets;
    for (const auto& c : clients_)
        sockets.push_back(c.first);
    for (QWebSocket* ws : sockets) {
        const auto it = clients_.find(ws);
        if (it == clients_.end() || it->second.socket == nullptr)
            continue;
        QJsonArray list;
        for (const Widget& w : project_.screens[size_t(it->second.screen)].widgets) {
            const auto changed = ev.changed.find(w.id);
            if (changed != ev.changed.end())
                list.append(valueJson(w.id, changed->second, now));
        }
        if (!list.isEmpty())
            send(ws, QJsonObject{{QStringLiteral("t"), QStringLiteral("values")},
                                 {QStringLiteral("list"), list}});
        if (ev.lineChanged)
            send(ws, lineJson());
    }
    // An id without an entry is passed over. Erasing the entry also frees its place under
    // kMaxOpenWritesPerPage.
    const auto finish = [this](const std::vector<std::pair<quint64, QString>>& list, bool ok) {
        for (const auto& e : list) {
            const auto it = writes_.find(e.first);
            if (it == writes_.end())
                continue;
            if (it->second.socket != nullptr)
                send(it->second.socket,
                     QJsonObject{{QStringLiteral("t"), QStringLiteral("write")},
                                 {QStringLiteral("req"), it->second.req},
                                 {QStringLiteral("id"), it->second.widget},
                                 {QStringLiteral("state"),
                                  ok ? QStringLiteral("ok") : QStringLiteral("failed")},
                                 {QStringLiteral("text"), e.second}});
            writes_.erase(it);
        }
    };
    finish(ev.writesOk, true);
    finish(ev.writesFailed, false);
}

// Shared by onWrite and onSave. View-only is tested first, so the right token does not lift it.
bool PanelServer::writesAllowed(const Client& c, QString* why) const
{
    if (s_.viewOnly) {
        *why = QStringLiteral("the panel is view-only");
        return false;
    }
    if (!c.authorised) {
        *why = QStringLiteral("writes need the panel's token");
        return false;
    }
    return true;
}

// Text that is not a JSON object parses to an empty one and, like an unknown t, gets no answer.
// The handlers take c by reference, which relies on send putting off the removal of a page.
void PanelServer::onMessage(QWebSocket* ws, const QString& text)
{
    const auto it = clients_.find(ws);
    if (it == clients_.end())
        return;
    Client& c = it->second;
    const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString t = m.value(QLatin1String("t")).toString();
    if (t == QLatin1String("screen")) {
        const int index = m.value(QLatin1String("index")).toInt(-1);
        if (index >= 0 && index < int(project_.screens.size())) {
            c.screen = index;
            sendScreenState(ws);
            updateShown();
        }
    } else if (t == QLatin1String("lang")) {
        c.language = m.value(QLatin1String("lang")).toString() == QLatin1String("zh") ? 0 : 1;
    } else if (t == QLatin1String("auth")) {
        c.authorised = !s_.token.isEmpty() &&
                       sameToken(m.value(QLatin1String("token")).toString().toUtf8(), s_.token);
        send(ws, QJsonObject{{QStringLiteral("t"), QStringLiteral("auth")},
                             {QStringLiteral("ok"), c.authorised}});
    } else if (t == QLatin1String("write")) {
        onWrite(c, m);
    } else if (t == QLatin1String("check")) {
        onCheck(c, m);
    } else if (t == QLatin1String("copies")) {
        onCopies(c, m);
    } else if (t == QLatin1String("save")) {
        onSave(c, m);
    } else if (t == QLatin1String("reload")) {
        onReload(c, m);
    }
}

// Checks the request against the project held here: the widget must be writable and on the page's
// current screen, and the value within its limits. An accepted write is answered with pending,
// then with ok or failed from takeLoopEvents; a refused one gets a single answer. req is sent back
// as it came, so the page can match answers to requests.
void PanelServer::onWrite(Client& c, const QJsonObject& m)
{
    const QJsonValue req = m.value(QLatin1String("req"));
    const QString id = m.value(QLatin1String("id")).toString();
    const auto refuse = [&](const QString& why) {
        send(c.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("write")},
                                   {QStringLiteral("req"), req},
                                   {QStringLiteral("id"), id},
                                   {QStringLiteral("state"), QStringLiteral("refused")},
                                   {QStringLiteral("text"), why}});
    };
    QString why;
    if (!writesAllowed(c, &why))
        return refuse(why);
    const Widget* w = nullptr;
    for (const Widget& x : project_.screens[size_t(c.screen)].widgets) {
        if (x.id == id)
            w = &x;
    }
    if (w == nullptr || !isWritable(*w))
        return refuse(QStringLiteral("no widget '%1' to write on this screen").arg(id));
    qint64 v = 0;
    if (!integral(m.value(QLatin1String("value")), &v))
        return refuse(QStringLiteral("the value must be a whole number"));
    if (w->type != WidgetType::Entry && v != 0 && v != 1)
        return refuse(QStringLiteral("a bit takes 0 or 1"));
    if (w->type == WidgetType::Entry && v > w->max)
        return refuse(QStringLiteral("%1 is above the highest value, %2").arg(v).arg(w->max));
    if (w->type == WidgetType::Entry && v < w->min)
        return refuse(QStringLiteral("%1 is below the lowest value, %2").arg(v).arg(w->min));
    // Writes of closed pages have a null socket and do not count here. With 64 open, the next is
    // refused.
    int open = 0;
    for (const auto& ow : writes_)
        open += ow.second.socket == c.socket ? 1 : 0;
    if (open >= kMaxOpenWritesPerPage)
        return refuse(QStringLiteral("%1 writes of this page are still open").arg(open));
    PanelWrite pw;
    pw.id = nextWrite_++;
    pw.widget = *w;
    pw.value = v;
    // Recorded before submit, so that the result finds its entry, and pending is sent before
    // submit so that it precedes the result.
    writes_[pw.id] = OpenWrite{c.socket, req, id};
    send(c.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("write")},
                               {QStringLiteral("req"), req},
                               {QStringLiteral("id"), id},
                               {QStringLiteral("state"), QStringLiteral("pending")}});
    loop_.submit(std::move(pw));
}

// Tries a widget without touching project_; w is thrown away. The language comes from this message
// and not from the page's stored one.
void PanelServer::onCheck(Client& c, const QJsonObject& m)
{
    const int language = m.value(QLatin1String("lang")).toString() == QLatin1String("zh") ? 0 : 1;
    Widget w;
    QString message;
    const bool ok = readCheckedWidget(api_, m.value(QLatin1String("widget")).toObject(), language,
                                      &w, &message);
    (void)c;
    send(c.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("check")},
                               {QStringLiteral("req"), m.value(QLatin1String("req"))},
                               {QStringLiteral("ok"), ok},
                               {QStringLiteral("text"), message}});
}

// Works out addresses for the page and leaves project_ alone. The steps stop at the first failure,
// whose text is sent. A missing count reads as 0 and fails the range check, while a missing step
// reads as 1.
void PanelServer::onCopies(Client& c, const QJsonObject& m)
{
    const int language = m.value(QLatin1String("lang")).toString() == QLatin1String("zh") ? 0 : 1;
    Widget w;
    QString error, prompt;
    QStringList addresses;
    const int copies = m.value(QLatin1String("copies")).toInt(0);
    const int step = m.value(QLatin1String("step")).toInt(1);
    bool ok =
        readCheckedWidget(api_, m.value(QLatin1String("widget")).toObject(), language, &w, &error);
    if (ok && (copies < 1 || copies > kMaxCopies)) {
        error = QStringLiteral("copies go from 1 to %1").arg(kMaxCopies);
        ok = false;
    }
    ok = ok && copyAddresses(panelApi_, w, copies, step, language, &addresses, &prompt, &error);
    send(c.socket,
         QJsonObject{{QStringLiteral("t"), QStringLiteral("copies")},
                     {QStringLiteral("req"), m.value(QLatin1String("req"))},
                     {QStringLiteral("ok"), ok},
                     {QStringLiteral("text"), error},
                     {QStringLiteral("prompt"), prompt},
                     {QStringLiteral("addresses"), QJsonArray::fromStringList(addresses)}});
}

// Parses, writes to disk, then puts to use, in that order, so a failure in the first two leaves
// project_ as it was. What is saved is the parsed project, not the page's raw JSON.
void PanelServer::onSave(Client& c, const QJsonObject& m)
{
    const QJsonValue req = m.value(QLatin1String("req"));
    const auto answer = [&](bool ok, const QString& text) {
        send(c.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("saved")},
                                   {QStringLiteral("req"), req},
                                   {QStringLiteral("ok"), ok},
                                   {QStringLiteral("text"), text}});
    };
    QString why;
    if (!writesAllowed(c, &why))
        return answer(false, why);
    Project p;
    const QByteArray json =
        QJsonDocument(m.value(QLatin1String("project")).toObject()).toJson(QJsonDocument::Compact);
    if (!parseProject(api_, json, s_.projectPath, c.language, &p, &why))
        return answer(false, why);
    if (!saveProject(p, s_.projectPath, &why))
        return answer(false, why);
    // Answered before useProject, whose hello to the pages would otherwise arrive ahead of the
    // result.
    answer(true, QStringLiteral("saved to %1").arg(QFileInfo(s_.projectPath).fileName()));
    useProject(std::move(p));
}

// When the file does not load, the running project stays and the page gets the reason.
void PanelServer::onReload(Client& c, const QJsonObject& m)
{
    Project p;
    QString why;
    const bool ok = loadProject(api_, s_.projectPath, c.language, &p, &why);
    send(c.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("loaded")},
                               {QStringLiteral("req"), m.value(QLatin1String("req"))},
                               {QStringLiteral("ok"), ok},
                               {QStringLiteral("text"), why}});
    if (ok)
        useProject(std::move(p));
}

void PanelServer::useProject(Project p)
{
    project_ = std::move(p);
    // A trend that changed its address or span starts afresh.
    trends_.clear();
    std::vector<QWebSocket*> sockets;
    for (auto& c : clients_) {
        // A page on index 4 goes back to 0 if the new project has 3 screens. This is settled for
        // all pages before the first send, because sendScreenState indexes the screens with it.
        if (c.second.screen >= int(project_.screens.size()))
            c.second.screen = 0;
        sockets.push_back(c.first);
    }
    // hello carries the new project and goes first, since the screen state refers to its widgets
    // by id.
    for (QWebSocket* ws : sockets) {
        if (clients_.count(ws) != 0)
            sendHello(ws);
        if (clients_.count(ws) != 0)
            sendScreenState(ws);
    }
    updateShown();
}
