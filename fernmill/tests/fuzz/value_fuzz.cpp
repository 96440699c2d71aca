// The capture's payload reader against the general reader on arbitrary bytes: both accept the
// same texts and decode the same increments; any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fernmill/decode.hpp"
#include "reading.hpp"
#include "value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto tree = fernmill::parse_json(input);
    fernmill::decoding::Document doc;
    if (fernmill::decoding::parse_document(input, doc) != tree.has_value()) {
        std::abort();
    }
    if (!tree) {
        return 0;
    }
    fernmill::decoding::Document built;
    fernmill::decoding::build_document(*tree, built);
    if (fernmill::decoding::compact_json(doc.root()) !=
        fernmill::decoding::compact_json(built.root())) {
        std::abort();
    }
    fernmill::DecodeState fast_state;
    fernmill::DecodeState tree_state;
    std::vector<fernmill::Delta> fast;
    fernmill::decode_text(fast_state, input, fast);
    if (fast != fernmill::decode_value(tree_state, *tree) ||
        fast_state.next_tool_index != tree_state.next_tool_index) {
        std::abort();
    }
    return 0;
}
