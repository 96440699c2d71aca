/*
 * Tests compose_csp, which adds script digests to a Content Security Policy. With no digests the
 * text comes back untouched. Otherwise an existing script-src, matched without regard to case,
 * gets the digests appended, skipping any it already holds. Without one, a script-src is built
 * from default-src's sources. A policy with neither directive is returned as is.
 */
#include "csp.hpp"

#include <gtest/gtest.h>

namespace shell::detail {
namespace {

constexpr const char* policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
    "http://ipc.localhost";

// The new script-src copies default-src's 'self' and then lists every digest in the given order.
TEST(ComposeCsp, AddsTheDigestsToAScriptSourceBuiltFromTheDefault) {
    EXPECT_EQ(compose_csp(policy, {"'sha256-abc='"}),
              std::string(policy) + "; script-src 'self' 'sha256-abc='");
    EXPECT_EQ(compose_csp(policy, {"'sha256-a='", "'sha256-b='"}),
              std::string(policy) + "; script-src 'self' 'sha256-a=' 'sha256-b='");
}

TEST(ComposeCsp, LeavesThePolicyAloneWithoutDigests) {
    EXPECT_EQ(compose_csp(policy, {}), policy);
    // Even odd spacing and a trailing semicolon survive when there is nothing to add.
    EXPECT_EQ(compose_csp("  odd   spacing ;", {}), "  odd   spacing ;");
}

TEST(ComposeCsp, ExtendsAnExistingScriptSource) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A 'none' source is replaced by the digest rather than joined with it. When a directive
    // changes, the policy is rewritten with trimmed directives and no empty ones, as the ";;" case
    // shows.
    const Case cases[] = {
        {"script-src 'self'", "script-src 'self' 'sha256-x='"},
        {"default-src 'none'; SCRIPT-SRC https://a",
         "default-src 'none'; SCRIPT-SRC https://a 'sha256-x='"},
        {"script-src 'self' 'sha256-x='", "script-src 'self' 'sha256-x='"},
        {"script-src 'none'", "script-src 'sha256-x='"},
        {"default-src 'none'", "default-src 'none'; script-src 'sha256-x='"},
        {" default-src  'self' ;; img-src data: ;",
         "default-src 'self'; img-src data:; script-src 'self' 'sha256-x='"},
        // Without either directive scripts are unrestricted; a script-src would narrow them.
        {"img-src data:", "img-src data:"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compose_csp(c.in, {"'sha256-x='"}), c.out) << c.in;
    }
}

}  // namespace
}  // namespace shell::detail
