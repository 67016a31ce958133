#include "common/json_record.hpp"

#include <gtest/gtest.h>

namespace nuvra {

enum class Shade { Light, Dark, DeepBlue };
enum class Route { Chat, Search };
enum class Format { Docx, Xlsx };

template <>
struct json_record::EnumTraits<Shade> {
    static constexpr std::array<std::string_view, 3> names{"light", "dark", "deep_blue"};
};
template <>
struct json_record::EnumTraits<Route> {
    static constexpr std::array<std::string_view, 2> names{"chat", "search"};
    static constexpr bool object_form = true;
};
template <>
struct json_record::EnumTraits<Format> {
    static constexpr std::array<std::string_view, 2> names{"docx", "xlsx"};
    static constexpr bool identifier_form = true;
};

namespace {

namespace jr = json_record;

struct Inner {
    std::string name;
    std::uint8_t level = 0;
    static constexpr std::string_view record_name = "Inner";
    static constexpr auto record_fields() {
        return std::tuple{jr::field("name", &Inner::name), jr::field("level", &Inner::level)};
    }
    bool operator==(const Inner&) const = default;
};

struct Sample {
    std::string id;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    bool flag = false;
    std::vector<Inner> inners;
    Shade shade = Shade::Light;
    std::string lifecycle;
    static constexpr std::string_view record_name = "Sample";
    static constexpr auto record_fields() {
        return std::tuple{jr::field("id", &Sample::id),         jr::field("count", &Sample::count),
                          jr::field("note", &Sample::note),     jr::field("flag", &Sample::flag),
                          jr::field("inners", &Sample::inners), jr::field("shade", &Sample::shade),
                          jr::field("lifecycle", &Sample::lifecycle,
                                    jr::defaulted([] { return std::string("active"); }))};
    }
    bool operator==(const Sample&) const = default;
};

struct Strict {
    std::string a;
    std::int64_t b = 0;
    static constexpr std::string_view record_name = "Strict";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        return std::tuple{jr::field("a", &Strict::a), jr::field("b", &Strict::b)};
    }
};

// A strict record with a member the writer gives and the reader never takes.
struct Annotated {
    std::string a;
    std::optional<std::string> note;
    std::int64_t b = 0;
    static constexpr std::string_view record_name = "Annotated";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto record_fields() {
        return std::tuple{jr::field("a", &Annotated::a), jr::field("note", &Annotated::note, jr::write_only),
                          jr::field("b", &Annotated::b)};
    }
};

struct Painted {
    Shade shade = Shade::Light;
    std::optional<Route> route;
    std::vector<double> margins;
    std::optional<std::array<double, 2>> pair;
    static constexpr std::string_view record_name = "Painted";
    static constexpr auto record_fields() {
        return std::tuple{jr::field("shade", &Painted::shade), jr::field("route", &Painted::route),
                          jr::field("margins", &Painted::margins, jr::default_value),
                          jr::field("pair", &Painted::pair)};
    }
};

// A citation whose key must be written out, even as null.
struct Cited {
    std::string statement;
    std::optional<std::string> source;
    static constexpr std::string_view record_name = "Cited";
    static constexpr auto record_fields() {
        return std::tuple{jr::field("statement", &Cited::statement),
                          jr::field("source", &Cited::source, jr::required_key)};
    }
};

// Texts that a null leaves empty, and formats read by name only.
struct Visual {
    std::string prompt;
    std::string size;
    std::vector<Format> formats;
    static constexpr std::string_view record_name = "Visual";
    static constexpr auto record_fields() {
        return std::tuple{jr::field("prompt", &Visual::prompt, jr::default_or_null),
                          jr::field("size", &Visual::size, jr::default_or_null),
                          jr::field("formats", &Visual::formats, jr::default_value)};
    }
};

template <class T>
std::string text_error(std::string_view text) {
    auto r = jr::from_text<T>(text);
    return r ? std::string("<ok>") : r.error();
}

template <class T>
std::string value_error(std::string_view text) {
    auto r = jr::from_value<T>(jr::Json::parse(text));
    return r ? std::string("<ok>") : r.error();
}

constexpr std::string_view kValidSample =
    R"({"id":"e1","count":3,"note":null,"flag":true,"inners":[{"name":"n","level":2}],"shade":"deep_blue"})";

TEST(JsonRecord, ReadsObjectArrayAndDefaults) {
    auto from_object = jr::from_text<Sample>(kValidSample);
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(from_object->id, "e1");
    EXPECT_EQ(from_object->shade, Shade::DeepBlue);
    EXPECT_EQ(from_object->lifecycle, "active");  // missing → default
    EXPECT_FALSE(from_object->note.has_value());
    ASSERT_EQ(from_object->inners.size(), 1u);
    EXPECT_EQ(from_object->inners[0].level, 2);

    // The array form stops after the last required field; the defaulted one fills in.
    auto from_array = jr::from_text<Sample>(R"(["e1",3,null,true,[["n",2]],"deep_blue"])");
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, *from_object);

    // Unknown keys are skipped by default; an optional key may be missing.
    auto extra = jr::from_text<Sample>(
        R"({"zzz":{"deep":[1,2]},"id":"e1","count":3,"flag":false,"inners":[],"shade":"dark","lifecycle":"archived"})");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(extra->lifecycle, "archived");

    // The one-member object form of an enum, where the enum allows it.
    auto painted = jr::from_value<Painted>(jr::Json::parse(R"({"shade":"dark","route":{"search":null}})"));
    ASSERT_TRUE(painted) << painted.error();
    EXPECT_EQ(painted->route, Route::Search);
    EXPECT_TRUE(painted->margins.empty());
}

struct ErrorCase {
    const char* what;
    std::string_view text;
    std::string expected;
};

TEST(JsonRecord, TextErrorsCarryPositions) {
    const ErrorCase cases[] = {
        {"missing field", R"({"a":"x"})", "missing field `b` at line 1 column 9"},
        {"duplicate field", R"({"a":"x","a":"y","b":1})", "duplicate field `a` at line 1 column 12"},
        {"unknown field refused", R"({"a":"x","c":1})", "unknown field `c`, expected `a` or `b` at line 1 column 12"},
        {"string field given integer", R"({"a":5,"b":1})", "invalid type: integer `5`, expected a string at line 1 column 6"},
        {"string field given map", R"({"a":{},"b":1})", "invalid type: map, expected a string at line 1 column 5"},
        {"line counting", "{\n  \"a\": \"x\",\n  \"b\": true\n}",
         "invalid type: boolean `true`, expected i64 at line 3 column 11"},
        {"i64 overflow", R"({"a":"x","b":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
        {"record given string", R"("x")", "invalid type: string \"x\", expected struct Strict at line 1 column 3"},
        {"short array", R"(["x"])", "invalid length 1, expected struct Strict with 2 elements at line 1 column 5"},
        {"long array", R"(["x",1,2])", "trailing characters at line 1 column 8"},
        {"trailing data", R"({"a":"x","b":1} x)", "trailing characters at line 1 column 17"},
        {"trailing comma", R"({"a":"x",})", "trailing comma at line 1 column 10"},
        {"missing colon", R"({"a" "x"})", "expected `:` at line 1 column 6"},
        {"empty input", "", "EOF while parsing a value at line 1 column 0"},
        {"unterminated", R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
        {"bad literal", R"({"a":nul})", "expected ident at line 1 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Strict>(c.text), c.expected) << c.what;
}

TEST(JsonRecord, NestedAndEnumErrors) {
    const ErrorCase cases[] = {
        {"duplicate inside a nested record",
         R"({"id":"e","count":1,"flag":true,"inners":[{"name":"x","name":"y","level":1}],"shade":"dark"})",
         "duplicate field `name` at line 1 column 60"},
        {"u8 out of range", R"({"id":"e","count":1,"flag":true,"inners":[["x",256]],"shade":"dark"})",
         "invalid value: integer `256`, expected u8 at line 1 column 50"},
        {"u32 refuses a whole float", R"({"id":"e","count":1.0,"flag":true,"inners":[],"shade":"dark"})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
        {"u32 refuses negatives", R"({"id":"e","count":-1,"flag":true,"inners":[],"shade":"dark"})",
         "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {"null flag", R"({"id":"e","count":1,"flag":null,"inners":[],"shade":"dark"})",
         "invalid type: null, expected a boolean at line 1 column 31"},
        {"sequence given map", R"({"id":"e","count":1,"flag":true,"inners":{},"shade":"dark"})",
         "invalid type: map, expected a sequence at line 1 column 41"},
        {"null is not a missing default", R"({"id":"e","count":1,"flag":true,"inners":[],"shade":"dark","lifecycle":null})",
         "invalid type: null, expected a string at line 1 column 75"},
        {"unknown variant settles after the closing brace",
         R"({"id":"e","count":1,"flag":true,"inners":[],"shade":"pink"})",
         "unknown variant `pink`, expected one of `light`, `dark`, `deep_blue` at line 1 column 59"},
        {"unknown variant settles before a comma",
         R"({"id":"e","count":1,"flag":true,"inners":[],"shade":"pink"  ,"note":null})",
         "unknown variant `pink`, expected one of `light`, `dark`, `deep_blue` at line 1 column 60"},
        {"short record array", R"(["e",1,null,true])", "invalid length 4, expected struct Sample with 7 elements at line 1 column 17"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Sample>(c.text), c.expected) << c.what;

    EXPECT_EQ(text_error<Painted>(R"({"shade":"dark","route":{"chat":1}})"),
              "invalid type: integer `1`, expected unit variant at line 1 column 33");
    EXPECT_EQ(text_error<Painted>(R"({"shade":"dark","pair":[1,2,3]})"), "trailing characters at line 1 column 29");
    EXPECT_EQ(text_error<Painted>(R"({"shade":"dark","pair":[1]})"),
              "invalid length 1, expected an array of length 2 at line 1 column 26");
    EXPECT_EQ(text_error<Painted>(R"({"shade":"dark","margins":[1,null]})"),
              "invalid type: null, expected f64 at line 1 column 33");
    EXPECT_EQ(text_error<Painted>(R"({"shade":{"dark":null}})"), "invalid type: map, expected a string at line 1 column 9");
    EXPECT_EQ(text_error<Shade>(R"("pink")"), "unknown variant `pink`, expected one of `light`, `dark`, `deep_blue`");
    EXPECT_EQ(text_error<Route>(R"("x")"), "unknown variant `x`, expected `chat` or `search`");
}

TEST(JsonRecord, ValueErrorsHaveNoPositions) {
    const ErrorCase cases[] = {
        {"missing field", R"({"a":"x"})", "missing field `b`"},
        {"unknown field", R"({"a":"x","b":1,"c":2})", "unknown field `c`, expected `a` or `b`"},
        {"long array", R"(["x",1,2])", "invalid length 3, expected fewer elements in array"},
        {"short array", R"(["x"])", "invalid length 1, expected struct Strict with 2 elements"},
        {"float for integer", R"({"a":"x","b":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {"string with quotes", R"({"a":"x","b":"say \"hi\"\n"})", "invalid type: string \"say \\\"hi\\\"\\n\", expected i64"},
        {"sequence for record", R"(7)", "invalid type: integer `7`, expected struct Strict"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Strict>(c.text), c.expected) << c.what;
    EXPECT_EQ(value_error<Painted>(R"({"shade":"dark","route":5})"), "invalid type: integer `5`, expected string or map");
    EXPECT_EQ(value_error<Painted>(R"({"shade":"dark","route":{"chat":null,"search":null}})"),
              "invalid value: map, expected map with a single key");
}

TEST(JsonRecord, NullVersusMissing) {
    // An optional member reads null and missing alike; a defaulted one only accepts missing.
    auto with_null = jr::from_text<Sample>(
        R"({"id":"e","count":1,"note":null,"flag":true,"inners":[],"shade":"dark"})");
    auto without = jr::from_text<Sample>(R"({"id":"e","count":1,"flag":true,"inners":[],"shade":"dark"})");
    ASSERT_TRUE(with_null && without);
    EXPECT_EQ(*with_null, *without);
    // In the array form an optional member still needs its element.
    EXPECT_EQ(text_error<Sample>(R"(["e",1])"), "invalid length 2, expected struct Sample with 7 elements at line 1 column 7");

    // A required key: null reads as absent, a missing key is refused in both forms.
    auto cited = jr::from_value<Cited>(jr::Json::parse(R"({"statement":"s","source":null})"));
    ASSERT_TRUE(cited) << cited.error();
    EXPECT_FALSE(cited->source);
    EXPECT_EQ(value_error<Cited>(R"({"statement":"s"})"), "missing field `source`");
    EXPECT_EQ(value_error<Cited>(R"(["s"])"), "invalid length 1, expected struct Cited with 2 elements");
    EXPECT_EQ(value_error<Cited>(R"(["s","k"])"), "<ok>");
    EXPECT_EQ(jr::to_text(Cited{"s", std::nullopt}), R"({"statement":"s","source":null})");
}

TEST(JsonRecord, NullOrMissingDefaultsAndIdentifierEnums) {
    for (std::string_view text : {R"({"prompt":null})", R"({})", R"([null,null])", R"([])"}) {
        auto read = jr::from_text<Visual>(text);
        ASSERT_TRUE(read) << text << ": " << read.error();
        EXPECT_EQ(read->prompt, "") << text;
        EXPECT_EQ(read->size, "") << text;
    }
    auto formats = jr::from_text<Visual>(R"({"prompt":"p","formats":["xlsx","docx"]})");
    ASSERT_TRUE(formats) << formats.error();
    EXPECT_EQ(formats->prompt, "p");
    EXPECT_EQ(formats->formats, (std::vector<Format>{Format::Xlsx, Format::Docx}));

    const ErrorCase cases[] = {
        {"a text still refuses other types", R"({"prompt":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {"a name only", R"({"formats":[5]})", "invalid type: integer `5`, expected variant identifier at line 1 column 13"},
        {"no object form", R"({"formats":[{"docx":null}]})", "invalid type: map, expected variant identifier at line 1 column 12"},
        {"unknown name right after it", R"({"formats":["pdf" ]})",
         "unknown variant `pdf`, expected `docx` or `xlsx` at line 1 column 17"},
        {"a null list is no default", R"({"formats":null})", "invalid type: null, expected a sequence at line 1 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Visual>(c.text), c.expected) << c.what;
}

TEST(JsonRecord, WriteOnlyMembersAreWrittenButNeverRead) {
    EXPECT_EQ(text_error<Annotated>(R"({"a":"x","note":null,"b":1})"),
              "unknown field `note`, expected `a` or `b` at line 1 column 15");
    auto read = jr::from_text<Annotated>(R"({"a":"x","b":1})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->note);
    // The array form holds the readable members only.
    auto from_array = jr::from_text<Annotated>(R"(["x",2])");
    ASSERT_TRUE(from_array);
    EXPECT_EQ(from_array->b, 2);
    EXPECT_EQ(text_error<Annotated>(R"(["x",2,3])"), "trailing characters at line 1 column 8");
    read->note = "n";
    EXPECT_EQ(jr::to_text(*read), R"({"a":"x","note":"n","b":1})");
}

TEST(JsonRecord, ObjectOnlyRecords) {
    EXPECT_TRUE(jr::object_from_text<Strict>(R"({"a":"x","b":1})"));
    EXPECT_EQ(jr::object_from_text<Strict>(R"(["x",1])").error(),
              "invalid type: sequence, expected struct Strict at line 1 column 0");
    EXPECT_EQ(jr::object_from_text<Strict>(R"("x")").error(),
              "invalid type: string \"x\", expected struct Strict at line 1 column 3");
    EXPECT_EQ(jr::object_from_text<Strict>(R"({"a":"x"} {})").error(), "trailing characters at line 1 column 11");
}

TEST(JsonRecord, WritesDeclaredOrderSortedOrAndRoundTrips) {
    Sample s{"e1", 3, std::nullopt, true, {{"n", 2}}, Shade::DeepBlue, "active"};
    EXPECT_EQ(jr::to_text(s),
              R"({"id":"e1","count":3,"note":null,"flag":true,"inners":[{"name":"n","level":2}],"shade":"deep_blue","lifecycle":"active"})");
    EXPECT_EQ(jr::dump(jr::to_value(s)),
              R"({"count":3,"flag":true,"id":"e1","inners":[{"level":2,"name":"n"}],"lifecycle":"active","note":null,"shade":"deep_blue"})");
    auto back = jr::from_text<Sample>(jr::to_text(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
}

TEST(JsonRecord, FloatsAndTextInOutput) {
    const std::pair<double, std::string_view> floats[] = {
        {10.0, "10.0"}, {1.5, "1.5"},       {0.1, "0.1"},       {-0.0, "-0.0"},  {1e20, "1e20"},
        {1e16, "1e16"}, {1e15, "1000000000000000.0"}, {0.00012, "0.00012"}, {1.25e-7, "1.25e-7"},
        {123456.789, "123456.789"},
    };
    for (const auto& [value, text] : floats) EXPECT_EQ(jr::dump(jr::Json(value)), text) << value;
    EXPECT_EQ(jr::dump(jr::Json("店铺\u3000\"x\"\n\x01")), "\"店铺\u3000\\\"x\\\"\\n\\u0001\"");
    EXPECT_EQ(jr::dump_pretty(jr::Json::parse(R"({"b":[1,{}],"a":[]})")), "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

TEST(JsonRecord, FreeFormParse) {
    auto v = jr::parse(R"({"k":1,"k":2,"big":18446744073709551616,"neg":-5,"u":"\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["k"], 2);  // the last repeated key wins
    EXPECT_TRUE((*v)["big"].is_number_float());
    EXPECT_EQ((*v)["neg"], -5);
    EXPECT_EQ((*v)["u"], "é😀");
    const std::pair<std::string_view, std::string_view> syntax_errors[] = {
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {"{1:2}", "key must be a string at line 1 column 2"},
    };
    for (const auto& [text, error] : syntax_errors) EXPECT_EQ(jr::parse(text).error(), error) << text;
    EXPECT_EQ(jr::parse("01").error(), "invalid number at line 1 column 2");
    EXPECT_EQ(jr::parse("\"\\ud800\"").error(), "unexpected end of hex escape at line 1 column 8");
    EXPECT_EQ(jr::parse("1e400").error(), "number out of range at line 1 column 5");
    std::string deep(200, '[');
    EXPECT_EQ(jr::parse(deep).error(), "recursion limit exceeded at line 1 column 128");
}

// `depth` nested arrays, or objects {"k":{"k":...}}, around a 1.
std::string nested_text(int depth, bool objects) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (int i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

// nlohmann builds and frees a value of any depth without recursing: the fixture for the value-side caps.
jr::Json nested_value(int depth, bool objects) { return jr::Json::parse(nested_text(depth, objects)); }

TEST(JsonRecord, OutsideTextNestingStopsAtTheLimit) {
    for (const bool objects : {false, true}) {
        const int opener = objects ? 5 : 1;  // characters of one level's opening
        const auto at_limit = jr::parse_external(nested_text(jr::kRecursionLimit - 1, objects));
        ASSERT_TRUE(at_limit) << at_limit.error();
        EXPECT_TRUE(jr::check_depth(*at_limit));
        // The same refusal, at the same place, as the record parser's.
        const std::string refused =
            "recursion limit exceeded at line 1 column " + std::to_string((jr::kRecursionLimit - 1) * opener + 1);
        for (const int depth : {jr::kRecursionLimit, 10'000}) {
            EXPECT_EQ(jr::parse_external(nested_text(depth, objects)).error(), refused) << depth;
            EXPECT_EQ(jr::parse(nested_text(depth, objects)).error(), refused) << depth;
        }
    }
    // Brackets inside strings are text; nlohmann's own errors keep their wording.
    const std::string brackets = "[\"" + std::string(300, '[') + "\\\"{\"]";
    EXPECT_EQ(jr::parse_external(brackets).value()[0], std::string(300, '[') + "\"{");
    EXPECT_TRUE(jr::parse_external("[1,]").error().starts_with("[json.exception.parse_error.101] parse error at line 1"));
    EXPECT_EQ(jr::parse_external(R"({"a":1,"a":2})").value(), jr::Json({{"a", 2}}));
    // A string that ends in an escaped backslash ends there: the brackets after it count.
    const std::string after_backslash = "[\"[\\\\\"," + nested_text(jr::kRecursionLimit - 1, false) + "]";
    EXPECT_EQ(jr::parse_external(after_backslash).error(), jr::parse(after_backslash).error());
    EXPECT_TRUE(jr::parse_external(after_backslash).error().starts_with("recursion limit exceeded"));
}

// A number longer than any value anybody sends is refused before the library's reader takes it (which
// took 21 s and +159 MB for one of 16 MiB), and by the record reader alike; one at the bound, and the
// digits of a string, are read as ever.
TEST(JsonRecord, OutsideTextRefusesATooLongNumberBeforeReadingIt) {
    const std::string longest = "0." + std::string(jr::kLongestNumber - 2, '5');
    EXPECT_EQ(jr::parse_external("[" + longest + "]").value()[0], 0.5555555555555556);
    EXPECT_EQ(jr::parse("[" + longest + "]").value()[0], 0.5555555555555556);
    EXPECT_EQ(jr::parse_external(R"({"s":")" + longest + "5\"}").value()["s"], longest + "5");
    const std::string refused = "too long a number (more than 1024 characters) at line 1 column 6";
    for (const std::string& number : {longest + "5", "-" + longest, "1e" + std::string(1023, '1'),
                                      std::string(16 << 20, '9')}) {
        EXPECT_EQ(jr::parse_external(R"({"a":)" + number + "}").error(), refused) << number.size();
        EXPECT_EQ(jr::parse_external_bulk(R"({"a":)" + number + "}").error(), refused) << number.size();
        EXPECT_EQ(jr::parse(R"({"a":)" + number + "}").error(), refused) << number.size();
    }
}

// A number beyond a double is said to be one, at its first character, before the library's reader takes it
// (whose message quoted it whole, with no position); the largest doubles, and numbers too small for one
// (read as zero), are read as ever.
TEST(JsonRecord, OutsideTextRefusesANumberBeyondADoubleWhereItStands) {
    for (const std::string& number : {std::string("1e400"), std::string(400, '9'), std::string("-1.5E+400"),
                                      std::string(309, '9'), "1" + std::string(1023, '0')}) {
        const std::string text = R"({"a":)" + number + "}";
        EXPECT_EQ(jr::parse_external(text).error(), "number out of range at line 1 column 6") << number;
        EXPECT_EQ(jr::parse_external_bulk(text).error(), "number out of range at line 1 column 6") << number;
    }
    const struct {
        std::string number;
        double value;
    } read[] = {{"1" + std::string(308, '0'), 1e308}, {"1.7976931348623157e308", 1.7976931348623157e308},
                {"1e-400", 0.0}, {"-2.5e-999", -0.0}};
    for (const auto& r : read) EXPECT_EQ(jr::parse_external_bulk("[" + r.number + "]").value()[0], r.value) << r.number;
}

// How a refusal names a value from outside without marks: as it is up to a bound, past it by an excerpt and
// its length, whole characters only.
TEST(JsonRecord, APlainValueIsShownByAnExcerptPastItsBound) {
    EXPECT_EQ(jr::shown_plain("task-1"), "task-1");
    const std::string path = "/home/店主/" + std::string(4000, 'p');
    EXPECT_EQ(jr::shown_plain(path), path);
    EXPECT_EQ(jr::shown_plain(std::string(16 << 20, 'a')), std::string(40, 'a') + "… (16777216 characters)");
    EXPECT_EQ(jr::shown_plain(std::string(4097, 'x')), std::string(40, 'x') + "… (4097 characters)");
    EXPECT_EQ(jr::shown_plain(std::string(3000, 'x') + std::string(1200, 'x'), 4096, 4096),
              std::string(4096, 'x') + "… (4200 characters)");
    // 4,096 characters of three bytes each are whole.
    std::string chinese;
    for (int i = 0; i < 4096; ++i) chinese += "店";
    EXPECT_EQ(jr::shown_plain(chinese), chinese);
    EXPECT_EQ(jr::shown_plain(chinese + "店"), "店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店店… (4097 characters)");
}

// The bytes a Base64 text stands for.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// What parse_external_bulk reads whole: long strings of printable ASCII or UTF-8 and JSON's escapes, and
// long lists of integers 0 to 255. Strings that are Base64 (no escape but "\/"), and those lists, become
// their bytes, which read as a record give the text or the list again; everything else, refusals included,
// is parse_external's.
TEST(JsonRecord, BulkParseReadsLongBase64AndByteListsAsBytes) {
    const struct {
        std::string text;
        std::optional<std::string> decoded;  // the bytes of the value at "a", when they are decoded
    } cases[] = {
        {R"({"a":"Zm9vYmFy"})", "foobar"},
        {R"({"a":"Zm9vYg=="})", "foob"},
        {R"({"a":"+\/+\/"})", "\xfb\xff\xbf"},
        {R"({"a":[1,"Zm9vYmFy"],"b":"Zm9vYmFy"})", std::nullopt},
        {R"({"a":"Zm9vYg="})", std::nullopt},      // short padding: Base64 refuses it, so it stays text
        {R"({"a":"Zm9vYmF"})", std::nullopt},      // no padding
        {R"({"a":"Zm9v YmFy"})", std::nullopt},    // a space
        {R"({"a":"Zm9v\nYmFy"})", std::nullopt},  // another escape: text
        {R"({"a":"\"\\\/\b\f\n\r\t\u00e9\u4EA7\ud83d\ude00\u0000"})", std::nullopt},
        {R"({"a\"b":"x\\"})", std::nullopt},
        {R"({"a":"Zm9v\"YmFy","b":"\\\""})", std::nullopt},
        {R"({"a":"产品画册的图片"})", std::nullopt},
        {R"({"a":"abc"})", std::nullopt},           // short
        {R"({"Zm9vYmFy":"Zm9vYmFy"})", std::nullopt},
        {R"({"a":"Zm9vYmFy","a":"YWJjZA=="})", "abcd"},
        {R"(["Zm9vYmFy", "YWJjZA=="])", std::nullopt},
        {R"("Zm9vYmFy")", std::nullopt},
        // Refused alike.
        {R"({"a":"Zm9vYmFy")", std::nullopt},
        {R"({"a":"Zm9vYmFy" "b"})", std::nullopt},
        {R"({"a":"Zm9vYmFy"} x)", std::nullopt},
        {R"(["Zm9vYmFy":1])", std::nullopt},
        {R"({"a":"Zm9vYmFy)", std::nullopt},
        {"{\"a\":\"Zm9vYmFy\x01\"}", std::nullopt},
        {"{\"a\":\"Zm9vYmFy\xC0\xAF\"}", std::nullopt},  // an overlong "/"
        {R"({"a":"Zm9v\x"})", std::nullopt},
        {R"({"a":"\ud800Zm9vYmFy"})", std::nullopt},
        {R"({"a":"Zm9vYmFy\udc00"})", std::nullopt},
        {R"({"a":"Zm9vYmFy\ud800\u0041"})", std::nullopt},
        {R"({"a":"Zm9vYmFy\u12G4"})", std::nullopt},
        {R"({"a":"Zm9v\nYmFy\"})", std::nullopt},
        {"{\"a\":\"Zm9v\\nYm\x01Fy\"}", std::nullopt},
        {R"({"a":tru,"b":"Zm9vYmFy"})", std::nullopt},
        // Lists of byte values.
        {R"({"a":[102,111,111,98,97,114]})", "foobar"},
        {"{\"a\":[ 0 ,255,\n7\t]}", std::string("\0\xff\x07", 3)},
        {R"({"a":[1,2]})", std::nullopt},  // short
        {R"({"a":[1,2,256]})", std::nullopt},
        {R"({"a":[1,2,-1]})", std::nullopt},
        {R"({"a":[1,2,1.0]})", std::nullopt},
        {R"({"a":[1,2,1e0]})", std::nullopt},
        {R"({"a":[1,2,"3"]})", std::nullopt},
        {R"({"a":[1,2,[3]]})", std::nullopt},
        {R"({"a":[[1,2,3,4],5]})", std::nullopt},
        {R"({"a":[1,2,3,4],"a":[5,6,7,8]})", "\x05\x06\x07\x08"},
        {R"({"a":[1,2,01]})", std::nullopt},
        {R"({"a":[1,2,3,]})", std::nullopt},
        {R"({"a":[1,2,3 4]})", std::nullopt},
        {R"({"a":[1,2,3})", std::nullopt},
        {R"({"a":[1,2,3])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto plain = jr::parse_external(c.text);
        const auto bulk = jr::parse_external_bulk(c.text, {.long_from = 4});
        ASSERT_EQ(bulk.has_value(), plain.has_value()) << (plain ? bulk.error() : plain.error());
        if (!plain) continue;
        EXPECT_EQ(jr::from_value<jr::Json>(*bulk).value(), *plain);
        const jr::Json* a = bulk->is_object() && bulk->contains("a") ? &(*bulk)["a"] : nullptr;
        const auto* decoded = a ? jr::bulk_bytes(*a) : nullptr;
        if (c.decoded) {
            ASSERT_NE(decoded, nullptr);
            EXPECT_EQ(*decoded, bytes_of(*c.decoded));
        } else {
            EXPECT_EQ(decoded, nullptr);
        }
    }
    // Faults before any long string keep their place; the nesting limit is the same refusal.
    EXPECT_EQ(jr::parse_external_bulk(R"({"a":tru,"b":"Zm9vYmFy"})", {.long_from = 4}).error(),
              jr::parse_external(R"({"a":tru,"b":"Zm9vYmFy"})").error());
    const std::string deep = nested_text(jr::kRecursionLimit, false);
    EXPECT_EQ(jr::parse_external_bulk(deep).error(), jr::parse_external(deep).error());
}

// A long Base64 text held as its bytes reads as the text it was, and is described by its beginning and
// length just as that text is, whether it is padded or not and however long.
TEST(JsonRecord, ALongBase64TextReadsAndIsDescribedAsTheTextItWas) {
    std::string long_text;
    while (long_text.size() < 4000) long_text += "Zm9vYmFy";
    for (const std::string& text : {std::string("Zm9vYmFy"), std::string("Zm9vYg=="), std::string(44, 'a'),
                                    long_text + "YWI=", long_text}) {
        SCOPED_TRACE(text.substr(0, 50));
        const std::string body = R"({"a":")" + text + "\"}";
        const auto plain = jr::parse_external(body);
        const auto bulk = jr::parse_external_bulk(body, {.long_from = 4});
        ASSERT_TRUE(plain && bulk);
        ASSERT_NE(jr::bulk_bytes((*bulk)["a"]), nullptr);
        EXPECT_EQ(jr::from_value<std::string>((*bulk)["a"]).value(), text);
        const auto as_list = jr::from_value<std::vector<std::string>>((*bulk)["a"]);
        ASSERT_FALSE(as_list);
        EXPECT_EQ(as_list.error(), jr::from_value<std::vector<std::string>>((*plain)["a"]).error());
    }
}

// "\/" may stand for any "/" of the text, wherever it falls in a group of four.
TEST(JsonRecord, BulkParseTakesEscapedSlashesAnywhere) {
    const std::string text(16, '/');  // twelve bytes of 0xFF
    const std::vector<std::uint8_t> bytes(12, 0xFF);
    for (std::size_t at = 0; at <= text.size(); ++at) {
        std::string escaped;
        for (std::size_t i = 0; i < text.size(); ++i) escaped += i < at ? "\\/" : "/";
        const auto read = jr::parse_external_bulk(R"({"a":")" + escaped + R"("})", {.long_from = 8});
        ASSERT_TRUE(read) << escaped;
        const auto* decoded = jr::bulk_bytes((*read)["a"]);
        ASSERT_NE(decoded, nullptr) << escaped;
        EXPECT_EQ(*decoded, bytes) << escaped;
    }
}

// A text that would build more than its limits allow is refused before it does, where it stops; a list
// read into bytes counts as one value there, and as all of its values where it is read as a record.
TEST(JsonRecord, BulkParseRefusesWhatWouldBuildTooMuch) {
    const struct {
        std::string text;
        jr::BulkLimits limits;
        std::optional<std::string> refusal;
    } cases[] = {
        {R"({"a":[{},{},{}]})", {.max_values = 5}, std::nullopt},
        {R"({"a":[{},{},{}]})", {.max_values = 4}, "too many values (more than 4) at line 1 column 13"},
        {R"({"a":[1,2,3,4,5,6]})", {.long_from = 4, .max_values = 2}, std::nullopt},
        // The lexer has read the character after a number when it hands the number on.
        {R"({"a":[1,2,3,4,5,6]})", {.long_from = 100, .max_values = 2},
         "too many values (more than 2) at line 1 column 8"},
        {R"({"a":[1,2,3,4,5]})", {.long_from = 4, .max_list_bytes = 5}, std::nullopt},
        {R"({"a":[1,2,3,4,5]})", {.long_from = 4, .max_list_bytes = 4},
         "too long a list of byte values (more than 4) at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = jr::parse_external_bulk(c.text, c.limits);
        if (c.refusal) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.refusal);
        } else {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(jr::from_value<jr::Json>(*read).value(), jr::parse_external(c.text).value());
        }
    }

    // Read as a record, the lists of one value hold kMaxBulkValues values in all at most.
    const auto zeros = [](std::size_t count) {
        std::string list = "[0";
        for (std::size_t i = 1; i < count; ++i) list += ",0";
        return list + "]";
    };
    const std::size_t half = jr::kMaxBulkValues / 2;
    const auto whole = jr::parse_external_bulk(R"({"a":)" + zeros(half) + R"(,"b":)" + zeros(half) + "}");
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_NE(jr::bulk_bytes((*whole)["a"]), nullptr);
    const auto as_lists = jr::from_value<std::map<std::string, std::vector<int>>>(*whole);
    ASSERT_TRUE(as_lists) << as_lists.error();
    EXPECT_EQ(as_lists->at("b"), std::vector<int>(half, 0));
    const auto over = jr::parse_external_bulk(R"({"a":)" + zeros(half) + R"(,"b":)" + zeros(half + 1) + "}");
    ASSERT_TRUE(over) << over.error();
    const auto refused = jr::from_value<jr::Json>(*over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too many values (more than 131072)");
}

struct Holder {
    jr::Json payload;
    static constexpr std::string_view record_name = "Holder";
    static constexpr auto record_fields() { return std::tuple{jr::field("payload", &Holder::payload)}; }
};

jr::Json held(int depth, bool objects) { return jr::Json::parse("{\"payload\":" + nested_text(depth, objects) + "}"); }

TEST(JsonRecord, ParsedValueNestingStopsAtTheLimit) {
    for (const bool objects : {false, true}) {
        const jr::Json at_limit = nested_value(jr::kRecursionLimit - 1, objects);
        EXPECT_TRUE(jr::check_depth(at_limit));
        EXPECT_EQ(jr::from_value<jr::Json>(at_limit).value(), at_limit);
        EXPECT_EQ(jr::from_value<jr::OrderedJson>(jr::OrderedJson::parse(nested_text(jr::kRecursionLimit - 1, objects)))
                      .value()
                      .dump(),
                  at_limit.dump());
        for (const int depth : {jr::kRecursionLimit, 10'000}) {
            const jr::Json deep = nested_value(depth, objects);
            EXPECT_EQ(jr::check_depth(deep).error(), "recursion limit exceeded") << depth;
            EXPECT_EQ(jr::from_value<jr::Json>(deep).error(), "recursion limit exceeded") << depth;
            EXPECT_EQ(jr::from_value<std::string>(deep).error(), "recursion limit exceeded") << depth;
            EXPECT_EQ(jr::from_value<Holder>(held(depth, objects)).error(), "recursion limit exceeded") << depth;
            EXPECT_THROW(jr::json_to_node(deep), jr::ReadFailure);
        }
        // Inside a record the record's object counts as a level.
        EXPECT_EQ(jr::from_value<Holder>(held(jr::kRecursionLimit - 1, objects)).error(), "recursion limit exceeded");
        EXPECT_EQ(jr::from_value<Holder>(held(jr::kRecursionLimit - 2, objects))->payload,
                  nested_value(jr::kRecursionLimit - 2, objects));
    }
}

}  // namespace
}  // namespace nuvra
