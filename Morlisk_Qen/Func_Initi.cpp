// Configuration entry points, the variable queues and the read-list grouping.
// SPDX-License-Identifier: MIT
#include "Func_Initi.h"

#include "Morlisk_Qen.h"
#include "areaTable.h"
#include "bitMerge.h"
#include "driverInternal.h"
#include "frameQueue.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

using namespace qen;

namespace
{

// No area holds more than 64000 elements ("M": 8000 bytes of bits), so no
// variable is ever cut into more pieces than that span needs.
constexpr int64_t kLargestAreaSpan = 64000;

// Calls piece(start, size) for each piece of a variable of total elements
// cut into pieces of at most limit, piece i starting at start + i x stride.
template <class Piece>
void forEachPiece(int64_t start, int64_t total, int64_t limit, int64_t stride, Piece piece)
{
    const int64_t n = total / limit;
    const int64_t r = total % limit;
    const int64_t pieces = n + (r != 0 ? 1 : 0);
    for (int64_t i = 0; i < pieces; ++i) {
        if (i * limit >= kLargestAreaSpan)
            break;
        const int64_t pieceStart = start + i * stride;
        if (pieceStart > INT32_MAX)
            break;
        if (!piece(pieceStart, i < n ? limit : r))
            break;
    }
}

// Puts the last piece of a cut into var, as offering every piece would.
void holdLastPiece(RW_VAR& var, int64_t start, int64_t total, int64_t limit, int64_t stride)
{
    const int64_t r = total % limit;
    const int64_t pieces = total / limit + (r != 0 ? 1 : 0);
    const int64_t last = start + (pieces - 1) * stride;
    if (pieces < 1 || last > INT32_MAX)
        return;
    var.startAddr = static_cast<int32_t>(last);
    var.count = static_cast<int32_t>(r != 0 ? r : limit);
}

bool sameOnceRead(const RW_VAR& a, const RW_VAR& b)
{
    return a.requesterType == b.requesterType && a.requesterId == b.requesterId &&
           a.stationNo == b.stationNo && a.startAddr == b.startAddr && a.count == b.count &&
           a.areaName == b.areaName;
}

bool containsOnceRead(const RW_VAR& var)
{
    for (const RW_VAR& entry : PLC_driver.onceReadList) {
        if (sameOnceRead(entry, var))
            return true;
    }
    return false;
}

// Appends a once-read piece unless the list holds it already; false when
// the list is full. With listMutex held.
bool offerOnceRead(const RW_VAR& piece)
{
    if (containsOnceRead(piece))
        return true;
    if (PLC_driver.onceReadList.size() >= kQueueCapacity)
        return false;
    PLC_driver.onceReadList.append(piece);
    return true;
}

// The (start, count) of the once-read entries that a piece of var could
// repeat: same requesters, station and area. Sorted, so that each piece of
// a variable is looked up, not compared with up to kQueueCapacity entries
// while listMutex is held.
std::vector<std::pair<int32_t, int32_t>> heldOnceReads(const RW_VAR& var)
{
    std::vector<std::pair<int32_t, int32_t>> held;
    for (const RW_VAR& entry : PLC_driver.onceReadList) {
        if (entry.requesterType == var.requesterType && entry.requesterId == var.requesterId &&
            entry.stationNo == var.stationNo && entry.areaName == var.areaName)
            held.emplace_back(entry.startAddr, entry.count);
    }
    std::sort(held.begin(), held.end());
    return held;
}

} // namespace

void SetComInfo(ComInfo* info)
{
    if (info != nullptr)
        info->hostCounter1 = 0;
    PLC_driver.comInfo = info;
    if (info != nullptr)
        info->hostCounter2 = 0;
}

void FlashLocalRegister(int param1, int param2, int param3)
{
    PLC_driver.flashParam1 = param1;
    PLC_driver.flashParam2 = param2;
    PLC_driver.flashParam3 = param3;
}

void RegistCallBackFuncIntf(ReadFinishCallback callback, int param)
{
    // The argument first: whoever sees the new function sees its argument.
    storeCallbackParam(param);
    storeCallback(callback);
}

int AddListWriteVar(RW_VAR* var)
{
    QMutexLocker lock(&PLC_driver.listMutex);
    QList<RW_VAR>& list = PLC_driver.writeList;
    if (list.size() < kQueueCapacity) {
        list.append(*var);
        if (list.size() == 1)
            refreshWriteHead();
    }
    return list.size();
}

int AddListReadVar(RW_VAR* var)
{
    QMutexLocker lock(&PLC_driver.listMutex);
    PLC_driver.readList.append(*var);
    return PLC_driver.readList.size();
}

void WhetherGroup(int total, int limit, RW_VAR& record, QList<RW_VAR>& outList)
{
    if (total <= limit) {
        outList.append(record);
        return;
    }
    const int64_t step = std::max(limit, 1);
    forEachPiece(record.startAddr, total, step, step, [&](int64_t start, int64_t size) {
        record.startAddr = static_cast<int32_t>(start);
        record.count = static_cast<int32_t>(size);
        outList.append(record);
        return true;
    });
}

int AddListOnceReadVar(RW_VAR* var)
{
    Morlisk_Qen& d = PLC_driver;
    if (var->startAddr < 0 || d.comInfo == nullptr)
        return 0;
    const ComInfo& info = *d.comInfo;
    var->bitWriteMark = 0;
    var->auxInt = 0;
    if (info.useVarStationNo == 0)
        var->stationNo = info.defaultStationNo;

    const AreaInfo* area = findArea(var->areaName);
    const bool bits = area != nullptr && area->isBit();
    int64_t start = var->startAddr;
    int64_t count = var->count;
    if (bits) {
        count = (start % 8 + count + 7) / 8;
        start -= start % 8;
        var->startAddr = static_cast<int32_t>(start);
        var->count = static_cast<int32_t>(count);
    }
    // "32CV" counts k counters as k + 1 units: it is cut by counters, so
    // that every counter is read by one of the pieces.
    const bool counters = area != nullptr && area->element == Element::Word32;
    // A single unit is no whole counter. It is queued as it is, so that the
    // request still ends with its one callback (a failure, nothing sent).
    const bool halfCounter = counters && count == 1;
    const int64_t frameLimit = areaFrameLimit(area, &info);
    const int64_t limit = counters ? std::max<int64_t>(frameLimit - 1, 1) : frameLimit;
    const int64_t stride = bits ? 8 * limit : limit;
    const int64_t extra = counters ? 1 : 0;
    if (counters)
        count -= 1;

    QMutexLocker lock(&d.listMutex);
    if (halfCounter) {
        offerOnceRead(*var);
    } else if (count > 0) {
        // A negative count, like zero, asks for nothing. The pieces' starts
        // rise, so none of them repeats another piece of this call: only
        // the entries queued before it are looked up.
        const std::vector<std::pair<int32_t, int32_t>> held = heldOnceReads(*var);
        bool full = false;
        forEachPiece(start, count, limit, stride, [&](int64_t pieceStart, int64_t size) {
            var->startAddr = static_cast<int32_t>(pieceStart);
            var->count = static_cast<int32_t>(size + extra);
            if (std::binary_search(held.begin(), held.end(),
                                   std::make_pair(var->startAddr, var->count)))
                return true;
            if (d.onceReadList.size() >= kQueueCapacity) {
                full = true; // every later piece would be dropped too
                return false;
            }
            d.onceReadList.append(*var);
            return true;
        });
        if (full) {
            holdLastPiece(*var, start, count, limit, stride);
            var->count += static_cast<int32_t>(extra);
        }
    }
    return d.onceReadList.size();
}

namespace
{

// One piece of a host variable between cutting and merging.
struct Piece {
    int64_t start;
    int64_t count;
    int key; // index of the host record it came from
};

// Elements an area's image can hold, in the unit of read counts ("32CV"
// counts k counters as k + 1).
int64_t addressRoom(const AreaInfo& area)
{
    return area.addresses() + (area.element == Element::Word32 ? 1 : 0);
}

// The part of a host variable that its area can hold: elements that no
// array could store are never read.
bool clipToArea(const AreaInfo& area, int64_t& start, int64_t& count)
{
    const int64_t end = std::min(start + count, addressRoom(area));
    start = std::max<int64_t>(start, 0);
    count = end - start;
    return count >= (area.element == Element::Word32 ? 2 : 1);
}

// Room in list for the pieces of total elements cut by limit, at once: a
// key cut into thousands of pieces would otherwise regrow the list a dozen
// times. The list still grows by doubling over many small keys.
void makeRoom(std::vector<Piece>& list, int64_t total, int64_t limit)
{
    const size_t pieces = static_cast<size_t>((total + limit - 1) / limit);
    const size_t want = list.size() + pieces;
    if (want > list.capacity())
        list.reserve(std::max(want, 2 * list.capacity()));
}

RW_VAR blockFrom(const RW_VAR& templ, const Keyboard& key, int64_t start, int64_t count)
{
    RW_VAR block = templ;
    block.areaName = key.areaName;
    block.auxText = key.auxText;
    block.startAddr = static_cast<int32_t>(start);
    block.count = static_cast<int32_t>(count);
    return block;
}

// Merges sorted pieces into read blocks. Blocks are counted in units of
// `unit` elements (8 for bit areas, whose blocks are whole bytes starting on
// a multiple of 8; 1 for word areas); a block grows while its span stays
// within limit elements.
void mergePieces(const std::vector<Piece>& pieces, int64_t unit, int64_t limit, const RW_VAR& templ,
                 const QList<Keyboard>& keys, QList<RW_VAR>& out)
{
    int64_t first = 0, units = 0;
    bool open = false;
    for (const Piece& p : pieces) {
        const int64_t end = first + unit * units;
        if (open && p.start < end && p.start + p.count <= end)
            continue;
        const int64_t span = p.start + p.count - first;
        if (open && span <= limit) {
            units = (span + unit - 1) / unit;
            out.last().count = static_cast<int32_t>(units);
            continue;
        }
        first = p.start - p.start % unit;
        units = (p.start % unit + p.count + unit - 1) / unit;
        out.append(blockFrom(templ, keys.at(p.key), first, units));
        open = true;
    }
}

} // namespace

namespace
{

// Sorts an area's pieces by start as a stable sort would (equal starts keep
// the keys' order). The cutting leaves them in runs that already rise, one
// per key, so merging neighbouring runs pairwise is enough: n log(keys)
// instead of n log n for the up to 64,000 pieces a key may be cut into.
void sortRuns(std::vector<Piece>& list, std::vector<size_t> bounds)
{
    const auto byStart = [](const Piece& a, const Piece& b) { return a.start < b.start; };
    bounds.push_back(list.size());
    while (bounds.size() > 2) {
        std::vector<size_t> merged;
        size_t i = 0;
        for (; i + 2 < bounds.size(); i += 2) {
            std::inplace_merge(list.begin() + bounds[i], list.begin() + bounds[i + 1],
                               list.begin() + bounds[i + 2], byStart);
            merged.push_back(bounds[i]);
        }
        // An odd run is carried to the next round as it is.
        if (i + 1 < bounds.size())
            merged.push_back(bounds[i]);
        merged.push_back(list.size());
        bounds.swap(merged);
    }
}

} // namespace

int ReCreatReadVarList(QList<Keyboard>& keys)
{
    Morlisk_Qen& d = PLC_driver;
    if (d.comInfo == nullptr)
        return 0;
    QMutexLocker lock(&d.listMutex);
    d.readList.clear();
    if (keys.isEmpty())
        return 0;

    ComInfo& info = *d.comInfo;
    // The driver's own requester (0, -1): cyclic reads report to no one.
    RW_VAR templ = blankVar();
    templ.requesterId = -1;
    templ.operation = OperationRead;
    templ.linkParam1 = info.linkParam1;
    templ.linkParam2 = info.linkParam2;
    templ.stationNo = info.defaultStationNo;
    d.cycleProgress = 0;
    info.readCycleDone = 0;

    // Cutting, one work list per area; each key's pieces form a run of
    // rising starts there, and runs[id] holds where each run begins.
    std::vector<Piece> work[AreaCount];
    std::vector<size_t> runs[AreaCount];
    for (int k = 0; k < keys.size(); ++k) {
        const Keyboard& key = keys.at(k);
        const AreaInfo* area = findArea(key.areaName);
        if (area == nullptr)
            continue;
        int64_t start = key.startAddr;
        int64_t count = key.count;
        if (!clipToArea(*area, start, count))
            continue;
        const int64_t limit = areaFrameLimit(area, &info);
        std::vector<Piece>& list = work[area->id];
        runs[area->id].push_back(list.size());
        if (area->element == Element::Word32) {
            // k counters are k + 1 units; cut by counters, so that no
            // counter falls between two pieces.
            const int64_t perPiece = std::max<int64_t>(limit - 1, 1);
            makeRoom(list, count - 1, perPiece);
            forEachPiece(start, count - 1, perPiece, perPiece, [&](int64_t s, int64_t c) {
                list.push_back({s, c + 1, k});
                return true;
            });
            continue;
        }
        const int64_t pieceLimit = area->isBit() ? 8 * limit : limit;
        if (count <= pieceLimit) {
            list.push_back({start, count, k});
            continue;
        }
        makeRoom(list, count, pieceLimit);
        forEachPiece(start, count, pieceLimit, pieceLimit, [&](int64_t s, int64_t c) {
            list.push_back({s, c, k});
            return true;
        });
    }

    // Sorting and merging, area by area in the table's order.
    for (int id = 0; id < AreaCount; ++id) {
        std::vector<Piece>& list = work[id];
        sortRuns(list, runs[id]);
        const AreaInfo& area = areaById(static_cast<AreaId>(id));
        const int64_t limit = areaFrameLimit(&area, &info);
        const int64_t unit = area.isBit() ? 8 : 1;
        mergePieces(list, unit, unit * limit, templ, keys, d.readList);
    }
    return d.readList.size();
}
