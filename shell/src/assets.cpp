/*
 * Looks up Brotli-compressed embedded files by key and decompresses each to its recorded size.
 * Also lists the files' SHA-256 digests as Content-Security-Policy sources and picks a MIME type
 * from a key's extension.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace shell {

// This is a linear scan; with duplicate keys, the first entry wins.
const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    for (const auto& asset : assets_) {
        if (asset.key == key) {
            return &asset;
        }
    }
    return nullptr;
}

Result<std::string> AssetTable::get(std::string_view key) const {
    const EmbeddedAsset* asset = find(key);
    if (asset == nullptr) {
        return Error{"no embedded asset under " + std::string(key)};
    }
    std::string out(asset->size, '\0');
    std::size_t decoded = out.size();
    // The one-shot decoder needs a non-null output buffer even for an empty file.
    char dummy = 0;
    auto* dst = reinterpret_cast<std::uint8_t*>(out.empty() ? &dummy : out.data());
    // The recorded size is both the buffer size and the expected output size, so output of any
    // other length counts as corruption.
    if (BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &decoded, dst) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != asset->size) {
        return Error{"the embedded asset " + std::string(key) + " is corrupt"};
    }
    return out;
}

std::vector<std::string> AssetTable::script_hash_sources() const {
    std::vector<std::string> sources;
    for (const auto& asset : assets_) {
        // Only assets with a stored digest contribute. Each digest is used as stored, wrapped as
        // 'sha256-…' with the quotes that CSP source expressions need.
        if (!asset.sha256.empty()) {
            sources.push_back("'sha256-" + std::string(asset.sha256) + "'");
        }
    }
    return sources;
}

std::string_view mime_type_for(std::string_view key) {
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Entry table[] = {
        {".html", "text/html"}, {".js", "text/javascript"},           {".mjs", "text/javascript"},
        {".css", "text/css"},   {".json", "application/json"},        {".svg", "image/svg+xml"},
        {".png", "image/png"},  {".ico", "image/vnd.microsoft.icon"}, {".txt", "text/plain"},
    };
    // The first matching suffix wins, and a key with no listed extension gets
    // application/octet-stream.
    for (const auto& entry : table) {
        if (key.ends_with(entry.extension)) {
            return entry.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace shell
