// Discovery config messages: topics, components and their payloads.
// SPDX-License-Identifier: MIT
#include "discovery.h"

#include "board.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace qengate
{

namespace
{

// The last level of every config topic. discoveryTopic writes it, and discoveryFilter and
// ownDiscoveryTopic look for it, so all three have to use the same text.
const char kConfigLevel[] = "config";
// The two words do double duty: the status topic's payload is compared with them as it stands, and
// the templates for the line and the quality are made to yield them, so one pair of payloads fits
// all three availability entries.
const char kOnline[] = "online";
const char kOffline[] = "offline";
const char kLineUp[] = "up";
// The smallest step a consumer's number entity takes.
constexpr double kMinStep = 0.001;

QString under(const QString& base, const QString& level)
{
    return base + QLatin1Char('/') + level;
}

// Available only while all three say so: the gateway runs, the PLC line is
// up, and the value's own last refresh was good.
QJsonArray availability(const QString& base, const QString& valueTopic)
{
    const QString online = QLatin1String(kOnline), offline = QLatin1String(kOffline);
    QJsonObject status{{QStringLiteral("topic"), under(base, QLatin1String(kStatusLevel))},
                       {QStringLiteral("payload_available"), online},
                       {QStringLiteral("payload_not_available"), offline}};
    // The three-argument arg() fills the places in one pass, giving {{ 'online' if value == 'up'
    // else 'offline' }}. Any line state other than "up" therefore counts as offline, and kLineUp
    // has to be spelled as the line topic spells it.
    QJsonObject line{
        {QStringLiteral("topic"), under(base, QLatin1String(kLineLevel))},
        {QStringLiteral("value_template"), QStringLiteral("{{ '%1' if value == '%2' else '%3' }}")
                                               .arg(online, QLatin1String(kLineUp), offline)},
        {QStringLiteral("payload_available"), online},
        {QStringLiteral("payload_not_available"), offline}};
    // Reads the quality out of the tag's own value message, so one badly refreshed tag goes
    // unavailable without touching the others. Every quality but Good gives offline.
    QJsonObject quality{{QStringLiteral("topic"), valueTopic},
                        {QStringLiteral("value_template"),
                         QStringLiteral("{{ '%1' if value_json.quality == '%2' else '%3' }}")
                             .arg(online, QLatin1String(qualityName(Quality::Good)), offline)},
                        {QStringLiteral("payload_available"), online},
                        {QStringLiteral("payload_not_available"), offline}};
    return QJsonArray{status, line, quality};
}

// What a writable number may be set to: the type's raw range in the
// published unit, in steps of one raw unit.
void numberLimits(const Tag& tag, QJsonObject* o)
{
    double lo = 0, hi = 0;
    typeRange(tag.type, &lo, &hi);
    // A negative scale turns the range round, hence the min and max below: raw 0 to 100 with scale
    // -0.1 and offset 0 gives a = 0 and b = -10, published as min -10 and max 0.
    const double a = lo * tag.scale + tag.offset, b = hi * tag.scale + tag.offset;
    o->insert(QStringLiteral("min"), std::min(a, b));
    o->insert(QStringLiteral("max"), std::max(a, b));
    // A float has no raw unit to step by, so it takes the smallest step. For the other types one
    // raw unit is worth the scale, without its sign: -0.1 gives a step of 0.1.
    const double step = tag.type == ValueType::Float32 ? kMinStep : std::fabs(tag.scale);
    // A finer scale is raised to the smallest step: with 0.0001, one step covers ten raw units.
    o->insert(QStringLiteral("step"), std::max(step, kMinStep));
    o->insert(QStringLiteral("mode"), QStringLiteral("box"));
}

} // namespace

QString discoveryNodeId(const DiscoveryConfig& d, const QString& base)
{
    // A configured id is used as it stands, without discoveryLevel, and has to be a single topic
    // level because ownDiscoveryTopic counts the levels.
    return d.nodeId.isEmpty() ? discoveryLevel(base) : d.nodeId;
}

QString discoveryComponent(const Tag& tag)
{
    // The component is a level of the config topic, so a tag whose type or writability changes can
    // move to another topic. The message retained under the old one still matches discoveryFilter.
    if (tag.type == ValueType::Bool)
        return tag.writable ? QStringLiteral("switch") : QStringLiteral("binary_sensor");
    return tag.writable ? QStringLiteral("number") : QStringLiteral("sensor");
}

DiscoveryTopic discoveryTopic(const DiscoveryConfig& d, const QString& base, const Tag& tag)
{
    DiscoveryTopic t;
    t.component = discoveryComponent(tag);
    t.nodeId = discoveryNodeId(d, base);
    t.objectId = discoveryObjectId(tag.name);
    // With prefix "disc", base "plant/press1" and a writable bool "motor.run" this gives
    // disc/switch/plant_press1/motor_run/config.
    t.topic =
        QStringList{d.prefix, t.component, t.nodeId, t.objectId, QLatin1String(kConfigLevel)}.join(
            QLatin1Char('/'));
    return t;
}

QString discoveryFilter(const DiscoveryConfig& d, const QString& base)
{
    return QStringList{d.prefix, QStringLiteral("+"), discoveryNodeId(d, base), QStringLiteral("+"),
                       QLatin1String(kConfigLevel)}
        .join(QLatin1Char('/'));
}

bool ownDiscoveryTopic(const DiscoveryConfig& d, const QString& base, const QString& topic)
{
    // The prefix is taken off as text before the split, so it may hold slashes of its own. The
    // added slash keeps "disc" from matching "disc2/...".
    const QString prefix = d.prefix + QLatin1Char('/');
    if (!topic.startsWith(prefix))
        return false;
    const QStringList levels = topic.mid(prefix.size()).split(QLatin1Char('/'));
    // Four levels are left: component, node, object, config. The size is tested first because the
    // indexes rely on it. Component and object may be anything, so topics of tags no longer
    // configured are recognised too.
    return levels.size() == 4 && levels[1] == discoveryNodeId(d, base) &&
           levels[3] == QLatin1String(kConfigLevel);
}

QByteArray discoveryPayload(const DiscoveryConfig& d, const QString& base, const Tag& tag)
{
    const DiscoveryTopic t = discoveryTopic(d, base, tag);
    const QString valueTopic = under(base, tag.name);
    const bool isBool = tag.type == ValueType::Bool;
    QJsonObject o;
    o.insert(QStringLiteral("name"), tag.description.isEmpty() ? tag.name : tag.description);
    // The component is left out, so a tag that becomes writable keeps its id although its topic
    // changes.
    o.insert(QStringLiteral("unique_id"),
             QStringLiteral("qengate_%1_%2").arg(t.nodeId, t.objectId));
    o.insert(QStringLiteral("state_topic"), valueTopic);
    // A bare template would render a JSON true as "True", which matches neither payload_on nor
    // state_on; the bool is spelled out in lower case instead.
    o.insert(QStringLiteral("value_template"),
             isBool ? QStringLiteral("{{ 'true' if value_json.value else 'false' }}")
                    : QStringLiteral("{{ value_json.value }}"));
    // The quality and the time of the value as attributes beside it.
    o.insert(QStringLiteral("json_attributes_topic"), valueTopic);
    o.insert(QStringLiteral("availability"), availability(base, valueTopic));
    o.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
    o.insert(QStringLiteral("qos"), 1);
    if (isBool) {
        o.insert(QStringLiteral("payload_on"), QStringLiteral("true"));
        o.insert(QStringLiteral("payload_off"), QStringLiteral("false"));
    }
    if (!tag.unit.isEmpty())
        o.insert(QStringLiteral("unit_of_measurement"), tag.unit);
    if (tag.writable) {
        // The set topic takes a bare number or true/false, as published.
        o.insert(QStringLiteral("command_topic"),
                 under(under(base, QLatin1String(kSetLevel)), tag.name));
        // A switch sends payload_on and payload_off as its commands and compares its state with
        // state_on and state_off; both pairs use the words the value template yields.
        if (isBool) {
            o.insert(QStringLiteral("state_on"), QStringLiteral("true"));
            o.insert(QStringLiteral("state_off"), QStringLiteral("false"));
        } else {
            o.insert(QStringLiteral("command_template"), QStringLiteral("{{ value }}"));
            numberLimits(tag, &o);
        }
    }
    // The identifier depends on the node id alone, so all tags of one gateway gather under one
    // device.
    o.insert(QStringLiteral("device"),
             QJsonObject{{QStringLiteral("identifiers"),
                          QJsonArray{QStringLiteral("qengate_%1").arg(t.nodeId)}},
                         {QStringLiteral("name"), base},
                         {QStringLiteral("model"), QStringLiteral("qengate")},
                         {QStringLiteral("sw_version"), QStringLiteral(QEN_VERSION)}});
    o.insert(QStringLiteral("origin"),
             QJsonObject{{QStringLiteral("name"), QStringLiteral("qengate")},
                         {QStringLiteral("sw_version"), QStringLiteral(QEN_VERSION)}});
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace qengate
