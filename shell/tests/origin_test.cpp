/*
 * Tests the two address checks on a table. is_app_uri accepts only the app scheme in lower case
 * with the exact host localhost, with no port or user info, plus any path, query or fragment.
 * is_allowed_navigation accepts those addresses and also the exact strings about:blank and
 * about:srcdoc.
 */
#include "origin.hpp"

#include <gtest/gtest.h>

namespace shell::detail {
namespace {

TEST(Origin, OnlyTheApplicationsOwnAddressesAreItsPage) {
    struct Case {
        const char* uri;
        bool app;
        bool navigable;
    };
    // Hosts that only begin with localhost, such as localhost.evil, localhost:8080 and
    // localhost@evil, are refused, and so is about:blank with a fragment, so the about: match is
    // exact.
    const Case cases[] = {
        {"app://localhost/index.html", true, true},
        {"app://localhost/", true, true},
        {"app://localhost", true, true},
        {"app://localhost/a/b?c#d", true, true},
        {"app://localhost.evil/index.html", false, false},
        {"app://localhost:8080/index.html", false, false},
        {"app://localhost@evil/index.html", false, false},
        {"app://evil/index.html", false, false},
        {"APP://localhost/index.html", false, false},
        {"http://localhost/index.html", false, false},
        {"http://127.0.0.1:8787/", false, false},
        {"file:///etc/passwd", false, false},
        {"data:text/html,<script>1</script>", false, false},
        {"javascript:alert(1)", false, false},
        {"blob:app://localhost/1234", false, false},
        {"about:blank", false, true},
        {"about:srcdoc", false, true},
        {"about:blank#x", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
        EXPECT_EQ(is_allowed_navigation(c.uri), c.navigable) << c.uri;
    }
}

}  // namespace
}  // namespace shell::detail
