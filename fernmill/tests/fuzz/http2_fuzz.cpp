// HTTP/2 frames from a client into the server's connection code. The harness writes the
// connection preface, then the frames that the input describes, so that the fuzzer starts past
// the preface. The server must answer or close, never crash, hang or leave an exchange live.
//
// Input: one control byte (bit 0: let the server answer before the client half-closes; bit 1:
// end with a GOAWAY; bit 2: start the server's shutdown once the input is out), then records of
// kind, flags, stream id (one byte each), a big-endian 16-bit payload length and the payload. A
// kind below 0x80 is a frame of that type with the payload as it is; with bit 7 set, the frame type
// is its low four bits and the payload is header text ("name: value" lines, pseudo-headers
// included) that the harness encodes with HPACK.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server_harness.hpp"

namespace {

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void append_frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
    const std::size_t n = payload.size();
    const char head[9] = {static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8),
                          static_cast<char>(n),
                          static_cast<char>(type),
                          static_cast<char>(flags),
                          static_cast<char>(stream >> 24),
                          static_cast<char>(stream >> 16),
                          static_cast<char>(stream >> 8),
                          static_cast<char>(stream)};
    out.append(head, sizeof head);
    out.append(payload);
}

struct DeflaterDeleter {
    void operator()(nghttp2_hd_deflater* d) const { nghttp2_hd_deflate_del(d); }
};

// "name: value" lines into one HPACK block; a leading ':' belongs to the name.
std::string encode_headers(nghttp2_hd_deflater* deflater, std::string_view text) {
    std::vector<std::pair<std::string, std::string>> fields;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto colon = line.find(':', 1);
        std::string_view name = line.substr(0, colon);
        std::string_view value;
        if (colon != std::string_view::npos) {
            value = line.substr(colon + 1);
            if (value.starts_with(' ')) {
                value.remove_prefix(1);
            }
        }
        fields.emplace_back(name, value);
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                 reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                                 value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()),
                                            block.size(), nva.data(), nva.size());
    block.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t control = data[0];
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

    // Without a dynamic table every block stands alone, whatever the fuzzer drops around it.
    nghttp2_hd_deflater* raw = nullptr;
    if (nghttp2_hd_deflate_new(&raw, 0) != 0) {
        return 0;
    }
    std::unique_ptr<nghttp2_hd_deflater, DeflaterDeleter> deflater(raw);

    std::string out(preface);
    while (in.size() >= 5) {
        const auto kind = static_cast<std::uint8_t>(in[0]);
        const auto flags = static_cast<std::uint8_t>(in[1]);
        const auto stream = static_cast<std::uint8_t>(in[2]);
        const std::size_t length =
            (static_cast<std::size_t>(static_cast<std::uint8_t>(in[3])) << 8) |
            static_cast<std::uint8_t>(in[4]);
        in.remove_prefix(5);
        const std::string_view payload = in.substr(0, length);
        in.remove_prefix(payload.size());
        if (kind & 0x80) {
            append_frame(out, kind & 0x0F, flags, stream, encode_headers(deflater.get(), payload));
        } else {
            append_frame(out, kind, flags, stream, payload);
        }
    }
    if (control & 2) {
        append_frame(out, NGHTTP2_GOAWAY, 0, 0, std::string_view("\0\0\0\0\0\0\0\0", 8));
    }
    fernmill::fuzzing::ServerHarness::instance().exchange(
        out,
        (control & 1) != 0 ? fernmill::fuzzing::Ending::when_quiet
                           : fernmill::fuzzing::Ending::at_once,
        (control & 4) != 0);
    return 0;
}
