// Reading and checking the gateway's configuration file and flags.
// SPDX-License-Identifier: MIT
#include "config.h"

#include "discovery.h"
#include "jsonKeys.h"
#include "toolOptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cmath>

namespace qengate
{

using namespace hostcore;

namespace
{

// The line and driver settings' limits are the host tools' (lineOptions.h).
constexpr int kMaxTags = 4096;
constexpr int kMaxSendTimeoutMs = 60000;
// One hour in milliseconds. It bounds the line's poll_ms, a tag's own poll_ms and --poll alike, so
// the file and the flag accept the same range.
constexpr int kMaxPollMs = 3600000;
constexpr int kMaxWriteTimeoutMs = 600000;
constexpr int kMaxPort = 65535;
constexpr int kMaxClientsLimit = 256;
// One day in seconds. It limits refresh_s and --refresh, and the Modbus idle_timeout_s as well, so
// a change here moves all three.
constexpr int kMaxRefreshSeconds = 86400;
constexpr int kMaxNameLength = 64;
constexpr int kMaxUnitLength = 32;
constexpr int kMaxDescriptionLength = 256;
// readCredentials and readConfigFile each read one byte more than their limit, so that a file that
// is too long is noticed and refused, not cut short and used.
constexpr qint64 kMaxCredentialsBytes = 4096;
// Masks the file type out of st_mode, so that a message shows only the mode as chmod takes it: a
// regular file's 0100644 is printed as 0644.
constexpr unsigned kPermissionBits = 07777;
constexpr qint64 kMaxConfigBytes = 16 * 1024 * 1024;

// The word that a user writes for the built-in simulator, in the file or after --port. Inside the
// configuration the simulator is an empty port, and both readers turn the word into that.
const char* const kSimulatorPort = "sim";

// The gateway's own flags, in the order --help lists them after --config
// and the line's (whose table is the host tools'); a flag without a value
// name is a switch.
struct Flag {
    const char* name;
    const char* value;
    const char* help;
};
// The parser learns its flags from this table, but applyServiceFlags looks them up by name. An
// entry added here alone is accepted on the command line and then has no effect.
const Flag kFlags[] = {
    {"poll", "MS", "Read-cycle period in ms (0: back to back)."},
    {"mqtt-host", "HOST", "Broker host."},
    {"mqtt-port", "N", "Broker port."},
    {"base", "TOPIC", "Topic prefix."},
    {"credentials", "FILE", "File with the broker's user name (line 1) and password (line 2)."},
    {"refresh", "S", "Seconds between full MQTT refreshes."},
    {"no-mqtt", nullptr, "No MQTT client."},
    {"modbus-address", "ADDR", "Modbus TCP listening address."},
    {"modbus-port", "N", "Modbus TCP port (0: any free one)."},
    {"no-modbus", nullptr, "No Modbus TCP server."},
    {"read-only", nullptr, "Refuse every Modbus write."},
    {"check", nullptr, "Check the configuration and stop."},
    {"log-level", "LEVEL",
     "Print log lines of this level and above: error, warning, notice, info (default) or debug."},
};
// Both variables are looked up only when no credentials file is named. A file replaces the pair as
// a whole; the two sources are not mixed.
const char* const kEnvUser = "QENGATE_MQTT_USERNAME";
const char* const kEnvPassword = "QENGATE_MQTT_PASSWORD";

// Walks one JSON object, so that every field is checked for its type and
// range, and a field that the gateway does not know is refused (a typo must
// not be silently ignored).
class Section
{
  public:
    // The error text is the caller's, is shared by every section given the same pointer, and must
    // outlive this object. It has to be empty at the start: a text already in it makes the readers
    // below skip their fields.
    Section(const QJsonObject& object, QString where, QString* error)
        : object_(object), where_(std::move(where)), error_(error)
    {
    }

    // The error text doubles as the state: empty means that all went well so far. So a message
    // must never be empty, or the failure would pass unnoticed.
    bool ok() const { return error_->isEmpty(); }

    // The pattern of all the typed readers: an absent field leaves *out as it was, which is how
    // defaults survive, and after a first error nothing more is stored. The key is marked as known
    // in either case.
    void text(const char* key, QString* out)
    {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok())
            return;
        if (!v.isString())
            return fail(key, QStringLiteral("must be a text"));
        *out = v.toString();
    }
    void integer(const char* key, int lo, int hi, int* out)
    {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok())
            return;
        const double d = v.toDouble();
        // The range first: a cast of a number beyond any integer is undefined.
        if (!v.isDouble() || !(d >= lo && d <= hi) || d != std::floor(d))
            return fail(key,
                        QStringLiteral("must be a whole number from %1 to %2").arg(lo).arg(hi));
        *out = int(d);
    }
    // Any finite number; false when it was given and is not one.
    void real(const char* key, double* out)
    {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok())
            return;
        if (!v.isDouble() || !std::isfinite(v.toDouble()))
            return fail(key, QStringLiteral("must be a number"));
        *out = v.toDouble();
    }
    void boolean(const char* key, bool* out)
    {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok())
            return;
        if (!v.isBool())
            return fail(key, QStringLiteral("must be true or false"));
        *out = v.toBool();
    }
    void texts(const char* key, QStringList* out)
    {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok())
            return;
        if (!v.isArray())
            return fail(key, QStringLiteral("must be a list of texts"));
        // The list given replaces the one already in *out and is not added to it. When a later
        // entry is no text, *out keeps the entries before it, so it may be used only while ok()
        // holds.
        out->clear();
        for (const QJsonValue& e : v.toArray()) {
            if (!e.isString())
                return fail(key, QStringLiteral("must be a list of texts"));
            *out << e.toString();
        }
    }
    // Noting the key here is what makes it a known field for finish(). A field that is read from
    // the object by other means must still be taken once, as parseTag does with "name".
    QJsonValue take(const char* key)
    {
        const QString k = QLatin1String(key);
        seen_.insert(k);
        return object_.value(k);
    }
    // Only the first error is kept. Later ones are often consequences of it, and callers can go on
    // reading fields without a test after each.
    void fail(const char* key, const QString& what)
    {
        if (ok())
            *error_ = QStringLiteral("%1%2: %3").arg(where_, QLatin1String(key), what);
    }
    // About the section as a whole: "mqtt: unknown field 'tls'".
    void failHere(const QString& what)
    {
        if (!ok())
            return;
        // A section's prefix ends in a dot so that field names can follow it: "mqtt." and "port"
        // give "mqtt.port". For the section itself the dot becomes a colon, "mqtt: ". A tag's
        // prefix, "tag 'x': ", already ends in a colon and a space and is used unchanged.
        const QString head =
            where_.endsWith(QLatin1Char('.')) ? where_.chopped(1) + QStringLiteral(": ") : where_;
        *error_ = head + what;
    }
    // After every known field was taken: anything left is unknown.
    void finish()
    {
        // After an earlier error the check is pointless, as its message could not replace the
        // first one.
        if (!ok())
            return;
        for (auto it = object_.begin(); it != object_.end(); ++it) {
            if (!seen_.contains(it.key()))
                return failHere(QStringLiteral("unknown field '%1'").arg(it.key()));
        }
    }

  private:
    QJsonObject object_;
    QString where_;
    QString* error_;
    // The keys asked for so far, whether the object holds them or not. finish() compares the
    // object's own keys with these.
    QSet<QString> seen_;
};

bool objectAt(const QJsonObject& root, const char* key, QJsonObject* out, QString* why)
{
    // A missing section is no error: *out stays the empty object it was, and the section's parser
    // then finds no fields and leaves the defaults in place.
    const QJsonValue v = root.value(QLatin1String(key));
    if (v.isUndefined())
        return true;
    if (!v.isObject()) {
        *why = QStringLiteral("%1: must be an object").arg(QLatin1String(key));
        return false;
    }
    *out = v.toObject();
    return true;
}

// One line or driver setting of a section, read and checked by the host
// tools' table.
void takeLineSetting(Section& s, const LineSetting& row, LineOptions* o)
{
    // Looked at here to tell an absent field from a given one. The list case takes the same key
    // again through texts(), which does no harm because the seen keys are a set.
    const QJsonValue v = s.take(row.key);
    if (v.isUndefined() || !s.ok())
        return;
    QString why;
    switch (row.value) {
    case LineValue::Rate:
    case LineValue::Integer:
        // A value that is not a JSON number is handed on as NaN, which lies in no range, so that
        // the refusal and its wording stay with setLineNumber.
        setLineNumber(row, v.isDouble() ? v.toDouble() : qQNaN(), o, &why);
        break;
    case LineValue::Texts: {
        QStringList texts;
        s.texts(row.key, &texts);
        // texts() has already put its own message into the section when the list is bad, so this
        // case returns without going through why.
        if (s.ok())
            setLineTexts(row, texts, o);
        return;
    }
    case LineValue::Parity:
    case LineValue::Port:
    case LineValue::Path:
        if (!v.isString())
            why = QStringLiteral("must be a text");
        else if (row.value == LineValue::Port && v.toString() == QLatin1String(kSimulatorPort))
            o->port.clear(); // the built-in simulator, as when no port is named
        else
            setLineSetting(row, v.toString(), o, &why);
        break;
    }
    // The setters report through why without naming the field. fail() adds the section and the
    // key, as in "line.KEY: ...".
    if (!why.isEmpty())
        s.fail(row.key, why);
}

// The line or the driver section: the host tools' settings, and in the
// line section the gateway's own timing.
void parseLineSection(const QJsonObject& o, LineSection section, LineConfig* line, QString* error)
{
    Section s(o, section == LineSection::Line ? QStringLiteral("line.") : QStringLiteral("driver."),
              error);
    // One table serves both sections, and both fill the same LineConfig. A row of the other
    // section is not taken here, so a driver setting written under "line" ends as an unknown field
    // in finish().
    for (const LineSetting& row : lineSettings()) {
        if (row.section == section)
            takeLineSetting(s, row, line);
    }
    if (section == LineSection::Line) {
        // These two belong to the gateway and are not in the host tools' table. They are taken for
        // the line section only, so that under "driver" they count as unknown.
        s.integer("poll_ms", 0, kMaxPollMs, &line->pollMs);
        s.integer("write_timeout_ms", 1, kMaxWriteTimeoutMs, &line->writeTimeoutMs);
    }
    s.finish();
}

void parseProtocol(Section& s, MqttProtocol* out)
{
    QString protocol;
    s.text("protocol", &protocol);
    // A missing protocol, or an empty text, keeps the default that *out already holds.
    if (!s.ok() || protocol.isEmpty())
        return;
    // The version is a text and not a number, because 3.1.1 cannot be written as a JSON number.
    // For the same reason a bare 5 is refused by text().
    if (protocol == QLatin1String("5"))
        *out = MqttProtocol::V5;
    else if (protocol == QLatin1String("3.1.1"))
        *out = MqttProtocol::V311;
    else
        s.fail("protocol", QStringLiteral("must be \"5\" or \"3.1.1\", not '%1'").arg(protocol));
}

// "tls": {} turns TLS on with the system's store; its fields name files.
void parseTls(const QJsonValue& v, TlsConfig* tls, QString* error)
{
    // Without a "tls" field, enabled keeps its default. An empty object passes every test below
    // and so turns TLS on, with no files named.
    if (v.isUndefined())
        return;
    if (!v.isObject()) {
        *error = QStringLiteral("mqtt.tls: must be an object");
        return;
    }
    Section s(v.toObject(), QStringLiteral("mqtt.tls."), error);
    s.text("ca_file", &tls->caFile);
    s.text("cert_file", &tls->certFile);
    s.text("key_file", &tls->keyFile);
    s.finish();
    // The two isEmpty() results differ exactly when one file is named without the other: with only
    // cert_file given, false != true holds and the section is refused.
    if (s.ok() && tls->certFile.isEmpty() != tls->keyFile.isEmpty())
        s.failHere(QStringLiteral("cert_file and key_file go together (the gateway's own "
                                  "certificate and its key), or neither"));
    tls->enabled = s.ok();
}

void parseMqtt(const QJsonObject& o, MqttConfig* m, QString* error)
{
    Section s(o, QStringLiteral("mqtt."), error);
    s.boolean("enabled", &m->enabled);
    s.text("host", &m->host);
    s.integer("port", 1, kMaxPort, &m->port);
    s.text("base", &m->base);
    s.text("client_id", &m->clientId);
    s.integer("refresh_s", 1, kMaxRefreshSeconds, &m->refreshSeconds);
    s.integer("keepalive_s", 5, 3600, &m->keepaliveSeconds);
    s.text("credentials_file", &m->credentialsFile);
    parseProtocol(s, &m->protocol);
    // Taken even when an earlier field failed, while parseTls runs only without an error: it
    // builds a Section of its own on the same error text, which must be empty at that point.
    const QJsonValue tls = s.take("tls");
    if (s.ok())
        parseTls(tls, &m->tls, error);
    // The TLS port is a default, not a rule: a port written in the file is kept, whatever it is,
    // and --mqtt-port is applied later and overrides both. Whether the file gave one is asked of
    // the object, since the value alone cannot tell a default from the same number written out.
    if (m->tls.enabled && !o.contains(QLatin1String("port")))
        m->port = kMqttTlsPort;
    // A password in the configuration would be printed by every tool that
    // shows the file; it has its own file or the environment.
    if (o.contains(QLatin1String("password")) || o.contains(QLatin1String("username")))
        s.failHere(QStringLiteral("user name and password go in credentials_file or the "
                                  "environment (%1, %2), not in the configuration")
                       .arg(QLatin1String(kEnvUser), QLatin1String(kEnvPassword)));
    s.finish();
}

void parseModbus(const QJsonObject& o, ModbusConfig* m, QString* error)
{
    Section s(o, QStringLiteral("modbus."), error);
    s.boolean("enabled", &m->enabled);
    s.text("address", &m->address);
    s.integer("port", 0, kMaxPort, &m->port); // 0: any free port, shown in the readiness line
    s.boolean("read_only", &m->readOnly);
    s.integer("max_clients", 1, kMaxClientsLimit, &m->maxClients);
    s.integer("idle_timeout_s", 0, kMaxRefreshSeconds, &m->idleTimeoutSeconds);
    s.integer("send_timeout_ms", 1, kMaxSendTimeoutMs, &m->sendTimeoutMs);
    s.finish();
}

void parseDiscovery(const QJsonObject& o, DiscoveryConfig* d, QString* error)
{
    Section s(o, QStringLiteral("discovery."), error);
    s.boolean("enabled", &d->enabled);
    s.text("prefix", &d->prefix);
    s.text("node_id", &d->nodeId);
    s.finish();
}

// A tag's name is the last level of its topics: letters, digits, '_', '-'
// and '.', so that it needs no quoting in a topic or a shell. The patterns
// here are anchored to the text's very end: "$" also matches before a
// final newline.
bool goodName(const QString& name)
{
    // The pattern sets no length limit; the size test below does that. Only ASCII letters match,
    // so the size counts characters and bytes alike. An empty name fails because of the "+".
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_.-]+")));
    return name.size() <= kMaxNameLength && re.match(name).hasMatch();
}

// A tag's value topic BASE/NAME must not be, or lie beside, a topic of the
// gateway's own; "." and ".." read as paths to many tools.
bool reservedName(const QString& name)
{
    for (const char* level : {kStatusLevel, kLineLevel, kSetLevel, kResultLevel}) {
        if (name == QLatin1String(level))
            return true;
    }
    // A name of dots only has as many dots as characters: ".." counts 2 of 2 and is refused, "a.b"
    // counts 1 of 3 and passes. An empty name would count as reserved too, but goodName has
    // refused it before.
    return name.count(QLatin1Char('.')) == name.size();
}

// What scaling a tag may have: a scale that can be undone, no negative
// deadband, and none of it on a bool, which has no unit and no size.
bool checkEngineering(const QJsonObject& o, const Tag& tag, QString* error)
{
    // The same form of prefix that parseTag gives its Section, so that a user sees one style of
    // message for a tag whichever check refused it.
    const QString where = QStringLiteral("tag '%1': ").arg(tag.name);
    const auto fail = [&](const QString& what) {
        *error = where + what;
        return false;
    };
    // The value from the PLC is scaled on its way to the clients, and a value set by a client goes
    // back the other way, which needs a division by the scale.
    if (tag.scale == 0)
        return fail(QStringLiteral("scale must not be 0: a set could not be converted back"));
    if (tag.deadband < 0)
        return fail(QStringLiteral("deadband must be 0 or more"));
    if (tag.unit.size() > kMaxUnitLength)
        return fail(QStringLiteral("unit is longer than %1 characters").arg(kMaxUnitLength));
    if (tag.description.size() > kMaxDescriptionLength)
        return fail(
            QStringLiteral("description is longer than %1 characters").arg(kMaxDescriptionLength));
    // The type is read from the object because tag->type is not parsed until after this check.
    // What counts is whether a field is present, not its value: even a scale of 1, which changes
    // nothing, is refused on a bool.
    if (o.value(QLatin1String("type")) == QLatin1String("bool")) {
        for (const char* key : {"unit", "scale", "offset", "deadband"}) {
            if (o.contains(QLatin1String(key)))
                return fail(QStringLiteral("%1 applies to numbers, not to a bool tag")
                                .arg(QLatin1String(key)));
        }
    }
    return true;
}

// Fills one tag. The name is checked before all else because every later message uses it to say
// which tag is meant; until then only the position in the list can be given, counted from 0 as in
// tags[0].
bool parseTag(const QJsonValue& value, int index, Tag* tag, QString* error)
{
    const QString where = QStringLiteral("tags[%1]").arg(index);
    if (!value.isObject()) {
        *error = QStringLiteral("%1: must be an object").arg(where);
        return false;
    }
    const QJsonObject o = value.toObject();
    const QJsonValue name = o.value(QLatin1String("name"));
    if (!name.isString() || !goodName(name.toString())) {
        *error = QStringLiteral("%1: name must be 1 to %2 letters, digits, '_', '-' or '.'")
                     .arg(where)
                     .arg(kMaxNameLength);
        return false;
    }
    tag->name = name.toString();
    if (reservedName(tag->name)) {
        *error = QStringLiteral("tag '%1': the name is one of the gateway's own topics (%2, %3, "
                                "%4, %5) or only dots; choose another")
                     .arg(tag->name, QLatin1String(kStatusLevel), QLatin1String(kLineLevel),
                          QLatin1String(kSetLevel), QLatin1String(kResultLevel));
        return false;
    }
    Section s(o, QStringLiteral("tag '%1': ").arg(tag->name), error);
    // The name was read above without the section, so it is taken here only to keep finish() from
    // calling it an unknown field.
    s.take("name");
    QString type, order;
    s.text("address", &tag->address);
    s.text("type", &type);
    s.text("word_order", &order);
    s.boolean("writable", &tag->writable);
    s.text("unit", &tag->unit);
    s.text("description", &tag->description);
    s.real("scale", &tag->scale);
    s.real("offset", &tag->offset);
    s.real("deadband", &tag->deadband);
    s.integer("poll_ms", 0, kMaxPollMs, &tag->pollMs);
    s.finish();
    if (!s.ok())
        return false;
    if (!checkEngineering(o, *tag, error))
        return false;
    QString why;
    // The order of this chain matters. parseAddress fills tag->area and parseType fills tag->type;
    // typeFits, the limit test and the writable test use them, so these may run only once both
    // have succeeded.
    if (tag->address.isEmpty()) {
        s.failHere(QStringLiteral("address is missing"));
    } else if (!parseAddress(tag->address, &tag->area, &tag->start, &why)) {
        s.failHere(why);
    } else if (type.isEmpty()) {
        s.failHere(QStringLiteral("type is missing (bool, int16, uint16, int32, uint32 or "
                                  "float32)"));
    } else if (!parseType(type, &tag->type)) {
        s.failHere(QStringLiteral("unknown type '%1' (bool, int16, uint16, int32, uint32 or "
                                  "float32)")
                       .arg(type));
    } else if (!typeFits(*tag->area, tag->type, &why)) {
        // typeFits has to come before the tests that use elements(), so that these see only a type
        // that the area can hold.
        s.failHere(why);
    } else if (tag->start + tag->elements() > tag->area->limit) {
        // The end, start plus elements, may equal the limit but not pass it. With a limit of 100,
        // a tag of two elements at start 98 ends at 100 and fits; at 99 it would end at 101 and is
        // refused.
        s.failHere(
            QStringLiteral("%1 needs two registers and %1 is the area's last").arg(tag->address));
    } else if (tag->writable && !tag->area->writable) {
        s.failHere(QStringLiteral("area %1 cannot be written").arg(QLatin1String(tag->area->name)));
    } else if (!order.isEmpty()) {
        // Only "high_first" stores anything. "low_first" is accepted and leaves tag->order at its
        // initial value, just as a missing word_order does.
        if (tag->elements() != 2)
            s.failHere(QStringLiteral("word_order applies only to 32-bit types on \"D\""));
        else if (order == QLatin1String("high_first"))
            tag->order = WordOrder::HighFirst;
        else if (order != QLatin1String("low_first"))
            s.failHere(
                QStringLiteral("word_order must be low_first or high_first, not '%1'").arg(order));
    }
    return s.ok();
}

// Two tags may not share an element: every register has one meaning, and a
// Modbus write lands in exactly one tag.
bool checkOverlaps(const std::vector<Tag>& tags, QString* error)
{
    QHash<QString, int> names;
    // Keyed by area and element together, since the same element number in two areas means two
    // different places in the PLC. The value is the tag's index, kept so that the message can name
    // the earlier tag.
    QHash<QPair<const Area*, int>, int> owner;
    for (int i = 0; i < int(tags.size()); ++i) {
        const Tag& t = tags[size_t(i)];
        if (names.contains(t.name)) {
            *error = QStringLiteral("tag '%1': the name is used twice").arg(t.name);
            return false;
        }
        names.insert(t.name, i);
        // Every element of a tag is entered, not just its start. A tag of two elements at 10
        // claims 10 and 11, so a later tag at 11 is refused, and so is a two-element tag at 9,
        // whose second element is 10.
        for (int e = 0; e < t.elements(); ++e) {
            const auto key = qMakePair(t.area, t.start + e);
            if (owner.contains(key)) {
                *error = QStringLiteral("tag '%1': %2 is already read by tag '%3'")
                             .arg(t.name, typedAddress(*t.area, t.start + e),
                                  tags[size_t(owner.value(key))].name);
                return false;
            }
            owner.insert(key, i);
        }
    }
    return true;
}

bool topicPrefix(const QString& text)
{
    // The class leaves out the wildcards '#' and '+' and the control characters, and one character
    // at least is needed, so an empty prefix fails. The slash is allowed by the class and limited
    // by the tests below: "plant/line1" passes, while "/plant", "plant/" and "plant//line1" do
    // not.
    static const QRegularExpression level(
        QRegularExpression::anchoredPattern(QStringLiteral("[^#+\\x00-\\x1f]+")));
    return level.match(text).hasMatch() && !text.endsWith(QLatin1Char('/')) &&
           !text.startsWith(QLatin1Char('/')) && !text.contains(QLatin1String("//"));
}

// Discovery's topics are levels of their own: a prefix like the base, a
// node id and object ids that consumers take as identifiers.
bool checkDiscovery(const Config& c, QString* error)
{
    const DiscoveryConfig& d = c.discovery;
    if (!d.enabled)
        return true;
    // applyServiceFlags turns discovery off together with MQTT for --no-mqtt, so this message is
    // met only when the file itself has discovery on and MQTT off.
    if (!c.mqtt.enabled) {
        *error = QStringLiteral("discovery: needs mqtt, which is disabled");
        return false;
    }
    if (!topicPrefix(d.prefix)) {
        *error = QStringLiteral("discovery.prefix: '%1' is not a topic prefix (no '+', '#', "
                                "no leading or trailing '/', no empty level)")
                     .arg(d.prefix);
        return false;
    }
    // Narrower than a tag's name: no dot. An empty node id is accepted here, and only one that was
    // given has to match.
    static const QRegularExpression id(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]+")));
    if (!d.nodeId.isEmpty() && !id.match(d.nodeId).hasMatch()) {
        *error = QStringLiteral("discovery.node_id: '%1' must be letters, digits, '_' or '-'")
                     .arg(d.nodeId);
        return false;
    }
    QHash<QString, QString> objects;
    for (const Tag& t : c.tags) {
        // The names themselves are unique by now, as checkOverlaps ran before, but two different
        // names can still give one object id: "pump.1" and "pump_1" both become "pump_1". Two tags
        // would then share one discovery topic.
        const QString object = discoveryObjectId(t.name);
        if (objects.contains(object)) {
            *error = QStringLiteral("tag '%1': its discovery object id '%2' is that of tag '%3' "
                                    "('.' becomes '_'); rename one")
                         .arg(t.name, object, objects.value(object));
            return false;
        }
        objects.insert(object, t.name);
    }
    return true;
}

// The rules that span sections. It runs twice, on the file alone and again with the flags over it,
// so it must depend on nothing but the Config and change nothing. A disabled service is not
// checked: a bad mqtt.base passes while MQTT is off.
bool checkWhole(const Config& c, QString* error)
{
    if (c.mqtt.enabled) {
        if (!topicPrefix(c.mqtt.base)) {
            *error = QStringLiteral("mqtt.base: '%1' is not a topic prefix (no '+', '#', "
                                    "no leading or trailing '/', no empty level)")
                         .arg(c.mqtt.base);
            return false;
        }
        // Else the run's first connection fails with "Lookup error", for ever.
        if (c.mqtt.host.trimmed().isEmpty()) {
            *error = QStringLiteral("mqtt.host: the broker's host name or address is empty");
            return false;
        }
    }
    if (!checkDiscovery(c, error))
        return false;
    in_addr ipv4{};
    if (c.modbus.enabled &&
        inet_pton(AF_INET, c.modbus.address.toLatin1().constData(), &ipv4) != 1) {
        *error =
            QStringLiteral("modbus.address: '%1' is not an IPv4 address").arg(c.modbus.address);
        return false;
    }
    // Tested here and not in the sections' parsers because either service may be off alone, and
    // because a flag can switch off the last one: --no-modbus over a file without MQTT ends here.
    if (!c.mqtt.enabled && !c.modbus.enabled) {
        *error = QStringLiteral("both mqtt and modbus are disabled: the gateway would serve "
                                "nobody");
        return false;
    }
    for (const Tag& t : c.tags) {
        // units() counts 16-bit units, so this also covers a 32-bit counter, which is a single
        // element of its area. Split over two frames, its halves could come from different
        // moments.
        if (t.units() > 1 && c.line.maxPerFrame < 2) {
            *error = QStringLiteral("tag '%1': a 32-bit tag needs driver.max_per_frame 2 or "
                                    "more, so that it is read and written in one frame")
                         .arg(t.name);
            return false;
        }
    }
    return true;
}

int lineOf(const QByteArray& text, int offset)
{
    return 1 +
           int(std::count(text.begin(), text.begin() + std::min(offset, int(text.size())), '\n'));
}

bool readCredentials(const QString& path, MqttConfig* m, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot read the credentials: %2").arg(path, f.errorString());
        return false;
    }
    // A password others can read is no secret: refused, as ssh refuses
    // such keys. Its group may read it (a service's group), not write it.
    struct stat st {
    };
    // The mode is asked of the open file, not of the path, so it belongs to the very file that is
    // read next. 0600 and 0640 pass; 0660 is refused for the group's write bit and 0644 for the
    // others' read bit.
    if (fstat(f.handle(), &st) == 0 && (st.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
        *error = QStringLiteral("%1: other users may read or change the credentials (mode "
                                "%2); make it readable by the gateway's user only (chmod 600)")
                     .arg(path)
                     .arg(st.st_mode & kPermissionBits, 4, 8, QLatin1Char('0'));
        return false;
    }
    const QByteArray content = f.read(kMaxCredentialsBytes + 1);
    if (content.size() > kMaxCredentialsBytes) {
        *error = QStringLiteral("%1: too long for a credentials file").arg(path);
        return false;
    }
    // value() gives an empty array for a line that does not exist, so a file with one line means
    // an empty password, which is accepted. Lines after the second are ignored.
    const QList<QByteArray> lines = content.split('\n');
    m->username = QString::fromUtf8(lines.value(0)).trimmed();
    // The user name is trimmed but the password is not, as spaces may be part of it. Only the
    // carriage return that a file with CRLF line ends leaves behind is removed.
    m->password = QString::fromUtf8(lines.value(1));
    if (m->password.endsWith(QLatin1Char('\r')))
        m->password.chop(1);
    if (m->username.isEmpty()) {
        *error = QStringLiteral("%1: the first line must hold the user name").arg(path);
        return false;
    }
    return true;
}

// The files TLS names exist and can be read now, not at the first
// connection; the private key is the gateway's alone.
bool checkTlsFiles(const TlsConfig& tls, QString* error)
{
    const struct {
        const char* field;
        // A reference and not a copy: the key file is recognised further down by the address of
        // its member in tls, which a copied path would not have.
        const QString& path;
    } files[] = {{"ca_file", tls.caFile}, {"cert_file", tls.certFile}, {"key_file", tls.keyFile}};
    for (const auto& f : files) {
        if (f.path.isEmpty())
            continue;
        QFile file(f.path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("mqtt.tls.%1: cannot read '%2': %3")
                         .arg(QLatin1String(f.field), f.path, file.errorString());
            return false;
        }
        struct stat st {
        };
        // The comparison is of addresses, so it picks the key_file row even when cert_file names
        // the same file. The rule is stricter than for the credentials: the group may not read the
        // key either, so 0640 passes there and is refused here.
        if (&f.path == &tls.keyFile && fstat(file.handle(), &st) == 0 &&
            (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            *error = QStringLiteral("%1: others than the gateway's user may read the private "
                                    "key (mode %2); make it readable by the gateway's user only "
                                    "(chmod 600)")
                         .arg(f.path)
                         .arg(st.st_mode & kPermissionBits, 4, 8, QLatin1Char('0'));
            return false;
        }
    }
    return true;
}

QString envValue(const QStringList& env, const char* name)
{
    // The "=" belongs to the prefix, so that a longer variable name with the same beginning does
    // not match. The value is all that follows the first "=" and may hold more of them.
    const QString prefix = QLatin1String(name) + QLatin1Char('=');
    for (const QString& e : env) {
        if (e.startsWith(prefix))
            return e.mid(prefix.size());
    }
    return QString();
}

// Every flag the gateway takes, with its help: --config, the line's from
// the host tools' table, then the gateway's own.
void addFlags(QCommandLineParser* p)
{
    p->setApplicationDescription(QStringLiteral(
        "Serves a PLC's memory over MQTT and Modbus TCP, polled through the driver.\n"
        "Example: qengate --config /etc/qengate/line1.json --port /dev/ttyUSB0\n"
        "Exit status: 0 stopped by a signal; 1 the driver, the line or the Modbus port\n"
        "could not be opened, or the line ended;"
        " 2 a bad configuration or flag.\n"
        "Guide: docs/gateway.md, installed in /usr/share/doc/morlisk-qen-tools/"));
    p->addHelpOption();
    p->addVersionOption();
    p->addOption(QCommandLineOption(QStringLiteral("config"),
                                    QStringLiteral("The JSON configuration (required)."),
                                    QStringLiteral("FILE")));
    for (const LineSetting& s : lineSettings()) {
        QStringList names{QLatin1String(s.option)};
        if (s.shortName != nullptr)
            names << QLatin1String(s.shortName);
        QString help = lineSettingText(s);
        // The simulator's name is the gateway's own addition to the port setting, so the host
        // tools' help text does not have to know of it.
        if (s.value == LineValue::Port)
            help += QStringLiteral("; '%1' names the built-in simulator").arg(kSimulatorPort);
        p->addOption(QCommandLineOption(names, help, QLatin1String(s.valueName)));
    }
    for (const Flag& f : kFlags) {
        const QString name = QLatin1String(f.name), help = QString::fromUtf8(f.help);
        // An option made with a value name demands a value; one made without is a switch. A null
        // value in the table therefore decides how the command line is parsed, not only what the
        // help shows.
        p->addOption(f.value != nullptr ? QCommandLineOption(name, help, QLatin1String(f.value))
                                        : QCommandLineOption(name, help));
    }
}

// The flags into *p. Run: a configuration was named; Help and Version
// with the text to print; Refused with the message.
Loaded readFlags(int argc, char** argv, QCommandLineParser* p, QString* text)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    addFlags(p);
    // parse() only reports. QCommandLineParser's process() would print and end the program itself,
    // while here the caller gets the text and decides on output and exit status.
    if (!p->parse(args)) {
        *text = p->errorText();
        return Loaded::Refused;
    }
    // Help and version come before the test for --config, so that they work on their own. They
    // come after parse(), so an unknown flag beside --help is still refused.
    if (p->isSet(QStringLiteral("help"))) {
        *text = p->helpText();
        return Loaded::Help;
    }
    if (p->isSet(QStringLiteral("version"))) {
        *text = QStringLiteral("qengate %1\n").arg(QLatin1String(QEN_VERSION));
        return Loaded::Version;
    }
    if (!p->positionalArguments().isEmpty()) {
        *text = QStringLiteral("unexpected argument '%1'").arg(p->positionalArguments().first());
        return Loaded::Refused;
    }
    if (!p->isSet(QStringLiteral("config"))) {
        *text = QStringLiteral("--config FILE is required");
        return Loaded::Refused;
    }
    return Loaded::Run;
}

// The file --config names, read (within its size bound) and checked whole.
bool readConfigFile(const QString& file, Config* c, QString* error)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot read: %2").arg(file, f.errorString());
        return false;
    }
    const QByteArray text = f.read(kMaxConfigBytes + 1);
    if (text.size() > kMaxConfigBytes) {
        *error = QStringLiteral("%1: larger than %2 MB").arg(file).arg(kMaxConfigBytes >> 20);
        return false;
    }
    return parseConfigText(text, file, c, error);
}

// The line and driver flags over the file's sections, checked by the same
// table as the file.
bool applyLineFlags(const QCommandLineParser& p, LineConfig* line, QString* error)
{
    // Read before takeLineOptions runs and compared afterwards. The word for the simulator has to
    // be cleared last, since the call applies the port flag itself and would set the port again.
    const QString port = p.value(QStringLiteral("port"));
    // The flags' simulator arguments replace the file's, as every flag
    // replaces its field.
    if (p.isSet(QStringLiteral("sim-opt")))
        line->simArgs.clear();
    if (!takeLineOptions(p, line, error))
        return false;
    if (p.isSet(QStringLiteral("port")) && port == QLatin1String(kSimulatorPort))
        line->port.clear();
    return true;
}

// The gateway's own flags over the file, each number checked as the
// file's is.
bool applyServiceFlags(const QCommandLineParser& p, Config* c, QString* error)
{
    const auto given = [&](const char* name) { return p.isSet(QLatin1String(name)); };
    const auto value = [&](const char* name) { return p.value(QLatin1String(name)); };
    // Without the flag the number from the file stays and the result is success. toInt takes whole
    // numbers only, so "10ms", "1.5" and an empty text all fail through ok, with the same message
    // as a number out of range.
    const auto number = [&](const char* name, int lo, int hi, int* out) {
        if (!given(name))
            return true;
        bool ok = false;
        const int v = value(name).toInt(&ok);
        if (!ok || v < lo || v > hi) {
            *error = QStringLiteral("--%1: must be a whole number from %2 to %3")
                         .arg(QLatin1String(name))
                         .arg(lo)
                         .arg(hi);
            return false;
        }
        *out = v;
        return true;
    };
    if (given("mqtt-host"))
        c->mqtt.host = value("mqtt-host");
    if (given("base"))
        c->mqtt.base = value("base");
    if (given("credentials"))
        c->mqtt.credentialsFile = value("credentials");
    // Clearing mqtt.enabled alone would make checkDiscovery refuse a file that has discovery on.
    if (given("no-mqtt")) {
        c->mqtt.enabled = false;
        c->discovery.enabled = false; // it has no other way out
    }
    if (given("modbus-address"))
        c->modbus.address = value("modbus-address");
    if (given("no-modbus"))
        c->modbus.enabled = false;
    // The flag can only tighten the file: without it read_only stays as the file has it, and no
    // flag allows writes that the file forbids.
    if (given("read-only"))
        c->modbus.readOnly = true;
    // The operands run from left to right and stop at the first bad number, so its message is not
    // overwritten by a later one. Numbers already stored stay in *c, which loadConfig then
    // discards.
    if (!number("poll", 0, kMaxPollMs, &c->line.pollMs) ||
        !number("refresh", 1, kMaxRefreshSeconds, &c->mqtt.refreshSeconds) ||
        !number("mqtt-port", 1, kMaxPort, &c->mqtt.port) ||
        !number("modbus-port", 0, kMaxPort, &c->modbus.port))
        return false;
    c->checkOnly = given("check");
    if (given("log-level") && !logLevelOption(value("log-level"), &c->logLevel, error))
        return false;
    return true;
}

// The flags over the file, and the whole checked again with them (a
// 32-bit tag with --max-per-frame 1 is refused).
bool applyFlags(const QCommandLineParser& p, Config* c, QString* error)
{
    if (!applyLineFlags(p, &c->line, error) || !applyServiceFlags(p, c, error))
        return false;
    // A flag's own error names the flag. An error of the whole names the file, even when a flag
    // caused it, because here the two are already merged.
    QString why;
    if (!checkWhole(*c, &why)) {
        *error = QStringLiteral("%1: %2").arg(c->file, why);
        return false;
    }
    return true;
}

// The broker's user name and password, from the credentials file or the
// environment, and the client id that follows from the base.
bool loadCredentials(const QStringList& environment, MqttConfig* m, QString* error)
{
    // Runs after the flags, so --no-mqtt spares the credentials file from being read and
    // --credentials decides which one it is. Missing environment variables give empty texts and no
    // error.
    if (!m->enabled)
        return true;
    if (!m->credentialsFile.isEmpty()) {
        if (!readCredentials(m->credentialsFile, m, error))
            return false;
    } else {
        m->username = envValue(environment, kEnvUser);
        m->password = envValue(environment, kEnvPassword);
    }
    // Derived after the flags, so it follows --base: a base of "plant" gives "qengate-plant". Two
    // gateways with different bases thus get different ids without being told to.
    if (m->clientId.isEmpty())
        m->clientId = QStringLiteral("qengate-") + m->base;
    return true;
}

} // namespace

bool parseConfigText(const QByteArray& json, const QString& file, Config* out, QString* error)
{
    // Everything is built in a local copy and handed over at the end, so *out is untouched when
    // the text is refused.
    Config c;
    c.file = file;
    const auto fail = [&](const QString& what) {
        *error = QStringLiteral("%1: %2").arg(file, what);
        return false;
    };
    QString key;
    int at = 0;
    // Both this and the search for repeated keys work on the raw bytes, ahead of the JSON parser.
    // A QJsonObject holds each key once, so a repeated field could no longer be found afterwards,
    // and the parsed values have no line numbers.
    if (controlCharacter(json, &at))
        return fail(QStringLiteral("line %1: a control character (0x%2) is not allowed here; "
                                   "in a text, JSON writes it as \\u%3")
                        .arg(lineOf(json, at))
                        .arg(uint(uchar(json.at(at))), 2, 16, QLatin1Char('0'))
                        .arg(uint(uchar(json.at(at))), 4, 16, QLatin1Char('0')));
    if (repeatedKey(json, &key, &at))
        return fail(QStringLiteral("line %1: the field '%2' is given twice in one object")
                        .arg(lineOf(json, at))
                        .arg(key));
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (pe.error != QJsonParseError::NoError)
        return fail(QStringLiteral("line %1: not JSON: %2")
                        .arg(lineOf(json, pe.offset))
                        .arg(pe.errorString()));
    if (!doc.isObject())
        return fail(QStringLiteral("the configuration must be a JSON object"));
    const QJsonObject root = doc.object();
    QString why;
    QJsonObject line, driver, mqtt, modbus, discovery;
    if (!objectAt(root, "line", &line, &why) || !objectAt(root, "driver", &driver, &why) ||
        !objectAt(root, "mqtt", &mqtt, &why) || !objectAt(root, "modbus", &modbus, &why) ||
        !objectAt(root, "discovery", &discovery, &why))
        return fail(why);
    // All six names are taken only to mark them as known; the values are used elsewhere. With an
    // empty prefix, finish() reports just "unknown field '...'" for anything else at the top
    // level.
    Section top(root, QString(), &why);
    for (const char* key : {"line", "driver", "mqtt", "modbus", "discovery", "tags"})
        top.take(key);
    top.finish();
    // Each section runs only while why is empty, because every Section reads its state from that
    // text. The first bad section in this order is the one reported.
    if (why.isEmpty())
        parseLineSection(line, LineSection::Line, &c.line, &why);
    if (why.isEmpty())
        parseLineSection(driver, LineSection::Driver, &c.line, &why);
    if (why.isEmpty())
        parseMqtt(mqtt, &c.mqtt, &why);
    if (why.isEmpty())
        parseModbus(modbus, &c.modbus, &why);
    if (why.isEmpty())
        parseDiscovery(discovery, &c.discovery, &why);
    if (!why.isEmpty())
        return fail(why);
    const QJsonValue tags = root.value(QLatin1String("tags"));
    // Asked of the root directly, since "tags" is a list and objectAt takes objects only. A
    // missing field is undefined, fails isArray() and gets the same message as an empty list.
    if (!tags.isArray() || tags.toArray().isEmpty())
        return fail(QStringLiteral("tags: must be a list of at least one tag"));
    if (tags.toArray().size() > kMaxTags)
        return fail(QStringLiteral("tags: more than %1 tags").arg(kMaxTags));
    int index = 0;
    for (const QJsonValue& v : tags.toArray()) {
        // A new Tag for each entry, so that fields which an entry leaves out have their defaults
        // and not the values of the tag before.
        Tag t;
        if (!parseTag(v, index++, &t, &why))
            return fail(why);
        c.tags.push_back(t);
    }
    // These need the full list of tags. checkOverlaps goes first, as the search for equal
    // discovery ids in checkWhole relies on names that are unique.
    if (!checkOverlaps(c.tags, &why) || !checkWhole(c, &why))
        return fail(why);
    *out = c;
    return true;
}

Loaded loadConfig(int argc, char** argv, const QStringList& environment, Config* out, QString* text)
{
    QCommandLineParser p;
    const Loaded asked = readFlags(argc, argv, &p, text);
    if (asked != Loaded::Run)
        return asked;
    Config c;
    // The order is part of the rules: file, flags over it, then the credentials and TLS files that
    // the merged result names. The file is checked by itself before any flag is applied, so a flag
    // cannot repair a value that the file has wrong. *out is set only when all of it succeeded.
    if (!readConfigFile(p.value(QStringLiteral("config")), &c, text) || !applyFlags(p, &c, text) ||
        !loadCredentials(environment, &c.mqtt, text) ||
        (c.mqtt.enabled && c.mqtt.tls.enabled && !checkTlsFiles(c.mqtt.tls, text)))
        return Loaded::Refused;
    *out = c;
    return Loaded::Run;
}

} // namespace qengate
