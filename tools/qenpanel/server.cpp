// HTTP for the page's files, the WebSocket for everything live.
// SPDX-License-Identifier: MIT
#include "server.h"

#include "driverApi.h"
#include "log.h"
#include "panelDriver.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace qenpanel
{

using namespace hostcore;

namespace
{

// This is also the socket's read buffer size and the length peeked, so a head that fills it
// without an empty line can never grow further. That is why onRequestBytes refuses at this size
// instead of waiting for more.
constexpr int kMaxRequestHead = 8192;
// A request's headers come whole within this time, or the connection goes:
// slow senders must not hold the slots of page fetches.
constexpr int kHeaderDeadlineMs = 5000;
// Frames and messages from a page, before and after its token alike: a
// saved project is the largest message a page sends.
constexpr quint64 kMaxMessageBytes = 256 * 1024;
// 192 KiB is 196608 bytes; with 4096 for the fields around the project that makes 200704, below
// the 262144 of a message. Raise one limit and this line shows whether the other must follow.
static_assert(kMaxProjectJsonBytes + 4096 < int(kMaxMessageBytes), "a save fits in a message");
// onCopies runs the driver's check once for each copy, so this also bounds the work one message
// can cause.
constexpr int kMaxCopies = 256;
// A page waits for its writes one at a time in practice; more than this
// open at once is a page gone wrong, and is not queued without end.
constexpr int kMaxOpenWritesPerPage = 64;
// Writes waiting for the line or on it, whichever pages asked for them.
constexpr int kMaxOpenWrites = 128;
// Connections that have not yet sent a whole request, in all and per peer;
// past either the oldest of them goes, so a new fetch is always served.
constexpr size_t kMaxRequestSockets = 128;
// Checked before the limit for all, so a peer that opens many connections pushes out its own
// oldest one and not another peer's.
constexpr int kMaxRequestSocketsPerPeer = 32;
// Bytes waiting for all pages together; past it the page with the most
// waiting is dropped. A new project goes out to pages only while less than
// kHelloBudget waits.
constexpr qint64 kMaxBytesWaiting = 24 * 1024 * 1024;
// Compared with bytesWaiting() before each project is sent, not after, so the total may pass it by
// one project and its screen's state.
constexpr qint64 kHelloBudget = 4 * 1024 * 1024;
// With a ping timeout of 9000 ms a ping goes out every 3000 ms, so one lost or late answer does
// not cost a page its connection.
constexpr int kPingsPerTimeout = 3;
// A held button is released at the first check at or after its limit, so it may stay pressed about
// this much longer than maxPressMs.
constexpr int kPressCheckMs = 50;
// Kept in memory per trend. A trend that gathers more within its time span loses its oldest points
// first, so it then shows less than the span.
constexpr size_t kMaxTrendPoints = 4000;
// The timer is needed beside the loop's own events: a value also becomes too old to judge by time
// passing, when no event comes at all.
constexpr int kAlarmCheckMs = 250;
constexpr int kHistoryFlushMs = 1000;
// Both the number of rows when a page names none and the most it can ask for.
constexpr int kAlarmHistoryPage = 50;

// A trend's samples in the history file belong to what it showed: another
// address or format under the same id starts afresh.
QString trendKey(const Widget& w)
{
    // Widget t1 at D100 gives "t1|D100|" and then the format's name. All three go in with a single
    // arg call, so a "%2" typed inside an id is kept as text and not replaced.
    return QStringLiteral("%1|%2|%3").arg(w.id, w.address, QLatin1String(formatName(w.format)));
}
// A trend's point with this value marks where a gap starts: not polled, or not current.
const double kTrendGap = std::numeric_limits<double>::quiet_NaN();
constexpr qint64 kMsPerMinute = 60000;
constexpr qint64 kNsPerMs = 1000000;

// One path a browser may ask for, the built-in Qt resource that answers it and its content type.
// Request paths are only compared with this table and never made into a file name, so a new page
// file needs its own row.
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

// Builds a whole response in one piece. For a HEAD request the length is still that of the body
// while the body is left out, as HTTP asks. "Connection: close" matches the callers, who close the
// socket after each answer.
QByteArray httpResponse(int code, const char* reason, const char* type, const QByteArray& body,
                        bool head)
{
    QByteArray r = "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\n";
    r += "Content-Type: " + QByteArray(type) + "\r\n";
    r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    r += "Cache-Control: no-store\r\nConnection: close\r\nX-Frame-Options: DENY\r\n";
    // With this policy the browser runs no inline script or style and loads nothing from other
    // hosts, so the page's code must stay in its own files. Images may also be given as data:
    // URLs.
    r += "Content-Security-Policy: default-src 'self'; connect-src 'self'; "
         "img-src 'self' data:\r\n\r\n";
    if (!head)
        r += body;
    return r;
}

// SHA-256 in hex of the file's bytes as they are on disk, so even a change of spaces counts as an
// edit. A file that cannot be opened gives an empty hash.
QByteArray fileHash(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxProjectFileBytes)
        return QByteArray();
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// Takes a JSON number only if it is whole: 3 and 3.0 pass, 2.5 does not, and neither does true or
// "3". *out is set only on success.
bool integral(const QJsonValue& v, qint64* out)
{
    // The default of 0.5 is what a value that is no number becomes, and being a fraction it cannot
    // pass for a whole one. The bounds below are 2 to the power 32 each way, wide enough for
    // signed and unsigned 32-bit values; narrower limits are the caller's task.
    const double d = v.toDouble(0.5);
    if (!v.isDouble() || d != double(qint64(d)) || d < -4294967296.0 || d > 4294967296.0)
        return false;
    *out = qint64(d);
    return true;
}

// The codes are those of the driver: 0 is Chinese, and whatever else is given counts as English.
QString languageName(int language)
{
    return language == 0 ? QStringLiteral("zh") : QStringLiteral("en");
}

} // namespace

// Sets up everything but the listening, which waits for listen(). ws_ opens no port of its own:
// onRequestBytes hands it the sockets that ask for an upgrade, so pages and WebSockets share one
// port. The loop's wakeFd() must be valid here, because the notifier is made from it and is how
// results of the loop reach this object.
PanelServer::PanelServer(const DriverApi& api, const PanelDriverApi& panelApi, PanelLoop& loop,
                         Project project, const ServerSettings& s)
    : api_(api), panelApi_(panelApi), loop_(loop), project_(std::move(project)), s_(s),
      ws_(QStringLiteral("qenpanel"), QWebSocketServer::NonSecureMode),
      loopEvents_(new QSocketNotifier(loop.wakeFd(), QSocketNotifier::Read, this)),
      allow_(s.listenHost, s.allowHosts)
{
    connect(&tcp_, &QTcpServer::newConnection, this, &PanelServer::onTcpConnection);
    connect(&ws_, &QWebSocketServer::newConnection, this, &PanelServer::onWebSocket);
    connect(loopEvents_, &QSocketNotifier::activated, this, &PanelServer::takeLoopEvents);
    connect(&pingTimer_, &QTimer::timeout, this, &PanelServer::pingPages);
    pingTimer_.start(s_.pingTimeoutMs / kPingsPerTimeout);
    connect(&pressTimer_, &QTimer::timeout, this, &PanelServer::checkPressTimes);
    pressTimer_.start(kPressCheckMs);
    // The project's text is kept ready because each hello carries it. It has to be made again
    // whenever project_ changes, as useProject does.
    projectText_ = QJsonDocument(projectToJson(project_)).toJson(QJsonDocument::Compact);
    fileHash_ = fileHash(s_.projectPath);
    connect(&alarmTimer_, &QTimer::timeout, this, &PanelServer::evaluateAlarms);
    alarmTimer_.start(kAlarmCheckMs);
    connect(&historyTimer_, &QTimer::timeout, this, &PanelServer::flushHistory);
    historyTimer_.start(kHistoryFlushMs);
    // Needs project_, which names the trends and their spans, and comes before any page can
    // connect, so the first page already gets the old points.
    loadTrendHistory();
    // The loop starts with what no page shows yet: the first screen.
    for (const Widget& w : shownWidgets()) {
        // updateShown has not run yet, so the set is filled by hand. Without it keepTrendPoints
        // would take these trends for ones no longer polled and store gaps in place of their first
        // values.
        if (w.type == WidgetType::Trend)
            shownTrends_.insert(w.id);
    }
}

PanelServer::~PanelServer()
{
    // The pages go first, quietly: their disconnection must not reach a
    // server whose members are already gone.
    for (auto& c : clients_) {
        // abort() can emit disconnected, which would run dropClient and erase from clients_ while
        // this loop walks it. So the signals are cut first.
        disconnect(c.first, nullptr, this, nullptr);
        c.first->abort();
        delete c.first;
    }
    clients_.clear();
    // Connections still open are the server's children and go after the
    // members they would report to.
    for (QTcpSocket* r : tcp_.findChildren<QTcpSocket*>())
        disconnect(r, nullptr, this, nullptr);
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
    // One newConnection signal may stand for several waiting connections, so all are taken until
    // none is left.
    while (QTcpSocket* s = tcp_.nextPendingConnection())
        admitRequest(s);
}

// A new connection always gets in: past the caps the oldest unfinished
// request of the same peer, or of all, makes room.
void PanelServer::admitRequest(QTcpSocket* s)
{
    // requests_ is in order of arrival, so the first socket found from this peer is its oldest.
    // The test below counts the peer's sockets and picks that first one in the same step.
    const QHostAddress peer = s->peerAddress();
    int fromPeer = 0;
    QTcpSocket* oldestOfPeer = nullptr;
    for (QTcpSocket* r : requests_) {
        if (r->peerAddress() == peer && fromPeer++ == 0)
            oldestOfPeer = r;
    }
    QTcpSocket* evict = nullptr;
    // Both limits are tested before the new socket is added: at 32 from one peer one goes and one
    // comes, and the count stays at 32. Only if the peer is below its own limit can the oldest of
    // all be chosen.
    if (fromPeer >= kMaxRequestSocketsPerPeer)
        evict = oldestOfPeer;
    else if (requests_.size() >= kMaxRequestSockets)
        evict = requests_.front();
    if (evict != nullptr) {
        // Taken off the list before the abort, so the list never holds a socket on its way out.
        // The later destroyed signal finds nothing to remove, which does no harm.
        forgetRequest(evict);
        evict->abort();
        evict->deleteLater();
    }
    requests_.push_back(s);
    // Only the head is looked at; the kernel holds the rest back.
    s->setReadBufferSize(kMaxRequestHead);
    // Covers each way a socket can end before its request is whole. By then the socket is half
    // destroyed, so forgetRequest may only compare the pointer and must not use it.
    connect(s, &QObject::destroyed, this, [this, s] { forgetRequest(s); });
    connect(s, &QTcpSocket::readyRead, this, [this, s] { onRequestBytes(s); });
    connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    // A request that never completes does not hold its socket for ever.
    QTimer::singleShot(kHeaderDeadlineMs, s, [s] {
        // The timer has the socket as its context and so dies with it. The property is set by
        // onRequestBytes when the socket becomes a WebSocket; without it every page would be cut
        // off after the deadline.
        if (!s->property("upgraded").toBool())
            s->abort();
    });
}

// Called on eviction, when the head is complete and on destruction, so the same socket may come
// more than once. One that is not on the list is ignored.
void PanelServer::forgetRequest(QTcpSocket* s)
{
    const auto it = std::find(requests_.begin(), requests_.end(), s);
    if (it != requests_.end())
        requests_.erase(it);
}

void PanelServer::refuse(QTcpSocket* s, int code, const char* reason, const QByteArray& text)
{
    // A socket closed with unread bytes can make TCP send a reset, and the browser may then lose
    // the answer. So what has arrived is read and thrown away first.
    s->read(s->bytesAvailable());
    // Bytes that come after the refusal must not start a second reading of the same request and a
    // second answer.
    disconnect(s, &QTcpSocket::readyRead, this, nullptr);
    s->write(httpResponse(code, reason, "text/plain", text, false));
    s->disconnectFromHost();
}

// Runs on each readyRead and looks at the head from its start again until the empty line is there.
// A complete request then goes one of three ways: refused, handed to the WebSocket server with its
// bytes still unread, or consumed and answered with a file.
void PanelServer::onRequestBytes(QTcpSocket* s)
{
    // Peek only: an upgrade leaves the handshake for the WebSocket server.
    const QByteArray head = s->peek(kMaxRequestHead);
    const int end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        // Below the limit the rest may still come, so nothing is answered and the next readyRead
        // tries again. At the limit the buffer is full and waiting would only end at the deadline.
        if (head.size() >= kMaxRequestHead)
            refuse(s, 431, "Request Header Fields Too Large", "request too large\n");
        return;
    }
    // The caps count unfinished requests only. From here the socket can no longer be evicted while
    // it is being answered or upgraded.
    forgetRequest(s);
    // Split at the line feed alone; the carriage return that stays at the end of each line goes
    // with trimmed(). The first line, such as "GET /panel.js HTTP/1.1", then gives the method and
    // the path as its first two words.
    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    QByteArray upgrade, origin, host;
    bool twoHosts = false;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // Header names are compared in lower case because HTTP ignores their case.
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (name == "upgrade")
            upgrade = value.toLower();
        else if (name == "origin")
            origin = value;
        else if (name == "host") {
            // A second Host line after a filled one marks the request as ambiguous. It is refused
            // whatever the names are, so the name that was checked is the only one there.
            twoHosts = twoHosts || !host.isEmpty();
            host = value;
        }
    }
    // Only requests that name this panel: a page of another site reaching
    // it under its own name (DNS rebinding) gets nothing.
    if (twoHosts || !allow_.allowsHost(host))
        return refuse(s, 403, "Forbidden", "unknown host name; see --allow-host\n");
    const QByteArray method = request.value(0);
    QByteArray path = request.value(1);
    // The query is cut off, so "/panel.js?v=2" finds the same file as "/panel.js".
    path = path.left(path.indexOf('?') >= 0 ? path.indexOf('?') : path.size());
    // A GET for /ws without the upgrade header goes on to serveFile, which has no such path and
    // answers 404.
    if (method == "GET" && path == "/ws" && upgrade == "websocket") {
        // Only a page served from this panel may open the WebSocket.
        if (!allow_.allowsOrigin(origin, host))
            return refuse(s, 403, "Forbidden", "foreign or missing origin\n");
        // From here the socket belongs to the WebSocket. This server's own handlers must go first:
        // the one for readyRead would parse frames as a request, and the deleteLater on disconnect
        // would delete the socket while the WebSocket still uses it.
        disconnect(s, &QTcpSocket::readyRead, this, nullptr);
        disconnect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        disconnect(s, &QObject::destroyed, this, nullptr);
        s->setReadBufferSize(0); // the WebSocket's own caps hold from here
        // Tells the header deadline timer, which is still running, to leave this socket alone.
        s->setProperty("upgraded", true);
        // The handshake was only peeked at, so the WebSocket server can still read it whole from
        // the socket. The finished page comes back through onWebSocket.
        ws_.handleConnection(s);
        return;
    }
    // The head is taken out of the buffer for the same reason as in refuse: unread bytes at
    // closing could cost the answer.
    s->read(end + 4);
    disconnect(s, &QTcpSocket::readyRead, this, nullptr);
    if (method != "GET" && method != "HEAD")
        return refuse(s, 405, "Method Not Allowed", "GET only\n");
    serveFile(s, path, method == "HEAD");
}

// Writes the answer and then asks for the close; disconnectFromHost() first sends what is still
// waiting, so the file is not cut short.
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

// The page limit never locks a new page out: the page silent longest goes,
// one without the token before one with it.
void PanelServer::makeRoomForPage()
{
    // Called before the new page is added, so one page dropped is enough to stay within the limit.
    // maxClients must be at least 1, because with no pages there is none to choose.
    if (int(clients_.size()) < s_.maxClients)
        return;
    // Orders pages by who should go first. A page without the token that spoke a second ago still
    // goes before one with the token that was silent for an hour. spokeNs moves with messages
    // only, so answering pings does not make a page less silent.
    const auto quieter = [](const auto& a, const auto& b) {
        if (a.second.authorised != b.second.authorised)
            return !a.second.authorised;
        return a.second.spokeNs < b.second.spokeNs;
    };
    const auto it = std::min_element(clients_.begin(), clients_.end(), quieter);
    dropClient(it->first, QStringLiteral("the page limit was reached and it was silent longest"));
}

void PanelServer::onWebSocket()
{
    while (QWebSocket* ws = ws_.nextPendingConnection()) {
        // dropClient removes the page from clients_ at once, so there is room before the new entry
        // is made below.
        makeRoomForPage();
        ws->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
        ws->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
        Client c;
        c.socket = ws;
        c.language = s_.language;
        // Without a token set there is nothing to prove, and each page may write from the start
        // unless the panel is view-only.
        c.authorised = s_.token.isEmpty();
        c.peer = ws->peerAddress();
        // Both times start at now; otherwise a new page would look silent for ages and be the next
        // one dropped.
        c.heardNs = c.spokeNs = nowNs();
        // The entry must exist before the first send, because sendText ignores sockets it does not
        // find in clients_.
        clients_[ws] = c;
        connect(ws, &QWebSocket::textMessageReceived, this,
                [this, ws](const QString& text) { onMessage(ws, text); });
        connect(ws, &QWebSocket::binaryMessageReceived, this,
                [this, ws] { dropClient(ws, QStringLiteral("it sent a binary message")); });
        // A pong proves only that the connection lives, so it moves heardNs and not spokeNs. The
        // page is looked up by its key because it may have gone in the meantime.
        connect(ws, &QWebSocket::pong, this, [this, ws] {
            const auto it = clients_.find(ws);
            if (it != clients_.end())
                it->second.heardNs = nowNs();
        });
        // Drives the sending of a new project: each time some page has taken bytes, sendHellos
        // tries again with the pages that still wait.
        connect(ws, &QWebSocket::bytesWritten, this, [this] {
            if (hellosOwed_)
                sendHellos();
        });
        connect(ws, &QWebSocket::disconnected, this,
                [this, ws] { dropClient(ws, QStringLiteral("it disconnected")); });
        // The hello brings the project, which the page needs to make sense of the state that
        // follows. updateShown comes last, as the new page may have changed which screens are
        // shown.
        sendHello(ws);
        sendScreenState(ws);
        updateShown();
    }
}

void PanelServer::pingPages()
{
    const qint64 now = nowNs();
    // Collected first and dropped afterwards, because dropClient erases from clients_ and would
    // upset the loop over it.
    std::vector<QWebSocket*> silent;
    for (auto& c : clients_) {
        if (now - c.second.heardNs > qint64(s_.pingTimeoutMs) * kNsPerMs)
            silent.push_back(c.first);
        else
            c.first->ping();
    }
    for (QWebSocket* ws : silent)
        dropClient(ws, QStringLiteral("it answered no ping for %1 ms").arg(s_.pingTimeoutMs));
}

// A momentary button is never left pressed by the panel: released when its
// page goes, and when held longer than the project allows.
void PanelServer::releaseHeld(Client& c, const QString& id, const QString& why)
{
    // The id must be the caller's own copy and not the key inside held, since the entry is erased
    // first and the id is used again below. This is why the callers gather ids in a vector.
    c.held.erase(id);
    // Looked up in the running project, so useProject has to call this before it puts the new
    // project in place. If the widget is gone or is no push there is no address to release.
    const Widget* w = project_.findWidget(id);
    if (w == nullptr || w->type != WidgetType::Push)
        return;
    PanelWrite pw;
    pw.id = nextWrite_++;
    pw.widget = *w;
    pw.value = 0;
    const QString release = QStringLiteral("released push '%1' (%2): %3").arg(id, w->address, why);
    // The filled release text marks this write as the panel's own. dropClient then does not cancel
    // it, and its outcome goes to the log and not to a page. The socket is null when the page has
    // already gone.
    writes_[pw.id] = OpenWrite{c.socket, QJsonValue(), id, release};
    loop_.submit(std::move(pw));
}

// Compares how long each button has been held with its widget's own maxPressMs, and both releases
// it and tells the page. Ids are gathered first because releaseHeld erases from the map being
// read.
void PanelServer::checkPressTimes()
{
    const qint64 now = nowNs();
    for (auto& c : clients_) {
        std::vector<QString> over;
        for (const auto& h : c.second.held) {
            const Widget* w = project_.findWidget(h.first);
            // Widened to 64 bits before the multiplication: the default of 10000 ms is 10000000000
            // ns, too much for 32 bits. A widget that is no longer found gets a limit of 0 and is
            // let go at once.
            const qint64 limit = qint64(w != nullptr ? w->maxPressMs : 0) * kNsPerMs;
            if (now - h.second >= limit)
                over.push_back(h.first);
        }
        for (const QString& id : over) {
            const Widget* w = project_.findWidget(id);
            const QString why =
                QStringLiteral("held longer than %1 ms").arg(w != nullptr ? w->maxPressMs : 0);
            releaseHeld(c.second, id, why);
            send(c.first, QJsonObject{{QStringLiteral("t"), QStringLiteral("released")},
                                      {QStringLiteral("id"), id},
                                      {QStringLiteral("text"), why}});
        }
    }
}

// Takes a page out in a fixed order: its writes are detached, the entry is erased, its held
// buttons are released and its socket is closed. A second call for the same page finds no entry
// and does nothing, so several causes may each ask for the drop.
void PanelServer::dropClient(QWebSocket* ws, const QString& why)
{
    const auto it = clients_.find(ws);
    if (it == clients_.end())
        return;
    // Its writes that have not gone out end with it; its buttons are released.
    std::vector<quint64> unsent;
    for (auto& w : writes_) {
        if (w.second.socket != ws)
            continue;
        // The entry stays in writes_ until the loop reports how the write ended, but with no
        // socket nobody is answered. Releases are left out of the list to cancel, because they
        // must still reach the PLC.
        w.second.socket = nullptr;
        if (w.second.release.isEmpty())
            unsent.push_back(w.first);
    }
    loop_.cancel(unsent, QStringLiteral("not sent: its page has gone"));
    // A copy, since the list of held buttons is needed after the entry is erased. Its socket is
    // cleared so the releases below do not point to a page that is going.
    Client c = it->second;
    c.socket = nullptr;
    clients_.erase(it);
    std::vector<QString> held;
    for (const auto& h : c.held)
        held.push_back(h.first);
    for (const QString& id : held)
        releaseHeld(c, id, QStringLiteral("its page went (%1)").arg(why));
    // A page that simply left is not worth a warning. The text must stay the same as the one
    // onWebSocket passes for the disconnected signal.
    if (why != QLatin1String("it disconnected"))
        logLine(LogLevel::Warning, QStringLiteral("dropped a page: %1").arg(why));
    // Cut before the abort, so that its disconnected signal does not lead back into this method.
    disconnect(ws, nullptr, this, nullptr);
    ws->abort();
    ws->deleteLater();
    // The page may have been the only one on its screen, so the loop's read list and the trends
    // that are polled are worked out again.
    updateShown();
}

qint64 PanelServer::bytesWaiting() const
{
    qint64 n = 0;
    for (const auto& c : clients_)
        n += c.first->bytesToWrite();
    return n;
}

void PanelServer::send(QWebSocket* ws, const QJsonObject& o)
{
    sendText(ws, QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Sends one message and then judges whether pages are taking what they get. It never removes a
// page itself, so callers may loop over clients_ or hold a Client reference while they send.
void PanelServer::sendText(QWebSocket* ws, const QByteArray& text)
{
    const auto it = clients_.find(ws);
    // A null socket marks a page already chosen to be dropped; it gets nothing more.
    if (it == clients_.end() || it->second.socket == nullptr)
        return;
    // Measured before the new message is added, so a single large message cannot by itself make
    // its page look stuck.
    const qint64 before = ws->bytesToWrite();
    ws->sendTextMessage(QString::fromUtf8(text));
    // A page that stops reading is dropped, not buffered for without end;
    // what a page gets at once when it comes (the project and its screen's
    // state, at most two messages) never counts against it.
    const qint64 allowed = s_.clientBacklogBytes + 2 * qint64(kMaxMessageBytes);
    const char* why = nullptr;
    if (before > allowed)
        why = "it stopped reading";
    else if (bytesWaiting() > kMaxBytesWaiting)
        why = "the pages together stopped reading";
    if (why == nullptr)
        return;
    QWebSocket* victim = ws;
    // Here the page itself is within its limit and it is the total that is too high, so the page
    // with the most bytes waiting pays for it. A page over its own limit remains the one to go.
    if (before <= allowed) {
        for (const auto& c : clients_) {
            if (c.first->bytesToWrite() > victim->bytesToWrite())
                victim = c.first;
        }
    }
    const QString text2 = QLatin1String(why);
    // Marked now and dropped on the next turn of the event loop, because the caller may be in the
    // middle of a loop over clients_.
    clients_.at(victim).socket = nullptr;
    QTimer::singleShot(0, this, [this, victim, text2] { dropClient(victim, text2); });
}

// Lists what the loop should read: the widgets of each screen some page shows, then the sources of
// the alarms. A screen shown by five pages is listed once, and the set keeps the screens in index
// order, so equal situations give equal lists.
std::vector<Widget> PanelServer::shownWidgets() const
{
    std::set<int> screens;
    for (const auto& c : clients_)
        screens.insert(c.second.screen);
    // With no page connected the first screen is read all the same, so its trends go on and its
    // values are there for the next page.
    if (screens.empty())
        screens.insert(0);
    std::vector<Widget> out;
    for (int s : screens) {
        if (s >= 0 && s < int(project_.screens.size()))
            out.insert(out.end(), project_.screens[size_t(s)].widgets.begin(),
                       project_.screens[size_t(s)].widgets.end());
    }
    // Alarms are watched whatever the pages show.
    for (const Alarm& a : project_.alarms)
        out.push_back(a.source);
    return out;
}

// To be called after each change to which screens are shown or to the project. It closes the
// trends that are no longer read and gives the loop its new list.
void PanelServer::updateShown()
{
    const std::vector<Widget> shown = shownWidgets();
    std::set<QString> trends;
    for (const Widget& w : shown) {
        if (w.type == WidgetType::Trend)
            trends.insert(w.id);
    }
    // A trend no longer polled has a gap from now until it is polled again.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (const QString& id : shownTrends_) {
        if (trends.count(id) == 0)
            breakTrend(id, nowMs);
    }
    shownTrends_ = std::move(trends);
    loop_.show(shown);
}

// Ends a trend's line with one gap. A trend without points or already ending in a gap is left
// alone, so repeated calls add nothing. The gap goes to the history file too, so the line is
// broken there in the same place after a restart.
void PanelServer::breakTrend(const QString& id, qint64 nowMs)
{
    const auto it = trends_.find(id);
    if (it != trends_.end() && !it->second.empty() && !std::isnan(it->second.back().second)) {
        it->second.emplace_back(nowMs, kTrendGap);
        const Widget* w = project_.findWidget(id);
        if (s_.history != nullptr && w != nullptr)
            s_.history->addSample(trendKey(*w), nowMs, kTrendGap);
    }
}

// After a restart a trend starts with what the history file has of its span,
// and a gap for the time the panel was not running.
void PanelServer::loadTrendHistory()
{
    if (s_.history == nullptr || !s_.history->isOn())
        return;
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (const Screen& s : project_.screens) {
        for (const Widget& w : s.widgets) {
            if (w.type != WidgetType::Trend)
                continue;
            // The span is turned from minutes into milliseconds: the default 5.0 gives 300000, and
            // only samples from then on are asked for.
            const auto kept =
                s_.history->samples(trendKey(w), nowMs - qint64(w.minutes * kMsPerMinute));
            auto& points = trends_[w.id];
            // When the file has more than the cap, the newest points are kept: of 5000 samples the
            // first 1000 are skipped.
            points.assign(kept.size() > kMaxTrendPoints ? kept.end() - kMaxTrendPoints
                                                        : kept.begin(),
                          kept.end());
            if (!points.empty() && !std::isnan(points.back().second))
                points.emplace_back(nowMs, kTrendGap);
        }
    }
}

void PanelServer::keepAlarmEvents(const std::vector<AlarmEvent>& events)
{
    // The English text is stored with the event, so the history stays readable when the alarm is
    // later changed or taken out of the project. An alarm no longer found is stored with an empty
    // text.
    for (const AlarmEvent& e : events) {
        const Alarm* a = project_.findAlarm(e.id);
        if (s_.history != nullptr)
            s_.history->addAlarmEvent(e.atMs, e.id, QLatin1String(alarmEventName(e.kind)), e.by,
                                      a != nullptr ? a->textEn : QString());
    }
}

void PanelServer::flushHistory()
{
    if (s_.history == nullptr || !s_.history->isOn() ||
        s_.history->flush(QDateTime::currentMSecsSinceEpoch()))
        return;
    // The file stopped taking rows: said once, here and on every page.
    logLine(LogLevel::Warning, s_.history->status());
    // This message has the same "t" as the one with a trend's points, but it carries a status and
    // no id.
    sendToAll(QJsonObject{{QStringLiteral("t"), QStringLiteral("history")},
                          {QStringLiteral("status"), s_.history->status()}});
}

void PanelServer::sendHello(QWebSocket* ws)
{
    // The page must be in clients_, since at() throws for an unknown one.
    const Client& c = clients_.at(ws);
    QByteArray text =
        QJsonDocument(QJsonObject{{QStringLiteral("t"), QStringLiteral("hello")},
                                  {QStringLiteral("version"), QStringLiteral(QEN_VERSION)},
                                  {QStringLiteral("projectVersion"), projectVersion_},
                                  {QStringLiteral("fileHash"), QLatin1String(fileHash_)},
                                  {QStringLiteral("file"), QFileInfo(s_.projectPath).fileName()},
                                  {QStringLiteral("viewOnly"), s_.viewOnly},
                                  {QStringLiteral("needToken"), !s_.token.isEmpty()},
                                  {QStringLiteral("authorised"), c.authorised},
                                  {QStringLiteral("lang"), languageName(c.language)},
                                  {QStringLiteral("history"), s_.history != nullptr
                                                                  ? s_.history->status()
                                                                  : QStringLiteral("history off")}})
            .toJson(QJsonDocument::Compact);
    // The project is made into text once, whatever the number of pages.
    text.chop(1);
    // The closing brace was cut off just above, and the ready text is joined on: {"t":"hello"}
    // would become {"t":"hello","project":{...}}. This works because the compact form ends with
    // the brace and the object is not empty.
    text += ",\"project\":" + projectText_ + '}';
    sendText(ws, text);
}

// A new project goes to the pages as fast as they take it, never all of its
// copies at once.
void PanelServer::sendHellos()
{
    // Cleared first and set again only if the budget stops the round, so bytesWritten calls this
    // method no longer than some page still waits.
    hellosOwed_ = false;
    std::vector<QWebSocket*> owed;
    for (const auto& c : clients_) {
        if (c.second.owesHello)
            owed.push_back(c.first);
    }
    for (QWebSocket* ws : owed) {
        const auto it = clients_.find(ws);
        if (it == clients_.end())
            continue;
        // Tested anew before each page. Those not reached keep owesHello and so get no values
        // either; the next bytesWritten goes on with them.
        if (bytesWaiting() > kHelloBudget) {
            hellosOwed_ = true;
            return;
        }
        // Set before the project goes out, as the page counts as up to date from here and its
        // screen's state follows directly.
        it->second.owesHello = false;
        sendHello(ws);
        if (clients_.count(ws) != 0)
            sendScreenState(ws);
    }
}

QJsonObject PanelServer::valueJson(const QString& id, const WidgetState& s, qint64 nowNs) const
{
    // A value counts as stale for three reasons: the loop said so, it is still pending, or its
    // last good reading is older than staleNs. The last one depends on the time given, so the same
    // state can be current now and stale later.
    QJsonObject o{{QStringLiteral("id"), id},
                  {QStringLiteral("read"), s.read},
                  {QStringLiteral("stale"), s.stale || s.pending || nowNs - s.goodNs > s_.staleNs}};
    if (s.pending)
        o.insert(QStringLiteral("pending"), true);
    if (s.read) {
        o.insert(QStringLiteral("text"), s.value.text);
        o.insert(QStringLiteral("n"), s.value.number);
        // Whole milliseconds since the last good reading, with the rest cut off: 2500000 ns gives
        // 2.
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

// Adds one point for each changed trend, stamped with the wall clock in milliseconds, which stays
// meaningful in the history file after a restart.
void PanelServer::keepTrendPoints(const std::map<QString, WidgetState>& changed)
{
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (const auto& e : changed) {
        const Widget* w = project_.findWidget(e.first);
        if (w == nullptr || w->type != WidgetType::Trend)
            continue;
        // Only values read from the PLC: never one pending or stale, whose
        // time is a gap; nor one of a trend no longer polled, still on its way.
        if (!e.second.read || e.second.stale || e.second.pending ||
            shownTrends_.count(e.first) == 0) {
            // Only the first bad state leaves a mark, because breakTrend adds no gap after a gap.
            breakTrend(e.first, nowMs);
            continue;
        }
        auto& points = trends_[e.first];
        points.emplace_back(nowMs, e.second.value.number);
        if (s_.history != nullptr)
            s_.history->addSample(trendKey(*w), nowMs, e.second.value.number);
        // Start of the span. With points 6, 5.5 and 4 minutes old and a span of 5 minutes, the
        // first is removed since the second is also too old; the one at 5.5 stays because the next
        // is inside.
        const qint64 from = nowMs - qint64(w->minutes * kMsPerMinute);
        // The oldest point inside the span keeps the one before it, where the line starts.
        while (points.size() > kMaxTrendPoints || (points.size() > 1 && points[1].first < from))
            points.pop_front();
    }
}

// The points go out as pairs of time and value. A gap becomes null, because JSON has no way to
// write NaN. "now" is from the same clock as the points, so the page can place them without
// relying on its own.
QJsonObject PanelServer::historyJson(const Widget& w) const
{
    QJsonArray points;
    const auto it = trends_.find(w.id);
    if (it != trends_.end()) {
        for (const auto& p : it->second)
            points.append(QJsonArray{double(p.first),
                                     std::isnan(p.second) ? QJsonValue() : QJsonValue(p.second)});
    }
    return QJsonObject{{QStringLiteral("t"), QStringLiteral("history")},
                       {QStringLiteral("id"), w.id},
                       {QStringLiteral("now"), double(QDateTime::currentMSecsSinceEpoch())},
                       {QStringLiteral("points"), points}};
}

void PanelServer::sendToAll(const QJsonObject& o)
{
    for (const auto& c : clients_) {
        // A page that waits for a new project still draws the old one, so it is passed over. It
        // gets the alarms and the line with its screen's state after the hello.
        if (c.second.socket != nullptr && !c.second.owesHello)
            send(c.first, o);
    }
}

// Runs on a timer and after each batch from the loop. It judges each alarm by the last state of
// its source and tells the pages only when something changed.
void PanelServer::evaluateAlarms()
{
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 now = nowNs();
    std::vector<AlarmEvent> events;
    bool changed = false;
    for (const Alarm& a : project_.alarms) {
        const auto it = states_.find(alarmSourceId(a.id));
        // A value counts only if it was read, is neither stale nor pending and is young enough.
        // Otherwise the alarm is told that its source is unknown, and the 0 passed along is just a
        // filler.
        const bool known = it != states_.end() && it->second.read && !it->second.stale &&
                           !it->second.pending && now - it->second.goodNs <= s_.staleNs;
        // The update stands before the "||" on purpose: the other way round, one changed alarm
        // would keep all later ones from being updated.
        changed = alarms_.update(a, known, known ? it->second.value.number : 0, nowMs, &events) ||
                  changed;
    }
    for (const AlarmEvent& e : events)
        logLine(LogLevel::Notice,
                QStringLiteral("alarm '%1' %2").arg(e.id, QLatin1String(alarmEventName(e.kind))));
    keepAlarmEvents(events);
    if (changed || !events.empty())
        sendToAll(alarmsJson());
}

// Gives the page the alarms that are in the list, and for the others only the number whose source
// is unknown, so a quiet list can be told from one that cannot be judged.
QJsonObject PanelServer::alarmsJson() const
{
    QJsonArray list;
    int unknown = 0;
    for (const Alarm& a : project_.alarms) {
        const AlarmStatus& s = alarms_.status(a.id);
        if (!s.inList) {
            unknown += s.known ? 0 : 1;
            continue;
        }
        // Unknown goes before active: an alarm in the list whose source can no longer be read is
        // shown as unknown and not by its last state.
        const QString state = !s.known   ? QStringLiteral("unknown")
                              : s.active ? QStringLiteral("active")
                                         : QStringLiteral("cleared");
        list.append(QJsonObject{{QStringLiteral("id"), a.id},
                                {QStringLiteral("text"), a.textEn},
                                {QStringLiteral("textZh"), a.textZh},
                                {QStringLiteral("priority"), a.priority},
                                {QStringLiteral("state"), state},
                                {QStringLiteral("acked"), s.acked},
                                {QStringLiteral("needsAck"), a.needsAck},
                                {QStringLiteral("ackedBy"), s.ackedBy},
                                {QStringLiteral("raised"), double(s.raisedMs)},
                                {QStringLiteral("cleared"), double(s.clearedMs)}});
    }
    return QJsonObject{{QStringLiteral("t"), QStringLiteral("alarms")},
                       {QStringLiteral("now"), double(QDateTime::currentMSecsSinceEpoch())},
                       {QStringLiteral("list"), list},
                       {QStringLiteral("unknown"), unknown}};
}

// One answer to the page that asked; every page sees who acknowledged.
void PanelServer::onAck(Client& c, const QJsonObject& m)
{
    const QString id = m.value(QLatin1String("id")).toString();
    QString why;
    std::vector<AlarmEvent> events;
    const Alarm* a = project_.findAlarm(id);
    // What is stored and shown as the person acknowledging is the page's network address, with a
    // note when the panel uses a token.
    const QString by =
        c.peer.toString() + (s_.token.isEmpty() ? QString() : QStringLiteral(" (token)"));
    bool ok = writesAllowed(c, &why);
    if (ok && a == nullptr) {
        why = QStringLiteral("no alarm '%1'").arg(id);
        ok = false;
    }
    // The alarm is only reached through the pointer while ok still holds, which the null check
    // above has made sure of. On failure the reason goes back in the answer and nothing is logged
    // or shared.
    ok = ok && alarms_.acknowledge(*a, by, QDateTime::currentMSecsSinceEpoch(), &why, &events);
    send(c.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("acked")},
                               {QStringLiteral("req"), m.value(QLatin1String("req"))},
                               {QStringLiteral("ok"), ok},
                               {QStringLiteral("text"), why}});
    if (!ok)
        return;
    logLine(LogLevel::Notice, QStringLiteral("alarm '%1' acknowledged by %2").arg(id, by));
    keepAlarmEvents(events);
    sendToAll(QJsonObject{{QStringLiteral("t"), QStringLiteral("ack")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("by"), by},
                          {QStringLiteral("text"), a->textEn},
                          {QStringLiteral("textZh"), a->textZh}});
    sendToAll(alarmsJson());
}

// A page reads the alarm history back, fifty events at a time, newest first.
void PanelServer::onAlarmHistory(Client& c, const QJsonObject& m)
{
    bool more = false;
    const bool on = s_.history != nullptr && s_.history->isOn();
    // Events still waiting to be written are put in the file first, so the page also sees those of
    // the last moment.
    if (on)
        s_.history->flush(QDateTime::currentMSecsSinceEpoch());
    const QJsonArray rows =
        on ? s_.history->alarmEvents(
                 qint64(m.value(QLatin1String("before")).toDouble(0)),
                 qBound(1, m.value(QLatin1String("n")).toInt(kAlarmHistoryPage), kAlarmHistoryPage),
                 &more)
           : QJsonArray();
    // Whether the history is on and its status are asked again after the flush, so the answer
    // tells how things stand now.
    send(c.socket,
         QJsonObject{{QStringLiteral("t"), QStringLiteral("alarmHistory")},
                     {QStringLiteral("req"), m.value(QLatin1String("req"))},
                     {QStringLiteral("on"), s_.history != nullptr && s_.history->isOn()},
                     {QStringLiteral("status"),
                      s_.history != nullptr ? s_.history->status() : QStringLiteral("history off")},
                     {QStringLiteral("rows"), rows},
                     {QStringLiteral("more"), more}});
}

// Both times are the panel's, so their difference is the age of the result even if the page's
// clock is wrong.
QJsonObject PanelServer::resultJson(const QString& id, const WriteResult& r) const
{
    return QJsonObject{{QStringLiteral("t"), QStringLiteral("result")},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("state"), r.state},
                       {QStringLiteral("text"), r.text},
                       {QStringLiteral("at"), double(r.atMs)},
                       {QStringLiteral("now"), double(QDateTime::currentMSecsSinceEpoch())}};
}

// Every page that shows the widget sees how its last write went, whichever
// page wrote; the writer also gets its own answer to its request.
void PanelServer::shareResult(const QString& widget, const QString& state, const QString& text)
{
    // Only the newest result is kept per widget, so a new "pending" replaces the last outcome.
    // Pages on other screens get it from sendScreenState when they turn to this one.
    WriteResult& r = results_[widget];
    r = WriteResult{state, text, QDateTime::currentMSecsSinceEpoch()};
    const QJsonObject o = resultJson(widget, r);
    for (const auto& c : clients_) {
        if (c.second.socket == nullptr || c.second.owesHello)
            continue;
        for (const Widget& w : project_.screens[size_t(c.second.screen)].widgets) {
            if (w.id == widget)
                send(c.first, o);
        }
    }
}

// Sends all a page needs to draw its screen from nothing. The screen index is used without a
// check, so it must be kept in range: onMessage tests it and useProject sets it back to 0.
void PanelServer::sendScreenState(QWebSocket* ws)
{
    const Client& c = clients_.at(ws);
    const qint64 now = nowNs();
    QJsonArray list;
    for (const Widget& w : project_.screens[size_t(c.screen)].widgets) {
        const auto it = states_.find(w.id);
        // A widget the loop has not reported on yet is sent with an empty state, so the list still
        // names each widget of the screen.
        list.append(valueJson(w.id, it == states_.end() ? WidgetState{} : it->second, now));
        if (w.type == WidgetType::Trend)
            send(ws, historyJson(w));
        const auto result = results_.find(w.id);
        if (result != results_.end())
            send(ws, resultJson(w.id, result->second));
    }
    send(ws, QJsonObject{{QStringLiteral("t"), QStringLiteral("screen")},
                         {QStringLiteral("index"), c.screen}});
    send(ws, QJsonObject{{QStringLiteral("t"), QStringLiteral("values")},
                         {QStringLiteral("list"), list}});
    send(ws, lineJson());
    send(ws, alarmsJson());
}

// Takes one batch from the loop and passes it on in order: the states are stored, trends and
// alarms use them, then the pages get their values and at last the answers to writes. Alarms must
// come after the states, since they read states_.
void PanelServer::takeLoopEvents()
{
    LoopEvents ev = loop_.take();
    const qint64 now = nowNs();
    for (const auto& e : ev.changed)
        states_[e.first] = e.second;
    line_ = ev.line;
    // Without a line nothing is current, also what the loop no longer polled.
    if (line_.state == PanelLine::Lost || line_.state == PanelLine::Stopped) {
        // Each value that was still current is marked stale and added to the batch, so pages and
        // trends hear of it like any other change. Those already stale are skipped and so not sent
        // again with each batch.
        for (auto& st : states_) {
            if (!st.second.stale) {
                st.second.stale = true;
                ev.changed[st.first] = st.second;
            }
        }
    }
    keepTrendPoints(ev.changed);
    evaluateAlarms();
    std::vector<QWebSocket*> sockets;
    for (const auto& c : clients_)
        sockets.push_back(c.first);
    for (QWebSocket* ws : sockets) {
        const auto it = clients_.find(ws);
        // A page that waits for a new project gets its values with it.
        if (it == clients_.end() || it->second.socket == nullptr || it->second.owesHello)
            continue;
        QJsonArray list;
        // Each page gets only the changes on its own screen, and no message if there are none.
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
    // Closes the writes the loop has finished. A release only goes to the log; other writes are
    // answered to their page, if it is still there, and shared with those that show the widget.
    // Ids not in writes_ are skipped.
    const auto finish = [this](const std::vector<std::pair<quint64, QString>>& list, bool ok) {
        for (const auto& e : list) {
            const auto it = writes_.find(e.first);
            if (it == writes_.end())
                continue;
            const OpenWrite& w = it->second;
            if (!w.release.isEmpty())
                logLine(ok ? LogLevel::Info : LogLevel::Warning,
                        QStringLiteral("%1: %2").arg(w.release,
                                                     ok ? QStringLiteral("ok")
                                                        : QStringLiteral("failed: ") + e.second));
            else if (w.socket != nullptr)
                send(w.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("write")},
                                           {QStringLiteral("req"), w.req},
                                           {QStringLiteral("id"), w.widget},
                                           {QStringLiteral("state"),
                                            ok ? QStringLiteral("ok") : QStringLiteral("failed")},
                                           {QStringLiteral("text"), e.second}});
            // Also a write whose page went: the others see how it ended.
            if (w.release.isEmpty())
                shareResult(w.widget, ok ? QStringLiteral("ok") : QStringLiteral("failed"),
                            e.second);
            // Erased last, because the reference w points into this entry.
            writes_.erase(it);
        }
    };
    finish(ev.writesOk, true);
    finish(ev.writesFailed, false);
}

// The common gate for writing, acknowledging, saving and reloading. View-only is tested first, so
// the token does not lift it. *why is set only when the answer is no.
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

void PanelServer::onMessage(QWebSocket* ws, const QString& text)
{
    const auto it = clients_.find(ws);
    if (it == clients_.end())
        return;
    Client& c = it->second;
    // Set before the message is read, so even one that makes no sense counts as a sign of life.
    // Text that is no JSON object gives an empty object, matches no branch and is dropped without
    // an answer.
    c.heardNs = c.spokeNs = nowNs();
    const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString t = m.value(QLatin1String("t")).toString();
    if (t == QLatin1String("screen")) {
        const int index = m.value(QLatin1String("index")).toInt(-1);
        // A missing index becomes -1 and is ignored. While a page waits for a new project its
        // index belongs to the old one, so that is ignored too.
        if (index >= 0 && index < int(project_.screens.size()) && !c.owesHello) {
            const std::vector<Widget> before = shownWidgets();
            c.screen = index;
            // The page gets the last known values at once and does not wait for the loop; their
            // age and stale mark tell how old they are.
            sendScreenState(ws);
            // The read list follows the union of the shown screens only.
            const std::vector<Widget> after = shownWidgets();
            const auto ids = [](const std::vector<Widget>& v) {
                std::vector<QString> out;
                for (const Widget& w : v)
                    out.push_back(w.id);
                return out;
            };
            // Turning to a screen that another page already shows leaves the union as it was, and
            // the loop is then not disturbed.
            if (ids(before) != ids(after))
                updateShown();
        }
    } else if (t == QLatin1String("lang")) {
        c.language = m.value(QLatin1String("lang")).toString() == QLatin1String("zh") ? 0 : 1;
    } else if (t == QLatin1String("auth")) {
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        qint64 waitMs = 0;
        QString why;
        if (s_.token.isEmpty()) {
            c.authorised = true;
        } else if (!guesses_.mayTry(c.peer, nowMs, &waitMs)) {
            // Rounded up to whole seconds, so 1200 ms is told as 2 s and the page does not try too
            // early.
            why = QStringLiteral("too many wrong tokens; try again in %1 s")
                      .arg((waitMs + 999) / 1000);
        } else {
            // The result replaces what was there, so a wrong token also takes the right to write
            // from a page that had it. Tries are counted per address, and a new connection does
            // not start the count afresh.
            c.authorised = sameToken(m.value(QLatin1String("token")).toString().toUtf8(), s_.token);
            if (c.authorised)
                guesses_.succeeded(c.peer);
            else
                guesses_.failed(c.peer, nowMs);
            why = c.authorised ? QString() : QStringLiteral("wrong token");
        }
        send(ws, QJsonObject{{QStringLiteral("t"), QStringLiteral("auth")},
                             {QStringLiteral("ok"), c.authorised},
                             {QStringLiteral("text"), why}});
    } else if (t == QLatin1String("write")) {
        onWrite(c, m);
    } else if (t == QLatin1String("ack")) {
        onAck(c, m);
    } else if (t == QLatin1String("alarmHistory")) {
        onAlarmHistory(c, m);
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

// Checks a write step by step and queues it only at the end, so a refused one leaves no trace in
// held or writes_. The page hears "refused" or "pending" at once; "ok" or "failed" follows from
// takeLoopEvents.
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
    // Only the screen the page shows is searched, so a page cannot write a widget it does not have
    // in front of it.
    const Widget* w = nullptr;
    for (const Widget& x : project_.screens[size_t(c.screen)].widgets) {
        if (x.id == id)
            w = &x;
    }
    // A page still owed a project may mean another address by the same id, so its write is
    // refused.
    if (w == nullptr || !isWritable(*w) || c.owesHello)
        return refuse(QStringLiteral("no widget '%1' to write on this screen").arg(id));
    qint64 v = 0;
    const QJsonValue value = m.value(QLatin1String("value"));
    // A scaled entry takes its engineering value, which may have a fraction.
    if (w->type == WidgetType::Entry && isScaled(*w)) {
        if (!value.isDouble())
            return refuse(QStringLiteral("the value must be a number"));
        if (!rawForEntry(*w, value.toDouble(), &v, &why))
            return refuse(why);
    } else {
        // Without scaling the value must be whole. Lamps, displays and trends were refused above,
        // so what is no entry here is a push or a toggle and takes 0 or 1 only.
        if (!integral(value, &v))
            return refuse(QStringLiteral("the value must be a whole number"));
        if (w->type != WidgetType::Entry && v != 0 && v != 1)
            return refuse(QStringLiteral("a bit takes 0 or 1"));
        if (w->type == WidgetType::Entry && !rawForEntry(*w, double(v), &v, &why))
            return refuse(why);
    }
    int open = 0;
    for (const auto& ow : writes_)
        open += ow.second.socket == c.socket ? 1 : 0;
    if (open >= kMaxOpenWritesPerPage)
        return refuse(QStringLiteral("%1 writes of this page are still open").arg(open));
    // A release is never refused: it undoes what a press began.
    const bool release = w->type == WidgetType::Push && v == 0;
    if (int(writes_.size()) >= kMaxOpenWrites && !release)
        return refuse(
            QStringLiteral("%1 writes wait for the line; not queued").arg(kMaxOpenWrites));
    // emplace leaves an existing entry as it is, so pressing again while held does not start the
    // time limit anew. The time counts from the request and not from when the PLC gets it.
    if (w->type == WidgetType::Push) {
        if (v == 1)
            c.held.emplace(id, nowNs());
        else
            c.held.erase(id);
    }
    PanelWrite pw;
    pw.id = nextWrite_++;
    // The widget is copied into the write, so a project loaded while it waits does not change the
    // address it goes to.
    pw.widget = *w;
    pw.value = v;
    writes_[pw.id] = OpenWrite{c.socket, req, id, QString()};
    // "pending" is sent before the write is handed over. Outcomes come only through
    // takeLoopEvents, so no page sees the outcome first.
    send(c.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("write")},
                               {QStringLiteral("req"), req},
                               {QStringLiteral("id"), id},
                               {QStringLiteral("state"), QStringLiteral("pending")}});
    shareResult(id, QStringLiteral("pending"), QString());
    loop_.submit(std::move(pw));
}

// Lets the editor test one widget without changing the project. The language is the one in the
// message and not the page's own setting.
void PanelServer::onCheck(Client& c, const QJsonObject& m)
{
    const int language = m.value(QLatin1String("lang")).toString() == QLatin1String("zh") ? 0 : 1;
    Widget w;
    QString message;
    const bool ok = readCheckedWidget(api_, m.value(QLatin1String("widget")).toObject(), language,
                                      &w, &message);
    send(c.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("check")},
                               {QStringLiteral("req"), m.value(QLatin1String("req"))},
                               {QStringLiteral("ok"), ok},
                               {QStringLiteral("text"), message}});
}

void PanelServer::onCopies(Client& c, const QJsonObject& m)
{
    const int language = m.value(QLatin1String("lang")).toString() == QLatin1String("zh") ? 0 : 1;
    Widget w;
    QString error, prompt;
    QStringList addresses;
    // A missing count becomes 0 and is refused below, while a missing step means 1.
    const int copies = m.value(QLatin1String("copies")).toInt(0);
    const int step = m.value(QLatin1String("step")).toInt(1);
    const QJsonObject source = m.value(QLatin1String("widget")).toObject();
    bool ok = readCheckedWidget(api_, source, language, &w, &error);
    if (ok && (copies < 1 || copies > kMaxCopies)) {
        error = QStringLiteral("copies go from 1 to %1").arg(kMaxCopies);
        ok = false;
    }
    ok = ok && copyAddresses(panelApi_, w, copies, step, language, &addresses, &prompt, &error);
    // No copy lands on an address the driver's own check refuses.
    for (int i = 0; ok && i < addresses.size(); ++i) {
        // Each copy is the source with only its address changed, so the address is checked
        // together with the widget's type and the rest of its settings.
        QJsonObject copy = source;
        copy.insert(QStringLiteral("address"), addresses[i]);
        Widget checked;
        QString why;
        if (!readCheckedWidget(api_, copy, language, &checked, &why)) {
            error = QStringLiteral("copy %1 (%2): %3").arg(i + 1).arg(addresses[i], why);
            // All or nothing: one bad address empties the list, and the page never gets part of
            // the copies. The loop ends there, as ok is false.
            addresses.clear();
            prompt.clear();
            ok = false;
        }
    }
    send(c.socket,
         QJsonObject{{QStringLiteral("t"), QStringLiteral("copies")},
                     {QStringLiteral("req"), m.value(QLatin1String("req"))},
                     {QStringLiteral("ok"), ok},
                     {QStringLiteral("text"), error},
                     {QStringLiteral("prompt"), prompt},
                     {QStringLiteral("addresses"), QJsonArray::fromStringList(addresses)}});
}

// Goes from checks to the file and only then to the running project: rights, the project itself,
// changes on disk, saving, use. A failure at any step leaves the running project as it was.
void PanelServer::onSave(Client& c, const QJsonObject& m)
{
    const QJsonValue req = m.value(QLatin1String("req"));
    // projectVersion_ is read when the answer is made, so after a success it is already the new
    // number.
    const auto answer = [&](bool ok, const QString& text, bool conflict = false) {
        send(c.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("saved")},
                                   {QStringLiteral("req"), req},
                                   {QStringLiteral("ok"), ok},
                                   {QStringLiteral("conflict"), conflict},
                                   {QStringLiteral("projectVersion"), projectVersion_},
                                   {QStringLiteral("text"), text}});
    };
    QString why;
    if (!writesAllowed(c, &why))
        return answer(false, why);
    Project p;
    // The project is turned back into text so that it goes through the same parser, with the same
    // checks, as one read from the file.
    const QByteArray json =
        QJsonDocument(m.value(QLatin1String("project")).toObject()).toJson(QJsonDocument::Compact);
    if (!parseProject(api_, json, s_.projectPath, c.language, &p, &why))
        return answer(false, why);
    // Edits made to the file since this draft was taken are not written over
    // unless the editor says so.
    const QByteArray base = m.value(QLatin1String("base")).toString().toLatin1();
    // The file is hashed anew here and not compared with fileHash_, because an edit by hand since
    // the last load would not show there. The conflict mark lets the page tell this case from
    // other failures.
    if (!m.value(QLatin1String("force")).toBool() && fileHash(s_.projectPath) != base)
        return answer(false,
                      QStringLiteral("%1 changed on disk since this draft was loaded; not saved")
                          .arg(QFileInfo(s_.projectPath).fileName()),
                      true);
    // Saved before it is used, so the pages never run a project that could not be written.
    if (!saveProject(p, s_.projectPath, &why))
        return answer(false, why);
    useProject(std::move(p));
    answer(true, QStringLiteral("saved to %1").arg(QFileInfo(s_.projectPath).fileName()));
}

// Reads the file again and puts it to use. p is only taken over if both the rights and the load
// were in order; otherwise the reason goes back and the running project stays.
void PanelServer::onReload(Client& c, const QJsonObject& m)
{
    Project p;
    QString why;
    bool ok = writesAllowed(c, &why) && loadProject(api_, s_.projectPath, c.language, &p, &why);
    if (ok)
        useProject(std::move(p));
    send(c.socket, QJsonObject{{QStringLiteral("t"), QStringLiteral("loaded")},
                               {QStringLiteral("req"), m.value(QLatin1String("req"))},
                               {QStringLiteral("ok"), ok},
                               {QStringLiteral("projectVersion"), projectVersion_},
                               {QStringLiteral("text"), why}});
}

// Puts a new project in place. All that compares old with new must come before project_ is
// replaced, and the text, version and hash must be renewed before the hellos that carry them.
void PanelServer::useProject(Project p)
{
    // A trend keeps its points while it shows the same thing.
    std::map<QString, std::deque<std::pair<qint64, double>>> kept;
    for (auto& t : trends_) {
        const Widget* was = project_.findWidget(t.first);
        const Widget* now = p.findWidget(t.first);
        // The format counts as well as the address, since the same registers read another way give
        // other numbers and would not fit on one line.
        if (was != nullptr && now != nullptr && now->type == WidgetType::Trend &&
            now->address == was->address && now->format == was->format)
            kept[t.first] = std::move(t.second);
    }
    trends_.swap(kept);
    for (auto it = states_.begin(); it != states_.end();) {
        const Widget* was = project_.findWidget(it->first);
        const Widget* now = p.findWidget(it->first);
        const bool same = was != nullptr && now != nullptr && now->address == was->address &&
                          now->format == was->format && now->bit == was->bit;
        // erase gives the next position, so the loop can go on after removing an entry. Values
        // dropped here are shown as not read until the loop reports them again.
        it = same ? std::next(it) : states_.erase(it);
    }
    for (auto it = results_.begin(); it != results_.end();) {
        const Widget* was = project_.findWidget(it->first);
        const Widget* now = p.findWidget(it->first);
        // Unlike the values, the last write's result stays when only the format changes, because
        // it was still made to the same place.
        const bool same = was != nullptr && now != nullptr && now->address == was->address &&
                          now->bit == was->bit;
        it = same ? std::next(it) : results_.erase(it);
    }
    // A held button that is no longer the same button is released first.
    for (auto& c : clients_) {
        // Gathered before releasing, and released while project_ is still the old one, so the 0
        // goes to the address that was pressed.
        std::vector<QString> gone;
        for (const auto& h : c.second.held) {
            const Widget* was = project_.findWidget(h.first);
            const Widget* now = p.findWidget(h.first);
            if (was == nullptr || now == nullptr || now->type != WidgetType::Push ||
                now->address != was->address)
                gone.push_back(h.first);
        }
        for (const QString& id : gone)
            releaseHeld(c.second, id, QStringLiteral("its widget changed"));
    }
    // Needs both lists at once, the running one and the new one, and so stands before the move
    // below.
    alarms_.useAlarms(project_.alarms, p.alarms);
    project_ = std::move(p);
    projectText_ = QJsonDocument(projectToJson(project_)).toJson(QJsonDocument::Compact);
    ++projectVersion_;
    fileHash_ = fileHash(s_.projectPath);
    for (auto& c : clients_) {
        // A page on a screen that no longer exists goes to the first; others keep their index,
        // even if another screen has it now.
        if (c.second.screen >= int(project_.screens.size()))
            c.second.screen = 0;
        // Holds back values, results and alarms from the page until sendHellos has given it the
        // new project, so they are not drawn on the old one.
        c.second.owesHello = true;
    }
    sendHellos();
    // Last, when project_ and the pages' screens are settled, so the loop gets the new addresses
    // and trends that fell away are closed.
    updateShown();
}

} // namespace qenpanel
