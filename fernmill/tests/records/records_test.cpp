/*
 * Checks how a stream of deltas folds into an Assembled record, how each delta kind is classified
 * and sized, and how SharedText values made by TextArena compare and keep their bytes alive. The
 * fold helper applies deltas in list order to a fresh Assembled, so each test reads as a sequence
 * of events and the state it leaves behind. Texts append, some fields are replaced, and tool calls
 * are joined by index. The SharedText tests also rely on text outliving the arena that made it.
 */
#include "fernmill/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernmill {
namespace {

// Starts from a default-built Assembled and applies each delta in list order; the order matters
// because later deltas append to or replace what earlier ones set.
Assembled fold(std::initializer_list<Delta> deltas) {
    Assembled a;
    for (const auto& d : deltas) {
        a.apply(d);
    }
    return a;
}

TEST(Assembled, JoinsToolCallsByIndexInOrderOfFirstAppearance) {
    // Index 5 is seen first, through its arguments, so it takes slot 0 even though its start comes
    // later; its two argument pieces join into {"a":1}.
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
    // The second start keeps id1 because its id is absent, but replaces the name with the empty
    // string; arguments for the unseen index 2 open a call with no id or name.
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
    // A report changes only the counts it carries: the second keeps input 10 and sets output 7.
    auto a = fold({
        delta::UsageReport{{.input_tokens = 10, .output_tokens = 1}},
        delta::UsageReport{{.output_tokens = 7}},
    });
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 10, .output_tokens = 7}));
    // The later 3 replaces 7 instead of being added to it.
    a.apply(delta::UsageReport{{.output_tokens = 3}});
    EXPECT_EQ(a.usage.output_tokens, 3u);
    EXPECT_EQ(a.usage.input_tokens, 10u);
}

TEST(Assembled, TextsAppendStopAndModelReplaceErrorsAccumulate) {
    // Text and reasoning append, so the empty text adds nothing; model and stop reason keep the
    // last value; errors are kept in order, duplicates included.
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
    // Character counts are not byte counts: the first text holds a two-byte sequence, so six bytes
    // count as five. Tool starts count zero despite their id and name.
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

TEST(SharedText, ComparesAsItsTextWhateverHoldsIt) {
    const std::string text = "data: {\"a\":1}";
    // The arena here is a temporary, so the fourth text must keep its bytes after that arena is
    // destroyed.
    const SharedText cases[] = {SharedText(text), SharedText(std::string_view(text)),
                                SharedText(text.c_str()), TextArena().add(text)};
    for (const auto& shared : cases) {
        EXPECT_EQ(shared, text);
        EXPECT_EQ(shared, std::string_view(text));
        EXPECT_EQ(shared.size(), text.size());
        EXPECT_TRUE(shared.starts_with("data: "));
        EXPECT_EQ(shared, cases[0]);
        EXPECT_NE(shared, "data:");
        EXPECT_EQ(testing::PrintToString(shared), text);
    }
    EXPECT_TRUE(SharedText().empty());
    EXPECT_EQ(SharedText(), "");
    EXPECT_EQ(SharedText(std::string()), SharedText());
}

TEST(SharedText, CopiesShareTheBytesAndOutliveEveryOtherHolder) {
    std::vector<SharedText> kept;
    std::vector<std::string> expected;
    {
        TextArena arena;
        SharedText first;
        // Small texts fill several blocks; large ones take blocks of their own.
        for (std::size_t i = 0; i < 2000; ++i) {
            // Every seventh text is over 20000 characters and the rest are 10 to 309, so small
            // texts share blocks and large ones get their own; the appended index makes each text
            // distinct.
            std::string text(i % 7 == 0 ? 20000 + i : 10 + i % 300,
                             static_cast<char>('a' + i % 26));
            text += std::to_string(i);
            SharedText shared = arena.add(text);
            SharedText copy = shared;
            // Equal data pointers show the copy shares the bytes rather than duplicating them.
            EXPECT_EQ(copy.data(), shared.data());
            kept.push_back(std::move(copy));
            expected.push_back(std::move(text));
        }
    }  // the arena is gone; its blocks live on in the texts
    ASSERT_EQ(kept.size(), expected.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i], expected[i]) << i;
    }
    EXPECT_TRUE(TextArena().add("").empty());
}

}  // namespace
}  // namespace fernmill
