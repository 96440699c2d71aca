// Arbitrary bytes from a client into the server's connection code, as an HTTP/1.1 client would
// send them (an input that begins with the HTTP/2 preface takes the HTTP/2 path). The first byte
// chooses how the connection ends: bit 0 lets the server answer before the client half-closes,
// bit 1 starts the server's shutdown once the input is out.
// The server must answer or close, never crash, hang or leave an exchange live.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto ending = (data[0] & 1) != 0 ? fernmill::fuzzing::Ending::when_quiet
                                           : fernmill::fuzzing::Ending::at_once;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    fernmill::fuzzing::ServerHarness::instance().exchange(bytes, ending, (data[0] & 2) != 0);
    return 0;
}
