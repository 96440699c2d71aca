#include "fernmill/records.hpp"

#include <gtest/gtest.h>

namespace fernmill {
namespace {

Assembled fold(std::initializer_list<Delta> deltas) {
    Assembled a;
    for (const auto& d : deltas) {
        a.apply(d);
    }
    return a;
}

TEST(Assembled, JoinsToolCallsByIndexInOrderOfFirstAppearance) {
    auto a = fold({
        delta::ToolArgs{5, "{\"a\""},
        delta::ToolStart{0, "call_0", "search"},
        delta::ToolArgs{0, "{\"q\":"},
        delta::ToolArgs{0, "\"x\"}"},
        delta::ToolStart{5, std::nullopt, "lookup"},
        delta::ToolArgs{5, ":1}"},
    });
    ASSERT_EQ(a.tool_calls.size(), 2u);
    EXPECT_EQ(a.tool_calls[0], (ToolCall{5, std::nullopt, "lookup", "{\"a\":1}"}));
    EXPECT_EQ(a.tool_calls[1], (ToolCall{0, "call_0", "search", "{\"q\":\"x\"}"}));
}

TEST(Assembled, ToolStartReplacesOnlyPresentFieldsAndEmptyCountsAsPresent) {
    auto a = fold({
        delta::ToolStart{1, "id1", "first"},
        delta::ToolStart{1, std::nullopt, ""},
        delta::ToolArgs{2, ""},
    });
    ASSERT_EQ(a.tool_calls.size(), 2u);
    EXPECT_EQ(a.tool_calls[0], (ToolCall{1, "id1", "", ""}));
    EXPECT_EQ(a.tool_calls[1], (ToolCall{2, std::nullopt, std::nullopt, ""}));
}

TEST(Assembled, UsageReportsReplaceCountByCount) {
    auto a = fold({
        delta::UsageReport{{.input_tokens = 10, .output_tokens = 1}},
        delta::UsageReport{{.output_tokens = 7}},
    });
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 10, .output_tokens = 7}));
    a.apply(delta::UsageReport{{.output_tokens = 3}});
    EXPECT_EQ(a.usage.output_tokens, 3u);
    EXPECT_EQ(a.usage.input_tokens, 10u);
}

TEST(Assembled, TextsAppendStopAndModelReplaceErrorsAccumulate) {
    auto a = fold({
        delta::Model{"m1"},
        delta::Text{"Hel"},
        delta::Reasoning{"think"},
        delta::Text{""},
        delta::Text{"lo"},
        delta::Stop{"length"},
        delta::Error{"e1"},
        delta::Model{"m2"},
        delta::Stop{"stop"},
        delta::Error{"e1"},
    });
    EXPECT_EQ(a.text, "Hello");
    EXPECT_EQ(a.reasoning, "think");
    EXPECT_EQ(a.model, "m2");
    EXPECT_EQ(a.stop_reason, "stop");
    EXPECT_EQ(a.errors, (std::vector<std::string>{"e1", "e1"}));
}

TEST(Delta, KindsOutputAndCharacters) {
    struct Case {
        Delta d;
        std::string_view kind;
        bool output;
        std::uint32_t chars;
    };
    const Case cases[] = {
        {delta::Text{"h\xC3\xA9llo"}, "text", true, 5},
        {delta::Reasoning{"ab"}, "reasoning", true, 2},
        {delta::ToolStart{0, "x", "y"}, "tool_start", true, 0},
        {delta::ToolArgs{0, "{}"}, "tool_args", true, 2},
        {delta::UsageReport{}, "usage", false, 0},
        {delta::Stop{"stop"}, "stop", false, 0},
        {delta::Model{"model"}, "model", false, 0},
        {delta::Error{"oops"}, "error", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(delta_kind(c.d), c.kind);
        EXPECT_EQ(is_output(c.d), c.output) << c.kind;
        EXPECT_EQ(output_chars(c.d), c.chars) << c.kind;
    }
}

}  // namespace
}  // namespace fernmill
