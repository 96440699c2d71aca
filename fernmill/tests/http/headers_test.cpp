/*
 * Checks that HeaderMap lower-cases every name on append, keeps empty values, stores all values of
 * one name together at the place the name first appeared, and that find returns the first value
 * only for the exact lower-case name, or null.
 */
#include "fernmill/headers.hpp"

#include <gtest/gtest.h>

namespace fernmill {
namespace {

TEST(HeaderMap, GroupsValuesOfOneNameAtItsFirstPlaceInLowerCase) {
    HeaderMap m;
    m.append("Set-Cookie", "a=1");
    m.append("Content-Type", "text/plain");
    m.append("set-cookie", "b=2");
    m.append("X-Other", "");
    m.append("SET-COOKIE", "c=3");
    std::vector<HeaderMap::Entry> want = {
        {"set-cookie", "a=1"},          {"set-cookie", "b=2"}, {"set-cookie", "c=3"},
        {"content-type", "text/plain"}, {"x-other", ""},
    };
    EXPECT_EQ(std::vector<HeaderMap::Entry>(m.begin(), m.end()), want);
    ASSERT_NE(m.find("set-cookie"), nullptr);
    EXPECT_EQ(*m.find("set-cookie"), "a=1");
    EXPECT_EQ(m.find("Set-Cookie"), nullptr);  // lookups take the lower-case name
    EXPECT_EQ(m.find("missing"), nullptr);
}

}  // namespace
}  // namespace fernmill
