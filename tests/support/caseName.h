// Names of parameterised test cases, made from a readable description of
// the case, so that test lists show the same words in every build.
// SPDX-License-Identifier: MIT
#ifndef QEN_TESTS_SUPPORT_CASENAME_H
#define QEN_TESTS_SUPPORT_CASENAME_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qentest
{

// Letters and digits are kept, signs that tell cases apart become words,
// every other run of characters one underscore. A test name holds only
// letters, digits and underscores.
inline std::string caseName(const std::string& description)
{
    std::string out;
    auto separate = [&out] {
        if (!out.empty() && out.back() != '_')
            out += '_';
    };
    for (char c : description) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) {
            out += c;
            continue;
        }
        switch (c) {
        case '-':
            out += "minus";
            break;
        case '+':
            out += "plus";
            break;
        case '.':
            out += "dot";
            break;
        case '\t':
            out += "tab";
            break;
        case '\n':
            out += "nl";
            break;
        case '\0':
            out += "NUL";
            break;
        default:
            separate();
            break;
        }
    }
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    return out.empty() ? std::string("empty") : out;
}

// Name generator for a parameter type that prints itself with operator<<.
struct NamedByDescription {
    template <class T> std::string operator()(const testing::TestParamInfo<T>& info) const
    {
        std::ostringstream text;
        text << info.param;
        return caseName(text.str());
    }
};

} // namespace qentest

#endif
