#include "tarnwick/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "fernmill/config_json.hpp"
#include "fernmill/text.hpp"
#include "os_error.hpp"

namespace tarnwick {
namespace {

// Closes the descriptor it owns.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, reporting the failure that a plain close would hide (a write-back error).
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

// A name beside `path` that no other save of this process or another one uses at the same time.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path name = path;
    name.replace_filename("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                          "-" + std::to_string(counter.fetch_add(1)));
    return name;
}

shell::Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return shell::Error{os_error_text(errno)};
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes `text` to a new file beside `path` and makes it durable; gives the new file's name. On
// failure nothing is left behind.
shell::Result<std::filesystem::path> write_new_file(const std::filesystem::path& path,
                                                    std::string_view text) {
    // 0666 under the umask, as a plain create would give; a file that exists keeps its mode. A
    // name left by a crashed save of an earlier process with the same id is passed over.
    std::filesystem::path temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
        temp = temporary_beside(path);
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw_fd < 0 && errno != EEXIST) {
            break;
        }
    }
    Fd fd(raw_fd);
    if (fd.get() < 0) {
        return shell::Error{os_error_text(errno)};
    }
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        (void)::fchmod(fd.get(), old.st_mode & 07777);
    }
    shell::Result<void> written = write_all(fd.get(), text);
    if (written && ::fsync(fd.get()) != 0) {
        written = shell::Error{os_error_text(errno)};
    }
    if (written && fd.close() != 0) {
        written = shell::Error{os_error_text(errno)};
    }
    if (!written) {
        ::unlink(temp.c_str());
        return written.error();
    }
    return temp;
}

// Where the content of `path` really lives: a settings file kept as a link elsewhere (as dotfile
// managers do) stays a link, and the file it names is the one replaced.
std::filesystem::path final_target(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
            break;
        }
        std::filesystem::path next = std::filesystem::read_symlink(path, ec);
        if (ec) {
            break;
        }
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

// The rename is on the disk only once the directory is: a crash right after the save then
// finds the new file, not the old one. Best effort: the new content is in place either way.
void sync_directory(const std::filesystem::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        (void)::fsync(fd.get());
    }
}

// The whole content, or nothing when any step of the read fails (a directory in its place too).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) {
            return text;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::filesystem::path config_path_in(const shell::Result<std::filesystem::path>& dir) {
    return (dir ? *dir : std::filesystem::path(".")) / config_file_name;
}

fernmill::ProxyConfig load_config(const std::filesystem::path& path) {
    std::optional<std::string> text = read_whole_file(path);
    if (!text || fernmill::decode_lossy(*text) != *text) {
        return fernmill::default_config();
    }
    boost::system::result<fernmill::ProxyConfig, std::string> config =
        fernmill::config_from_json(*text);
    if (!config) {
        return fernmill::default_config();
    }
    return std::move(*config);
}

shell::Result<void> save_config(const std::filesystem::path& path,
                                const fernmill::ProxyConfig& config) {
    const std::filesystem::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return shell::Error{os_error_text(ec)};
        }
    }
    const std::string text = fernmill::to_pretty_json(config);
    const std::filesystem::path target = final_target(path);
    shell::Result<std::filesystem::path> temp = write_new_file(target, text);
    if (!temp) {
        return temp.error();
    }
    if (::rename(temp->c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp->c_str());
        return shell::Error{os_error_text(error)};
    }
    sync_directory(target.parent_path());
    return {};
}

}  // namespace tarnwick
