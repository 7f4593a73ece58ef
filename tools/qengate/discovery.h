// Discovery for home-automation consumers: one retained config message per
// tag under PREFIX/COMPONENT/NODE/OBJECT/config, saying where its value is,
// how to write it, when it is available, and in what unit.
// SPDX-License-Identifier: MIT
#pragma once

#include "config.h"
#include "tags.h"

#include <QByteArray>
#include <QString>

namespace qengate
{

// The levels the gateway's discovery topics use for a tag.
struct DiscoveryTopic {
    QString component; // sensor, binary_sensor, number or switch
    QString nodeId;
    QString objectId;
    QString topic; // PREFIX/COMPONENT/NODE/OBJECT/config
};

// A topic level as consumers take an identifier: every character other
// than a letter, a digit, '_' or '-' made '_'.
inline QString discoveryLevel(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        const bool keep = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                          (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                          (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                          c == QLatin1Char('_') || c == QLatin1Char('-');
        if (!keep)
            c = QLatin1Char('_');
    }
    return out;
}
// The node id: discovery.node_id, else the base made a level
// ("plant/press1": "plant_press1").
QString discoveryNodeId(const DiscoveryConfig& d, const QString& base);
// A tag's object id: its name made a level ('.' becomes '_').
inline QString discoveryObjectId(const QString& tagName)
{
    return discoveryLevel(tagName);
}
// The component by type and writability: a bool is a binary_sensor, or a
// switch when writable; a number a sensor, or a number when writable.
QString discoveryComponent(const Tag& tag);
DiscoveryTopic discoveryTopic(const DiscoveryConfig& d, const QString& base, const Tag& tag);
// Whether topic is a config topic of this node: PREFIX/+/NODE/+/config.
bool ownDiscoveryTopic(const DiscoveryConfig& d, const QString& base, const QString& topic);
// The filter that finds every config topic of this node.
QString discoveryFilter(const DiscoveryConfig& d, const QString& base);
// The retained config message of a tag.
QByteArray discoveryPayload(const DiscoveryConfig& d, const QString& base, const Tag& tag);

} // namespace qengate
