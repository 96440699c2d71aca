// Arbitrary bytes through the payload reader and every decoder, folded as a capture folds them.
// The input is also split at its first line feed so that two payloads share one decode state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fernmill/decode.hpp"
#include "fernmill/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fernmill::DecodeState state;
    fernmill::Assembled assembled;
    auto run = [&](std::string_view payload) {
        if (auto value = fernmill::parse_json(payload)) {
            for (const auto& d : fernmill::decode_value(state, *value)) {
                (void)fernmill::output_chars(d);
                assembled.apply(d);
            }
        }
    };
    run(input);
    if (auto newline = input.find('\n'); newline != std::string_view::npos) {
        run(input.substr(0, newline));
        run(input.substr(newline + 1));
    }
    return 0;
}
