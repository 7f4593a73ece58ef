// --save and --compare: the read ranges' elements in the simulator's
// --load form ("D100 = 1234"), written after a run and compared with a run
// later ("what changed since yesterday").
// SPDX-License-Identifier: MIT
#pragma once

#include "addresses.h"

#include <QString>
#include <QStringList>

#include <map>
#include <utility>
#include <vector>

namespace hostcore
{
class HostLoop;
struct DriverApi;
} // namespace hostcore

namespace qenhost
{

using namespace hostcore;

// A saved file: the ranges it covers and every element it names, by typed
// address. Elements of a range that the file leaves out are 0, as for the
// simulator.
struct SavedMemory {
    QStringList ranges; // "D0:512", from the file's "# ranges:" line
    std::map<std::pair<const HostArea*, int>, quint32> values; // (area, internal) -> value
};

// Writes every element of the reads, all of them read good, to path (by a
// temporary file renamed into place). False with a message, and nothing
// written, when one was not read or is stale, or the file cannot be written.
bool saveMemory(const QString& path, const std::vector<const ReadItem*>& reads,
                const HostLoop& loop, QString* error);

// Reads a saved file (or a simulator's dump); addresses are checked by the
// driver. False with the line's number and what is wrong.
bool loadSaved(const DriverApi& api, const QString& path, int language, SavedMemory* out,
               QString* error);

struct Difference {
    QString address;
    quint32 saved = 0;
    quint32 now = 0;
    bool read = true; // false: the element was not read good, now is unknown
};

// Every element of the reads that differs from the file, in their order.
std::vector<Difference> compareMemory(const SavedMemory& saved,
                                      const std::vector<const ReadItem*>& reads,
                                      const HostLoop& loop);

} // namespace qenhost
