// The editor's address tools with whatever the input holds: any area name
// and address text, length, language, address type, start, step. They must
// never crash, always answer with a real (non-null) message, report only
// what their rules allow, and fill the copy lists with exactly the entries
// asked for. The byte format is described in README.md.
// SPDX-License-Identifier: MIT
#include "fuzzSupport.h"

#include "areaTable.h"
#include "hostInterface.h"

#include <QStringList>
#include <QVector>

#include <algorithm>
#include <cstddef>
#include <cstdint>

using namespace qenfuzz;

namespace
{

// Address-like text most of the time (digits, signs, spaces, a dot), any
// UTF-16 units otherwise.
QString anyText(Input& in)
{
    const uint8_t mode = in.u8();
    const QByteArray raw = in.bytes();
    QString out;
    if (mode < 0xC0) {
        static const char kChars[] = "0123456789012345678901234567+- .\t8";
        for (char c : raw)
            out.append(QLatin1Char(kChars[static_cast<uint8_t>(c) % (sizeof kChars - 1)]));
        return out;
    }
    for (int i = 0; i + 1 < raw.size(); i += 2)
        out.append(QChar(static_cast<ushort>(static_cast<uint8_t>(raw[i]) |
                                             static_cast<uint8_t>(raw[i + 1]) << 8)));
    return out;
}

bool talks(int language)
{
    return language == 0 || language == 1;
}

void addrStringToInt(Input& in)
{
    const QString area = anyAreaName(in);
    const QString text = anyText(in);
    const int r = AddrStringToInt(area, text);
    const qen::AreaInfo* info = qen::findArea(area);
    bool ok = false;
    text.toInt(&ok, info != nullptr ? info->typedBase : 10);
    // Every failure is negative: -1 less the area's offset.
    if (!ok)
        QEN_FUZZ_CHECK(r == -1 - (info != nullptr ? info->typedOffset : 0));
}

void checkAddrCorrect(Input& in)
{
    const QString area = anyAreaName(in);
    const QString text = anyText(in);
    const int length = in.number();
    const int language = in.number() % 4;
    const int addrType = in.number() % 3;
    const int32_t sentinel = static_cast<int32_t>(0x5A5A5A5A);
    int value = sentinel;
    const QString message = CheckAddrCorrect(area, text, &value, length, language, addrType);
    QEN_FUZZ_CHECK(!message.isNull());
    if (!talks(language))
        QEN_FUZZ_CHECK(message.isEmpty());
    const qen::AreaInfo* info = qen::findArea(area);
    const int fitting = info != nullptr && info->isBit() ? 0 : 1;
    // The number is stored once the type, empty and space checks pass.
    const bool reachesNumber =
        addrType == fitting && !text.isEmpty() && !text.contains(QLatin1Char(' '));
    if (reachesNumber)
        QEN_FUZZ_CHECK(value == AddrStringToInt(area, text));
    else
        QEN_FUZZ_CHECK(value == sentinel);
    // A good answer in a language that talks is an address inside the area.
    if (talks(language) && message.isEmpty()) {
        QEN_FUZZ_CHECK(reachesNumber && info != nullptr);
        QEN_FUZZ_CHECK(value >= 0 &&
                       static_cast<int64_t>(value) + std::max(length, 1) <= info->internalLimit);
    }
}

// How many copies: any count up to 4096 (the lists hold one entry per copy,
// so the count alone sets their size), negative ones included.
int copiesCount(Input& in)
{
    const int n = in.number();
    return n > 4096 ? n % 4097 : n;
}

void checkRun(const QStringList& texts, const QVector<int>& values, int64_t copies, int limit,
              const QString& overflowText)
{
    QEN_FUZZ_CHECK(texts.size() == values.size());
    QEN_FUZZ_CHECK(texts.size() == std::max<int64_t>(copies, 0));
    for (int i = 0; i < texts.size(); ++i) {
        QEN_FUZZ_CHECK(!texts.at(i).isEmpty() && values.at(i) <= limit);
        if (values.at(i) == limit)
            QEN_FUZZ_CHECK(texts.at(i) == overflowText);
    }
}

// Whether text is v (not negative) written in base as QString::number
// writes it, without building that text: this runs once per copy, up to
// 4096 times a call.
bool isNumberText(const QString& text, int v, int base)
{
    char digits[32];
    int n = 0;
    unsigned m = static_cast<unsigned>(v);
    do {
        digits[n++] = static_cast<char>('0' + m % static_cast<unsigned>(base));
        m /= static_cast<unsigned>(base);
    } while (m != 0);
    if (v < 0 || text.size() != n)
        return false;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) != QLatin1Char(digits[--n]))
            return false;
    }
    return true;
}

// Whether start + i x step left [first, limit) for some i in 1 .. copies.
bool runLeaves(int start, int64_t copies, int step, int64_t first, int limit)
{
    for (int64_t i = 1; i <= copies; ++i) {
        const int64_t v = start + i * step;
        if (v < first || v >= limit)
            return true;
    }
    return false;
}

void addrMutilCopy(Input& in)
{
    const QString area = anyAreaName(in);
    const int start = in.number();
    const int copies = copiesCount(in);
    const int step = in.number();
    const int language = in.number() % 4;
    QStringList texts(QStringLiteral("stale"));
    QVector<int> values(3, 7);
    const QString message = AddrMutilCopy(area, start, copies, step, texts, values, language);
    QEN_FUZZ_CHECK(!message.isNull());
    const qen::AreaInfo* info = qen::findArea(area);
    if (info == nullptr) {
        QEN_FUZZ_CHECK(texts.isEmpty() && values.isEmpty() && message.isEmpty());
        return;
    }
    const int first = info->typedOffset;
    const int limit = info->typedMax() + 1;
    const QString overflowText = QString::number(info->typedMax(), info->typedBase);
    checkRun(texts, values, copies, limit, overflowText);
    // Every entry names an address of the area, or is the overflow entry.
    for (int i = 0; i < texts.size(); ++i) {
        const int v = values.at(i);
        QEN_FUZZ_CHECK(v >= first);
        if (v < limit)
            QEN_FUZZ_CHECK(isNumberText(texts.at(i), v, info->typedBase));
    }
    // The prompt comes exactly when an address left the area, at either end.
    const bool left = runLeaves(start, copies, step, first, limit);
    QEN_FUZZ_CHECK(message.isEmpty() == !(left && talks(language)));
}

void decMultiCopy(Input& in)
{
    const int start = in.number();
    const int bound = copiesCount(in);
    const int step = in.number();
    const int limit = in.number();
    const QString overflowText = anyText(in);
    QStringList texts(QStringLiteral("kept"));
    QVector<int> values(1, 1);
    const int r = Dec_MultiCopy(texts, values, start, bound, step, limit, overflowText);
    QEN_FUZZ_CHECK(r == 1 || r == 2);
    // Appends, without emptying the lists first.
    QEN_FUZZ_CHECK(texts.size() == values.size() && texts.size() >= 1);
    QEN_FUZZ_CHECK(texts.first() == QStringLiteral("kept") && values.first() == 1);
    QEN_FUZZ_CHECK(texts.size() - 1 == std::max<int64_t>(static_cast<int64_t>(bound) - 1, 0));
    // Told by the run itself, not by the values: a value below the 32-bit
    // range is held at its floor, which may equal the limit.
    const int64_t copies = static_cast<int64_t>(bound) - 1;
    QEN_FUZZ_CHECK((r == 2) == runLeaves(start, copies, step, INT64_MIN, limit));
}

void checkAddrType(Input& in)
{
    QString message = anyText(in);
    const QString before = message;
    const QString area = anyAreaName(in);
    const int language = in.number() % 4;
    const int addrType = in.number() % 3;
    const int r = fn_checkAddrType(message, area, language, addrType);
    QEN_FUZZ_CHECK(r == 1 || r == -2);
    if (r == 1 || !talks(language))
        QEN_FUZZ_CHECK(message == before);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        switch (in.u8() % 5) {
        case 0:
            addrStringToInt(in);
            break;
        case 1:
            checkAddrCorrect(in);
            break;
        case 2:
            addrMutilCopy(in);
            break;
        case 3:
            decMultiCopy(in);
            break;
        case 4:
            checkAddrType(in);
            break;
        }
    }
    return 0;
}
