// Which driver qenhost loads: the one given by --driver, else the one beside
// the program (its own directory, then ../lib), else the one the loader
// finds by its shared-object name, as an installed qenhost does.
// SPDX-License-Identifier: MIT
#include "childProcess.h"
#include "testFiles.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{

namespace fs = std::filesystem;

enum class Copy { None, Good, Broken };

struct LookupCase {
    const char* name;
    bool givenMissingPath; // --driver names a file that does not exist
    Copy beside;           // bin/libMorlisk_Qen.so.1
    Copy buildTreeLib;     // lib/libMorlisk_Qen.so.1, i.e. bin/../lib
    Copy systemPath;       // a directory on LD_LIBRARY_PATH
    bool loads;
    const char* errorNames; // part of the message when it does not load
};

void PrintTo(const LookupCase& c, std::ostream* os)
{
    *os << c.name;
}

void place(Copy copy, const std::string& dir)
{
    if (copy == Copy::None)
        return;
    fs::create_directories(dir);
    const std::string target = dir + "/libMorlisk_Qen.so.1";
    if (copy == Copy::Good)
        fs::copy_file(QEN_DRIVER_PATH, target);
    else
        std::ofstream(target) << "not a shared object\n";
}

class DriverLookup : public ::testing::TestWithParam<LookupCase>
{
  protected:
    void TearDown() override { unsetenv("LD_LIBRARY_PATH"); }
};

TEST_P(DriverLookup, TakesTheFirstDriverInOrder)
{
    const LookupCase& c = GetParam();
    TempDir dir;
    const std::string root = dir.file("");
    const std::string bin = root + "bin";
    fs::create_directories(bin);
    const std::string qenhost = bin + "/qenhost";
    fs::copy_file(QENHOST_PATH, qenhost);
    place(c.beside, bin);
    place(c.buildTreeLib, root + "lib");
    place(c.systemPath, root + "syslib");

    if (c.systemPath == Copy::None && !c.loads) {
        // An installed driver would be found by name and load.
        void* installed = dlopen("libMorlisk_Qen.so.1", RTLD_NOW | RTLD_LOCAL);
        if (installed != nullptr) {
            dlclose(installed);
            GTEST_SKIP() << "a driver is installed on this system's library path";
        }
    }
    if (c.systemPath != Copy::None)
        setenv("LD_LIBRARY_PATH", (root + "syslib").c_str(), 1);

    std::vector<std::string> argv{qenhost, "--sim", PLCSIM_PATH, "--read", "D0"};
    if (c.givenMissingPath) {
        argv.push_back("--driver");
        argv.push_back(root + "nowhere/libMorlisk_Qen.so.1");
    }
    qen_test::ChildProcess host;
    ASSERT_TRUE(host.start(argv));
    const int status = host.wait();
    if (c.loads) {
        EXPECT_EQ(status, 0) << host.err();
    } else {
        EXPECT_EQ(status, 1) << host.err();
        EXPECT_NE(host.err().find("cannot load the driver"), std::string::npos) << host.err();
        EXPECT_NE(host.err().find(c.errorNames), std::string::npos) << host.err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Order, DriverLookup,
    ::testing::Values(
        LookupCase{"given_path_before_beside", true, Copy::Good, Copy::None, Copy::None, false,
                   "nowhere/libMorlisk_Qen.so.1"},
        LookupCase{"beside_the_program", false, Copy::Good, Copy::None, Copy::None, true, ""},
        LookupCase{"build_tree_lib", false, Copy::None, Copy::Good, Copy::None, true, ""},
        // A driver that is there but broken is reported, not passed over.
        LookupCase{"beside_before_build_tree_lib", false, Copy::Broken, Copy::Good, Copy::None,
                   false, "bin/libMorlisk_Qen.so.1"},
        LookupCase{"build_tree_lib_before_system_path", false, Copy::None, Copy::Broken, Copy::Good,
                   false, "lib/libMorlisk_Qen.so.1"},
        LookupCase{"system_path_by_name", false, Copy::None, Copy::None, Copy::Good, true, ""},
        LookupCase{"none_anywhere", false, Copy::None, Copy::None, Copy::None, false,
                   "libMorlisk_Qen.so.1"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
