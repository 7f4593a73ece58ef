// The host tools' one reading of a typed address: each area's first and
// last element, the numbering, and what lies before or after the number.
// SPDX-License-Identifier: MIT
#include "addresses.h"

#include <gtest/gtest.h>

using namespace hostcore;

namespace
{

struct AddressCase {
    const char* text;
    const char* area; // nullptr: refused
    int internal;     // when accepted
    const char* why;  // part of the reason, when refused
};

TEST(Address, OneParserTakesEachAreaWithinItsLimitsAndNothingAround)
{
    const AddressCase cases[] = {
        // Each area's first and last element, typed as on the panel.
        {"X0", "X", 0, nullptr},
        {"X377", "X", 255, nullptr}, // octal
        {"Y377", "Y", 255, nullptr},
        {"M7999", "M", 7999, nullptr},
        {"SM8000", "SM", 0, nullptr},
        {"SM8255", "SM", 255, nullptr},
        {"S999", "S", 999, nullptr},
        {"T255", "T", 255, nullptr},
        {"C255", "C", 255, nullptr},
        {"D0", "D", 0, nullptr},
        {"D7999", "D", 7999, nullptr},
        {"SD8255", "SD", 255, nullptr},
        {"TV255", "TV", 255, nullptr},
        {"CV199", "CV", 199, nullptr},
        {"32CV200", "32CV", 0, nullptr},
        {"32CV255", "32CV", 55, nullptr},
        {"D007", "D", 7, nullptr},
        // One past either end.
        {"X400", nullptr, 0, "outside X0 to X377"},
        {"M8000", nullptr, 0, "outside M0 to M7999"},
        {"SM7999", nullptr, 0, "outside SM8000 to SM8255"},
        {"SD8256", nullptr, 0, "outside SD8000 to SD8255"},
        {"CV200", nullptr, 0, "outside CV0 to CV199"},
        {"32CV199", nullptr, 0, "outside 32CV200 to 32CV255"},
        {"32CV256", nullptr, 0, "outside 32CV200 to 32CV255"},
        {"D9999999999", nullptr, 0, "is not a decimal number"}, // not wrapped into range
        {"X8", nullptr, 0, "'8' is not an octal number"},
        {"Y19", nullptr, 0, "'19' is not an octal number"},
        // Anything around the number: the driver's reader would pass over it.
        {"D100\n", nullptr, 0, "address 'D100\\n' is not an area name followed by a number"},
        {"D100\r\n", nullptr, 0, "address 'D100\\r\\n' is not"},
        {"D100 ", nullptr, 0, "is not an area name followed by a number"},
        {"D100\t", nullptr, 0, "is not an area name followed by a number"},
        {" D100", nullptr, 0, "is not an area name followed by a number"},
        {"D 100", nullptr, 0, "is not an area name followed by a number"},
        {"D+5", nullptr, 0, "is not an area name followed by a number"},
        {"D-1", nullptr, 0, "is not an area name followed by a number"},
        {"D1A", nullptr, 0, "is not an area name followed by a number"},
        {"D", nullptr, 0, "is not an area name followed by a number"},
        {"100", nullptr, 0, "is not an area name followed by a number"},
        {"", nullptr, 0, "is not an area name followed by a number"},
        {"d100", nullptr, 0, "no area is called 'd'"},
        {"Q1", nullptr, 0, "no area is called 'Q'"},
    };
    for (const AddressCase& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        SCOPED_TRACE(QString(text).replace(QLatin1Char('\n'), QLatin1String("\\n")).toStdString());
        const HostArea* area = nullptr;
        int internal = -1;
        QString why;
        const bool parsed = parseAddress(text, &area, &internal, &why);
        ASSERT_EQ(parsed, c.area != nullptr) << why.toStdString();
        if (parsed) {
            EXPECT_STREQ(area->name, c.area);
            EXPECT_EQ(internal, c.internal);
        } else {
            EXPECT_TRUE(why.contains(QLatin1String(c.why))) << why.toStdString();
        }
    }
}

// The split keeps every character: what follows the number stays in it for
// the check to see, in qenhost and the panel as in the gateway.
TEST(Address, SplitKeepsAllThatFollowsTheArea)
{
    const struct {
        const char* text;
        const char* area; // nullptr: no area at the start
        const char* number;
    } cases[] = {
        {"32CV200", "32CV", "200"}, {"D100\n", "D", "100\n"}, {"D", "D", ""},
        {"SM8000 ", "SM", "8000 "}, {"100", nullptr, ""},     {"\nD100", nullptr, ""},
    };
    for (const auto& c : cases) {
        QString area, number;
        const bool split = splitAddress(QString::fromUtf8(c.text), &area, &number);
        ASSERT_EQ(split, c.area != nullptr) << c.text;
        if (split) {
            EXPECT_EQ(area, QLatin1String(c.area)) << c.text;
            EXPECT_EQ(number, QLatin1String(c.number)) << c.text;
        }
    }
}

} // namespace
