// Hosts built against the installed driver (found with find_package, linked
// or loading it with dlopen, and with pkg-config's flags) read a register
// from plcsim. The prefix's library folder stands for the system one (it is
// on the loader's path): the Qt 5 build is found there, the Qt 6 build, in
// its own folder below it, only through the host's run path.
// SPDX-License-Identifier: MIT
#include "childProcess.h"
#include "simulator.h"
#include "testFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

struct ConsumerCase {
    const char* name;
    const char* host;
};

// Names the case in ctest's list instead of its raw bytes.
void PrintTo(const ConsumerCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConsumerHost : public ::testing::TestWithParam<ConsumerCase>
{
  protected:
    void SetUp() override { ::setenv("LD_LIBRARY_PATH", CONSUMER_SYSTEM_LIBDIR, 1); }
    void TearDown() override { ::unsetenv("LD_LIBRARY_PATH"); }
};

TEST_P(ConsumerHost, ReadsAPresetRegisterFromTheSimulator)
{
    TempDir dir;
    const std::string preset = dir.file("preset.txt", "D100 = 4321\nD101 = 77\n");
    plcsim_test::Simulator sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:0", "--load", preset}));
    const int port = plcsim_test::listeningPort(sim.readLine());
    ASSERT_GT(port, 0) << sim.err();

    qen_test::ChildProcess host;
    ASSERT_TRUE(host.start({GetParam().host, std::to_string(port), "100"}));
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_EQ(host.out(), "D100 = 4321\n") << host.err();
    sim.stop();
}

INSTANTIATE_TEST_SUITE_P(
    BuiltWith, ConsumerHost,
    ::testing::Values(ConsumerCase{"find_package", CONSUMER_CMAKE_HOST},
                      ConsumerCase{"find_package_installed", CONSUMER_INSTALLED_HOST},
                      ConsumerCase{"dlopen_installed", CONSUMER_INSTALLED_DLOPEN_HOST},
                      ConsumerCase{"pkg_config", CONSUMER_PKGCONFIG_HOST}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
