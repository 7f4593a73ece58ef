// How a test starts a program of this build. A cross build runs its tests
// under user-mode emulation, and the programs they start are target binaries
// too: with no binfmt handler on the machine they must be started through
// the same emulator, and so must the simulator that qenhost starts itself.
// SPDX-License-Identifier: MIT
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace qen_test
{

// The emulator command of a cross build, words separated by spaces (the
// build defines QEN_TEST_EMULATOR); empty for a native build.
inline std::vector<std::string> emulatorWords()
{
#ifdef QEN_TEST_EMULATOR
    std::istringstream text(QEN_TEST_EMULATOR);
    std::vector<std::string> words;
    for (std::string w; text >> w;)
        words.push_back(w);
    return words;
#else
    return {};
#endif
}

// The ELF machine field of a file; 0 for anything that is not ELF.
inline uint16_t elfMachine(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    unsigned char head[20] = {};
    if (!f.read(reinterpret_cast<char*>(head), sizeof head) || head[0] != 0x7f || head[1] != 'E' ||
        head[2] != 'L' || head[3] != 'F')
        return 0;
    return uint16_t(head[18] | head[19] << 8); // both ARM targets are little-endian
}

// Only programs built for the same machine as this test go through the
// emulator; scripts and the build machine's own programs run as they are.
inline bool isTargetProgram(const std::string& path)
{
    const uint16_t machine = elfMachine(path.c_str());
    return machine != 0 && machine == elfMachine("/proc/self/exe");
}

// A program of this build as a command that another program runs for the
// test (a shell, setsid, a completion script): under emulation, a script of
// the build that puts the emulator in front of it.
inline std::string shellProgram(const std::string& path)
{
#ifdef QEN_TEST_WRAPPER_DIR
    return std::string(QEN_TEST_WRAPPER_DIR) + "/" + path.substr(path.rfind('/') + 1);
#else
    return path;
#endif
}

// The name qenhost reads to put the emulator in front of its simulator child.
constexpr const char* kEmulatorVariable = "QEN_EMULATOR";

// A program's command line and environment, made ready before fork: the
// child only calls exec(), which allocates nothing.
class Launch
{
  public:
    explicit Launch(const std::vector<std::string>& argv)
    {
        const std::vector<std::string> emulator = emulatorWords();
        if (!argv.empty() && !emulator.empty() && isTargetProgram(argv[0]))
            args_ = emulator;
        args_.insert(args_.end(), argv.begin(), argv.end());
        std::string emulatorText;
        for (const std::string& w : emulator)
            emulatorText += (emulatorText.empty() ? "" : " ") + w;
        const std::string prefix = std::string(kEmulatorVariable) + "=";
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind(prefix, 0) != 0)
                env_.push_back(*e);
        }
        if (!emulatorText.empty())
            env_.push_back(prefix + emulatorText);
        for (std::string& a : args_)
            argp_.push_back(a.data());
        argp_.push_back(nullptr);
        for (std::string& e : env_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    // In the child after fork; returns only when the program could not start.
    void exec() const { execve(argp_[0], argp_.data(), envp_.data()); }

  private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argp_;
    std::vector<char*> envp_;
};

// How many times longer than natively a test may wait on a program: an
// emulated build runs several times slower. QEN_TEST_TIME_SCALE in the
// environment wins over the build's own figure.
inline int timeScale()
{
    const char* text = std::getenv("QEN_TEST_TIME_SCALE");
    int scale = text != nullptr ? std::atoi(text) : 0;
#ifdef QEN_TEST_TIME_SCALE
    if (scale < 1)
        scale = QEN_TEST_TIME_SCALE;
#endif
    return scale < 1 ? 1 : scale;
}

inline int scaledMs(int ms)
{
    return ms * timeScale();
}

} // namespace qen_test
