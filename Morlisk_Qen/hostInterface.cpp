// The editor's address tools: address check, number reading, multi-copy.
// SPDX-License-Identifier: MIT
#include "hostInterface.h"

#include "areaTable.h"
#include "hostCodes.h"

#include <QObject>

#include <algorithm>
#include <cstdint>

using namespace qen;

namespace
{

// The editor's texts that belong to no area; the range texts are the area
// table's. Stored in UTF-8: tr reads its source text as UTF-8.
const char* const kTypeMismatch[2] = {"寄存器和地址类型不匹配!",
                                      "The register and address type isn't match!"};
const char* const kEmptyAddress[2] = {"寄存器地址不能为空!",
                                      "The register address can not be null!"};
const char* const kSpaceInAddress[2] = {"寄存器地址不能包含空格!",
                                        "The register address can not contain spaces!"};
const char* const kUnknownArea[2] = {"无此寄存器!", "Didn't have this register!"};
const char* const kCopyOverflow[2] = {
    "复制已超出地址最大限制, 是否继续复制?",
    "Copy has exceeded the maximum limit of the address, and whether to continue copying?"};

// The editor tests for emptiness, and some hosts for null: give it a real
// empty string.
QString emptyMessage()
{
    return QString(QLatin1String(""));
}

// Other languages have no message: message stays as it is.
void setMessage(QString& message, const char* const (&texts)[2], int language)
{
    if (language == LanguageChinese || language == LanguageEnglish)
        message = QObject::tr(texts[language]);
}

// An address as the user reads it, in base 8 or 10.
QString addressText(int value, int base)
{
    if (value < 0)
        return QLatin1Char('-') + QString::number(-static_cast<qlonglong>(value), base);
    return QString::number(static_cast<uint>(value), base);
}

// The values a run may hold: [first, limit). The editor's lower end is the
// area's first address; Dec_MultiCopy knows no area and has none.
struct RunRange {
    int64_t first;
    int limit;
};

// Appends start + i x step for i = 1 .. copies. A value of limit or more is
// beyond the area and appended as overflowText with the value limit; one
// below first is appended as first, in text and value, so that no entry
// names an address the area does not have. 64-bit arithmetic: a run must
// not wrap around into the area. True when an entry was replaced.
bool appendRun(QStringList& addrList, QVector<int>& valueList, int start, int64_t copies, int step,
               RunRange range, int base, const QString& overflowText)
{
    bool left = false;
    for (int64_t i = 1; i <= copies; ++i) {
        const int64_t v = start + i * step;
        if (v >= range.limit) {
            addrList.append(overflowText);
            valueList.append(range.limit);
            left = true;
        } else if (v < range.first) {
            const int first = static_cast<int>(range.first);
            addrList.append(addressText(first, base));
            valueList.append(first);
            left = true;
        } else {
            const int value = static_cast<int>(std::max<int64_t>(v, INT32_MIN));
            addrList.append(addressText(value, base));
            valueList.append(value);
        }
    }
    return left;
}

} // namespace

int AddrStringToInt(QString area, QString addrText)
{
    const AreaInfo* info = findArea(area);
    const int base = info != nullptr ? info->typedBase : 10;
    const int offset = info != nullptr ? info->typedOffset : 0;
    const int failure = -1 - offset;
    bool ok = false;
    const int number = addrText.toInt(&ok, base);
    // A number so low that the offset cannot be taken off is no 32-bit
    // internal number either.
    if (!ok || number < INT32_MIN + offset)
        return failure;
    return number - offset;
}

int fn_checkAddrType(QString& message, QString area, int language, int addrType)
{
    // Unknown names count as word areas.
    const AreaInfo* info = findArea(area);
    const int fitting = info != nullptr && info->isBit() ? AddressBit : AddressWord;
    if (addrType == fitting)
        return 1;
    setMessage(message, kTypeMismatch, language);
    return -2;
}

QString CheckAddrCorrect(QString area, QString addrText, int* addrValue, int length, int language,
                         int addrType)
{
    QString message = emptyMessage();
    if (fn_checkAddrType(message, area, language, addrType) == -2)
        return message;
    if (addrText.isEmpty()) {
        setMessage(message, kEmptyAddress, language);
        return message;
    }
    // Only the space itself: other white space is the number reader's.
    if (addrText.contains(QLatin1Char(' '))) {
        setMessage(message, kSpaceInAddress, language);
        return message;
    }
    const int value = AddrStringToInt(area, addrText);
    *addrValue = value;
    const AreaInfo* info = findArea(area);
    if (info == nullptr) {
        setMessage(message, kUnknownArea, language);
        return message;
    }
    // The address itself must lie in the area whatever length says (a length
    // below 1 would otherwise let addresses beyond the end pass), and the sum
    // must not wrap around.
    const int64_t run = std::max(length, 1);
    if (value >= 0 && value + run <= info->internalLimit)
        return message;
    setMessage(message, info->rangeMessage, language);
    return message;
}

int Dec_MultiCopy(QStringList& addrList, QVector<int>& valueList, int startValue, int bound,
                  int step, int limit, QString overflowText)
{
    const int64_t copies = static_cast<int64_t>(bound) - 1;
    const RunRange range{INT64_MIN, limit};
    return appendRun(addrList, valueList, startValue, copies, step, range, 10, overflowText) ? 2
                                                                                             : 1;
}

QString AddrMutilCopy(QString area, int startValue, int copies, int step, QStringList& addrList,
                      QVector<int>& valueList, int language)
{
    addrList.clear();
    valueList.clear();
    QString message = emptyMessage();
    const AreaInfo* info = findArea(area);
    if (info == nullptr)
        return message;
    // The user sees typed numbers: the run is held between the area's first
    // and largest typed addresses, shown in the area's own base, and the
    // prompt comes when it left them at either end. The decimal areas share
    // Dec_MultiCopy's loop.
    const int largest = info->typedMax();
    const QString overflowText = addressText(largest, info->typedBase);
    const RunRange range{info->typedOffset, largest + 1};
    if (appendRun(addrList, valueList, startValue, copies, step, range, info->typedBase,
                  overflowText))
        setMessage(message, kCopyOverflow, language);
    return message;
}
