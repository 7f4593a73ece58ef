// Project files: JSON in, checked widgets out, and back to JSON.
// SPDX-License-Identifier: MIT
#include "project.h"

#include "driverApi.h"
#include "hostCodes.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>

#include <cmath>
#include <map>
#include <set>

namespace qenpanel
{

using namespace hostcore;

namespace
{

// Also bounds a widget's x and y (0 to 63) and its w and h (1 to 64), so a sum such as x + w of
// values read from a project stays at 127 or below.
constexpr int kMaxGrid = 64;    // columns or rows of a screen
constexpr int kMaxScreens = 64; // keeps a hostile file from costing more than a panel needs
constexpr int kMaxWidgets = 512;
constexpr int kMaxDecimals = 6;
constexpr double kMaxTrendMinutes = 60.0;
// Bounds that keep an engineering value and its raw value apart by at most
// a factor a panel could mean; beyond them a typo is more likely.
constexpr double kMinScale = 1e-6;
constexpr double kMaxScale = 1e6;
// Multiplied by kMaxScale this gives 1e15, the bound for limits of scaled entries and of alarms.
// Whole numbers of that size are still exact in a double, which holds them up to 2^53, about 9e15.
constexpr double kMaxOffset = 1e9;
constexpr int kScaledDecimals = 2;
constexpr int kMaxStateText = 40; // a state's text fits beside its lamp
constexpr int kMaxConfirmText = 200;
constexpr int kFloatDecimals = 2;

// Every key a project may hold, by where it stands; anything else is a typo
// or a feature this panel does not have, and is refused.
const char* const kRootKeys[] = {"title", "screens", "alarms"};
const char* const kScreenKeys[] = {"id", "title", "columns", "rows", "widgets"};
const char* const kAlarmKeys[] = {"id",     "type",  "address",    "bit",    "activeOn",
                                  "above",  "below", "hysteresis", "format", "scale",
                                  "offset", "text",  "priority",   "ack"};
constexpr int kMaxAlarms = 256;
constexpr int kMaxAlarmText = 200;
constexpr int kMinPriority = 1;
constexpr int kMaxPriority = 9;
// Widget ids are texts of the file; this one starts with a control character.
const QString kAlarmSourcePrefix = QStringLiteral("\x1f"
                                                  "alarm:");
// Being listed here only gets a key past unknownKey; readWidget and readStates then refuse several
// of them on the wrong widget type. A key that projectToJson writes must stand here too, or a
// saved project is refused on its next load.
const char* const kWidgetKeys[] = {
    "id",      "type",       "label",   "address",  "x",      "y",       "w",      "h",
    "format",  "decimals",   "unit",    "scale",    "offset", "bit",     "min",    "max",
    "minutes", "maxPressMs", "onColor", "offColor", "onText", "offText", "confirm"};

struct TypeName {
    WidgetType type;
    const char* name;
};
// Read in both directions: readWidget turns a name into a type, and widgetTypeName turns a type
// into the name that projectToJson writes. A type without a row here cannot be read and is written
// as "?".
const TypeName kTypes[] = {{WidgetType::Lamp, "lamp"},     {WidgetType::Display, "display"},
                           {WidgetType::Trend, "trend"},   {WidgetType::Push, "push"},
                           {WidgetType::Toggle, "toggle"}, {WidgetType::Entry, "entry"}};

struct FormatName {
    Format format;
    const char* name;
};
const FormatName kFormats[] = {
    {Format::Dec, "dec"}, {Format::UDec, "udec"}, {Format::Hex, "hex"},    {Format::Bin, "bin"},
    {Format::S32, "s32"}, {Format::U32, "u32"},   {Format::Float, "float"}};

// Returns the first key of o that is missing from known; callers take an empty result as nothing
// to refuse. N is deduced from the array, so adding a key to one of the lists needs no count
// changed.
template <size_t N> QString unknownKey(const QJsonObject& o, const char* const (&known)[N])
{
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool found = false;
        for (const char* k : known)
            found = found || it.key() == QLatin1String(k);
        if (!found)
            return it.key();
    }
    return QString();
}

// The line of each key in a JSON text, by its path ("screens/0/widgets/2/unit"):
// Qt's parser keeps no positions, and a refused key is easier found by its line.
class KeyLines
{
  public:
    explicit KeyLines(const QByteArray& text)
    {
        // One line means a text from a page, not a file: there is no line to name.
        if (!text.contains('\n'))
            return;
        struct Frame {
            bool object;
            int index;
            QString key;
        };
        std::vector<Frame> stack;
        // Keys and text values look alike, so this marks where a key may stand: right after '{' or
        // after a comma inside an object. In {"type": "lamp"} reading "type" clears it, and "lamp"
        // is then skipped as a value.
        bool expectKey = false;
        int line = 1;
        for (int i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\n') {
                ++line;
            } else if (c == '{' || c == '[') {
                stack.push_back(Frame{c == '{', 0, QString()});
                expectKey = c == '{';
            } else if ((c == '}' || c == ']') && !stack.empty()) {
                // What follows a closed object or array is a comma or another closing bracket, not
                // a key. The comma then sets expectKey again from the frame that is now on top.
                stack.pop_back();
                expectKey = false;
            } else if (c == ',' && !stack.empty()) {
                // Only arrays count elements: after the second comma of a list the index is 2, as
                // in "widgets/2". In an object the next key replaces the old one instead.
                stack.back().index += stack.back().object ? 0 : 1;
                expectKey = stack.back().object;
            } else if (c == '"') {
                const int from = i + 1;
                // The whole string is consumed here, so brackets and commas inside a text are not
                // taken for structure. A backslash skips the character after it, which keeps \"
                // from ending the string. The loop stops on the closing quote, and the outer ++i
                // steps past it.
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\\')
                        ++i;
                }
                if (expectKey && !stack.empty()) {
                    const QByteArray raw = text.mid(from, i - from);
                    QString key = QString::fromUtf8(raw);
                    if (raw.contains('\\'))
                        key = QJsonDocument::fromJson("[\"" + raw + "\"]").array().at(0).toString();
                    stack.back().key = key;
                    // The key must already be in the top frame, since pathOf reads it from there.
                    // emplace keeps an existing entry, so a key that appears twice in one object
                    // is reported at its first line.
                    lines_.emplace(pathOf(stack), line);
                    expectKey = false;
                }
            }
        }
    }
    // "line N: " for a key of the object at path, or nothing.
    QString at(const QString& path, const QString& key) const
    {
        // An empty path means the root object, whose keys are stored without a slash. For a
        // one-line text the map is empty, so the result is empty too and the messages simply leave
        // out the line.
        const auto it = lines_.find(path.isEmpty() ? key : path + QLatin1Char('/') + key);
        return it == lines_.end() ? QString() : QStringLiteral("line %1: ").arg(it->second);
    }

  private:
    template <class Stack> static QString pathOf(const Stack& stack)
    {
        QStringList parts;
        for (const auto& f : stack)
            parts << (f.object ? f.key : QString::number(f.index));
        return parts.join(QLatin1Char('/'));
    }
    std::map<QString, int> lines_;
};

bool is32(Format f)
{
    return f == Format::S32 || f == Format::U32 || f == Format::Float;
}

// Rounding of an engineering value to its raw step: closer than this is the step.
constexpr double kRawSlack = 1e-6;

// Inverse of value = raw * scale + offset: with scale 0.1 and offset -40, the value 25 becomes (25
// + 40) / 0.1 = 650. readWidget refuses a scale closer to 0 than kMinScale, so a widget it
// accepted never divides by zero. A negative scale turns the order round: the larger value has the
// smaller raw one.
double rawOf(const Widget& w, double value)
{
    return (value - w.offset) / w.scale;
}

// Range of what an entry may write into one element of the area.
void valueRange(const HostArea& a, qint64* low, qint64* high)
{
    // The word ranges join the signed and the unsigned reading of the same bits, so both -1 and
    // 65535 are accepted for 16 bits. There is no default case: a new Kind would leave *low and
    // *high as the caller set them, so it needs a case of its own.
    switch (a.kind) {
    case Kind::Bit:
        *low = 0;
        *high = 1;
        return;
    case Kind::Word16:
        *low = -32768;
        *high = 65535;
        return;
    case Kind::Word32:
        *low = -2147483648LL;
        *high = 4294967295LL;
        return;
    }
}

// Fails with a message about one field of one widget.
class Reader
{
  public:
    // The field methods write a bare reason and return false, so calls can be chained with || and
    // stop at the first failure. Callers add the file, screen and widget to the reason. An
    // optional key that is absent succeeds and leaves *out alone, which keeps the default already
    // in the member.
    explicit Reader(QString* error) : error_(error) {}

    bool fail(const QString& why)
    {
        *error_ = why;
        return false;
    }
    // JSON numbers arrive as doubles, so a whole number is recognised by a round trip through
    // qint64: 3.0 comes back equal, while 3.5 comes back as 3 and is refused. isDouble is tested
    // first, so the fallback for a text or a bool never reaches the cast.
    bool integer(const QJsonObject& o, const char* key, int low, int high, int* out)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined())
            return true;
        const double d = v.toDouble(-1e300);
        if (!v.isDouble() || d != double(qint64(d)) || d < low || d > high)
            return fail(QStringLiteral("'%1' must be a whole number from %2 to %3")
                            .arg(QLatin1String(key))
                            .arg(low)
                            .arg(high));
        *out = int(d);
        return true;
    }
    // Unlike integer, an absent key fails here, because an undefined value is not a double. The
    // bounds are plus and minus 2^32, only a first coarse test; checkWidgetShape compares the
    // limits with the range of the actual area once the address is known.
    bool wide(const QJsonObject& o, const char* key, qint64* out)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        const double d = v.toDouble(-1e300);
        if (!v.isDouble() || d != double(qint64(d)) || d < -4294967296.0 || d > 4294967296.0)
            return fail(QStringLiteral("'%1' must be a whole number").arg(QLatin1String(key)));
        *out = qint64(d);
        return true;
    }
    bool real(const QJsonObject& o, const char* key, double low, double high, double* out)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined())
            return true;
        const double d = v.toDouble();
        // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
        // refused as well.
        if (!v.isDouble() || !(d >= low && d <= high))
            return fail(QStringLiteral("'%1' must be a number from %2 to %3")
                            .arg(QLatin1String(key))
                            .arg(low)
                            .arg(high));
        *out = d;
        return true;
    }
    // required matters only for an absent key, which then fails the isString test. An empty text
    // passes even when required, so an empty address gets through here and is left to
    // checkWidgetAddress.
    bool text(const QJsonObject& o, const char* key, bool required, QString* out)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() && !required)
            return true;
        if (!v.isString())
            return fail(QStringLiteral("'%1' must be a text").arg(QLatin1String(key)));
        *out = v.toString();
        return true;
    }

  private:
    QString* error_;
};

// A bit's two states: colours and texts, so that colour is never the only sign.
bool readStates(const QJsonObject& o, Widget* w, Reader* r)
{
    // Static, so the pattern is built once and shared by later calls. It is anchored and must
    // match the whole text: "#00ff00" passes, while "#0f0" and "#00ff0080" do not.
    static const QRegularExpression colour(
        QRegularExpression::anchoredPattern(QStringLiteral("#[0-9A-Fa-f]{6}")));
    const struct {
        const char* key;
        bool isColour;
        QString* out;
    } keys[] = {{"onColor", true, &w->onColor},
                {"offColor", true, &w->offColor},
                {"onText", false, &w->onText},
                {"offText", false, &w->offText}};
    // Relies on w->type being set already, as readWidget does before calling. Each row points into
    // *w, so an absent key leaves its member as it was, and projectToJson later writes only the
    // members that are not empty.
    for (const auto& k : keys) {
        if (!o.contains(QLatin1String(k.key)))
            continue;
        if (w->type != WidgetType::Lamp && w->type != WidgetType::Toggle)
            return r->fail(
                QStringLiteral("'%1' belongs to a lamp or toggle").arg(QLatin1String(k.key)));
        if (!r->text(o, k.key, false, k.out))
            return false;
        if (k.isColour && !colour.match(*k.out).hasMatch())
            return r->fail(QStringLiteral("'%1' must be a colour as #rrggbb, not '%2'")
                               .arg(QLatin1String(k.key), *k.out));
        // Trimming serves only the test for a blank text; the text itself is kept with its spaces,
        // and those count towards kMaxStateText.
        if (!k.isColour && (k.out->trimmed().isEmpty() || k.out->size() > kMaxStateText))
            return r->fail(QStringLiteral("'%1' must be a text of 1 to %2 characters")
                               .arg(QLatin1String(k.key))
                               .arg(kMaxStateText));
    }
    return true;
}

// Does the part of the checking that needs no driver: names, ranges, and which key belongs to
// which type. The type is read first because most later rules depend on it. The id is not read
// here, so each caller sets it. checkWidgetAddress has to follow, since it needs the type, format
// and bit found here; readScreen, readAlarm and readCheckedWidget all keep that order.
bool readWidget(const QJsonObject& o, Widget* w, QString* error)
{
    Reader r(error);
    QString type;
    if (!r.text(o, "type", true, &type))
        return false;
    bool known = false;
    for (const TypeName& t : kTypes) {
        if (type == QLatin1String(t.name)) {
            w->type = t.type;
            known = true;
        }
    }
    if (!known)
        return r.fail(QStringLiteral("unknown type '%1' (lamp, display, trend, push, toggle or "
                                     "entry)")
                          .arg(type));
    // Stands in for an absent "format", so the lookup below always has a name to find. The same
    // text is used again in the message about scaled hex and bin.
    QString format = QStringLiteral("dec");
    if (!r.text(o, "label", false, &w->label) || !r.text(o, "address", true, &w->address) ||
        !r.text(o, "format", false, &format) || !r.text(o, "unit", false, &w->unit))
        return false;
    known = false;
    for (const FormatName& f : kFormats) {
        if (format == QLatin1String(f.name)) {
            w->format = f.format;
            known = true;
        }
    }
    if (!known)
        return r.fail(QStringLiteral("unknown format '%1' (dec, udec, hex, bin, s32, u32 or float)")
                          .arg(format));
    // Ranges are tested whatever the type is, and absent keys keep the widget's defaults. For bit,
    // any value of 0 or more means one bit of a register; addressType and projectToJson treat a
    // negative one as no bit given.
    if (!r.integer(o, "x", 0, kMaxGrid - 1, &w->x) || !r.integer(o, "y", 0, kMaxGrid - 1, &w->y) ||
        !r.integer(o, "w", 1, kMaxGrid, &w->w) || !r.integer(o, "h", 1, kMaxGrid, &w->h) ||
        !r.integer(o, "bit", 0, qen::kRegisterBits - 1, &w->bit) ||
        !r.integer(o, "decimals", 0, kMaxDecimals, &w->decimals) ||
        !r.integer(o, "maxPressMs", kMinPressMs, kMaxPressMs, &w->maxPressMs))
        return false;
    if (o.contains(QLatin1String("maxPressMs")) && w->type != WidgetType::Push)
        return r.fail(QStringLiteral("'maxPressMs' belongs to a push button"));
    // The fallback of -1 lets a text or bool fail the same range test as a bad number. Fractions
    // are allowed, so 0.5 is a trend of half a minute.
    if (o.contains(QLatin1String("minutes"))) {
        const double m = o.value(QLatin1String("minutes")).toDouble(-1);
        if (!(m > 0 && m <= kMaxTrendMinutes))
            return r.fail(QStringLiteral("'minutes' must be above 0 and at most 60"));
        w->minutes = m;
    }
    // This rule is why readAlarm describes an alarm on a register's bit as a toggle, although
    // nothing is ever written through it.
    if (o.contains(QLatin1String("bit")) && w->type != WidgetType::Toggle)
        return r.fail(QStringLiteral("'bit' belongs to a toggle"));
    if (!readStates(o, w, &r))
        return false;
    if (o.contains(QLatin1String("confirm"))) {
        const QJsonValue c = o.value(QLatin1String("confirm"));
        // A push button is held: a question between press and hold would break it.
        if (w->type != WidgetType::Toggle && w->type != WidgetType::Entry)
            return r.fail(QStringLiteral("'confirm' belongs to a toggle or entry"));
        // Three forms are accepted. A question that is not blank turns confirmation on and is kept
        // as written; true turns it on and leaves confirmText empty; false means the same as
        // leaving the key out. projectToJson writes back whichever of the first two applies.
        if (c.isString() && !c.toString().trimmed().isEmpty() &&
            c.toString().size() <= kMaxConfirmText) {
            w->confirm = true;
            w->confirmText = c.toString();
        } else if (c.isBool()) {
            w->confirm = c.toBool();
        } else {
            return r.fail(QStringLiteral("'confirm' must be true, false or a question of 1 to %1 "
                                         "characters")
                              .arg(kMaxConfirmText));
        }
    }
    if (!r.real(o, "scale", -kMaxScale, kMaxScale, &w->scale) ||
        !r.real(o, "offset", -kMaxOffset, kMaxOffset, &w->offset))
        return false;
    // The range test above lets 0 through, and rawOf divides by the scale. Negative scales are
    // allowed, so the size is tested without its sign.
    if (std::fabs(w->scale) < kMinScale)
        return r.fail(QStringLiteral("'scale' must be at least %1 away from 0").arg(kMinScale));
    const bool shows = w->type == WidgetType::Display || w->type == WidgetType::Trend ||
                       w->type == WidgetType::Entry;
    // Presence is what counts here, not the value: a lamp with "scale": 1 is refused although that
    // scale changes nothing.
    for (const char* key : {"unit", "scale", "offset", "decimals"}) {
        if (o.contains(QLatin1String(key)) && !shows)
            return r.fail(QStringLiteral("'%1' belongs to a display, trend or entry")
                              .arg(QLatin1String(key)));
    }
    // Needs scale and offset already read. isScaled looks at the values, so a hex display that
    // spells out scale 1 and offset 0 still passes.
    if (isScaled(*w) && (w->format == Format::Hex || w->format == Format::Bin))
        return r.fail(QStringLiteral("'scale' and 'offset' need a number format (dec, udec, s32, "
                                     "u32 or float), not %1")
                          .arg(format));
    if (w->type == WidgetType::Entry) {
        if (!o.contains(QLatin1String("min")) || !o.contains(QLatin1String("max")))
            return r.fail(QStringLiteral("an entry needs 'min' and 'max'"));
        // Limits are engineering values: whole numbers only where nothing scales them.
        qint64 low = 0, high = 0;
        // real accepts an absent key without a word, so the test above that both limits are
        // present is needed for this branch. Here limits may be fractions up to 1e15 either way;
        // without scaling they must be whole numbers.
        if (isScaled(*w)) {
            if (!r.real(o, "min", -kMaxOffset * kMaxScale, kMaxOffset * kMaxScale, &w->min) ||
                !r.real(o, "max", -kMaxOffset * kMaxScale, kMaxOffset * kMaxScale, &w->max))
                return false;
        } else {
            if (!r.wide(o, "min", &low) || !r.wide(o, "max", &high))
                return false;
            w->min = double(low);
            w->max = double(high);
        }
        // Equal limits are allowed. The comparison is between engineering values; with a negative
        // scale their raw values stand the other way round, which checkWidgetShape sorts out.
        if (w->min > w->max)
            return r.fail(QStringLiteral("'min' is above 'max'"));
    }
    return true;
}

// What the address leaves open: formats, limits and bits that fit the area.
bool checkWidgetShape(const Widget& w, QString* error)
{
    // Must run after checkWidgetAddress has succeeded, because that call sets item.area and the
    // pointer is used here without a test.
    const HostArea& a = *w.item.area;
    const bool shows = w.type == WidgetType::Display || w.type == WidgetType::Trend;
    // An absent format reads as dec, so dec has to pass here even for lamps, push buttons and
    // toggles, which do not use it.
    if (!shows && w.format != Format::Dec && w.type != WidgetType::Entry) {
        *error = QStringLiteral("a %1 has no format").arg(QLatin1String(widgetTypeName(w.type)));
        return false;
    }
    if (is32(w.format) && a.kind == Kind::Bit) {
        *error = QStringLiteral("format %1 needs a word address").arg(formatName(w.format));
        return false;
    }
    if (w.type == WidgetType::Entry && is32(w.format)) {
        *error = QStringLiteral("an entry writes one word: dec, udec, hex or bin");
        return false;
    }
    // Only a toggle with a bit addresses a register. One without a bit is checked as a bit
    // address, where this rule about "D" does not apply.
    if (w.type == WidgetType::Toggle && w.bit >= 0 && QLatin1String(a.name) != QLatin1String("D")) {
        *error = QStringLiteral("a bit of a register is written in \"D\" only");
        return false;
    }
    if (isWritable(w) && !writableArea(a, error))
        return false;
    if (w.type == WidgetType::Entry) {
        qint64 low = 0, high = 0;
        valueRange(a, &low, &high);
        // Sorted after the conversion, because a negative scale swaps the ends: limits 0 to 100
        // with scale -0.1 are raw 0 and -1000. With scale 0.1 and offset 0, a max of 7000 is raw
        // 70000, which leaves the 65535 of a 16-bit word and is refused.
        const double rawMin = std::min(rawOf(w, w.min), rawOf(w, w.max));
        const double rawMax = std::max(rawOf(w, w.min), rawOf(w, w.max));
        if (rawMin < double(low) - kRawSlack || rawMax > double(high) + kRawSlack) {
            *error = QStringLiteral("limits %1 to %2 leave the range of %3 (%4 to %5)")
                         .arg(engineeringText(w, w.min), engineeringText(w, w.max),
                              QLatin1String(a.name))
                         .arg(low)
                         .arg(high);
            if (isScaled(w))
                *error += QStringLiteral(": they are raw %1 to %2").arg(rawMin).arg(rawMax);
            return false;
        }
    }
    return true;
}

// w must be the element inside s.widgets, not a copy: the loop stops at it by address, and a copy
// would overlap its own entry. Only earlier widgets are compared, which is enough because
// readScreen calls this after appending each one, so every pair is tested once.
bool checkPlacement(const Screen& s, const Widget& w, QString* error)
{
    // The end may touch the edge: in a grid of 8 columns, x 6 with w 2 fills columns 6 and 7 and
    // fits.
    if (w.x + w.w > s.columns || w.y + w.h > s.rows) {
        *error = QStringLiteral("at %1,%2 size %3x%4 it leaves the %5x%6 grid")
                     .arg(w.x)
                     .arg(w.y)
                     .arg(w.w)
                     .arg(w.h)
                     .arg(s.columns)
                     .arg(s.rows);
        return false;
    }
    for (const Widget& o : s.widgets) {
        if (&o == &w)
            break;
        // Each widget covers x up to but not including x + w. One at x 0 with w 2 fills columns 0
        // and 1, so a neighbour at x 2 is apart from it. Being clear on one side is enough.
        const bool apart =
            w.x >= o.x + o.w || o.x >= w.x + w.w || w.y >= o.y + o.h || o.y >= w.y + w.h;
        if (!apart) {
            *error = QStringLiteral("it overlaps widget '%1'").arg(o.id);
            return false;
        }
    }
    return true;
}

// Builds the front part of a message, such as "p.json: screen 'main' widget 'w1' (D100)".
// readScreen also calls it with an empty file and cuts the leading ": " off with mid(2), to put
// the line number between file and screen.
QString where(const QString& file, const Screen& s, const Widget* w)
{
    QString text = QStringLiteral("%1: screen '%2'").arg(file, s.id);
    if (w != nullptr)
        text += QStringLiteral(" widget '%1'").arg(w->id);
    if (w != nullptr && !w->address.isEmpty())
        text += QStringLiteral(" (%1)").arg(w->address);
    return text;
}

// ids is shared by all screens of a project, so a widget id is unique across the whole project;
// findWidget searches by id alone and depends on it. On failure *s is left partly filled, which
// does no harm as parseProject then drops the whole project.
bool readScreen(const DriverApi& api, const QJsonObject& o, const QString& file, int language,
                const KeyLines& lines, int index, std::set<QString>* ids, Screen* s, QString* error)
{
    Reader r(error);
    QString why;
    // Two readers with two targets: field leaves a bare reason in why, and r writes the finished
    // message, with its place in front, into *error.
    Reader field(&why);
    const QString path = QStringLiteral("screens/%1").arg(index);
    const QString badKey = unknownKey(o, kScreenKeys);
    if (!badKey.isEmpty()) {
        // The unknown-key check runs before the fields are read, so the id is fetched early to let
        // the message name the screen.
        s->id = o.value(QLatin1String("id")).toString();
        return r.fail(
            QStringLiteral("%1: %2%3: unknown key '%4'")
                .arg(file, lines.at(path, badKey), where(QString(), *s, nullptr).mid(2), badKey));
    }
    if (!field.text(o, "id", true, &s->id) || !field.text(o, "title", false, &s->title) ||
        !field.integer(o, "columns", 1, kMaxGrid, &s->columns) ||
        !field.integer(o, "rows", 1, kMaxGrid, &s->rows))
        return r.fail(QStringLiteral("%1: %2").arg(where(file, *s, nullptr), why));
    if (s->title.isEmpty())
        s->title = s->id;
    const QJsonArray widgets = o.value(QLatin1String("widgets")).toArray();
    if (widgets.size() > kMaxWidgets)
        return r.fail(QStringLiteral("%1: more than %2 widgets")
                          .arg(where(file, *s, nullptr))
                          .arg(kMaxWidgets));
    s->widgets.reserve(size_t(widgets.size()));
    for (int i = 0; i < widgets.size(); ++i) {
        // Appended before it is checked, because checkPlacement expects w to be the last element
        // of s->widgets.
        s->widgets.emplace_back();
        Widget& w = s->widgets.back();
        const QJsonObject wo = widgets.at(i).toObject();
        // Id and address are taken ahead of the checks so that each message can name the widget.
        // Without an id it goes by its place in the list, "#3" for the third, until it is refused
        // further down.
        w.id = wo.value(QLatin1String("id")).toString();
        if (w.id.isEmpty())
            w.id = QStringLiteral("#%1").arg(i + 1);
        w.address = wo.value(QLatin1String("address")).toString();
        const QString key = unknownKey(wo, kWidgetKeys);
        if (!key.isEmpty())
            return r.fail(QStringLiteral("%1: %2%3: unknown key '%4'")
                              .arg(file,
                                   lines.at(QStringLiteral("%1/widgets/%2").arg(path).arg(i), key),
                                   where(QString(), *s, &w).mid(2), key));
        // The order matters: toObject turns anything else into an empty object, so isObject comes
        // first; readWidget supplies type, format and bit for the address check; that check
        // supplies the area for checkWidgetShape.
        if (!widgets.at(i).isObject() || !readWidget(wo, &w, &why) ||
            !checkWidgetAddress(api, &w, language, &why) || !checkWidgetShape(w, &why) ||
            !checkPlacement(*s, w, &why))
            return r.fail(QStringLiteral("%1: %2").arg(where(file, *s, &w), why));
        if (wo.value(QLatin1String("id")).toString().isEmpty() ||
            w.id.startsWith(kAlarmSourcePrefix) || !ids->insert(w.id).second)
            return r.fail(
                QStringLiteral("%1: every widget needs an id of its own").arg(where(file, *s, &w)));
    }
    return true;
}

// An alarm's source is a widget the page never shows: a lamp (or a bit of a
// register) for a bit alarm, a display with its scaling for a limit alarm.
bool readAlarm(const DriverApi& api, const QJsonObject& o, const QString& file, int language,
               const KeyLines& lines, int index, Alarm* a, QString* error)
{
    a->id = o.value(QLatin1String("id")).toString();
    const QString address = o.value(QLatin1String("address")).toString();
    const QString at =
        QStringLiteral("%1: alarm '%2'%3")
            .arg(file, a->id, address.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(address));
    QString why;
    Reader r(&why);
    const auto fail = [&](const QString& line = QString()) {
        *error = line.isEmpty()
                     ? QStringLiteral("%1: %2").arg(at, why)
                     : QStringLiteral("%1: %2%3: %4").arg(file, line, at.mid(file.size() + 2), why);
        return false;
    };
    const QString key = unknownKey(o, kAlarmKeys);
    if (!key.isEmpty()) {
        why = QStringLiteral("unknown key '%1'").arg(key);
        return fail(lines.at(QStringLiteral("alarms/%1").arg(index), key));
    }
    if (a->id.isEmpty()) {
        why = QStringLiteral("every alarm needs an id");
        return fail();
    }
    QString type;
    if (!r.text(o, "type", true, &type))
        return fail();
    if (type != QLatin1String("bit") && type != QLatin1String("limit")) {
        why = QStringLiteral("unknown type '%1' (bit or limit)").arg(type);
        return fail();
    }
    a->kind = type == QLatin1String("bit") ? AlarmKind::Bit : AlarmKind::Limit;
    const QJsonValue text = o.value(QLatin1String("text"));
    // The text is either one string, stored as textEn, or an object with both languages. Any other
    // JSON type becomes an empty string and fails the length test below. In the object form "en"
    // is still needed, while "zh" may be missing.
    if (text.isObject()) {
        const QJsonObject t = text.toObject();
        for (auto it = t.begin(); it != t.end(); ++it) {
            if (it.key() != QLatin1String("en") && it.key() != QLatin1String("zh")) {
                why = QStringLiteral("a text has 'en' and 'zh', not '%1'").arg(it.key());
                return fail();
            }
        }
        a->textEn = t.value(QLatin1String("en")).toString();
        a->textZh = t.value(QLatin1String("zh")).toString();
    } else {
        a->textEn = text.toString();
    }
    if (a->textEn.trimmed().isEmpty() || a->textEn.size() > kMaxAlarmText ||
        a->textZh.size() > kMaxAlarmText) {
        why = QStringLiteral("'text' must be a text of 1 to %1 characters, or {\"en\": …, "
                             "\"zh\": …}")
                  .arg(kMaxAlarmText);
        return fail();
    }
    if (!r.integer(o, "priority", kMinPriority, kMaxPriority, &a->priority))
        return fail();
    const QJsonValue ack = o.value(QLatin1String("ack"));
    if (!ack.isUndefined() && !ack.isBool()) {
        why = QStringLiteral("'ack' must be true or false");
        return fail();
    }
    // An absent "ack" means the alarm needs acknowledging, so alarmToJson has to write the key
    // only when it is false.
    a->needsAck = ack.toBool(true);
    // The source is put together as widget JSON and sent through readWidget, so an alarm's format,
    // scale, offset and bit meet the same rules as a widget's. Only keys that belong to the
    // alarm's kind are copied in.
    QJsonObject source{{QStringLiteral("address"), address}};
    const bool bit = a->kind == AlarmKind::Bit;
    static const char* const limitKeys[] = {"above",  "below", "hysteresis",
                                            "format", "scale", "offset"};
    static const char* const bitKeys[] = {"bit", "activeOn"};
    // Holds the keys of the other kind, which are refused rather than ignored. The counts 6 and 2
    // are written by hand and must follow the two arrays when a key is added.
    std::vector<const char*> foreign(limitKeys, limitKeys + 6);
    if (!bit)
        foreign.assign(bitKeys, bitKeys + 2);
    for (const char* k : foreign) {
        if (o.contains(QLatin1String(k))) {
            why = QStringLiteral("'%1' belongs to a %2 alarm")
                      .arg(QLatin1String(k), bit ? QStringLiteral("limit") : QStringLiteral("bit"));
            return fail();
        }
    }
    if (bit) {
        if (!r.integer(o, "activeOn", 0, 1, &a->activeOn))
            return fail();
        // With "bit" the source is a toggle, which addressType checks as a word address: D100 with
        // bit 3 is register D100. Without it the source is a lamp, checked as a bit address.
        source.insert(QStringLiteral("type"), o.contains(QLatin1String("bit"))
                                                  ? QStringLiteral("toggle")
                                                  : QStringLiteral("lamp"));
        if (o.contains(QLatin1String("bit")))
            source.insert(QStringLiteral("bit"), o.value(QLatin1String("bit")));
    } else {
        // The two sides are equal when both keys are present or both are missing, so this asks for
        // exactly one of them.
        if (o.contains(QLatin1String("above")) == o.contains(QLatin1String("below"))) {
            why = QStringLiteral("a limit alarm needs 'above' or 'below'");
            return fail();
        }
        a->above = o.contains(QLatin1String("above"));
        // The test above guarantees the chosen key is there, which matters because real lets an
        // absent one pass. Hysteresis is optional and cannot be negative; it and the limit are in
        // engineering units, after scale and offset.
        if (!r.real(o, a->above ? "above" : "below", -kMaxOffset * kMaxScale,
                    kMaxOffset * kMaxScale, &a->limit) ||
            !r.real(o, "hysteresis", 0, kMaxOffset * kMaxScale, &a->hysteresis))
            return fail();
        source.insert(QStringLiteral("type"), QStringLiteral("display"));
        for (const char* k : {"format", "scale", "offset"}) {
            if (o.contains(QLatin1String(k)))
                source.insert(QLatin1String(k), o.value(QLatin1String(k)));
        }
    }
    a->source.id = alarmSourceId(a->id);
    a->source.address = address;
    // checkWidgetShape is left out on purpose of the reading: it would apply writableArea to a
    // toggle source. The rules an alarm still needs from it, "D" for a register's bit and a word
    // for a limit, are repeated below.
    if (!readWidget(source, &a->source, &why) ||
        !checkWidgetAddress(api, &a->source, language, &why))
        return fail();
    // A bit of a register is read as a toggle's bit is, without its writing rules.
    if (a->source.type == WidgetType::Toggle && a->source.bit >= 0 &&
        QLatin1String(a->source.item.area->name) != QLatin1String("D")) {
        why = QStringLiteral("a bit of a register is read in \"D\" only");
        return fail();
    }
    if (!bit && a->source.item.area->kind == Kind::Bit) {
        why = QStringLiteral("a limit alarm needs a word address");
        return fail();
    }
    return true;
}

// Counterpart of readAlarm: the type, bit and scaling come back out of the source widget. Values
// that match what an absent key stands for are left out. A key added to readAlarm needs a line
// here too, or saving a project would drop it.
QJsonObject alarmToJson(const Alarm& a)
{
    QJsonObject o{{QStringLiteral("id"), a.id},
                  {QStringLiteral("type"),
                   a.kind == AlarmKind::Bit ? QStringLiteral("bit") : QStringLiteral("limit")},
                  {QStringLiteral("address"), a.source.address},
                  {QStringLiteral("priority"), a.priority}};
    if (a.textZh.isEmpty())
        o.insert(QStringLiteral("text"), a.textEn);
    else
        o.insert(QStringLiteral("text"),
                 QJsonObject{{QStringLiteral("en"), a.textEn}, {QStringLiteral("zh"), a.textZh}});
    if (!a.needsAck)
        o.insert(QStringLiteral("ack"), false);
    if (a.kind == AlarmKind::Bit) {
        if (a.source.bit >= 0)
            o.insert(QStringLiteral("bit"), a.source.bit);
        if (a.activeOn != 1)
            o.insert(QStringLiteral("activeOn"), a.activeOn);
        return o;
    }
    o.insert(a.above ? QStringLiteral("above") : QStringLiteral("below"), a.limit);
    if (a.hysteresis != 0)
        o.insert(QStringLiteral("hysteresis"), a.hysteresis);
    if (a.source.format != Format::Dec)
        o.insert(QStringLiteral("format"), QLatin1String(formatName(a.source.format)));
    if (a.source.scale != 1.0)
        o.insert(QStringLiteral("scale"), a.source.scale);
    if (a.source.offset != 0.0)
        o.insert(QStringLiteral("offset"), a.source.offset);
    return o;
}

} // namespace

QString alarmSourceId(const QString& alarmId)
{
    return kAlarmSourcePrefix + alarmId;
}

// The pointer leads into alarms and is good only as long as that list is not changed. Ids are
// unique in a parsed project, so the first match is the only one.
const Alarm* Project::findAlarm(const QString& id) const
{
    for (const Alarm& a : alarms) {
        if (a.id == id)
            return &a;
    }
    return nullptr;
}

const char* widgetTypeName(WidgetType t)
{
    for (const TypeName& n : kTypes) {
        if (n.type == t)
            return n.name;
    }
    return "?";
}

const char* formatName(Format f)
{
    for (const FormatName& n : kFormats) {
        if (n.format == f)
            return n.name;
    }
    return "?";
}

// screen may be null; when nothing is found *screen is not touched. Sources of alarms are not
// searched, as they live in alarms and not on a screen. The pointer leads into the project and
// ends with it.
const Widget* Project::findWidget(const QString& id, int* screen) const
{
    for (size_t s = 0; s < screens.size(); ++s) {
        for (const Widget& w : screens[s].widgets) {
            if (w.id == id) {
                if (screen != nullptr)
                    *screen = int(s);
                return &w;
            }
        }
    }
    return nullptr;
}

// Chooses which address form checkWidgetAddress asks for. Type and bit must be set before, since a
// toggle is a bit address on its own but a word address once it names a bit of a register.
int addressType(const Widget& w)
{
    switch (w.type) {
    case WidgetType::Lamp:
    case WidgetType::Push:
        return qen::AddressBit;
    case WidgetType::Toggle:
        return w.bit >= 0 ? qen::AddressWord : qen::AddressBit;
    case WidgetType::Display:
    case WidgetType::Trend:
    case WidgetType::Entry:
        return qen::AddressWord;
    }
    return qen::AddressWord;
}

// A 32-bit format takes two elements over 16-bit registers and one where the area's elements are
// 32 bits wide already. A missing area counts as 16-bit. checkWidgetAddress applies the same rule
// to its length, and the two must stay in step.
int elementCount(const Widget& w)
{
    const bool wordArea = w.item.area == nullptr || w.item.area->kind == Kind::Word16;
    return is32(w.format) && wordArea ? 2 : 1;
}

bool isWritable(const Widget& w)
{
    return w.type == WidgetType::Push || w.type == WidgetType::Toggle ||
           w.type == WidgetType::Entry;
}

// Exact comparison is enough, as it only asks whether the conversion would change anything. The
// answer decides whether hex and bin are allowed, whether an entry's limits may be fractions, and
// the default number of decimals.
bool isScaled(const Widget& w)
{
    return w.scale != 1.0 || w.offset != 0.0;
}

// Decimals given in the project win, 0 included; a negative value means none were given. Otherwise
// a float or a scaled value shows two, and a plain whole number none.
int shownDecimals(const Widget& w)
{
    if (w.decimals >= 0)
        return w.decimals;
    if (w.format == Format::Float)
        return kFloatDecimals;
    return isScaled(w) ? kScaledDecimals : 0;
}

QString engineeringText(const Widget& w, double value)
{
    return QString::number(value, 'f', shownDecimals(w));
}

// Turns an operator's value into the raw number to write, or gives a reason in *why and leaves
// *raw alone. The limits are tested in engineering units; since checkWidgetShape has fitted those
// limits to the area, a value between them fits it as well.
bool rawForEntry(const Widget& w, double value, qint64* raw, QString* why)
{
    // Comes first because NaN compares false with both limits and would otherwise pass them.
    if (!std::isfinite(value)) {
        *why = QStringLiteral("the value must be a number");
        return false;
    }
    if (value > w.max) {
        *why = QStringLiteral("%1 is above the highest value, %2")
                   .arg(engineeringText(w, value), engineeringText(w, w.max));
        return false;
    }
    if (value < w.min) {
        *why = QStringLiteral("%1 is below the lowest value, %2")
                   .arg(engineeringText(w, value), engineeringText(w, w.min));
        return false;
    }
    // With scale 0.5 and offset 0, 12.3 is raw 24.6, which is 0.4 away from 25 and refused with
    // the neighbours 12 and 12.5, while 12.5 is raw 25 and accepted. The slack absorbs rounding in
    // the division: 0.3 / 0.1 comes out just under 3 and still counts as 3.
    const double exact = rawOf(w, value);
    const double rounded = std::round(exact);
    // The operator's value is written as typed, or not at all.
    if (std::fabs(exact - rounded) > kRawSlack) {
        *why = QStringLiteral("%1 falls between two steps of %2 (%3 and %4)")
                   .arg(QString::number(value), QString::number(std::fabs(w.scale)),
                        QString::number(std::floor(exact) * w.scale + w.offset),
                        QString::number(std::ceil(exact) * w.scale + w.offset));
        return false;
    }
    *raw = qint64(rounded);
    return true;
}

// Type, format and bit must be set already, since they decide the address form and the length.
// w->item is filled only after the check has passed; on failure it stays as it was and *message
// holds the reason.
bool checkWidgetAddress(const DriverApi& api, Widget* w, int language, QString* message)
{
    QString area, number;
    if (!splitAddress(w->address, &area, &number)) {
        // The driver's own words for an empty or unreadable address.
        area = w->address.isEmpty() ? QStringLiteral("D") : QString();
        number = w->address;
    }
    // The result may be null for a name that is not known. The length then follows the 16-bit
    // rule, as in elementCount.
    const HostArea* known = findHostArea(area);
    // A 32-bit form over 16-bit registers covers two of them.
    const int length = is32(w->format) && (known == nullptr || known->kind == Kind::Word16) ? 2 : 1;
    int internal = -1;
    const QString m = checkAddress(api, area, number, length, language, addressType(*w), &internal);
    if (!m.isEmpty()) {
        *message = m;
        return false;
    }
    w->item.text = w->address;
    w->item.area = known;
    w->item.start = internal;
    w->item.count = length;
    return true;
}

// Checks a single widget outside a project, so there is no test for unknown keys, for its place in
// a grid or for a unique id. The work is done on a local widget, and *out changes only on success.
bool readCheckedWidget(const DriverApi& api, const QJsonObject& o, int language, Widget* out,
                       QString* error)
{
    Widget w;
    w.id = o.value(QLatin1String("id")).toString();
    w.address = o.value(QLatin1String("address")).toString();
    if (!readWidget(o, &w, error) || !checkWidgetAddress(api, &w, language, error) ||
        !checkWidgetShape(w, error))
        return false;
    *out = std::move(w);
    return true;
}

// Reads in order: syntax, root keys, screens with their widgets, alarms, total size. It stops at
// the first error, with one message in *error. Everything is gathered in a local Project, so *out
// keeps its old content when the text is refused.
bool parseProject(const DriverApi& api, const QByteArray& json, const QString& fileName,
                  int language, Project* out, QString* error)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (pe.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1: not JSON: %2 at byte %3")
                     .arg(fileName, pe.errorString())
                     .arg(pe.offset);
        return false;
    }
    const QJsonObject root = doc.object();
    const QJsonArray screens = root.value(QLatin1String("screens")).toArray();
    const KeyLines lines(json);
    // If the document is not an object, root is empty and has no key to refuse, so such a text
    // falls through to the message about "screens" below.
    const QString badKey = unknownKey(root, kRootKeys);
    if (!badKey.isEmpty()) {
        *error = QStringLiteral("%1: %2unknown key '%3'")
                     .arg(fileName, lines.at(QString(), badKey), badKey);
        return false;
    }
    if (!doc.isObject() || screens.isEmpty()) {
        *error =
            QStringLiteral("%1: a project is an object with a list of \"screens\"").arg(fileName);
        return false;
    }
    if (screens.size() > kMaxScreens) {
        *error = QStringLiteral("%1: more than %2 screens").arg(fileName).arg(kMaxScreens);
        return false;
    }
    Project p;
    p.title = root.value(QLatin1String("title")).toString();
    // Both sets live outside the loop: widgetIds is handed to each screen in turn, which is what
    // makes a widget id unique over all screens and not just within one.
    std::set<QString> screenIds, widgetIds;
    for (int i = 0; i < screens.size(); ++i) {
        p.screens.emplace_back();
        Screen& s = p.screens.back();
        if (!readScreen(api, screens.at(i).toObject(), fileName, language, lines, i, &widgetIds, &s,
                        error))
            return false;
        if (!screenIds.insert(s.id).second) {
            *error = QStringLiteral("%1: two screens are named '%2'").arg(fileName, s.id);
            return false;
        }
    }
    const QJsonValue alarms = root.value(QLatin1String("alarms"));
    // An absent list means no alarms, but a value of another type is refused here, because toArray
    // would quietly turn it into an empty list.
    if (!alarms.isUndefined() && !alarms.isArray()) {
        *error = QStringLiteral("%1: \"alarms\" is a list").arg(fileName);
        return false;
    }
    if (alarms.toArray().size() > kMaxAlarms) {
        *error = QStringLiteral("%1: more than %2 alarms").arg(fileName).arg(kMaxAlarms);
        return false;
    }
    std::set<QString> alarmIds;
    for (int i = 0; i < alarms.toArray().size(); ++i) {
        p.alarms.emplace_back();
        if (!readAlarm(api, alarms.toArray().at(i).toObject(), fileName, language, lines, i,
                       &p.alarms.back(), error))
            return false;
        if (!alarmIds.insert(p.alarms.back().id).second) {
            *error =
                QStringLiteral("%1: two alarms are named '%2'").arg(fileName, p.alarms.back().id);
            return false;
        }
    }
    // Every page gets the whole project in one message.
    const qint64 size = QJsonDocument(projectToJson(p)).toJson(QJsonDocument::Compact).size();
    // Measured on the JSON that projectToJson writes, not on the text read. The two differ: white
    // space is gone, while values the file left out, such as a screen's title, are spelled out.
    if (size > kMaxProjectJsonBytes) {
        *error = QStringLiteral("%1: %2 bytes as the page gets it; at most %3")
                     .arg(fileName)
                     .arg(size)
                     .arg(kMaxProjectJsonBytes);
        return false;
    }
    *out = std::move(p);
    return true;
}

bool loadProject(const DriverApi& api, const QString& path, int language, Project* out,
                 QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return false;
    }
    // Tested before readAll, so an oversized file is refused without being loaded. This limit is
    // on the file's bytes; parseProject has its own for the compact form.
    if (f.size() > kMaxProjectFileBytes) {
        *error = QStringLiteral("%1: larger than %2 bytes").arg(path).arg(kMaxProjectFileBytes);
        return false;
    }
    return parseProject(api, f.readAll(), path, language, out, error);
}

// Writes what readScreen, readWidget and readAlarm accept, so the result can be loaded again.
// Members that only some types may have are written for those types or when they differ from the
// default, because readWidget refuses keys on the wrong type. A new widget key must be added here
// as well as there.
QJsonObject projectToJson(const Project& p)
{
    QJsonArray screens;
    for (const Screen& s : p.screens) {
        QJsonArray widgets;
        for (const Widget& w : s.widgets) {
            QJsonObject o{{QStringLiteral("id"), w.id},
                          {QStringLiteral("type"), QLatin1String(widgetTypeName(w.type))},
                          {QStringLiteral("address"), w.address},
                          {QStringLiteral("x"), w.x},
                          {QStringLiteral("y"), w.y},
                          {QStringLiteral("w"), w.w},
                          {QStringLiteral("h"), w.h}};
            if (!w.label.isEmpty())
                o.insert(QStringLiteral("label"), w.label);
            if (w.format != Format::Dec)
                o.insert(QStringLiteral("format"), QLatin1String(formatName(w.format)));
            if (w.decimals >= 0)
                o.insert(QStringLiteral("decimals"), w.decimals);
            if (!w.unit.isEmpty())
                o.insert(QStringLiteral("unit"), w.unit);
            if (w.scale != 1.0)
                o.insert(QStringLiteral("scale"), w.scale);
            if (w.offset != 0.0)
                o.insert(QStringLiteral("offset"), w.offset);
            if (w.bit >= 0)
                o.insert(QStringLiteral("bit"), w.bit);
            if (w.type == WidgetType::Trend)
                o.insert(QStringLiteral("minutes"), w.minutes);
            if (w.type == WidgetType::Push)
                o.insert(QStringLiteral("maxPressMs"), w.maxPressMs);
            const std::pair<const char*, const QString*> states[] = {{"onColor", &w.onColor},
                                                                     {"offColor", &w.offColor},
                                                                     {"onText", &w.onText},
                                                                     {"offText", &w.offText}};
            for (const auto& st : states) {
                if (!st.second->isEmpty())
                    o.insert(QLatin1String(st.first), *st.second);
            }
            // Mirrors the forms readWidget takes: true without a question of its own, otherwise
            // the question, which turns confirmation on by itself. False is not written.
            if (w.confirm)
                o.insert(QStringLiteral("confirm"),
                         w.confirmText.isEmpty() ? QJsonValue(true) : QJsonValue(w.confirmText));
            // An entry without both limits is refused by readWidget, so they are written even when
            // they are 0.
            if (w.type == WidgetType::Entry) {
                o.insert(QStringLiteral("min"), w.min);
                o.insert(QStringLiteral("max"), w.max);
            }
            widgets.append(o);
        }
        screens.append(QJsonObject{{QStringLiteral("id"), s.id},
                                   {QStringLiteral("title"), s.title},
                                   {QStringLiteral("columns"), s.columns},
                                   {QStringLiteral("rows"), s.rows},
                                   {QStringLiteral("widgets"), widgets}});
    }
    QJsonObject out{{QStringLiteral("title"), p.title}, {QStringLiteral("screens"), screens}};
    if (!p.alarms.empty()) {
        QJsonArray alarms;
        for (const Alarm& a : p.alarms)
            alarms.append(alarmToJson(a));
        out.insert(QStringLiteral("alarms"), alarms);
    }
    return out;
}

// QSaveFile writes to a temporary file and replaces the target in commit, so a failed save leaves
// the previous project in place.
bool saveProject(const Project& p, const QString& path, QString* error)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return false;
    }
    // The result of write needs no test here: QSaveFile remembers a write error, and commit then
    // returns false.
    f.write(QJsonDocument(projectToJson(p)).toJson(QJsonDocument::Indented));
    if (!f.commit()) {
        *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

} // namespace qenpanel
