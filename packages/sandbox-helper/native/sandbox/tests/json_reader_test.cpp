// The strict JSON reading layer: syntax faults with their positions, typed
// scalars, records by name and by position, skipped values and untyped values.
#include "network/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace sandbox::json {
namespace {

// Reads one untyped value as a whole document; returns the error text or "".
std::string value_error(std::string_view text) {
    // The callback reads a single value; `read_document` itself then refuses anything but white
    // space after it, which is where the `trailing characters` errors come from.
    auto result = read_document<nlohmann::json>(text, [](JsonReader& r) { return r.read_value(); });
    return result ? std::string() : result.error().text();
}

TEST(JsonReaderSyntax, FaultsNameTheirPlace) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Lines count from 1, and the column is the number of characters taken on the current line, so
    // empty text fails at column 0 and a line break starts the count again. A fault in a character
    // is placed on that character: in `{"a":1,}` the closing brace is the eighth. When the text
    // ends too early, the column is that of its last character. `1e400` is judged only once the
    // whole number is read, hence column 5.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"1 x", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"?", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"[\n  1,\n  ?]", "expected value at line 3 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_error(c.text), c.error) << c.text;
    }
}

TEST(JsonReaderSyntax, NestingIsLimitedTo127Levels) {
    // The brackets are balanced in both texts, so that depth is the only thing that can be wrong.
    // The 128th opening bracket is refused as soon as it is met, at column 128.
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(value_error(ok), "");
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(value_error(deep), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderValues, UntypedValuesAreSortedAndKeepTheLastKey) {
    auto value = read_document<nlohmann::json>(
        R"({"b":1,"a":[true,null,-2,1.5,"\u00e9\ud83d\ude00"],"b":{"z":0,"y":18446744073709551615}})",
        [](JsonReader& r) { return r.read_value(); });
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(value->dump(), R"({"a":[true,null,-2,1.5,"é😀"],"b":{"y":18446744073709551615,"z":0}})");
    // The checks on the number types matter beside the printed text: a negative integer must stay
    // an integer, and the large one must be kept as unsigned.
    EXPECT_TRUE((*value)["a"][2].is_number_integer());
    EXPECT_TRUE((*value)["b"]["y"].is_number_unsigned());
}

TEST(JsonReaderValues, SkippingChecksSyntaxButConvertsNothing) {
    // `1e400` passes here, though reading it as a value is refused as out of range, because
    // skipping checks only the form of a number. The blank at the end is left for `finish` to
    // accept.
    JsonReader ok(R"({"a":[1e400,{"b":[[],{}]},"x\n"],"c":-0.5} )");
    EXPECT_TRUE(ok.skip_value());
    EXPECT_TRUE(ok.finish());

    // Nesting is not limited when a value is only skipped.
    std::string deep = std::string(300, '[') + std::string(300, ']');
    JsonReader deep_reader(deep);
    EXPECT_TRUE(deep_reader.skip_value());

    // Skipped strings are not decoded: an escape needs four hexadecimal
    // digits, whatever code unit they name (a reading of the same text as a
    // value refuses the lone surrogates).
    const std::string_view undecoded[] = {
        R"("\ud800")",
        R"("\uDC00")",
        R"("\uD800x")",
        R"("\ud800\u0041")",
        R"({"\udfff":["\ud800",{"k\uDBFF":"\uDBFF\uDBFF"}]})",
        R"("\ud83d\ude00 \" \\ \/ \b \f \n \r \t")",
    };
    for (const auto text : undecoded) {
        JsonReader reader(text);
        auto r = reader.skip_value();
        // The streamed text is evaluated only when the expectation fails, so `error()` is not
        // called on a result that holds a value.
        EXPECT_TRUE(r) << text << ": " << r.error().text();
        EXPECT_TRUE(reader.finish()) << text;
    }

    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case bad[] = {
        {"[1,]", "expected value at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[tru]", "expected ident at line 1 column 5"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"(["\u12"])", "invalid escape at line 1 column 7"},
        {R"("\ud800\u")", "EOF while parsing a string at line 1 column 10"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"({"\q":1})", "invalid escape at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
    };
    for (const auto& c : bad) {
        JsonReader reader(c.text);
        auto r = reader.skip_value();
        // Must end the test on a success, since the next line asks for an error that would not
        // exist.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

TEST(JsonReaderValues, TypedScalarsDescribeWhatTheyFound) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // A scalar of the wrong type is read to its end before it is reported, so the column is that
    // of its last character: 4 for `1.50`, whose value is shown as `1.5`. A list or an object is
    // not entered, and the column stays in front of its bracket: 0 for `[1]`, and 1 for ` {}`
    // after the blank.
    const Case strings[] = {
        {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
        {"-5", "invalid type: integer `-5`, expected a string at line 1 column 2"},
        {"1.50", "invalid type: floating point `1.5`, expected a string at line 1 column 4"},
        {"1e2", "invalid type: floating point `100.0`, expected a string at line 1 column 3"},
        {"1e20", "invalid type: floating point `1e20`, expected a string at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
        {"null", "invalid type: null, expected a string at line 1 column 4"},
        {"[1]", "invalid type: sequence, expected a string at line 1 column 0"},
        {" {}", "invalid type: map, expected a string at line 1 column 1"},
    };
    for (const auto& c : strings) {
        JsonReader reader(c.text);
        auto r = reader.read_string();
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }

    // The string found is decoded and then escaped again for the message, so it looks the same as
    // in the text. Its closing quote is the eleventh character.
    JsonReader quoted(R"("a\"b\\c\n")");
    EXPECT_EQ(quoted.read_bool().error().text(),
              R"(invalid type: string "a\"b\\c\n", expected a boolean at line 1 column 11)");

    // A whole number outside the range is an invalid value, while anything of another kind is an
    // invalid type. 4294967296 is one more than the largest u32. `-0` falls into the second group
    // because it is read as the floating point number -0.0.
    const Case u32s[] = {
        {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
        {"\"1\"", "invalid type: string \"1\", expected u32 at line 1 column 3"},
    };
    for (const auto& c : u32s) {
        JsonReader reader(c.text);
        auto r = reader.read_u32();
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
    // The upper limit itself must still pass.
    JsonReader max("4294967295");
    EXPECT_EQ(max.read_u32().value(), 4294967295u);
}

// A variant without data may be written as its bare name or as an object with that name as its
// only key and null as the value. The result is the index of the name in the list given.
TEST(JsonReaderRecords, UnitVariantsInBothForms) {
    constexpr std::array<std::string_view, 3> names = {"a", "b", "c"};
    struct Case {
        std::string_view text;
        std::string_view result;  // "#n" for the index, else the error text
    };
    // Names are compared with their case, so `B` is unknown. With a second member the fault is at
    // column 9, the end of the first null, because the comma after it is looked at but not taken.
    // For the same reason `null` and `5` fail at column 0: neither can begin a variant, and
    // nothing has been taken yet.
    const Case cases[] = {
        {"\"b\"", "#1"},
        {"{\"c\":null}", "#2"},
        {"{ \"a\" : null }", "#0"},
        {"\"B\"", "unknown variant `B`, expected one of `a`, `b`, `c` at line 1 column 3"},
        {"{\"x\":null}", "unknown variant `x`, expected one of `a`, `b`, `c` at line 1 column 4"},
        {"{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        {"{\"a\":1}", "invalid type: integer `1`, expected unit at line 1 column 6"},
        {"{\"a\":null,\"b\":null}", "expected value at line 1 column 9"},
        {"{}", "expected value at line 1 column 2"},
        {"null", "expected value at line 1 column 0"},
        {"5", "expected value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        JsonReader reader(c.text);
        auto r = reader.read_unit_variant(names);
        // No expected error text begins with `#`, so the mark is enough to tell the two kinds of
        // case apart.
        if (c.result.starts_with('#')) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(std::to_string(*r), c.result.substr(1)) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.result) << c.text;
        }
    }
}

TEST(JsonReaderRecords, StructsByNameAndByPosition) {
    // The order counts: the position of a name here is the number passed to the callback, the slot
    // in `present` and the place of the value in the array form.
    constexpr std::array<std::string_view, 2> fields = {"name", "flag"};
    const StructShape shape{"struct Thing", fields};
    // Gives the name that was read, or the error text after `error: `, so that both outcomes can
    // be compared as plain strings.
    auto read = [&](std::string_view text) -> std::pair<std::string, StructSeen> {
        JsonReader reader(text);
        std::string name;
        // The callback has to read the value of the field it is given, as the reader stands right
        // before it. Unknown fields do not reach it: `other` holds an object, which `read_bool`
        // would refuse, yet that record is read without error.
        auto seen = reader.read_struct(shape, [&](std::size_t field) -> JsonResult<void> {
            if (field == 0) {
                auto s = reader.read_string();
                if (!s) return std::unexpected(s.error());
                name = *s;
                return {};
            }
            auto b = reader.read_bool();
            if (!b) return std::unexpected(b.error());
            return {};
        });
        if (!seen) return {"error: " + seen.error().text(), {}};
        // A field that is absent is no error to `read_struct`; the caller decides which ones it
        // requires. Here only `name` is required, so `["n"]` passes without a flag. The message
        // depends on the form: an array is too short, while an object lacks a field. Both are made
        // after the record was read, so they point to its end, column 13 for `{"flag":true}`.
        if (!seen->present[0]) {
            return {
                "error: " + (seen->array_form ? reader.invalid_length(seen->elements, "struct Thing with 2 elements")
                                              : reader.missing_field("name"))
                                .text(),
                *seen};
        }
        return {name, *seen};
    };
    EXPECT_EQ(read(R"({"flag":true,"other":{"x":[1,2]},"name":"n"})").first, "n");
    EXPECT_EQ(read(R"(["n", false])").first, "n");
    EXPECT_EQ(read(R"(["n"])").first, "n");
    // The second key is refused before its value is read, at its closing quote in column 18. In
    // the next case a blank follows the key and the column is 19, because white space is passed
    // over on the way to the colon before the error is made.
    EXPECT_EQ(read(R"({"name":"a","name":"b"})").first, "error: duplicate field `name` at line 1 column 18");
    EXPECT_EQ(read(R"({"name":"a","name" :"b"})").first, "error: duplicate field `name` at line 1 column 19");
    EXPECT_EQ(read(R"({"flag":true})").first, "error: missing field `name` at line 1 column 13");
    EXPECT_EQ(read(R"([])").first, "error: invalid length 0, expected struct Thing with 2 elements at line 1 column 2");
    // The array has room for one element per field, so the third is refused where it begins, at
    // column 11.
    EXPECT_EQ(read(R"(["n",true,3])").first, "error: trailing characters at line 1 column 11");
    EXPECT_EQ(read(R"("n")").first, "error: invalid type: string \"n\", expected struct Thing at line 1 column 3");
}

TEST(JsonReaderRecords, MapsAndSequences) {
    JsonReader reader(R"({"k":["a","b"],"k":[],"j":["c"]})");
    std::vector<std::string> keys;
    // Keys arrive in the order of the text, and a repeated key arrives again, so a caller that
    // wants no duplicates has to check for them itself. The callback must read the value that
    // belongs to the key.
    auto r = reader.read_map(kExpectMap, [&](std::string key) -> JsonResult<void> {
        keys.push_back(key);
        auto list = reader.read_string_list();
        if (!list) return std::unexpected(list.error());
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(keys, (std::vector<std::string>{"k", "k", "j"}));

    // The type is checked before any entry is read, so the callback does not run, and the list is
    // not entered, which leaves the column at 0.
    JsonReader not_a_map(R"(["a"])");
    EXPECT_EQ(not_a_map.read_map(kExpectMap, [](std::string) -> JsonResult<void> { return {}; }).error().text(),
              "invalid type: sequence, expected a map at line 1 column 0");
    JsonReader not_a_list("null");
    EXPECT_EQ(not_a_list.read_string_list().error().text(),
              "invalid type: null, expected a sequence at line 1 column 4");
}

TEST(JsonReaderErrors, TextWithoutPosition) {
    EXPECT_EQ((JsonError{"plain", 0, 0}).text(), "plain");
    JsonReader reader("{\n  ");
    reader.advance();
    reader.peek_non_ws();
    EXPECT_EQ(reader.locate(JsonError{"late", 0, 0}).text(), "late at line 2 column 2");
    EXPECT_EQ(reader.locate(JsonError{"kept", 1, 1}).text(), "kept at line 1 column 1");
}

}  // namespace
}  // namespace sandbox::json
