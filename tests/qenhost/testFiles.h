// Files of the end-to-end tests: a temporary directory per test, reading a
// file back whole, and text cut into lines.
// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <vector>

// A directory of its own for each test's files, removed afterwards.
class TempDir
{
  public:
    TempDir()
    {
        char name[] = "/tmp/qenhost-test-XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::error_code ignored; // a test's leftovers are not its result
            std::filesystem::remove_all(path_, ignored);
        }
    }
    std::string file(const std::string& name, const std::string& content = "") const
    {
        const std::string p = path_ + "/" + name;
        if (!content.empty())
            std::ofstream(p) << content;
        return p;
    }

  private:
    std::string path_;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}
