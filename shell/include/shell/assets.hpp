// The files compiled into the program: each stored Brotli-compressed under its key ("/index.html"),
// decompressed in full whenever it is served. Tables are generated at build time by
// `tarnwick_embed_assets` (shell/cmake/embed_assets.cmake).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell {

struct EmbeddedAsset {
    std::string_view key;                   // "/" followed by the path below the embedded directory
    std::span<const unsigned char> brotli;  // the compressed bytes, in static storage
    std::size_t size = 0;                   // length of the original file
    std::string_view sha256;                // base64 SHA-256 of the original, for scripts only
};

// A read-only view of one generated table; cheap to copy, the bytes stay in static storage.
class AssetTable {
  public:
    AssetTable() = default;
    explicit AssetTable(std::vector<EmbeddedAsset> assets) : assets_(std::move(assets)) {}

    const EmbeddedAsset* find(std::string_view key) const;

    // The original bytes of the asset under `key`.
    Result<std::string> get(std::string_view key) const;

    // "'sha256-…'" for every asset that carries a digest, in table order.
    std::vector<std::string> script_hash_sources() const;

    const std::vector<EmbeddedAsset>& assets() const { return assets_; }

  private:
    std::vector<EmbeddedAsset> assets_;
};

// The MIME type that a key's extension names ("text/html" for ".html").
std::string_view mime_type_for(std::string_view key);

}  // namespace shell
