// The page side of the bridge, run in a bare JavaScriptCore context that stands in for the page:
// `window.webkit.messageHandlers.shell.postMessage` is a fake that records the message and
// answers with the reply the test chose.
#include "bridge_script.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

// The engine keeps allocations of its own for the life of the process; under LeakSanitizer they
// are the engine's, not the bridge's.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    // Lines of the form "leak:<pattern>" tell LeakSanitizer to ignore leaks whose stack matches
    // the library name.
    return "leak:libjavascriptcoregtk\n";
}

namespace shell::detail {
namespace {

// Each test gets a fresh JavaScript context on one shared virtual machine. The fixture defines the
// globals the bridge expects, then injects the bridge.
class Page : public ::testing::Test {
  protected:
    void SetUp() override {
        // One engine for the whole program, kept to the end: its teardown is not what is tested.
        static JSCVirtualMachine* engine = jsc_virtual_machine_new();
        context_ = jsc_context_new_with_virtual_machine(engine);
        // `posted` collects every message the bridge sends. `nextReply` is source text evaluated
        // as the reply, by default a JSON string literal. `record` stores how a promise settled
        // into `settled`.
        run(R"(
            var window = globalThis;
            // What the page has and a bare engine lacks.
            var btoa = (s) => {
                const a = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
                let out = '';
                for (let i = 0; i < s.length; i += 3) {
                    const n = (s.charCodeAt(i) << 16) | ((s.charCodeAt(i + 1) || 0) << 8) |
                              (s.charCodeAt(i + 2) || 0);
                    out += a[n >> 18] + a[(n >> 12) & 63] +
                           (i + 1 < s.length ? a[(n >> 6) & 63] : '=') +
                           (i + 2 < s.length ? a[n & 63] : '=');
                }
                return out;
            };
            var posted = [];
            var nextReply = '"null"';
            var webkit = {messageHandlers: {shell: {postMessage(m) {
                posted.push(m);
                return Promise.resolve(eval('(' + nextReply + ')'));
            }}}};
            var settled = null;
            function record(p) {
                settled = null;
                p.then((v) => { settled = {value: v}; }, (e) => { settled = {error: e}; });
            }
        )");
        // Injected after the fake handler exists, so the bridge finds
        // `window.webkit.messageHandlers.shell`.
        run(bridge_script());
    }
    void TearDown() override { g_object_unref(context_); }

    // Evaluates `code` and returns the JSON of its value; the context runs its promise jobs
    // before it returns.
    std::string run(const std::string& code) {
        // A length of -1 means the code is a NUL-terminated string.
        JSCValue* value = jsc_context_evaluate(context_, code.c_str(), -1);
        JSCException* exception = jsc_context_get_exception(context_);
        EXPECT_EQ(exception, nullptr) << (exception ? jsc_exception_get_message(exception) : "");
        // Clearing here keeps one failed evaluation from being reported again by the next call.
        jsc_context_clear_exception(context_);
        // undefined has no JSON form, so it is returned as the text "undefined".
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = json != nullptr ? json : "undefined";
        g_free(json);
        g_object_unref(value);
        return out;
    }

    JSCContext* context_ = nullptr;
};

TEST_F(Page, InvokePostsOneJsonMessageAndResolvesWithTheParsedReply) {
    // The reply is a string holding JSON. invoke parses it and resolves with the result.
    run(R"(nextReply = '"{\\"a\\":[1,null]}"'; record(window.__shell.invoke('get_status', {x: 1}));)");
    EXPECT_EQ(run("settled"), R"({"value":{"a":[1,null]}})");
    EXPECT_EQ(run("JSON.parse(posted[0])"), R"({"cmd":"get_status","args":{"x":1}})");
    run("record(window.__shell.invoke('list_exchanges'));");
    // Omitted arguments are sent as null.
    EXPECT_EQ(run("JSON.parse(posted[1])"), R"({"cmd":"list_exchanges","args":null})");
    run("record(window.__shell.invoke('up', new Uint8Array([0, 255, 7])));");
    // A Uint8Array is sent base64-encoded under "bytes" instead of "args".
    EXPECT_EQ(run("JSON.parse(posted[2])"), R"({"cmd":"up","bytes":"AP8H"})");
}

TEST_F(Page, InvokeRejectsWithTheErrorText) {
    // A reply object with an `error` field rejects with that text. A reply that does not parse as
    // JSON rejects with a message naming the command.
    run(R"(nextReply = '{error: "command nope not found"}'; record(window.__shell.invoke('nope'));)");
    EXPECT_EQ(run("settled"), R"({"error":"command nope not found"})");
    run(R"(nextReply = '"not json"'; record(window.__shell.invoke('bad'));)");
    EXPECT_EQ(run("settled"), R"({"error":"the answer to bad is not JSON"})");
    // Arguments that cannot be turned into JSON, here a cyclic object, reject rather than throw.
    run("record(window.__shell.invoke('cyclic', (() => { const o = {}; o.o = o; return o; })()));");
    EXPECT_NE(run("settled.error").find("JSON"), std::string::npos);
}

TEST_F(Page, ListenSubscribesThroughTheShellAndReceivesPayloads) {
    run(R"(var got = []; record(window.__shell.listen('proxy-events', (e) => got.push(e)));)");
    // The first listener in a fresh context gets id 1, and the subscription goes through invoke as
    // the command "shell:event|listen".
    EXPECT_EQ(run("JSON.parse(posted[0])"),
              R"({"cmd":"shell:event|listen","args":{"event":"proxy-events","id":1}})");
    EXPECT_EQ(run("typeof settled.value"), R"("function")");  // resolves with its unlisten

    const std::string tricky = R"([{"t":"\"quoted\" \\ </script> )"
                               "\xe2\x80\xa8"
                               R"( ü"}])";
    // The payload mixes quotes, a backslash, a closing script tag and non-ASCII bytes, and it must
    // reach the listener unchanged.
    run(event_script("proxy-events", {1}, tricky));
    run(event_script("proxy-events", {2}, "[0]"));  // not this listener's id
    run(event_script("other", {1}, "[0]"));         // not this listener's event
    // Only the event matching both the listener's name and its id is delivered.
    EXPECT_EQ(run("got.length"), "1");
    EXPECT_EQ(run("got[0].payload"), R"([{"t":"\"quoted\" \\ </script> )"
                                     "\xe2\x80\xa8"
                                     R"( ü"}])");
    EXPECT_EQ(run("got[0].event"), R"("proxy-events")");

    run("settled.value();");
    EXPECT_EQ(run("JSON.parse(posted[1])"),
              R"({"cmd":"shell:event|unlisten","args":{"event":"proxy-events","id":1}})");
    // Once unlisten has run, a matching event is no longer delivered.
    run(event_script("proxy-events", {1}, "[1]"));
    EXPECT_EQ(run("got.length"), "1");
}

// The payload and the event name are each shaped to end the surrounding expression and run code of
// their own. Neither may run that code, and neither reaches the listener.
TEST_F(Page, APayloadCannotRunAsScript) {
    run(R"(var got = []; window.__shell.listen('e', (e) => got.push(e.payload));)");
    run(event_script("e", {1}, "1);globalThis.pwned=true;(1"));
    run(event_script("e\");globalThis.pwned=true;(\"", {1}, "1"));
    EXPECT_EQ(run("typeof pwned"), R"("undefined")");
    EXPECT_EQ(run("got.length"), "0");
}

TEST_F(Page, TheBridgeCannotBeReplacedByThePage) {
    // The page's attempts to replace or alter the bridge are caught and ignored. The bridge object
    // and its invoke must remain as they were.
    run("try { window.__shell = {}; } catch (e) {} try { window.__shell.invoke = null; } catch (e) "
        "{}");
    EXPECT_EQ(run("typeof window.__shell.invoke"), R"("function")");
    run(bridge_script());  // a second injection keeps the first
    // After a second injection the object still holds exactly these three keys.
    EXPECT_EQ(run("Object.keys(window.__shell).join()"), R"("invoke,listen,__deliver")");
}

TEST(JsStringLiteral, EscapesQuotesAndControlsAndReplacesInvalidUtf8) {
    EXPECT_EQ(js_string_literal("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
    // A byte that is not valid UTF-8 comes out replaced rather than passed through.
    EXPECT_EQ(js_string_literal("\xff"), "\"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace shell::detail
