// The one table of the line and driver settings, and the checks, messages
// and help that come from it.
// SPDX-License-Identifier: MIT
#include "lineOptions.h"

#include <QRegularExpression>

#include <cmath>
#include <cstdint>

namespace hostcore
{

namespace
{

// 64 keeps every frame's byte count within its two hex digits: 128 bytes
// for 16-bit areas, 4 x 63 = 252 for 32-bit counters.
constexpr int kMaxPerFrame = 64;
// The largest reply (64 registers, 260 characters) takes 63 s at 50 baud
// with 12 bits per character: the limit leaves room for the slowest rate.
constexpr int kMaxTimeoutMs = 600000;
// Bad replies add up across jobs (a good reply does not reset the count),
// so a long run on a noisy line needs room; the bound keeps a silent PLC's
// give-up time finite.
constexpr int kMaxRetries = 1000;
// A station value is one byte in every runtime that sets it; the frames
// do not carry it.
constexpr int kMaxStation = 255;
// The frames are ASCII: fewer data bits would cut their characters.
constexpr int kMinDataBits = 7;
// One above kMinDataBits, which makes limitsText say "7 or 8" instead of "7 to 8".
constexpr int kMaxDataBits = 8;
constexpr int kMaxStopBits = 2;

// Used by ratesText alone; lineSettingsHelp takes its width from the caller.
constexpr int kHelpWidth = 78;

struct Row {
    LineSetting setting;
    int* (*number)(LineOptions&);   // Rate, Integer
    QString* (*text)(LineOptions&); // Port, Path
    const char* defaultText;        // nullptr: the default is LineOptions'
};

// The table is built on the first call and never changes afterwards, so the pointers that
// findLineSetting and findLineKey return into it stay valid. The order of the rows is the order of
// the help.
const std::vector<Row>& rows()
{
    static const std::vector<Row> table = {
        {{"port", "p", "port", LineSection::Line, LineValue::Port, "DEVICE", 0, 0,
          "serial device, or tcp://HOST:PORT for a TCP byte stream"},
         nullptr,
         [](LineOptions& o) { return &o.port; },
         "the built-in simulator on a pseudo-terminal, paced at the baud"},
        {{"baud", "b", "baud", LineSection::Line, LineValue::Rate, "N", 0, 0,
          "line speed, one of the line's rates:"},
         [](LineOptions& o) { return &o.line.baud; },
         nullptr,
         nullptr},
        {{"data-bits", nullptr, "data_bits", LineSection::Line, LineValue::Integer, "N",
          kMinDataBits, kMaxDataBits, "data bits per character"},
         [](LineOptions& o) { return &o.line.dataBits; },
         nullptr,
         nullptr},
        {{"parity", nullptr, "parity", LineSection::Line, LineValue::Parity, "none|even|odd", 0, 0,
          "parity bit"},
         nullptr,
         nullptr,
         nullptr},
        {{"stop-bits", nullptr, "stop_bits", LineSection::Line, LineValue::Integer, "1|2", 1,
          kMaxStopBits, "stop bits"},
         [](LineOptions& o) { return &o.line.stopBits; },
         nullptr,
         nullptr},
        {{"timeout", nullptr, "timeout_ms", LineSection::Line, LineValue::Integer, "MS", 1,
          kMaxTimeoutMs,
          "reply timeout in ms, counted from sending the request; replies seen arriving after it "
          "are reported with a timeout to try"},
         [](LineOptions& o) { return &o.timeoutMs; },
         nullptr,
         "the line time of the request and its reply at the baud, plus 100 ms"},
        {{"max-per-frame", nullptr, "max_per_frame", LineSection::Driver, LineValue::Integer, "N",
          1, kMaxPerFrame, "most bytes (bit areas) or 16-bit units (word areas) per frame"},
         [](LineOptions& o) { return &o.maxPerFrame; },
         nullptr,
         nullptr},
        {{"retries", nullptr, "retries", LineSection::Driver, LineValue::Integer, "N", 0,
          kMaxRetries,
          "bad replies tolerated before a job is given up; a garbled or refused reply is resent N "
          "times, but after a silent one the line owes a reply and the resends wait for a probe's "
          "answer instead of going out (each counts as one more silent reply), so a PLC that stays "
          "silent sees one frame and the probes"},
         [](LineOptions& o) { return &o.retries; },
         nullptr,
         nullptr},
        {{"station", nullptr, "station", LineSection::Driver, LineValue::Integer, "N", 0,
          kMaxStation, "station value given to the driver's variables; the frames do not carry it"},
         [](LineOptions& o) { return &o.station; },
         nullptr,
         nullptr},
        {{"driver", nullptr, "path", LineSection::Driver, LineValue::Path, "PATH", 0, 0,
          "driver library"},
         nullptr,
         [](LineOptions& o) { return &o.driverPath; },
         "libMorlisk_Qen.so.1 beside the program, then in ../lib, then on the system's library "
         "path"},
        {{"sim", nullptr, "simulator", LineSection::Line, LineValue::Path, "PATH", 0, 0,
          "simulator program, for the built-in simulator only"},
         nullptr,
         [](LineOptions& o) { return &o.simProgram; },
         "plcsim beside the program"},
        {{"sim-opt", nullptr, "simulator_args", LineSection::Line, LineValue::Texts, "ARG", 0, 0,
          "pass ARG on to the built-in simulator; repeatable"},
         nullptr,
         nullptr,
         nullptr},
    };
    return table;
}

// Finds the row by the address of the option text, not by its characters. This works because a
// copied LineSetting keeps the pointer of its row; one built by hand with an equal name need not
// match.
const Row& rowOf(const LineSetting& s)
{
    for (const Row& r : rows()) {
        if (r.setting.option == s.option)
            return r;
    }
    return rows().front(); // not reached: every setting handed out is a row's copy
}

// Two neighbouring limits read as a choice: 1 and 2 give "1 or 2", while 1 and 64 give "1 to 64".
QString limitsText(const LineSetting& s)
{
    if (s.high == s.low + 1)
        return QStringLiteral("%1 or %2").arg(s.low).arg(s.high);
    return QStringLiteral("%1 to %2").arg(s.low).arg(s.high);
}

// What an Integer setting takes, for a message: "7 or 8", "a number from 1 to 64".
QString wantedText(const LineSetting& s, const char* number)
{
    // With only two values the limits say it all, so the words in number are left out.
    if (s.high == s.low + 1)
        return limitsText(s);
    return QStringLiteral("%1 from %2").arg(QLatin1String(number), limitsText(s));
}

// The one range check for numbers, shared by the command line and the configuration file. It
// writes the field only when the value fits, and needs a Rate or Integer row, as others have no
// number accessor.
bool setNumber(const Row& r, qint64 v, LineOptions* o)
{
    const LineSetting& s = r.setting;
    // The bounds come before isSupportedBaud so that the cast to int cannot change the value:
    // 4294976896 would otherwise wrap round to 9600.
    const bool fits = s.value == LineValue::Rate
                          ? v > 0 && v <= INT32_MAX && isSupportedBaud(int(v))
                          : v >= s.low && v <= s.high;
    if (fits)
        *r.number(*o) = int(v);
    return fits;
}

bool setParity(const QString& text, LineOptions* o)
{
    // Lower case on both sides of the comparison, so "Even", "E" and "even" all give 'E'.
    const QString t = text.toLower();
    const struct {
        const char* word;
        const char* letter;
        char parity;
    } forms[] = {{"none", "n", 'N'}, {"even", "e", 'E'}, {"odd", "o", 'O'}};
    for (const auto& f : forms) {
        if (t == QLatin1String(f.word) || t == QLatin1String(f.letter)) {
            o->line.parity = f.parity;
            return true;
        }
    }
    return false;
}

// The default as the help shows it. A row's defaultText wins, because the stored value would tell
// the user nothing: timeoutMs starts at -1 and the paths start empty.
QString defaultOf(const Row& r)
{
    if (r.defaultText != nullptr)
        return QLatin1String(r.defaultText);
    // Reading a fresh LineOptions keeps the help in step with the initializers in the headers,
    // with no second copy of the numbers.
    LineOptions defaults;
    if (r.number != nullptr)
        return QString::number(*r.number(defaults));
    if (r.setting.value == LineValue::Parity) {
        switch (defaults.line.parity) {
        case 'N':
            return QStringLiteral("none");
        case 'O':
            return QStringLiteral("odd");
        default:
            return QStringLiteral("even");
        }
    }
    // Texts settings end here, and the empty result makes lineSettingText leave the default out.
    return QString();
}

// The words of text in lines of at most width characters, from column on;
// the first after head, or below it when head reaches the column.
QString wrapped(const QString& head, const QString& text, int column, int width)
{
    QString out;
    QString line = head;
    // A head exactly as long as the column also gets its own line, since no space would be left
    // between it and the text.
    if (line.size() >= column) {
        out = line + QLatin1Char('\n');
        line.clear();
    }
    line = line.leftJustified(column, QLatin1Char(' '));
    // True while the line holds no word yet. A word too long for the width is then placed anyway,
    // instead of leaving a blank line before it.
    bool empty = true;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The 1 is the space before the word: at width 78, a line of 74 characters still takes a
        // word of 3 but not one of 4.
        if (!empty && line.size() + 1 + word.size() > width) {
            out += line + QLatin1Char('\n');
            line = QString(column, QLatin1Char(' '));
            empty = true;
        }
        if (!empty)
            line += QLatin1Char(' ');
        line += word;
        empty = false;
    }
    // The last line is still pending in line, so it is added here; the result ends with a newline
    // even when text has no words.
    return out + line + QLatin1Char('\n');
}

} // namespace

// A copy of the rows without their accessors, made once. The copies share the rows' option
// pointers, which is what rowOf searches by.
const std::vector<LineSetting>& lineSettings()
{
    static const std::vector<LineSetting> settings = [] {
        std::vector<LineSetting> l;
        for (const Row& r : rows())
            l.push_back(r.setting);
        return l;
    }();
    return settings;
}

// Expects the name without its dashes, and case counts. Both "b" and "baud" lead to the same row.
const LineSetting* findLineSetting(const QString& option)
{
    for (const Row& r : rows()) {
        if (option == QLatin1String(r.setting.option) ||
            (r.setting.shortName != nullptr && option == QLatin1String(r.setting.shortName)))
            return &r.setting;
    }
    return nullptr;
}

// A key counts only within its own section: "baud" is found under Line and gives nullptr under
// Driver.
const LineSetting* findLineKey(LineSection section, const QString& key)
{
    for (const Row& r : rows()) {
        if (r.setting.section == section && key == QLatin1String(r.setting.key))
            return &r.setting;
    }
    return nullptr;
}

QString ratesList()
{
    QStringList rates;
    for (int baud : supportedBauds())
        rates << QString::number(baud);
    return rates.join(QLatin1Char(' '));
}

// Only the length of indent matters, because wrapped fills the column with spaces. The chop
// removes the newline that wrapped puts at the end.
QString ratesText(const QString& indent)
{
    return wrapped(QString(), ratesList(), indent.size(), kHelpWidth).chopped(1);
}

// Handles each kind of value in its own case. A value that is refused leaves *o as it was, because
// the checks come before the write.
bool setLineSetting(const LineSetting& s, const QString& text, LineOptions* o, QString* why)
{
    const Row& r = rowOf(s);
    switch (s.value) {
    case LineValue::Rate:
    case LineValue::Integer: {
        bool ok = false;
        // Base 10 refuses "0x20" and reads "010" as ten. Reading 64 bits lets a number too large
        // for an int, such as 9999999999, reach the range check in setNumber.
        const qint64 v = text.toLongLong(&ok, 10);
        if (ok && setNumber(r, v, o))
            return true;
        // An Integer gets one message for bad text and bad range alike, as the limits explain
        // both. A Rate tells them apart and lists the rates on lines of their own.
        if (s.value == LineValue::Integer)
            *why = QStringLiteral("'%1' is not %2").arg(text, wantedText(s, "a number"));
        else if (!ok)
            *why = QStringLiteral("'%1' is not a number; the line's rates are:\n%2")
                       .arg(text, ratesText(QStringLiteral("  ")));
        else
            *why = QStringLiteral("%1 is not a rate the line supports; its rates are:\n%2")
                       .arg(text, ratesText(QStringLiteral("  ")));
        return false;
    }
    case LineValue::Parity:
        if (setParity(text, o))
            return true;
        *why = QStringLiteral("'%1' is not none, even or odd").arg(text);
        return false;
    case LineValue::Port:
    case LineValue::Path:
        if (text.isEmpty()) {
            *why = s.value == LineValue::Port ? QStringLiteral("empty device")
                                              : QStringLiteral("empty path");
            return false;
        }
        // A TCP address is checked here so that a mistake shows up with the option, before any
        // line is opened. The parsed host and port are dropped: the whole text is stored, and
        // openLine looks for the same prefix again. A serial device is checked only for being
        // non-empty.
        if (s.value == LineValue::Port && text.startsWith(QLatin1String("tcp://"))) {
            QString host;
            quint16 port = 0;
            if (!parseTcpUrl(text, &host, &port, why))
                return false;
            // The number reader passes over white space: "tcp://h:5020\n" is no port.
            static const QRegularExpression digits(
                QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
            const QString number = text.mid(text.lastIndexOf(QLatin1Char(':')) + 1);
            if (!digits.match(number).hasMatch()) {
                *why = QStringLiteral("'%1' is not a port number").arg(number);
                return false;
            }
        }
        *r.text(*o) = text;
        return true;
    case LineValue::Texts:
        // Adds to the list, so repeated uses keep their order; an empty argument is accepted too.
        o->simArgs << text;
        return true;
    }
    // Each LineValue returns inside the switch, so a kind added later without a case is refused
    // here.
    return false;
}

bool setLineNumber(const LineSetting& s, double value, LineOptions* o, QString* why)
{
    // The range first: a cast of a number beyond any integer is undefined.
    const bool whole =
        value >= double(INT32_MIN) && value <= double(INT32_MAX) && value == std::floor(value);
    if (whole && setNumber(rowOf(s), qint64(value), o))
        return true;
    *why = s.value == LineValue::Rate
               ? QStringLiteral("must be a rate the line supports: %1").arg(ratesList())
               : QStringLiteral("must be %1").arg(wantedText(s, "a whole number"));
    return false;
}

// Replaces the whole list, whereas setLineSetting adds to it, so calling this after command-line
// arguments were read would drop them. Settings of other kinds are ignored.
void setLineTexts(const LineSetting& s, const QStringList& texts, LineOptions* o)
{
    if (s.value == LineValue::Texts)
        o->simArgs = texts;
}

QString lineSettingText(const LineSetting& s)
{
    const Row& r = rowOf(s);
    QString text = QLatin1String(s.help);
    // The help text of the rate setting ends in a colon, and the list completes it.
    if (s.value == LineValue::Rate)
        text += QLatin1Char(' ') + ratesList();
    const QString def = defaultOf(r);
    // A numeric default follows a comma, as in "(1 to 64, default 32)". A default in words follows
    // a semicolon, as in "(1 to 600000; default: the line time ...)", because it can hold commas
    // itself.
    if (s.value == LineValue::Integer)
        text += def.isEmpty() || r.defaultText != nullptr
                    ? QStringLiteral(" (%1; default: %2)").arg(limitsText(s), def)
                    : QStringLiteral(" (%1, default %2)").arg(limitsText(s), def);
    else if (r.defaultText != nullptr)
        text += QStringLiteral(" (default: %1)").arg(def);
    else if (!def.isEmpty())
        text += QStringLiteral(" (default %1)").arg(def);
    return text;
}

// Puts the names in front of each setting's text and leaves the layout to wrapped. "  -p, --port
// DEVICE" is 19 characters, so its text starts beside it from column 20 on, and on the next line
// for smaller columns.
QString lineSettingsHelp(int column, int width)
{
    QString out;
    for (const LineSetting& s : lineSettings()) {
        QString head = QStringLiteral("  ");
        if (s.shortName != nullptr)
            head += QStringLiteral("-%1, ").arg(QLatin1String(s.shortName));
        head += QStringLiteral("--%1 %2").arg(QLatin1String(s.option), QLatin1String(s.valueName));
        out += wrapped(head, lineSettingText(s), column, width);
    }
    return out;
}

} // namespace hostcore
