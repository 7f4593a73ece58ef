// Hosts built against the installed driver (once found with find_package,
// once with pkg-config's flags) read a register from plcsim.
#include "childProcess.h"
#include "simulator.h"
#include "testFiles.h"

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(BuiltWith, ConsumerHost,
                         ::testing::Values(ConsumerCase{"find_package", CONSUMER_CMAKE_HOST},
                                           ConsumerCase{"pkg_config", CONSUMER_PKGCONFIG_HOST}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
