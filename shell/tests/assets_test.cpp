/*
 * Tests AssetTable against the source files the embedded test tables were built from. Each asset
 * must decompress to exactly its file, script entries must carry the base64 SHA-256 of their
 * source, lookups must match keys exactly, and damaged data must fail rather than return wrong
 * bytes. It also tests the extension-based mime_type_for.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shell_test_data.hpp"
#include "shell_test_page.hpp"

namespace shell {
namespace {

// Binary mode keeps the bytes exact so they can be compared with the decompressed asset. A missing
// file fails the test here.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_base64(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    // Base64 needs 4 characters per 3 input bytes, rounded up, and EVP_EncodeBlock also writes a
    // trailing NUL. For a 32-byte digest that is 4*11 = 44 characters plus 1, and the resize then
    // trims back to the 44 it reports.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, length)));
    return out;
}

TEST(AssetTable, EveryEntryDecompressesToItsSourceFile) {
    struct Case {
        AssetTable table;
        std::string dir;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {shell_test::page_assets(), SHELL_TEST_PAGE_DIR, {"/index.html", "/app.js", "/style.css"}},
        {shell_test::data_assets(),
         SHELL_TEST_DATA_DIR,
         {"/empty.txt", "/nested/bytes.bin", "/nested/tool.js"}},
    };
    for (const auto& c : cases) {
        // Matching the count of keys proves the table holds nothing beyond the listed files.
        ASSERT_EQ(c.table.assets().size(), c.keys.size());
        for (const auto& key : c.keys) {
            Result<std::string> got = c.table.get(key);
            ASSERT_TRUE(got) << key << ": " << got.error().text;
            const std::string source = read_file(c.dir + key);
            EXPECT_EQ(*got, source) << key;
            ASSERT_NE(c.table.find(key), nullptr);
            // The recorded size must equal the source length, since get checks decompressed output
            // against it.
            EXPECT_EQ(c.table.find(key)->size, source.size()) << key;
        }
    }
    // The binary file holds every byte value, NUL included.
    EXPECT_EQ(shell_test::data_assets().get("/nested/bytes.bin")->size(), 768u);
}

// Only .js entries get a digest. script_hash_sources wraps each digest in the quoted 'sha256-…'
// form used in a content security policy.
TEST(AssetTable, ScriptsCarryTheDigestOfTheirSource) {
    const AssetTable table = shell_test::page_assets();
    const std::string digest = sha256_base64(read_file(SHELL_TEST_PAGE_DIR "/app.js"));
    EXPECT_EQ(table.find("/app.js")->sha256, digest);
    EXPECT_TRUE(table.find("/index.html")->sha256.empty());
    EXPECT_TRUE(table.find("/style.css")->sha256.empty());
    EXPECT_EQ(table.script_hash_sources(), std::vector<std::string>{"'sha256-" + digest + "'"});

    const AssetTable data = shell_test::data_assets();
    EXPECT_EQ(data.find("/nested/tool.js")->sha256,
              sha256_base64(read_file(SHELL_TEST_DATA_DIR "/nested/tool.js")));
}

// Keys are not normalized: case, a trailing slash, a doubled slash and a dot segment each miss, as
// do an empty key and "/".
TEST(AssetTable, UnknownKeysAreErrors) {
    const AssetTable table = shell_test::page_assets();
    for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/missing.js",
                            "//index.html", "/./index.html"}) {
        EXPECT_EQ(table.find(key), nullptr) << key;
        Result<std::string> got = table.get(key);
        ASSERT_FALSE(got) << key;
        EXPECT_EQ(got.error().text, std::string("no embedded asset under ") + key);
    }
}

// The entries pair garbage bytes with a size, or real compressed data with a size one too small or
// one too large. Each must be reported as corrupt instead of yielding garbage, truncated or padded
// text.
TEST(AssetTable, CorruptDataIsAnErrorNotAWrongFile) {
    static const unsigned char garbage[] = {1, 2, 3, 4, 5};
    const EmbeddedAsset real = *shell_test::page_assets().find("/style.css");
    const AssetTable table({
        {"/garbage", {garbage, sizeof garbage}, 5, ""},
        {"/short", real.brotli, real.size - 1, ""},
        {"/long", real.brotli, real.size + 1, ""},
    });
    for (const char* key : {"/garbage", "/short", "/long"}) {
        Result<std::string> got = table.get(key);
        ASSERT_FALSE(got) << key;
        EXPECT_EQ(got.error().text, std::string("the embedded asset ") + key + " is corrupt");
    }
}

// A key with no extension, including "/html", falls back to application/octet-stream.
TEST(MimeType, FollowsTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/app.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/icons/icon.png", "image/png"},
        {"/data.json", "application/json"},
        {"/file", "application/octet-stream"},
        {"/html", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) {
        EXPECT_EQ(mime_type_for(key), type) << key;
    }
}

}  // namespace
}  // namespace shell
