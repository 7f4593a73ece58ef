// The panel's project files, value formats and copies, with the real driver.
// SPDX-License-Identifier: MIT
#include "driverApi.h"
#include "panelDriver.h"
#include "project.h"
#include "widgetValue.h"

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hostcore;
using namespace qenpanel;

namespace
{

// Parses project texts against the loaded driver and checks what comes out: the error for a faulty
// text, or the widgets and alarms of a good one. Parsed widgets then go on to the functions that
// use them, which turn raw registers into text, typed values into raw steps, and one address into
// a run of copies. Most tests are tables of a JSON fragment and its expected result, wrapped into
// a full project by projectWith or projectWithAlarms. The driver has to be loaded before any of
// this, which the fixture does once for the suite.
constexpr int kChinese = 0;
// The default of parse, so the tables can hold the driver's messages in English; the tests for
// Chinese pass the other number.
constexpr int kEnglish = 1;

// Loads the same driver library into both api objects before the first test. The helpers are
// static and keep no state, so a test's outcome does not depend on which tests ran before it.
class Driver : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        QString error;
        ASSERT_TRUE(api().load(QStringLiteral(DRIVER_PATH), &error)) << error.toStdString();
        ASSERT_TRUE(panelApi().load(QStringLiteral(DRIVER_PATH), &error)) << error.toStdString();
    }
    // Built at the first call and kept until the program ends, so the library loaded in
    // SetUpTestSuite serves every test and the static helpers can reach it without a fixture
    // object.
    static DriverApi& api()
    {
        static DriverApi a;
        return a;
    }
    static PanelDriverApi& panelApi()
    {
        static PanelDriverApi a;
        return a;
    }

    // A project of one 8 x 4 screen with the given widgets.
    static QByteArray projectWith(const QByteArray& widgets)
    {
        // The widgets are pasted in as text, so one argument may hold several objects with commas
        // between them. The 8x4 size is the grid that the row with x 7 and w 2 runs over.
        return R"({"title":"t","screens":[{"id":"main","columns":8,"rows":4,"widgets":[)" +
               widgets + "]}]}";
    }

    static bool parse(const QByteArray& json, Project* p, QString* error, int language = kEnglish)
    {
        // The file name serves the messages, which begin with 'p.json: '; the text itself comes
        // from the argument.
        return parseProject(api(), json, QStringLiteral("p.json"), language, p, error);
    }

    // Parses a project of one widget and returns a copy of that widget, which outlives the local
    // project. A parse error is recorded as a failure, but the calling test goes on.
    static Widget checked(const QByteArray& widget)
    {
        Project p;
        QString error;
        EXPECT_TRUE(parse(projectWith(widget), &p, &error)) << error.toStdString();
        // After a failed parse there may be no screen to index, so the caller gets an empty widget
        // instead of a crash.
        return p.screens.empty() ? Widget{} : p.screens[0].widgets[0];
    }
};

TEST_F(Driver, ProjectFileFaultsNameTheFileScreenAndWidget)
{
    // Keys left out count too: x 7 with w 2 is reported as '7,0 size 2x1', so y falls back to 0
    // and the height to 1. Two widgets that both leave out x and y land on the same cell, which is
    // why other tables give the second one an x.
    const struct {
        const char* widgets;
        const char* error;
    } cases[] = {
        {R"({"id":"a","type":"display","address":"D8000"})",
         "p.json: screen 'main' widget 'a' (D8000): Address Format:dddd, range:0~7999"},
        {R"({"id":"a","type":"lamp","address":"D100"})",
         "p.json: screen 'main' widget 'a' (D100): The register and address type isn't match!"},
        {R"({"id":"a","type":"display","address":""})",
         "p.json: screen 'main' widget 'a': The register address can not be null!"},
        // The driver's number reader passes over a final newline; the panel does not.
        {R"({"id":"a","type":"display","address":"D100\n"})",
         "address 'D100\\n' is not an area name followed by a number"},
        {R"({"id":"a","type":"display","address":"Q1"})",
         "p.json: screen 'main' widget 'a' (Q1): Didn't have this register!"},
        // A 32-bit form needs two registers: D7999 has only one.
        {R"({"id":"a","type":"display","address":"D7999","format":"float"})",
         "widget 'a' (D7999): Address Format:dddd, range:0~7999"},
        {R"({"id":"a","type":"gauge","address":"D1"})", "unknown type 'gauge'"},
        {R"({"id":"a","type":"display","address":"D1","format":"oct"})", "unknown format 'oct'"},
        {R"({"id":"a","type":"entry","address":"D1"})", "an entry needs 'min' and 'max'"},
        {R"({"id":"a","type":"entry","address":"D1","min":5,"max":1})", "'min' is above 'max'"},
        {R"({"id":"a","type":"entry","address":"D1","min":0,"max":70000})",
         "limits 0 to 70000 leave the range of D (-32768 to 65535)"},
        {R"({"id":"a","type":"entry","address":"D1","min":0,"max":9,"format":"float"})",
         "an entry writes one word"},
        {R"({"id":"a","type":"lamp","address":"M1","bit":2})", "'bit' belongs to a toggle"},
        {R"({"id":"a","type":"toggle","address":"TV1","bit":2})", "a bit of a register is written "
                                                                  "in \"D\" only"},
        {R"({"id":"a","type":"toggle","address":"D1","bit":16})", "'bit' must be a whole number "
                                                                  "from 0 to 15"},
        {R"({"id":"a","type":"push","address":"X0"})", "X inputs are driven by the field"},
        {R"({"id":"a","type":"lamp","address":"M1","format":"hex"})", "a lamp has no format"},
        {R"({"id":"a","type":"lamp","address":"M1","x":7,"w":2})",
         "at 7,0 size 2x1 it leaves the 8x4 grid"},
        {R"({"id":"a","type":"lamp","address":"M1"},{"id":"b","type":"lamp","address":"M2"})",
         "widget 'b' (M2): it overlaps widget 'a'"},
        {R"({"id":"a","type":"lamp","address":"M1"},{"id":"a","type":"lamp","address":"M2","x":1})",
         "every widget needs an id of its own"},
        {R"({"type":"lamp","address":"M1"})", "widget '#1' (M1): every widget needs an id"},
        {R"({"id":"a","type":"display","address":"D1","onColor":"#ff0000"})",
         "'onColor' belongs to a lamp or toggle"},
        {R"({"id":"a","type":"lamp","address":"M1","onColor":"red"})",
         "'onColor' must be a colour as #rrggbb, not 'red'"},
        {R"({"id":"a","type":"lamp","address":"M1","onColor":"#ff0000\n"})",
         "'onColor' must be a colour as #rrggbb"},
        {R"({"id":"a","type":"lamp","address":"M1","offText":" "})",
         "'offText' must be a text of 1 to 40 characters"},
        {R"({"id":"a","type":"push","address":"M1","confirm":true})",
         "'confirm' belongs to a toggle or entry"},
        {R"({"id":"a","type":"toggle","address":"M1","confirm":1})",
         "'confirm' must be true, false or a question"},
        {R"({"id":"a","type":"lamp","address":"M1","unit":"kN"})",
         "'unit' belongs to a display, trend or entry"},
        {R"({"id":"a","type":"push","address":"M1","decimals":1})",
         "'decimals' belongs to a display, trend or entry"},
        {R"({"id":"a","type":"display","address":"D1","format":"hex","scale":0.1})",
         "'scale' and 'offset' need a number format (dec, udec, s32, u32 or float), not hex"},
        {R"({"id":"a","type":"display","address":"D1","scale":0})",
         "'scale' must be at least 1e-06 away from 0"},
        {R"({"id":"a","type":"display","address":"D1","scale":"x"})",
         "'scale' must be a number from"},
        {R"({"id":"a","type":"entry","address":"D1","min":0.5,"max":9})",
         "'min' must be a whole number"},
        // Limits in engineering units whose raw values leave the register.
        {R"({"id":"a","type":"entry","address":"D1","scale":0.1,"min":0,"max":7000})",
         "limits 0.00 to 7000.00 leave the range of D (-32768 to 65535): they are raw 0 to 70000"},
    };
    for (const auto& c : cases) {
        Project p;
        QString error;
        EXPECT_FALSE(parse(projectWith(c.widgets), &p, &error)) << c.widgets;
        // A part of the message is enough, so only some rows spell out the file, screen and widget
        // in front of the fault.
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error)))
            << c.widgets << "\n  gave: " << error.toStdString();
    }
}

TEST_F(Driver, UnknownKeysAreRefusedWithTheirLine)
{
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {"{\"title\": \"t\",\n \"screen\": []}", "p.json: line 2: unknown key 'screen'"},
        {"{\"screens\": [\n {\"id\": \"main\",\n  \"colums\": 4, \"widgets\": []}]}",
         "p.json: line 3: screen 'main': unknown key 'colums'"},
        {"{\"screens\": [{\"id\": \"main\", \"widgets\": [\n"
         "  {\"id\": \"a\", \"type\": \"lamp\", \"address\": \"M1\"},\n"
         "  {\"id\": \"b\", \"type\": \"display\", \"address\": \"D1\", \"x\": 1,\n"
         "   \"units\": \"kN\"}]}]}",
         "p.json: line 4: screen 'main' widget 'b' (D1): unknown key 'units'"},
        // The second screen's widget, after a nested list of the first.
        {"{\"screens\": [{\"id\": \"s1\", \"widgets\": [{\"id\": \"a\", \"type\": \"lamp\", "
         "\"address\": \"M1\"}]},\n{\"id\": \"s2\", \"widgets\": [\n{\"id\": \"b\", \"type\": "
         "\"lamp\",\n\"address\": \"M2\", \"colour\": \"red\"}]}]}",
         "p.json: line 4: screen 's2' widget 'b' (M2): unknown key 'colour'"},
        // A text on one line comes from a page: there is no line to name.
        {R"({"screens":[{"id":"main","widgets":[{"id":"a","type":"lamp","address":"M1","on":1}]}]})",
         "p.json: screen 'main' widget 'a' (M1): unknown key 'on'"},
    };
    for (const auto& c : cases) {
        Project p;
        QString error;
        EXPECT_FALSE(parse(c.json, &p, &error)) << c.json;
        // The whole message is compared here, so a line number that is wrong, or given for a text
        // of one line, fails the row.
        EXPECT_EQ(error.toStdString(), c.error);
    }
}

TEST_F(Driver, EntriesConvertEngineeringValuesBackToRawSteps)
{
    // A typed value becomes (value + 40) / 0.1 raw steps: -40 gives 0, 12.3 gives 523 and 60 gives
    // 1000. 12.34 would be 523.4, which no register value can stand for, so it is refused instead
    // of rounded.
    const Widget w = checked(
        R"({"id":"a","type":"entry","address":"D1","scale":0.1,"offset":-40,"min":-40,"max":60,"unit":"°C"})");
    const struct {
        double value;
        bool ok;
        qint64 raw;
        const char* why;
    } cases[] = {
        {-40, true, 0, ""},
        {12.3, true, 523, ""},
        {60, true, 1000, ""},
        {12.34, false, 0, "12.34 falls between two steps of 0.1 (12.3 and 12.4)"},
        {60.1, false, 0, "60.10 is above the highest value, 60.00"},
        {-41, false, 0, "-41.00 is below the lowest value, -40.00"},
    };
    for (const auto& c : cases) {
        // No row expects -1, so a call that reports success without storing a result is caught.
        qint64 raw = -1;
        QString why;
        EXPECT_EQ(rawForEntry(w, c.value, &raw, &why), c.ok) << c.value;
        // For a refused value only the reason is checked; what raw holds then is left open.
        if (c.ok) {
            EXPECT_EQ(raw, c.raw) << c.value;
        }
        // Compared for accepted values as well, where the reason has to stay empty.
        EXPECT_EQ(why.toStdString(), c.why) << c.value;
    }
}

// What ./run panel shows must load, key for key.
TEST_F(Driver, TheDemoProjectLoads)
{
    Project p;
    QString error;
    EXPECT_TRUE(loadProject(api(), QStringLiteral(DEMO_PROJECT), kEnglish, &p, &error))
        << error.toStdString();
}

// A project with the given alarms and one lamp.
QByteArray projectWithAlarms(const QByteArray& alarms)
{
    // The screen gives no title, columns or rows, so the alarm tests that load also rely on the
    // defaults for these.
    return R"({"screens":[{"id":"main","widgets":[{"id":"l","type":"lamp","address":"M0"}]}],)"
           R"("alarms":[)" +
           alarms + "]}";
}

TEST_F(Driver, AlarmDefinitionFaults)
{
    // A limit alarm takes exactly one of 'above' and 'below', so the row with neither and the row
    // with both expect the same message. A bit alarm on D has to name its 'bit', as a whole
    // register is not a single on or off value.
    const struct {
        const char* alarms;
        const char* error;
    } cases[] = {
        {R"({"id":"a","type":"bit","address":"D1","text":"t"})",
         "p.json: alarm 'a' (D1): The register and address type isn't match!"},
        {R"({"id":"a","type":"bit","address":"D1","bit":3,"text":"t","above":3})",
         "'above' belongs to a limit alarm"},
        {R"({"id":"a","type":"limit","address":"D1","text":"t"})",
         "a limit alarm needs 'above' or 'below'"},
        {R"({"id":"a","type":"limit","address":"D1","text":"t","above":1,"below":0})",
         "a limit alarm needs 'above' or 'below'"},
        {R"({"id":"a","type":"limit","address":"M1","text":"t","above":1})",
         "The register and address type isn't match!"},
        {R"({"id":"a","type":"limit","address":"D1","text":"t","above":1,"activeOn":0})",
         "'activeOn' belongs to a bit alarm"},
        {R"({"id":"a","type":"bit","address":"TV1","bit":2,"text":"t"})",
         "a bit of a register is read in \"D\" only"},
        {R"({"id":"a","type":"bit","address":"M1"})", "'text' must be a text of 1 to 200"},
        {R"({"id":"a","type":"bit","address":"M1","text":{"en":"t","de":"x"}})",
         "a text has 'en' and 'zh', not 'de'"},
        {R"({"id":"a","type":"bit","address":"M1","text":"t","priority":0})",
         "'priority' must be a whole number from 1 to 9"},
        {R"({"id":"a","type":"bit","address":"M1","text":"t","ack":"yes"})",
         "'ack' must be true or false"},
        {R"({"id":"a","type":"bit","address":"M1","text":"t","sound":1})",
         "p.json: alarm 'a' (M1): unknown key 'sound'"},
        {R"({"id":"a","type":"bit","address":"M1","text":"t"},{"id":"a","type":"bit","address":"M2","text":"u"})",
         "two alarms are named 'a'"},
        {R"({"id":"a","type":"gauge","address":"M1","text":"t"})", "unknown type 'gauge'"},
    };
    for (const auto& c : cases) {
        Project p;
        QString error;
        EXPECT_FALSE(parse(projectWithAlarms(c.alarms), &p, &error)) << c.alarms;
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error)))
            << c.alarms << "\n  gave: " << error.toStdString();
    }
}

TEST_F(Driver, AlarmsLoadBackTheSameAndReadWhatTheyWatch)
{
    Project p, back;
    QString error;
    ASSERT_TRUE(parse(projectWithAlarms(
                          R"({"id":"fault","type":"bit","address":"D20","bit":3,"activeOn":0,
                              "text":{"en":"Press fault","zh":"压机故障"},"priority":1},
                             {"id":"hot","type":"limit","address":"D40","scale":0.1,"above":80,
                              "hysteresis":2.5,"text":"Oven too hot","ack":false})"),
                      &p, &error))
        << error.toStdString();
    // The later lines index into the list, so a wrong count has to end the test here.
    ASSERT_EQ(p.alarms.size(), 2u);
    EXPECT_EQ(p.alarms[0].textZh, QString::fromUtf8("压机故障"));
    EXPECT_EQ(p.alarms[0].source.item.start, 20);
    EXPECT_EQ(p.alarms[0].source.bit, 3);
    // 8 is binary 1000, so bit 3 reads 1. This is the value of the bit and not the state of the
    // alarm, which with activeOn 0 is raised by a 0.
    EXPECT_EQ(widgetValue(p.alarms[0].source, 8, 0).number, 1);
    // An alarm's source goes through the same conversion as a widget on a screen: raw 1234 times
    // 0.1 is 123.4.
    EXPECT_EQ(widgetValue(p.alarms[1].source, 1234, 0).number, 123.4);
    EXPECT_EQ(p.alarms[1].source.id, alarmSourceId(QStringLiteral("hot")));
    EXPECT_FALSE(p.alarms[1].needsAck);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.json"));
    ASSERT_TRUE(saveProject(p, path, &error)) << error.toStdString();
    ASSERT_TRUE(loadProject(api(), path, kEnglish, &back, &error)) << error.toStdString();
    // Compares the projects through their JSON. A key that the parser drops would be absent from
    // both texts and go unnoticed, which is why the fields are checked by value above.
    EXPECT_EQ(projectToJson(back), projectToJson(p));
}

TEST_F(Driver, ProjectShapeFaults)
{
    // These are whole texts and not widgets put into a good project, since the faults lie in the
    // JSON itself, the list of screens or a screen's own keys.
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {"{", "p.json: not JSON"},
        {R"({"screens":[]})", "a project is an object with a list of \"screens\""},
        {R"({"screens":[{"id":"a"},{"id":"a"}]})", "two screens are named 'a'"},
        {R"({"screens":[{"id":"a","columns":0}]})", "'columns' must be a whole number from 1"},
    };
    for (const auto& c : cases) {
        Project p;
        QString error;
        EXPECT_FALSE(parse(c.json, &p, &error)) << c.json;
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
    }
}

TEST_F(Driver, TheDriversMessagesComeInChinese)
{
    Project p;
    QString error;
    // The same address fault as in the English table, so the language is the only difference.
    EXPECT_FALSE(parse(projectWith(R"({"id":"a","type":"display","address":"D8000"})"), &p, &error,
                       kChinese));
    // Only the end is compared, because the driver's message follows the panel's own words for the
    // file, screen and widget.
    EXPECT_TRUE(error.endsWith(QString::fromUtf8("地址格式:dddd, 范围:0~7999")))
        << error.toStdString();
}

TEST_F(Driver, AFailedLoadLeavesTheProjectAsItWas)
{
    Project p;
    QString error;
    ASSERT_TRUE(parse(projectWith(R"({"id":"a","type":"lamp","address":"M1"})"), &p, &error));
    // Widget 'b' is good and only 'c' fails, its D9000 lying past 7999. A parser that filled the
    // caller's project as it went would leave 'b' behind in place of 'a'.
    EXPECT_FALSE(parse(projectWith(R"({"id":"b","type":"lamp","address":"M1"},
                                      {"id":"c","type":"display","address":"D9000","x":1})"),
                       &p, &error));
    ASSERT_EQ(p.screens.size(), 1u);
    ASSERT_EQ(p.screens[0].widgets.size(), 1u);
    EXPECT_EQ(p.screens[0].widgets[0].id, QStringLiteral("a"));
}

TEST_F(Driver, AddressesBecomeTheDriversInternalNumbers)
{
    // Numbers are counted from the start of their area: SM8002 is 2 and 32CV201 is 1. X addresses
    // are octal, so X17 is 8 + 7 = 15. The count is in elements: a float on D takes two registers,
    // while a 32CV counter is a single 32-bit element.
    const struct {
        const char* widget;
        const char* area;
        int start;
        int count;
    } cases[] = {
        {R"({"id":"a","type":"lamp","address":"X17"})", "X", 15, 1},
        {R"({"id":"a","type":"lamp","address":"SM8002"})", "SM", 2, 1},
        {R"({"id":"a","type":"display","address":"D110","format":"float"})", "D", 110, 2},
        {R"({"id":"a","type":"display","address":"32CV201","format":"u32"})", "32CV", 1, 1},
        {R"({"id":"a","type":"toggle","address":"D20","bit":3})", "D", 20, 1},
    };
    for (const auto& c : cases) {
        const Widget w = checked(c.widget);
        // Guards the name lookup below. The project parsed in checked is gone by now, so area has
        // to point to something that outlives it.
        ASSERT_NE(w.item.area, nullptr) << c.widget;
        EXPECT_STREQ(w.item.area->name, c.area);
        EXPECT_EQ(w.item.start, c.start) << c.widget;
        EXPECT_EQ(w.item.count, c.count) << c.widget;
    }
}

TEST_F(Driver, SavedProjectsLoadBackTheSame)
{
    // Each widget has cells of its own, as overlapping ones would be refused. Between them they
    // use the optional keys that a save could lose: bit, confirm, colours, texts, limits, scale,
    // offset, unit and decimals.
    const QByteArray json = projectWith(
        R"({"id":"a","type":"lamp","address":"M1","label":"L"},
           {"id":"b","type":"display","address":"D110","format":"float","decimals":3,"x":1,"w":2},
           {"id":"c","type":"trend","address":"D1","minutes":2,"y":1,"w":4,"h":2},
           {"id":"d","type":"toggle","address":"D20","bit":3,"x":4,"confirm":"Flip the flag?"},
           {"id":"e","type":"entry","address":"D30","min":-5,"max":500,"x":5,"format":"hex"},
           {"id":"g","type":"lamp","address":"M2","y":3,"onColor":"#e53935","onText":"FAULT",
            "offText":"ok"},
           {"id":"f","type":"entry","address":"D31","min":-4,"max":6,"x":6,"scale":0.1,
            "offset":-4,"unit":"bar","decimals":1})");
    Project p, back;
    QString error;
    ASSERT_TRUE(parse(json, &p, &error)) << error.toStdString();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.json"));
    ASSERT_TRUE(saveProject(p, path, &error)) << error.toStdString();
    ASSERT_TRUE(loadProject(api(), path, kEnglish, &back, &error)) << error.toStdString();
    EXPECT_EQ(projectToJson(back), projectToJson(p));
    // Indexes follow the order in the text and not the ids: 'g' is written before 'f', so 'g' is
    // number 5 and 'f' number 6.
    const Widget& e = back.screens[0].widgets[4];
    EXPECT_EQ(e.min, -5);
    EXPECT_EQ(e.max, 500);
    EXPECT_EQ(e.format, Format::Hex);
    EXPECT_EQ(back.screens[0].widgets[3].bit, 3);
    // A question given for 'confirm' sets both the flag and the text, and both have to survive the
    // save.
    EXPECT_TRUE(back.screens[0].widgets[3].confirm);
    EXPECT_EQ(back.screens[0].widgets[3].confirmText, QStringLiteral("Flip the flag?"));
    const Widget& g = back.screens[0].widgets[5];
    EXPECT_EQ(g.onColor, QStringLiteral("#e53935"));
    EXPECT_EQ(g.onText, QStringLiteral("FAULT"));
    EXPECT_EQ(g.offText, QStringLiteral("ok"));
    const Widget& f = back.screens[0].widgets[6];
    EXPECT_EQ(f.unit, QStringLiteral("bar"));
    // The number went through text in the file, so this comparison allows for the last digits of a
    // double.
    EXPECT_DOUBLE_EQ(f.scale, 0.1);
    EXPECT_DOUBLE_EQ(f.offset, -4);
    EXPECT_EQ(f.decimals, 1);
}

TEST_F(Driver, SavingIntoAFolderThatIsNotThereFailsWithTheFile)
{
    Project p;
    QString error;
    ASSERT_TRUE(parse(projectWith(R"({"id":"a","type":"lamp","address":"M1"})"), &p, &error));
    // The project itself is good, so the missing folder is the only cause of the failure.
    EXPECT_FALSE(saveProject(p, QStringLiteral("/nonexistent/dir/p.json"), &error));
    // Only the path in front is fixed; the reason after it is left open.
    EXPECT_TRUE(error.startsWith(QStringLiteral("/nonexistent/dir/p.json: ")))
        << error.toStdString();
}

TEST_F(Driver, ValuesInEachFormat)
{
    const struct {
        const char* widget;
        // Raw elements as signed numbers. A 16-bit register comes sign-extended, so 0xF5C3 is
        // passed as -2621 and the format has to take the low 16 bits back. A value held in one
        // element ignores e1.
        qint64 e0, e1;
        const char* text;
        // The value as a plain number beside the text: 31 for '0x001F', and 0 for a float that is
        // not a number.
        double number;
    } cases[] = {
        {R"({"id":"a","type":"display","address":"D0"})", -5, 0, "-5", -5},
        {R"({"id":"a","type":"display","address":"D0","format":"udec"})", -1, 0, "65535", 65535},
        {R"({"id":"a","type":"display","address":"D0","format":"hex"})", 0x1F, 0, "0x001F", 31},
        {R"({"id":"a","type":"display","address":"D0","format":"bin"})", 5, 0, "0000000000000101",
         5},
        // Two registers, low word first.
        {R"({"id":"a","type":"display","address":"D0","format":"s32"})", 0x1170, 1, "70000", 70000},
        {R"({"id":"a","type":"display","address":"D0","format":"s32"})", -1, -1, "-1", -1},
        {R"({"id":"a","type":"display","address":"D0","format":"u32"})", -1, -1, "4294967295",
         4294967295.0},
        {R"({"id":"a","type":"display","address":"D0","format":"float"})", qint16(0xF5C3), 0x4048,
         "3.14", double(3.14f)},
        {R"({"id":"a","type":"display","address":"D0","format":"float","decimals":0})", 0,
         qint16(0xC2C8), "-100", -100},
        {R"({"id":"a","type":"display","address":"D0","format":"float"})", 0, qint16(0x7FC0), "NaN",
         0},
        // A counter is one 32-bit element.
        {R"({"id":"a","type":"display","address":"32CV200"})", -2, 0, "-2", -2},
        {R"({"id":"a","type":"display","address":"32CV200","format":"u32"})", -2, 0, "4294967294",
         4294967294.0},
        {R"({"id":"a","type":"display","address":"32CV200","format":"hex"})", 70000, 0,
         "0x00011170", 70000},
        {R"({"id":"a","type":"toggle","address":"D20","bit":3})", 13, 0, "1", 1},
        {R"({"id":"a","type":"toggle","address":"D20","bit":1})", 13, 0, "0", 0},
        {R"({"id":"a","type":"toggle","address":"D20","bit":15})", qint16(0x8000), 0, "1", 1},
        {R"({"id":"a","type":"lamp","address":"M0"})", 1, 0, "1", 1},
        // Engineering units: raw * scale + offset, with the digits asked for.
        {R"({"id":"a","type":"display","address":"D0","scale":0.1,"unit":"kN"})", 1234, 0, "123.40",
         123.4},
        {R"({"id":"a","type":"display","address":"D0","scale":0.1,"decimals":1})", -5, 0, "-0.5",
         -0.5},
        {R"({"id":"a","type":"display","address":"D0","format":"udec","scale":0.5,"offset":-40})",
         -1, 0, "32727.50", 32727.5},
        {R"({"id":"a","type":"display","address":"D0","decimals":1})", 7, 0, "7.0", 7},
        {R"({"id":"a","type":"display","address":"D0","format":"float","scale":1000,"decimals":0})",
         qint16(0xF5C3), 0x4048, "3140", double(3.14f) * 1000},
        {R"({"id":"a","type":"display","address":"D0","format":"s32","offset":1})", -1, -1, "0.00",
         0},
    };
    for (const auto& c : cases) {
        // With two registers the second counts 65536 times: 0x1170 is 4464, and 65536 + 4464 =
        // 70000. For a float the words 0x4048 and 0xF5C3 join to 0x4048F5C3, which is 3.14. For a
        // toggle, 13 is binary 1101, so bit 3 reads 1 and bit 1 reads 0.
        const WidgetValue v = widgetValue(checked(c.widget), c.e0, c.e1);
        // The text also fixes the digits: a scaled or offset value without 'decimals' gets two, so
        // 1234 at scale 0.1 is '123.40', while a plain register stays a whole number.
        EXPECT_EQ(v.text.toStdString(), c.text) << c.widget;
        EXPECT_DOUBLE_EQ(v.number, c.number) << c.widget;
    }
}

TEST_F(Driver, CopiesFollowTheDriversRun)
{
    // Copies start one step after the widget and follow the area's own numbering, so X17 is
    // followed by X20. Past the end the last address repeats: from M7995 the first four copies
    // reach M7999 and the other three stay there.
    const struct {
        const char* widget;
        int copies, step;
        const char* addresses;
        bool prompt;
    } cases[] = {
        {R"({"id":"a","type":"lamp","address":"M0"})", 7, 1, "M1 M2 M3 M4 M5 M6 M7", false},
        {R"({"id":"a","type":"lamp","address":"X16"})", 3, 1, "X17 X20 X21", false},
        {R"({"id":"a","type":"lamp","address":"SM8000"})", 2, 2, "SM8002 SM8004", false},
        {R"({"id":"a","type":"display","address":"32CV254"})", 2, 1, "32CV255 32CV255", true},
        {R"({"id":"a","type":"lamp","address":"M7995"})", 7, 1,
         "M7996 M7997 M7998 M7999 M7999 M7999 M7999", true},
    };
    for (const auto& c : cases) {
        QStringList addresses;
        QString prompt, error;
        // Running past the end of an area still counts as success, so a caller has to look at the
        // prompt as well as the result.
        ASSERT_TRUE(copyAddresses(panelApi(), checked(c.widget), c.copies, c.step, kEnglish,
                                  &addresses, &prompt, &error))
            << error.toStdString();
        EXPECT_EQ(addresses.join(QLatin1Char(' ')).toStdString(), c.addresses) << c.widget;
        // The prompt is filled exactly when the run went past the end, so an empty one means that
        // all the copies fit.
        EXPECT_EQ(prompt.isEmpty(), !c.prompt) << c.widget;
    }
    QStringList addresses;
    QString prompt, error;
    // M7999 is the last of its area, so even one copy goes past the end and brings the question,
    // here in Chinese.
    ASSERT_TRUE(copyAddresses(panelApi(), checked(R"({"id":"a","type":"lamp","address":"M7999"})"),
                              1, 1, kChinese, &addresses, &prompt, &error));
    EXPECT_EQ(prompt, QString::fromUtf8("复制已超出地址最大限制, 是否继续复制?"));
    // Zero copies is an error, not an empty list.
    EXPECT_FALSE(copyAddresses(panelApi(), checked(R"({"id":"a","type":"lamp","address":"M0"})"), 0,
                               1, kEnglish, &addresses, &prompt, &error));
}

} // namespace
