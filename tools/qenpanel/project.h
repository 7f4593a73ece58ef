// The panel's project: screens of widgets bound to typed addresses, read
// from and written to a JSON file, every address checked by the driver.
// SPDX-License-Identifier: MIT
#pragma once

#include "addresses.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace hostcore
{
struct DriverApi;
} // namespace hostcore

namespace qenpanel
{

using namespace hostcore;

// The largest project, as the page gets it (compact JSON): it must fit in
// one WebSocket message both ways, with room for the message around it.
constexpr int kMaxProjectJsonBytes = 192 * 1024;
// A project file may be indented by hand; it may be larger than its compact form.
constexpr qint64 kMaxProjectFileBytes = 1024 * 1024;
constexpr int kMinPressMs = 100;
constexpr int kMaxPressMs = 600000;

enum class WidgetType { Lamp, Display, Trend, Push, Toggle, Entry };

// How a display or trend shows its registers. The 32-bit forms take two
// neighbouring 16-bit registers, low word first, or one "32CV" counter.
enum class Format { Dec, UDec, Hex, Bin, S32, U32, Float };

struct Widget {
    QString id;
    WidgetType type = WidgetType::Lamp;
    QString label;
    QString address; // as typed: "M0", "X17", "D100", "32CV200"
    int bit = -1;    // toggle: the bit of a "D" register, 0 to 15; -1: a bit address
    Format format = Format::Dec;
    int decimals = -1;  // digits after the point; -1: the format's own (float 2, scaled 2, else 0)
    QString unit;       // display, trend, entry: shown after the value
    double scale = 1.0; // engineering value = raw * scale + offset
    double offset = 0.0;
    double min = 0;         // entry, in engineering units
    double max = 0;         // entry, in engineering units
    double minutes = 5.0;   // trend: the time span drawn
    int maxPressMs = 10000; // push: released by the panel when held longer
    // lamp, toggle: "#rrggbb" colours and texts of the two states; empty: the panel's own
    QString onColor, offColor, onText, offText;
    // toggle, entry: the page asks before it writes; the question, or empty for its own
    bool confirm = false;
    QString confirmText;
    int x = 0, y = 0, w = 1, h = 1;

    ReadItem item; // what it reads, filled by the check
};

struct Screen {
    QString id;
    QString title;
    int columns = 8;
    int rows = 4;
    std::vector<Widget> widgets;
};

enum class AlarmKind { Bit, Limit };

// An alarm of the project: a bit that is on (or off), or a value beyond a limit.
struct Alarm {
    QString id;
    AlarmKind kind = AlarmKind::Bit;
    QString textEn, textZh; // zh may be empty: the en text is shown
    int priority = 5;       // 1 the most urgent to 9
    bool needsAck = true;
    int activeOn = 1;      // bit: the value that raises it
    bool above = true;     // limit: raised above the limit, or below it
    double limit = 0;      // limit, in engineering units
    double hysteresis = 0; // limit: how far back the value must go to clear it
    Widget source;         // what it reads; its id is alarmSourceId(id)
};

struct Project {
    QString title;
    std::vector<Screen> screens;
    std::vector<Alarm> alarms;

    const Widget* findWidget(const QString& id, int* screen = nullptr) const;
    const Alarm* findAlarm(const QString& id) const;
};

// The id under which the loop reads an alarm's source; no widget's id can be it.
QString alarmSourceId(const QString& alarmId);

// Address type of a widget for the driver's check: 0 bit, 1 word.
int addressType(const Widget& w);
// Consecutive elements a widget reads: 2 for a 32-bit form over 16-bit registers.
int elementCount(const Widget& w);
// Whether a widget writes (push, toggle, entry).
bool isWritable(const Widget& w);
// Whether a widget's raw value is scaled or shifted into engineering units.
bool isScaled(const Widget& w);
// Digits after the point a widget shows.
int shownDecimals(const Widget& w);
// The raw value an entry writes for an engineering value; false with the
// reason when the value is outside its limits or falls between two steps.
bool rawForEntry(const Widget& w, double value, qint64* raw, QString* why);
// An engineering value as the widget shows it.
QString engineeringText(const Widget& w, double value);

// Checks the widget's address with the driver's CheckAddrCorrect in the
// language (0 Chinese, 1 English) and fills w->item; false with the message.
bool checkWidgetAddress(const DriverApi& api, Widget* w, int language, QString* message);

// One widget from its JSON form, checked as a project's widget is but
// without its place on a screen; *error is the driver's message for a bad
// address.
bool readCheckedWidget(const DriverApi& api, const QJsonObject& o, int language, Widget* out,
                       QString* error);

// Reads a project from JSON; every widget is checked. On failure *error
// names the file, the screen and the widget, and *out is left as it was.
bool parseProject(const DriverApi& api, const QByteArray& json, const QString& fileName,
                  int language, Project* out, QString* error);
bool loadProject(const DriverApi& api, const QString& path, int language, Project* out,
                 QString* error);

QJsonObject projectToJson(const Project& p);
// Writes the file in one step (a partial file never replaces the old one).
bool saveProject(const Project& p, const QString& path, QString* error);

const char* widgetTypeName(WidgetType t);
const char* formatName(Format f);

} // namespace qenpanel
