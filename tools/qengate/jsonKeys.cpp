// Finds an object that names a field twice, scanning the JSON text with no
// more than a stack of the open objects and lists, and a raw control
// character; and gives a top-level number's text as it was written.
// SPDX-License-Identifier: MIT
#include "jsonKeys.h"

#include <QSet>

#include <algorithm>
#include <cctype>
#include <vector>

namespace qengate
{

namespace
{

// Beyond Qt's own nesting limit the parser refuses the text and completes
// no object, so the scan may stop there.
constexpr size_t kMaxDepth = 2048;
constexpr int kHexDigitsOfEscape = 4;
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;

constexpr unsigned char kFirstPrintable = 0x20;

bool isJsonWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + kDecimalBase;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + kDecimalBase;
    return -1;
}

// The four hex digits of a "\u" escape from json[at]; -1 when they are not.
int escapedUnit(const QByteArray& json, int at)
{
    if (at + kHexDigitsOfEscape > json.size())
        return -1;
    int unit = 0;
    for (int k = 0; k < kHexDigitsOfEscape; ++k) {
        const int d = hexDigit(json.at(at + k));
        if (d < 0)
            return -1;
        unit = unit * kHexBase + d;
    }
    return unit;
}

struct Open {
    bool object;
    bool expectKey; // objects: the next string is a field's name
    QSet<QString> keys;
};

// The string that starts at the quote json[*at], decoded as the parser
// decodes it; *at ends after its closing quote. False for a text that
// stops inside the string.
bool readString(const QByteArray& json, int* at, QString* decoded)
{
    QString out;
    int i = *at + 1;
    int run = i; // start of the bytes not yet decoded
    const auto flush = [&](int end) {
        out += QString::fromUtf8(json.constData() + run, end - run);
    };
    while (i < json.size() && json.at(i) != '"') {
        if (json.at(i) != '\\') {
            ++i;
            continue;
        }
        flush(i);
        if (i + 1 == json.size()) { // a backslash that ends the text
            run = i = json.size();
            break;
        }
        const char e = json.at(i + 1);
        i += 2;
        switch (e) {
        case 'b':
            out += QLatin1Char('\b');
            break;
        case 'f':
            out += QLatin1Char('\f');
            break;
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'u': {
            const int unit = escapedUnit(json, i);
            if (unit >= 0) {
                out += QChar(ushort(unit));
                i += kHexDigitsOfEscape;
            }
            break;
        }
        default: // '"', '\\', '/' stand for themselves
            out += QLatin1Char(e);
            break;
        }
        run = i;
    }
    flush(i);
    *decoded = out;
    *at = std::min(i + 1, int(json.size()));
    return i < json.size();
}

} // namespace

bool controlCharacter(const QByteArray& json, int* offset)
{
    bool inString = false;
    for (int i = 0; i < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json.at(i));
        if (c < kFirstPrintable && (inString || !isJsonWhitespace(char(c)))) {
            *offset = i;
            return true;
        }
        if (inString && c == '\\') {
            // The escaped byte is a string's byte too, and stepped over.
            ++i;
            if (i < json.size() && static_cast<unsigned char>(json.at(i)) < kFirstPrintable) {
                *offset = i;
                return true;
            }
        } else if (c == '"')
            inString = !inString;
    }
    return false;
}

bool repeatedKey(const QByteArray& json, QString* key, int* offset)
{
    std::vector<Open> open;
    int i = 0;
    while (i < json.size()) {
        const char c = json.at(i);
        if (c == '"') {
            const int start = i;
            QString s;
            const bool closed = readString(json, &i, &s);
            if (closed && !open.empty() && open.back().object && open.back().expectKey) {
                Open& o = open.back();
                o.expectKey = false;
                if (o.keys.contains(s)) {
                    *key = s;
                    *offset = start;
                    return true;
                }
                o.keys.insert(s);
            }
            continue;
        }
        if (c == '{' || c == '[') {
            if (open.size() >= kMaxDepth)
                return false;
            open.push_back({c == '{', c == '{', {}});
        } else if ((c == '}' || c == ']') && !open.empty()) {
            open.pop_back();
        } else if (c == ',' && !open.empty() && open.back().object) {
            open.back().expectKey = true;
        }
        ++i;
    }
    return false;
}

QByteArray topLevelNumberText(const QByteArray& json, const QString& key)
{
    int depth = 0;
    bool expectKey = false;
    int i = 0;
    while (i < json.size()) {
        const char c = json.at(i);
        if (c == '"') {
            QString s;
            const bool closed = readString(json, &i, &s);
            if (!closed || depth != 1 || !expectKey)
                continue;
            expectKey = false;
            if (s != key)
                continue;
            while (i < json.size() && (json.at(i) == ':' || isspace(uchar(json.at(i)))))
                ++i;
            int end = i;
            while (end < json.size() &&
                   (isdigit(uchar(json.at(end))) || QByteArray("+-.eE").contains(json.at(end))))
                ++end;
            return json.mid(i, end - i);
        }
        if (c == '{' || c == '[') {
            ++depth;
            expectKey = c == '{' && depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
        }
        ++i;
    }
    return QByteArray();
}

} // namespace qengate
