/*
 * Tests load_config, save_config and config_path_in against real files in a fresh temporary
 * directory that SetUp makes with mkdtemp and TearDown removes. The tests check that load_config
 * gives the defaults for any missing, misplaced or rejected text and never changes the file it
 * reads. They also check that save_config writes the pretty JSON form, creates missing parent
 * directories, keeps the replaced file's mode and a symbolic link, and leaves no file beside the
 * target. A failed save must keep the former text, with the error carrying the system's message
 * and number.
 */
#include "tarnwick/config_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fernmill/config_json.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using fernmill::ProxyConfig;
using fernmill::Route;

class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array
        // rather than a string literal.
        char name[] = "/tmp/tarnwick-config-XXXXXX";
        // If this fails, the test ends before dir_ is set.
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode and truncation write the bytes exactly as given, with no line-ending translation
    // and no tail left from a longer earlier text. The case loop reuses one path and depends on
    // this.
    static void write(const fs::path& path, std::string_view text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Reads the whole file byte for byte, so the tests can compare it exactly with what was
    // written or saved.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Lists only the top level of dir_, in directory order, for comparison with an empty or
    // one-element vector.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            out.push_back(entry.path().filename().string());
        }
        return out;
    }

    fs::path dir_;
};

// The prefixes and upstreams are deliberately irregular (no slashes on "a", an ftp scheme), so the
// tests show they load back exactly as stored.
const ProxyConfig small{"0.0.0.0", 9000, {{"a", "http://127.0.0.1:1"}, {"/b/", "ftp://x"}}};

TEST_F(ConfigFileTest, WhatTheStartupReadTakes) {
    // Each case pairs a file's text with what load_config must return for it.
    struct Case {
        const char* name;
        std::string text;
        std::optional<ProxyConfig> read;  // nothing: the defaults
    };
    const std::string good =
        R"({"bind":"0.0.0.0","port":9000,"routes":[{"prefix":"a","upstream":"http://127.0.0.1:1"},{"prefix":"/b/","upstream":"ftp://x"}]})";
    // Accepted forms include extra keys, which are ignored, and arrays of positional values.
    // Everything else falls back to the defaults: a byte-order mark, a trailing value, a comment,
    // a port outside 0..65535 or not an integer, a wrong type, a repeated key, invalid UTF-8.
    const std::vector<Case> cases = {
        {"compact", good, small},
        {"pretty, as saved", fernmill::to_pretty_json(small), small},
        {"white space around", " \t\r\n" + good + "\n\r\t ", small},
        {"extra keys",
         R"({"theme":"dark","bind":"0.0.0.0","port":9000,"x":[1,{}],"routes":[{"prefix":"a","upstream":"http://127.0.0.1:1","note":1},["/b/","ftp://x"]]})",
         small},
        {"arrays of values", R"(["0.0.0.0",9000,[["a","http://127.0.0.1:1"],["/b/","ftp://x"]]])",
         small},
        {"port 0, no routes", R"({"bind":"::1","port":0,"routes":[]})", ProxyConfig{"::1", 0, {}}},
        {"port 65535", R"({"bind":"h","port":65535,"routes":[]})", ProxyConfig{"h", 65535, {}}},
        {"empty file", "", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF" + good, std::nullopt},
        {"a second value after", good + " {}", std::nullopt},
        {"text after", good + " x", std::nullopt},
        {"a comment", "// settings\n" + good, std::nullopt},
        {"port 70000", R"({"bind":"h","port":70000,"routes":[]})", std::nullopt},
        {"port -1", R"({"bind":"h","port":-1,"routes":[]})", std::nullopt},
        {"port as text", R"({"bind":"h","port":"8787","routes":[]})", std::nullopt},
        {"port with a fraction", R"({"bind":"h","port":80.5,"routes":[]})", std::nullopt},
        {"no routes key", R"({"bind":"h","port":1})", std::nullopt},
        {"routes an object", R"({"bind":"h","port":1,"routes":{}})", std::nullopt},
        {"a route without upstream", R"({"bind":"h","port":1,"routes":[{"prefix":"a"}]})",
         std::nullopt},
        {"bind a number", R"({"bind":1,"port":1,"routes":[]})", std::nullopt},
        {"a repeated key", R"({"bind":"h","bind":"h","port":1,"routes":[]})", std::nullopt},
        {"a bare array", "[]", std::nullopt},
        {"not JSON", "bind=127.0.0.1", std::nullopt},
        {"not UTF-8 inside a text", "{\"bind\":\"\xff\",\"port\":1,\"routes\":[]}", std::nullopt},
        {"not UTF-8 after the value", good + "\xC0", std::nullopt},
    };
    const fs::path path = dir_ / "config.json";
    for (const Case& c : cases) {
        write(path, c.text);
        // value_or maps nullopt to default_config, so a rejected text must give exactly the
        // defaults rather than an error or a partial record.
        EXPECT_EQ(load_config(path), c.read.value_or(fernmill::default_config())) << c.name;
        // Even a rejected text is never rewritten or normalised by the load.
        EXPECT_EQ(read(path), c.text) << c.name << ": the read leaves the file alone";
    }
}

TEST_F(ConfigFileTest, NoFileOrADirectoryInItsPlaceGivesTheDefaults) {
    // A missing file gives the defaults and, per the next check, creates nothing.
    EXPECT_EQ(load_config(dir_ / "config.json"), fernmill::default_config());
    EXPECT_TRUE(names().empty()) << "nothing is created";
    // A directory at the file's path and a missing parent directory also fall back to the
    // defaults.
    fs::create_directory(dir_ / "config.json");
    EXPECT_EQ(load_config(dir_ / "config.json"), fernmill::default_config());
    EXPECT_EQ(load_config(dir_ / "missing" / "config.json"), fernmill::default_config());
}

TEST_F(ConfigFileTest, ThePathFallsBackToTheCurrentDirectory) {
    // config_path_in takes either a directory or a shell::Error. A directory gets config.json
    // appended, and an error gives a path relative to the current directory.
    EXPECT_EQ(config_path_in(fs::path("/home/u/.config/dev.tarnwick.desktop")),
              fs::path("/home/u/.config/dev.tarnwick.desktop/config.json"));
    EXPECT_EQ(config_path_in(shell::Error{"no home"}), fs::path("./config.json"));
}

TEST_F(ConfigFileTest, TheDefaultsAreSavedInThePrettyFormByteForByte) {
    const fs::path path = dir_ / "config.json";
    ASSERT_TRUE(save_config(path, fernmill::default_config()));
    // The expected form uses a two-space indent, ": " after each key and no newline after the
    // closing brace.
    std::string expected = "{\n  \"bind\": \"127.0.0.1\",\n  \"port\": 8787,\n  \"routes\": [\n";
    // The route values themselves are the engine's to test; this is about the file's form.
    const std::vector<Route> routes = fernmill::default_routes();
    // Pins the count, so a change in the default routes shows up here first.
    ASSERT_EQ(routes.size(), 15u);
    for (std::size_t i = 0; i < routes.size(); ++i) {
        expected += "    {\n      \"prefix\": \"" + routes[i].prefix +
                    "\",\n      \"upstream\": \"" + routes[i].upstream + "\"\n    }" +
                    (i + 1 < routes.size() ? ",\n" : "\n");
    }
    // The file ends at the brace, with no trailing newline.
    expected += "  ]\n}";
    EXPECT_EQ(read(path), expected);
    EXPECT_EQ(load_config(path), fernmill::default_config());
}

TEST_F(ConfigFileTest, ASaveCreatesTheDirectoriesAndReplacesTheWholeFile) {
    const fs::path path = dir_ / "a" / "b" / "config.json";
    ASSERT_TRUE(save_config(path, small));
    EXPECT_EQ(load_config(path), small);
    // Keys the record does not hold are gone after the next save.
    write(path, R"({"extra":true,"bind":"h","port":1,"routes":[]})" + std::string(4096, ' '));
    const ProxyConfig next{"h", 2, {}};
    ASSERT_TRUE(save_config(path, next));
    EXPECT_EQ(read(path), "{\n  \"bind\": \"h\",\n  \"port\": 2,\n  \"routes\": []\n}");
    std::vector<std::string> left;
    // Listing the parent shows that no temporary file survives the save.
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"config.json"}) << "no file left beside";
}

TEST_F(ConfigFileTest, ASaveKeepsTheModeOfTheFileItReplaces) {
    const fs::path path = dir_ / "config.json";
    ASSERT_TRUE(save_config(path, small));
    // The mode is changed after the first save, so the second save must carry 0600 over to the
    // replacement file.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(save_config(path, fernmill::default_config()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFileTest, ALinkedSettingsFileStaysALink) {
    fs::create_directory(dir_ / "dotfiles");
    const fs::path real = dir_ / "dotfiles" / "tarnwick.json";
    write(real, "{}");
    fs::create_directory(dir_ / "conf");
    // The relative target resolves from conf/ to dotfiles/tarnwick.json.
    fs::create_symlink("../dotfiles/tarnwick.json", dir_ / "conf" / "config.json");
    ASSERT_TRUE(save_config(dir_ / "conf" / "config.json", small));
    EXPECT_TRUE(fs::is_symlink(dir_ / "conf" / "config.json"));
    // The new text reached the link's target.
    EXPECT_EQ(load_config(real), small);
    EXPECT_EQ(fs::directory_iterator(dir_ / "conf")->path().filename(), "config.json");
}

// A regular file named settings blocks the directory the save would create, both one level and two
// levels deep.
TEST_F(ConfigFileTest, ARegularFileWhereTheDirectoryShouldBeGivesTheSystemsText) {
    write(dir_ / "settings", "not a directory");
    for (const fs::path& path :
         {dir_ / "settings" / "config.json", dir_ / "settings" / "deeper" / "config.json"}) {
        shell::Result<void> saved = save_config(path, small);
        ASSERT_FALSE(saved) << path;
        // Either system message is accepted. Both use the form "<text> (os error N)".
        EXPECT_TRUE(saved.error().text == "Not a directory (os error 20)" ||
                    saved.error().text == "File exists (os error 17)")
            << saved.error().text;
    }
    // The blocking file is left untouched.
    EXPECT_EQ(read(dir_ / "settings"), "not a directory");
}

// A write that fails part way (the disk full, a quota) must leave the former file whole: the new
// text goes to a file beside it, which only replaces it once it is complete on the disk.
TEST_F(ConfigFileTest, AFailedWriteLeavesTheFormerFileWhole) {
    const fs::path path = dir_ / "config.json";
    ASSERT_TRUE(save_config(path, small));
    const std::string before = read(path);

    ProxyConfig large = small;
    // One hundred extra routes push the pretty text well past the 256-byte limit set below.
    for (int i = 0; i < 100; ++i) {
        large.routes.push_back(
            Route{"r" + std::to_string(i), "http://127.0.0.1:" + std::to_string(i)});
    }
    // No file of this process may grow beyond 256 bytes: the write fails with EFBIG.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ would end the process when the limit is crossed. Ignoring it makes the write fail
    // with EFBIG instead.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small_limit = old;
    // Only the soft limit is lowered, so the old value can be restored right after the save.
    small_limit.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small_limit), 0);
    shell::Result<void> saved = save_config(path, large);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    // Error 27 is EFBIG, reported in the same "(os error N)" form.
    EXPECT_EQ(saved.error().text, "File too large (os error 27)");
    EXPECT_EQ(read(path), before);
    EXPECT_EQ(load_config(path), small);
    // The half-written temporary file is removed.
    EXPECT_EQ(names(), std::vector<std::string>{"config.json"}) << "the partial file is removed";
}

}  // namespace
}  // namespace tarnwick
