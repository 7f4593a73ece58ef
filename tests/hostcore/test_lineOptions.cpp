// The one table of line and driver settings: what each takes as typed and
// as a configuration's number, its limits at both ends, and the reason
// given for what it refuses.
// SPDX-License-Identifier: MIT
#include "lineOptions.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace hostcore;

namespace
{

// Puts typed texts and configuration numbers through one table of settings, and checks the value
// stored or the reason for refusing it. The small accessors share one signature, so a case row can
// point at the member its setting should fill; a null accessor marks a row that must be refused.
// Each row is looked up by name, or by section and key, applied to fresh options and read back
// through its accessor. A separate test applies several settings to one set of options, where
// texts must stay as given and simulator arguments must gather in order.
int baud(const LineOptions& o)
{
    return o.line.baud;
}
int dataBits(const LineOptions& o)
{
    return o.line.dataBits;
}
// Returned as int, so a row can state the result as a letter: the typed "none" must be stored as
// 'N'.
int parity(const LineOptions& o)
{
    return o.line.parity;
}
int stopBits(const LineOptions& o)
{
    return o.line.stopBits;
}
// Read from LineOptions itself, as are the three below; the four above read its nested line
// member.
int timeoutMs(const LineOptions& o)
{
    return o.timeoutMs;
}
int maxPerFrame(const LineOptions& o)
{
    return o.maxPerFrame;
}
int retries(const LineOptions& o)
{
    return o.retries;
}
int station(const LineOptions& o)
{
    return o.station;
}

struct TypedCase {
    const char* option;
    const char* text;
    // Serves both as the reader of the stored value and as the verdict, so a row cannot expect
    // acceptance without naming where the value must land.
    int (*field)(const LineOptions&); // nullptr: refused
    int value;
    // A refused row needs a text here: QString::contains() is true for an empty fragment, so the
    // reason would go unchecked.
    const char* why; // part of the reason, when refused
};

TEST(LineSettings, TypedValuesAreCheckedByTheOneTable)
{
    // Limits are tried from both sides: max-per-frame takes 64 and refuses 65, retries takes 1000
    // and refuses 1001. Station 99999999999 does not fit in 32 bits and must get the same reason
    // as 256.
    const TypedCase cases[] = {
        {"baud", "19200", baud, 19200, nullptr},
        {"b", "300", baud, 300, nullptr},
        {"baud", "12345", nullptr, 0, "12345 is not a rate the line supports; its rates are:\n"},
        {"baud", "4000001", nullptr, 0, "is not a rate the line supports"},
        {"baud", "0", nullptr, 0, "is not a rate the line supports"},
        {"baud", "fast", nullptr, 0, "'fast' is not a number; the line's rates are:\n  50 75"},
        {"data-bits", "7", dataBits, 7, nullptr},
        {"data-bits", "8", dataBits, 8, nullptr},
        {"data-bits", "6", nullptr, 0, "'6' is not 7 or 8"},
        {"data-bits", "9", nullptr, 0, "'9' is not 7 or 8"},
        {"parity", "none", parity, 'N', nullptr},
        {"parity", "E", parity, 'E', nullptr},
        {"parity", "odd", parity, 'O', nullptr},
        {"parity", "mark", nullptr, 0, "'mark' is not none, even or odd"},
        {"stop-bits", "2", stopBits, 2, nullptr},
        {"stop-bits", "0", nullptr, 0, "'0' is not 1 or 2"},
        {"timeout", "1", timeoutMs, 1, nullptr},
        {"timeout", "600000", timeoutMs, 600000, nullptr},
        {"timeout", "0", nullptr, 0, "'0' is not a number from 1 to 600000"},
        {"timeout", "600001", nullptr, 0, "'600001' is not a number from 1 to 600000"},
        {"max-per-frame", "64", maxPerFrame, 64, nullptr},
        {"max-per-frame", "65", nullptr, 0, "'65' is not a number from 1 to 64"},
        {"retries", "0", retries, 0, nullptr},
        {"retries", "1000", retries, 1000, nullptr},
        {"retries", "1001", nullptr, 0, "'1001' is not a number from 0 to 1000"},
        {"station", "255", station, 255, nullptr},
        {"station", "256", nullptr, 0, "'256' is not a number from 0 to 255"},
        {"station", "-1", nullptr, 0, "'-1' is not a number from 0 to 255"},
        {"station", "99999999999", nullptr, 0, "is not a number from 0 to 255"},
        {"port", "", nullptr, 0, "empty device"},
        {"port", "tcp://127.0.0.1", nullptr, 0, "the port is missing"},
        {"port", "tcp://127.0.0.1:5020\n", nullptr, 0, "'5020\n' is not a port number"},
        {"driver", "", nullptr, 0, "empty path"},
        {"sim", "", nullptr, 0, "empty path"},
    };
    for (const TypedCase& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.text);
        const LineSetting* s = findLineSetting(QLatin1String(c.option));
        // The next steps dereference s, so an unknown option has to end the test here.
        ASSERT_NE(s, nullptr);
        // Fresh for each row, so that a value stored by an earlier row cannot make a later one
        // pass.
        LineOptions o;
        QString why;
        const bool set = setLineSetting(*s, QString::fromUtf8(c.text), &o, &why);
        // Checks the verdict both ways, and stops before a null accessor could be called for a row
        // that was wrongly accepted.
        ASSERT_EQ(set, c.field != nullptr) << why.toStdString();
        if (set)
            EXPECT_EQ(c.field(o), c.value);
        else
            EXPECT_TRUE(why.contains(QString::fromUtf8(c.why))) << why.toStdString();
    }
}

TEST(LineSettings, TextsKeepTheirFormAndSimulatorArgumentsAddUp)
{
    LineOptions o;
    QString why;
    // The lookup is dereferenced at once, so the table must know these names; "p" fills the same
    // member as "port".
    ASSERT_TRUE(setLineSetting(*findLineSetting(QStringLiteral("p")),
                               QStringLiteral("tcp://127.0.0.1:5020"), &o, &why));
    ASSERT_TRUE(setLineSetting(*findLineSetting(QStringLiteral("driver")),
                               QStringLiteral("./libMorlisk_Qen.so.1"), &o, &why));
    // The same setting is applied twice: the second argument must be added after the first, not
    // replace it.
    for (const char* arg : {"--load=a.txt", "--count=D0"})
        ASSERT_TRUE(setLineSetting(*findLineSetting(QStringLiteral("sim-opt")), QLatin1String(arg),
                                   &o, &why));
    // The scheme and port number stay in the text; it is not stored split into its parts.
    EXPECT_EQ(o.port, QStringLiteral("tcp://127.0.0.1:5020"));
    EXPECT_EQ(o.driverPath, QStringLiteral("./libMorlisk_Qen.so.1"));
    EXPECT_EQ(o.simArgs,
              QStringList({QStringLiteral("--load=a.txt"), QStringLiteral("--count=D0")}));
    // An unknown name gives a null pointer and not some default entry, which is what lets callers
    // test for it.
    EXPECT_EQ(findLineSetting(QStringLiteral("lang")), nullptr);
}

// A configuration file gives numbers, not texts: fractions, numbers beyond
// any integer and rates off the line's table are refused alike.
TEST(LineSettings, ConfigurationNumbersAreCheckedByTheSameTable)
{
    const struct {
        LineSection section;
        const char* key;
        // A double, since 9600.5, NaN and 1e300 could not reach the table as an int.
        double value;
        int (*field)(const LineOptions&); // nullptr: refused
        const char* why;
    } cases[] = {
        {LineSection::Line, "baud", 19200, baud, nullptr},
        {LineSection::Line, "baud", 12345, nullptr, "must be a rate the line supports: 50 75 110"},
        {LineSection::Line, "baud", 9600.5, nullptr, "must be a rate the line supports"},
        {LineSection::Line, "baud", 1e300, nullptr, "must be a rate the line supports"},
        {LineSection::Line, "baud", std::nan(""), nullptr, "must be a rate the line supports"},
        {LineSection::Line, "data_bits", 8, dataBits, nullptr},
        {LineSection::Line, "data_bits", 5, nullptr, "must be 7 or 8"},
        {LineSection::Line, "timeout_ms", 600000, timeoutMs, nullptr},
        {LineSection::Line, "timeout_ms", 0.5, nullptr, "must be a whole number from 1 to 600000"},
        {LineSection::Driver, "max_per_frame", 1, maxPerFrame, nullptr},
        {LineSection::Driver, "max_per_frame", 65, nullptr, "must be a whole number from 1 to 64"},
        {LineSection::Driver, "retries", -1, nullptr, "must be a whole number from 0 to 1000"},
        {LineSection::Driver, "station", 255, station, nullptr},
        {LineSection::Driver, "station", -1e300, nullptr, "must be a whole number from 0 to 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        // The section is part of the lookup, and keys are spelled with underscores: data_bits
        // here, data-bits when typed.
        const LineSetting* s = findLineKey(c.section, QLatin1String(c.key));
        ASSERT_NE(s, nullptr);
        LineOptions o;
        QString why;
        const bool set = setLineNumber(*s, c.value, &o, &why);
        ASSERT_EQ(set, c.field != nullptr) << why.toStdString();
        // Only accepted rows convert the expected value to int. For 1e300 or NaN that conversion
        // would be undefined, and those rows take the other branch.
        if (set)
            EXPECT_EQ(c.field(o), int(c.value));
        else
            EXPECT_TRUE(why.contains(QLatin1String(c.why))) << why.toStdString();
    }
    // A key lives in its own section only.
    EXPECT_EQ(findLineKey(LineSection::Line, QStringLiteral("retries")), nullptr);
    // The same check the other way round: the rows above find baud under Line and retries under
    // Driver.
    EXPECT_EQ(findLineKey(LineSection::Driver, QStringLiteral("baud")), nullptr);
}

} // namespace
