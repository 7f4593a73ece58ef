// Usage errors of qenhost, checked the same way wherever they are listed:
// status 2, the reason on stderr and nothing on stdout.
// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct UsageCase {
    std::vector<std::string> args;
    const char* message; // part of the reason qenhost gives
};

// run(args) starts qenhost and returns its outcome (status, out, err).
template <class Cases, class Run> void expectUsageErrors(const Cases& cases, Run run)
{
    for (const UsageCase& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}
