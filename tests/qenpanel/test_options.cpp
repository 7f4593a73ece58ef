// The panel's command line: its line and driver options are the host
// tools' one table, with qenhost's limits and messages.
// SPDX-License-Identifier: MIT
#include "options.h"

#include <gtest/gtest.h>

using namespace qenpanel;

namespace
{

// Runs parseOptions on short command lines and checks the result, the stored settings and the
// error text. Each row's arguments follow a fixed program name and project option, so that the
// row's own options decide the outcome.
TEST(PanelOptions, LineSettingsHaveTheHostToolsLimits)
{
    const struct {
        std::vector<const char*> args;
        const char* error; // nullptr: accepted
    } cases[] = {
        {{"--baud", "19200", "--data-bits", "8", "--parity", "none", "--retries", "1000"}, nullptr},
        {{"--baud", "12345"}, "--baud: 12345 is not a rate the line supports"},
        {{"--data-bits", "5"}, "--data-bits: '5' is not 7 or 8"},
        {{"--station", "256"}, "--station: '256' is not a number from 0 to 255"},
        {{"--timeout", "600001"}, "--timeout: '600001' is not a number from 1 to 600000"},
        {{"--port", "tcp://127.0.0.1"}, "--port: tcp://127.0.0.1: the port is missing"},
        {{"--port", "/dev/ttyUSB0", "--sim-opt", "--log"}, "--sim and --sim-opt are for"},
    };
    for (const auto& c : cases) {
        QStringList args{QStringLiteral("qenpanel"), QStringLiteral("--project"),
                         QStringLiteral("p.json")};
        for (const char* a : c.args)
            args << QString::fromUtf8(a);
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        Options o;
        QString error;
        const ParseResult r = parseOptions(args, &o, &error);
        if (c.error == nullptr) {
            EXPECT_EQ(r, ParseResult::Run) << error.toStdString();
            // These values belong to the one accepted row, where parity 'none' is stored as 'N'.
            // Another accepted row with other settings would need expectations of its own.
            EXPECT_EQ(o.line.baud, 19200);
            EXPECT_EQ(o.line.parity, 'N');
            EXPECT_EQ(o.retries, 1000);
        } else {
            EXPECT_EQ(r, ParseResult::UsageError);
            // Only the start is compared, so a row may hold the first words of a longer message,
            // as the one for --sim-opt does.
            EXPECT_TRUE(error.startsWith(QLatin1String(c.error))) << error.toStdString();
        }
    }
}

} // namespace
