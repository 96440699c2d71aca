/*
 * Tests the configuration's JSON round trip. `to_json` writes a compact one-line form,
 * `to_pretty_json` writes a two-space indented form, and `config_from_json` parses text back into
 * a ProxyConfig or into an error message that carries a line and column. The compact and pretty
 * texts of several configurations, including control bytes and multi-byte text, must each read
 * back equal. The reader also accepts records and routes written as arrays and skips unknown keys.
 * It rejects missing, duplicate or mistyped fields, bad syntax, trailing text, and nesting past
 * 128 levels. `routes_from_value` performs the route part of the read on an already parsed
 * nlohmann::json value.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fernmill/config_json.hpp"

namespace fernmill {
namespace {

// The shape of the default configuration: 15 routes in the default order.
ProxyConfig fifteen_routes() {
    const char* prefixes[] = {"openai",   "anthropic",  "gemini", "openrouter", "groq",
                              "mistral",  "deepseek",   "xai",    "together",   "fireworks",
                              "cerebras", "perplexity", "cohere", "ollama",     "lmstudio"};
    ProxyConfig c{.bind = "127.0.0.1", .port = 8787};
    for (const char* p : prefixes) {
        c.routes.push_back({p, std::string("https://api.") + p + ".test"});
    }
    // Indices 13 and 14 are the last two prefixes. CompactForm checks the final route's loopback
    // upstream as the very end of the text.
    c.routes[13].upstream = "http://127.0.0.1:11434";
    c.routes[14].upstream = "http://127.0.0.1:1234";
    return c;
}

// Two routes are few enough that PrettyForm can compare the whole indented text character for
// character.
ProxyConfig small_config() {
    return {
        .bind = "127.0.0.1",
        .port = 8787,
        .routes = {{"openai", "https://api.openai.com/v1"}, {"local", "http://127.0.0.1:1234"}}};
}

// Counts occurrences of what, including overlapping ones, because each search restarts one byte
// after the previous match: "aaa" holds "aa" twice.
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The compact form keeps keys in the order bind, port, routes and prefix, upstream, and writes an
// empty route list as [].
TEST(JsonConfigWrite, CompactForm) {
    const std::string text = to_json(fifteen_routes());
    EXPECT_TRUE(text.starts_with(
        R"({"bind":"127.0.0.1","port":8787,"routes":[{"prefix":"openai","upstream":)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"({"prefix":"lmstudio","upstream":"http://127.0.0.1:1234"}]})"))
        << text;
    // One route object per prefix of fifteen_routes.
    EXPECT_EQ(count(text, R"({"prefix":)"), 15u);
    // find_first_of looks for either a space or a newline. The compact form has neither, not even
    // between items.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);

    EXPECT_EQ(to_json(ProxyConfig{.bind = "::1", .port = 0}),
              R"({"bind":"::1","port":0,"routes":[]})");
    EXPECT_EQ(to_json(Route{"a\"b", "http://x/\x01"}),
              R"({"prefix":"a\"b","upstream":"http://x/\u0001"})");
}

// The pretty form indents two spaces per level, puts one space after each colon and ends without a
// trailing newline. An empty routes array stays on its line as [].
TEST(JsonConfigWrite, PrettyForm) {
    EXPECT_EQ(to_pretty_json(small_config()),
              "{\n"
              "  \"bind\": \"127.0.0.1\",\n"
              "  \"port\": 8787,\n"
              "  \"routes\": [\n"
              "    {\n"
              "      \"prefix\": \"openai\",\n"
              "      \"upstream\": \"https://api.openai.com/v1\"\n"
              "    },\n"
              "    {\n"
              "      \"prefix\": \"local\",\n"
              "      \"upstream\": \"http://127.0.0.1:1234\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(to_pretty_json(ProxyConfig{.bind = "0.0.0.0", .port = 65535}),
              "{\n"
              "  \"bind\": \"0.0.0.0\",\n"
              "  \"port\": 65535,\n"
              "  \"routes\": []\n"
              "}");
    EXPECT_EQ(to_pretty_json(Route{"p", "u"}),
              "{\n"
              "  \"prefix\": \"p\",\n"
              "  \"upstream\": \"u\"\n"
              "}");

    const std::string file = to_pretty_json(fifteen_routes());
    EXPECT_TRUE(file.starts_with("{\n  \"bind\": \"127.0.0.1\",\n  \"port\": 8787,\n"));
    EXPECT_TRUE(file.ends_with("    }\n  ]\n}"));
    // Each of the 15 route objects opens at indent four, with its prefix key at indent six.
    EXPECT_EQ(count(file, "    {\n      \"prefix\": "), 15u);
}

TEST(JsonConfigRead, WrittenFormsReadBack) {
    // The last configuration's bind holds a quote, a backslash, bytes 0x01 and 0x1f, a slash,
    // multi-byte UTF-8 and byte 0x7f. Its routes include an empty one and ones with spaces and
    // upper case. Equality after the read shows the writer escapes what the reader needs and
    // nothing is trimmed or normalized.
    const ProxyConfig configs[] = {
        fifteen_routes(),
        small_config(),
        ProxyConfig{.bind = "localhost", .port = 0},
        ProxyConfig{.bind = "\"\\\x01\x1f/\xC3\xA9\xF0\x9F\x98\x80 \x7f",
                    .port = 1,
                    .routes = {{"", ""}, {" /a/b/ ", "HTTP://X"}}},
    };
    for (const auto& c : configs) {
        for (const std::string& text : {to_json(c), to_pretty_json(c)}) {
            auto read = config_from_json(text);
            // The streamed error() is evaluated only when the assertion fails, that is only when
            // read holds an error. ASSERT also stops the test before *read is used on a failed
            // result.
            ASSERT_TRUE(read) << text << "\n" << read.error();
            EXPECT_EQ(*read, c) << text;
        }
    }
}

// Covers text the reader takes beyond what the writers produce: any key order, unknown keys of any
// JSON type, surrounding space, tab, CR and LF, array forms, and escapes.
TEST(JsonConfigRead, AcceptedDocuments) {
    const Route r{"openai", "https://api.openai.com/v1"};
    struct Case {
        std::string text;
        ProxyConfig config;
    };
    const Case cases[] = {
        {R"({"bind":"127.0.0.1","port":8787,"routes":[]})", {"127.0.0.1", 8787, {}}},
        // Any order, unknown keys of any type dropped, repeated unknown keys skipped again.
        {R"({"routes":[{"prefix":"openai","upstream":"https://api.openai.com/v1"}],"extra":1,
             "port":0,"x":{"a":[null,true,false,-1.5e-3,"s"]},"x":[],"bind":"::"})",
         {"::", 0, {r}}},
        {" \t\r\n{\"bind\":\"h\",\"port\":65535,\"routes\":[]} \t\r\n", {"h", 65535, {}}},
        // Routes as arrays, route objects with extra keys and in any order.
        {R"({"bind":"b","port":1,"routes":[["openai","https://api.openai.com/v1"],
             {"upstream":"https://api.openai.com/v1","note":[1],"prefix":"openai"}]})",
         {"b", 1, {r, r}}},
        // The whole record as an array.
        {R"(["b",2,[]])", {"b", 2, {}}},
        {R"(["b",2,[["openai","https://api.openai.com/v1"]]])", {"b", 2, {r}}},
        // Escapes are decoded, also in keys.
        {R"({"b\u0069nd":"\u00e9\ud83d\ude00\/\n","port":3,"routes":[]})",
         {"\xC3\xA9\xF0\x9F\x98\x80/\n", 3, {}}},
        // Texts are taken as they are.
        {R"({"bind":"","port":4,"routes":[{"prefix":"/a/b/","upstream":"ftp:x"}]})",
         {"", 4, {{"/a/b/", "ftp:x"}}}},
    };
    for (const auto& c : cases) {
        auto read = config_from_json(c.text);
        ASSERT_TRUE(read) << c.text << "\n" << read.error();
        EXPECT_EQ(*read, c.config) << c.text;
    }
}

// An expected text only has to occur within the error, so a bare phrase checks the kind of error
// and a phrase with a position checks where it was found. Positions are 1-based. A missing field
// is reported just past the closing brace: column 25 for the 24-character first text. A bad value
// is reported at its first character: column 20, right after "port":. A duplicate is reported at
// the start of the repeated key: column 13. Trailing text is reported at its first byte: column
// 34.
TEST(JsonConfigRead, RejectedDocuments) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Port must be a JSON integer from 0 to 65535 with no sign (not even -0), fraction or
    // exponent. The syntax is strict: no byte-order mark, form feed or trailing comma, and an
    // array record needs exactly 3 elements and an array route exactly 2. Values under unknown
    // keys such as x are still fully checked, so a bad literal or invalid UTF-8 there fails too.
    // The 08787 case fails at column 21, the digit after the leading zero.
    const Case cases[] = {
        {R"({"bind":"h","port":8787})", "missing field `routes` at line 1 column 25"},
        {R"({"routes":[]})", "missing field `bind` at line 1 column 14"},
        {R"({"bind":"h","routes":[]})", "missing field `port` at line 1 column 25"},
        {R"({"bind":"h","port":70000,"routes":[]})",
         "invalid value: integer `70000`, expected u16 at line 1 column 20"},
        {R"({"bind":"h","port":65536,"routes":[]})", "invalid value: integer `65536`"},
        {R"({"bind":"h","port":123456789012345678901234567890,"routes":[]})",
         "invalid value: integer `123456789012345678901234567890`"},
        {R"({"bind":"h","port":-1,"routes":[]})", "invalid value: integer `-1`"},
        {R"({"bind":"h","port":-0,"routes":[]})", "invalid value: integer `-0`"},
        {R"({"bind":"h","port":"8787","routes":[]})",
         "invalid type: string \"8787\", expected u16 at line 1 column 20"},
        {R"({"bind":"h","port":8787.0,"routes":[]})",
         "invalid type: floating point `8787.0`, expected u16"},
        {R"({"bind":"h","port":8e3,"routes":[]})", "invalid type: floating point `8e3`"},
        {R"({"bind":"h","port":null,"routes":[]})", "invalid type: null, expected u16"},
        {R"({"bind":"h","port":true,"routes":[]})", "invalid type: boolean `true`, expected u16"},
        {R"({"bind":"h","port":08787,"routes":[]})", "invalid number at line 1 column 21"},
        {R"({"bind":"h","port":+1,"routes":[]})", "expected value at line 1 column 20"},
        {R"({"bind":"a","bind":"b","port":1,"routes":[]})",
         "duplicate field `bind` at line 1 column 13"},
        {R"({"bind":"a","port":1,"port":1,"routes":[]})", "duplicate field `port`"},
        {R"({"bind":"a","port":1,"routes":[],"routes":[]})", "duplicate field `routes`"},
        {R"({"bind":"h","port":1,"routes":[]}x)", "trailing characters at line 1 column 34"},
        {"{\"bind\":\"h\",\"port\":1,\"routes\":[]}\n}", "trailing characters at line 2 column 1"},
        {"{\"bind\":\"h\",\"port\":1,\"routes\":[]}\f", "trailing characters"},
        {"\xEF\xBB\xBF{\"bind\":\"h\",\"port\":1,\"routes\":[]}",
         "expected value at line 1 column 1"},
        {R"({"bind":5,"port":1,"routes":[]})", "invalid type: integer `5`, expected a string"},
        {R"({"bind":null,"port":1,"routes":[]})", "invalid type: null, expected a string"},
        {R"({"bind":"h","port":1,"routes":{}})", "invalid type: map, expected a sequence"},
        {R"({"bind":"h","port":1,"routes":null})", "invalid type: null, expected a sequence"},
        {R"({"bind":"h","port":1,"routes":["x"]})",
         "invalid type: string \"x\", expected struct Route"},
        {R"({"bind":"h","port":1,"routes":[["a","b","c"]]})",
         "invalid length 3, expected struct Route with 2 elements"},
        {R"({"bind":"h","port":1,"routes":[["a"]]})",
         "invalid length 1, expected struct Route with 2 elements"},
        {R"({"bind":"h","port":1,"routes":[[]]})",
         "invalid length 0, expected struct Route with 2 elements"},
        {R"({"bind":"h","port":1,"routes":[["a",1]]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"bind":"h","port":1,"routes":[{"prefix":"a","prefix":"b","upstream":"u"}]})",
         "duplicate field `prefix`"},
        {R"({"bind":"h","port":1,"routes":[{"prefix":"a","upstream":"u","upstream":"v"}]})",
         "duplicate field `upstream`"},
        {R"({"bind":"h","port":1,"routes":[{"upstream":"u"}]})", "missing field `prefix`"},
        {R"({"bind":"h","port":1,"routes":[{"prefix":"a"}]})", "missing field `upstream`"},
        {R"({"bind":"h","port":1,"routes":[{}]})", "missing field `prefix`"},
        {R"(["h",1])", "invalid length 2, expected struct ProxyConfig with 3 elements"},
        {R"([])", "invalid length 0, expected struct ProxyConfig with 3 elements"},
        {R"(["h",1,[],null])", "invalid length 4, expected struct ProxyConfig with 3 elements"},
        {R"("config")", "invalid type: string \"config\", expected struct ProxyConfig"},
        {R"(null)", "invalid type: null, expected struct ProxyConfig"},
        {R"(8787)", "invalid type: integer `8787`, expected struct ProxyConfig"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"   ", "EOF while parsing a value"},
        {R"({"bind":"h","port":1,"routes":[],})", "trailing comma"},
        {R"({"bind":"h","port":1,"routes":[["a","b"],]})", "trailing comma"},
        {R"({"bind":"h" "port":1,"routes":[]})", "expected `,` or `}`"},
        {R"({"bind" "h","port":1,"routes":[]})", "expected `:`"},
        {R"({bind:"h","port":1,"routes":[]})", "key must be a string"},
        {R"({"bind":"h","port":1,"routes":[])", "EOF while parsing an object"},
        {R"({"bind":"h)", "EOF while parsing a string"},
        {R"({"x":nul,"bind":"h","port":1,"routes":[]})",
         "invalid literal, expected `null` at line 1 column 9"},
        {R"({"x":[1,],"bind":"h","port":1,"routes":[]})", "trailing comma"},
        {R"({"x":1.,"bind":"h","port":1,"routes":[]})", "invalid number"},
        {R"({"x":.5,"bind":"h","port":1,"routes":[]})", "expected value"},
        {R"({"bind":"a\qb","port":1,"routes":[]})", "invalid escape"},
        {R"({"bind":"\ud800","port":1,"routes":[]})", "lone leading surrogate in hex escape"},
        {R"({"bind":"\udc00","port":1,"routes":[]})", "lone trailing surrogate in hex escape"},
        {R"({"bind":"\u12g4","port":1,"routes":[]})", "invalid escape"},
        {"{\"bind\":\"a\tb\",\"port\":1,\"routes\":[]}", "control character"},
        {"{\"bind\":\"\xC3\",\"port\":1,\"routes\":[]}", "invalid UTF-8 in string"},
        {"{\"bind\":\"\xED\xA0\x80\",\"port\":1,\"routes\":[]}", "invalid UTF-8 in string"},
        {"{\"x\":\"\xFF\",\"bind\":\"h\",\"port\":1,\"routes\":[]}", "invalid UTF-8 in string"},
    };
    for (const auto& c : cases) {
        auto read = config_from_json(c.text);
        ASSERT_FALSE(read) << c.text;
        // Only containment is checked, so the want text can omit or include the position.
        EXPECT_NE(read.error().find(c.error), std::string::npos)
            << c.text << "\n  got: " << read.error() << "\n  want: " << c.error;
    }
}

TEST(JsonConfigRead, NestingIsLimitedTo128Levels) {
    // The record itself is the first level.
    auto nested = [](std::size_t levels) {
        // For levels = 3 this gives {"bind":"h","port":1,"routes":[],"x":[[]]}: the record plus
        // two arrays makes three levels.
        return R"({"bind":"h","port":1,"routes":[],"x":)" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    auto ok = config_from_json(nested(128));
    EXPECT_TRUE(ok) << ok.error();
    auto deep = config_from_json(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();

    // Far deeper input stops at the limit instead of exhausting the stack.
    const std::string arrays = R"({"x":)" + std::string(100000, '[');
    std::string objects = "{";
    for (int i = 0; i < 100000; ++i) {
        objects += R"("a":{)";
    }
    // Each text is left unclosed and would fail anyway. The check is that a result comes back at
    // all.
    for (const std::string& text : {arrays, objects, std::string(100000, '[')}) {
        auto read = config_from_json(text);
        EXPECT_FALSE(read);
    }
}

// route_from_json reads one Route from text by the same rules as routes inside a record: array or
// object form, unknown keys skipped, duplicates reported with a position, and text after the value
// rejected.
TEST(JsonConfigRead, SingleRouteFromText) {
    auto a = route_from_json(R"(["p","u"])");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, (Route{"p", "u"}));
    auto o = route_from_json(R"({"upstream":"u","prefix":"p","z":{}})");
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(*o, (Route{"p", "u"}));
    auto bad = route_from_json(R"({"prefix":"p","prefix":"q","upstream":"u"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "duplicate field `prefix` at line 1 column 15");
    EXPECT_FALSE(route_from_json(R"(["p","u"] [])"));
}

// The input is already parsed, so a repeated key cannot be reported here the way config_from_json
// reports it.
TEST(JsonConfigRead, RoutesArgumentAccepted) {
    struct Case {
        const char* text;
        std::vector<Route> routes;
    };
    const Case cases[] = {
        {"[]", {}},
        {R"([{"prefix":"a","upstream":"http://a"},["b","http://b"]])",
         {{"a", "http://a"}, {"b", "http://b"}}},
        // The parsed value holds the last of a repeated key.
        {R"([{"prefix":"first","prefix":"second","upstream":"u"}])", {{"second", "u"}}},
        {R"([{"upstream":"u","extra":[1,{}],"prefix":"p"}])", {{"p", "u"}}},
    };
    for (const auto& c : cases) {
        // nlohmann::json::parse throws on malformed text, so every case text here must itself be
        // valid JSON.
        auto read = routes_from_value(nlohmann::json::parse(c.text));
        ASSERT_TRUE(read) << c.text << "\n" << read.error();
        EXPECT_EQ(*read, c.routes) << c.text;
    }
}

// Errors from a parsed value carry no line or column, so the whole message is compared exactly,
// unlike in RejectedDocuments.
TEST(JsonConfigRead, RoutesArgumentRejected) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"prefix":"a","upstream":"u"})", "invalid type: map, expected a sequence"},
        {R"("routes")", "invalid type: string \"routes\", expected a sequence"},
        {"null", "invalid type: null, expected a sequence"},
        {R"([["a","b","c"]])", "invalid length 3, expected struct Route with 2 elements"},
        {R"([["a"]])", "invalid length 1, expected struct Route with 2 elements"},
        {R"([[1]])", "invalid type: integer `1`, expected a string"},
        {R"([["a",null]])", "invalid type: null, expected a string"},
        {R"([5])", "invalid type: integer `5`, expected struct Route"},
        {R"([-5])", "invalid type: integer `-5`, expected struct Route"},
        {R"([1.5])", "invalid type: floating point `1.5`, expected struct Route"},
        {R"([true])", "invalid type: boolean `true`, expected struct Route"},
        {R"(["x"])", "invalid type: string \"x\", expected struct Route"},
        {R"([{"upstream":"u"}])", "missing field `prefix`"},
        {R"([{"prefix":"p"}])", "missing field `upstream`"},
        {R"([{"prefix":1,"upstream":2}])", "invalid type: integer `1`, expected a string"},
        {R"([{"upstream":2}])", "invalid type: integer `2`, expected a string"},
        // The first failing element ends the read.
        {R"([["a","b"],{"prefix":"p"},7])", "missing field `upstream`"},
    };
    for (const auto& c : cases) {
        auto read = routes_from_value(nlohmann::json::parse(c.text));
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace fernmill
