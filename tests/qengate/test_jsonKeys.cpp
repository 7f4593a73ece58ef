// The scan for an object that names a field twice: fields are compared as
// the JSON parser decodes them, per object, and never inside strings.
// SPDX-License-Identifier: MIT
#include "jsonKeys.h"

#include <gtest/gtest.h>

using namespace qengate;

struct KeyCase {
    const char* what;
    QByteArray json;
    const char* key; // nullptr: no field is repeated
    int offset;      // of the second name's opening quote
};

// Tests are named by the case, not by its bytes.
void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.what;
}

class GatewayRepeatedKey : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(GatewayRepeatedKey, FoundOnlyWithinOneObject)
{
    const KeyCase& k = GetParam();
    QString key;
    int offset = -1;
    const bool found = repeatedKey(k.json, &key, &offset);
    ASSERT_EQ(found, k.key != nullptr);
    if (found) {
        EXPECT_EQ(key, QString::fromUtf8(k.key));
        EXPECT_EQ(offset, k.offset);
    }
}

const KeyCase kKeyCases[] = {
    {"top_level", R"({"a":1,"a":2})", "a", 7},
    {"dropped_list", R"({"value":1,"id":[1],"id":2})", "id", 20},
    {"nested_object", R"({"x":{"b":[1],"b":2}})", "b", 14},
    {"object_in_a_list", R"([{"a":1},{"a":1,"a":2}])", "a", 16},
    {"escaped_same_name", R"({"a":{"b":1},"\u0061":1})", "a", 13},
    {"raw_and_escaped_utf8", "{\"\xc3\xa9\":1,\"\\u00E9\":2}", "\xc3\xa9", 8},
    {"escaped_quote_in_name", R"({"a\"b":1,"a\"b":2})", "a\"b", 10},
    {"truncated_text", R"({"a":1,"a")", "a", 7},
    {"ends_inside_a_name", R"({"a":1,"a\)", nullptr, 0},
    {"ends_inside_an_escape", R"({"a":1,"a\u00)", nullptr, 0},
    {"same_name_in_two_objects", R"([{"a":1},{"a":2}])", nullptr, 0},
    {"same_name_at_two_depths", R"({"a":{"a":1}})", nullptr, 0},
    {"value_equal_to_a_name", R"({"a":"a","b":"a"})", nullptr, 0},
    {"braces_inside_a_string", R"({"x":"{\"a\":1,\"a\":2}","y":"\\"})", nullptr, 0},
    {"different_surrogates", R"({"\ud800":1,"\udbff":2})", nullptr, 0},
    {"no_object", "[1,2,\"a\",\"a\"]", nullptr, 0},
    {"empty", "", nullptr, 0},
};

INSTANTIATE_TEST_SUITE_P(Texts, GatewayRepeatedKey, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.what); });

// Raw control characters: never inside a string (Qt's parser would cut a
// field's name at a NUL), only JSON's whitespace outside.
TEST(GatewayJsonControlCharacter, FoundInStringsAndOutsideButNotInWhitespace)
{
    const struct {
        const char* what;
        QByteArray json;
        int offset; // -1: none
    } cases[] = {
        {"nul_in_a_name", QByteArray("{\"a\0b\":1}", 9), 3},
        {"tab_in_a_value", "{\"a\":\"x\ty\"}", 7},
        {"after_a_backslash", "{\"a\\\x01\":1}", 4},
        {"nul_outside", QByteArray("{\"a\":1}\0", 8), 7},
        {"form_feed_outside", "{\"a\":\f1}", 5},
        {"json_whitespace_outside", "{\t\"a\" :\r\n 1 }", -1},
        {"escaped_control", "{\"a\\u0001\":\"\\n\"}", -1},
        {"escaped_quote_then_text", "{\"a\\\"\x02\":1}", 5},
        {"empty", "", -1},
    };
    for (const auto& k : cases) {
        int offset = -1;
        EXPECT_EQ(controlCharacter(k.json, &offset), k.offset >= 0) << k.what;
        EXPECT_EQ(offset, k.offset) << k.what;
    }
}

// A top-level field's number as written: no digit lost, a nested field of
// the same name or a name inside a string never taken for it.
TEST(GatewayJsonNumberText, TheTopLevelFieldsNumberAsWritten)
{
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {R"({"value":1,"id":9007199254740993})", "9007199254740993"},
        {R"({"id" :  -1.50E+3 ,"value":1})", "-1.50E+3"},
        {R"({"x":{"id":1},"id":2})", "2"},
        {R"({"x":"\"id\":1","id":3})", "3"},
        {R"({"\u0069d":4})", "4"},
        {R"({"id":"5"})", ""},
        {R"({"value":1})", ""},
    };
    for (const auto& k : cases)
        EXPECT_EQ(topLevelNumberText(k.json, QStringLiteral("id")), QByteArray(k.text)) << k.json;
}
