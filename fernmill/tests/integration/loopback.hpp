// Loopback test support: a scripted upstream of our own, clients (libcurl in-process, the curl
// program, raw sockets) and a runtime that runs the proxy. Everything binds 127.0.0.1 or ::1, port
// 0.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fernmill/headers.hpp"
#include "fernmill/proxy.hpp"
#include "fernmill/store.hpp"

extern char** environ;

namespace fernmill::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Waits are bounded generously: a bound that passes means a fault, never a slow machine.
inline constexpr std::chrono::seconds bound = 30s;

inline void clear_proxy_environment() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

// Counts posts; a waiter blocks until the count reaches a number.
class Signal {
  public:
    void post() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        cv_.notify_all();
    }
    bool wait(int n = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return count_ >= n; });
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every value of `name` (any letter case), in order.
inline std::vector<std::string> values_of(const Pairs& pairs, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : pairs) {
        if (lower_ascii(n) == lower_ascii(name)) {
            out.push_back(v);
        }
    }
    return out;
}

struct ReceivedRequest {
    std::string head;  // the request line and header lines as received, with the empty line
    std::string method;
    std::string target;
    Pairs headers;  // as sent, in order
    std::string body;

    std::vector<std::string> values(std::string_view name) const {
        return values_of(headers, name);
    }
};

// One upstream connection as a script reads and writes it.
class UpstreamConnection {
  public:
    explicit UpstreamConnection(tcp::socket& socket) : socket_(socket) {}

    // The next request, or nothing when the client closed the connection or sent no HTTP/1.1.
    // Bytes after it (a pipelined request) stay for the next call.
    std::optional<ReceivedRequest> read_request() {
        namespace http = boost::beast::http;
        boost::system::error_code ec;
        const std::size_t head_end =
            asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n", ec);
        if (ec) {
            return std::nullopt;
        }
        ReceivedRequest received;
        received.head = buffer_.substr(0, head_end);
        http::request_parser<http::string_body> parser;
        parser.body_limit(256 * 1024 * 1024);
        parser.eager(true);
        while (!parser.is_done()) {
            const std::size_t used = parser.put(asio::buffer(buffer_), ec);
            buffer_.erase(0, used);
            if (ec == http::error::need_more || (!ec && used == 0)) {
                ec = {};
                if (!read_more()) {
                    return std::nullopt;
                }
            } else if (ec) {
                return std::nullopt;
            }
        }
        const auto& req = parser.get();
        received.method = std::string(req.method_string());
        received.target = std::string(req.target());
        for (const auto& field : req) {
            received.headers.emplace_back(field.name_string(), field.value());
        }
        received.body = req.body();
        return received;
    }

    bool write(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
        return !ec;
    }
    bool write_chunk(std::string_view data) { return write(chunk(data)); }
    bool end_chunks() { return write("0\r\n\r\n"); }
    // Ends the connection, whatever the response has sent so far.
    void close() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
    }

    // Blocks until the peer closes the connection (true) or the bound passes (false).
    bool wait_closed() {
        auto deadline = std::chrono::steady_clock::now() + bound;
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) {
                return true;
            }
        }
        return false;
    }

    // One chunk of a chunked body.
    static std::string chunk(std::string_view data) {
        char size[32];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return std::string(size, static_cast<std::size_t>(n)) + std::string(data) + "\r\n";
    }

  private:
    bool read_more() {
        std::array<char, 64 * 1024> bytes;
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(bytes), ec);
        if (ec) {
            return false;
        }
        buffer_.append(bytes.data(), n);
        return true;
    }

    tcp::socket& socket_;
    std::string buffer_;  // read, not yet parsed
};

// A plain HTTP/1.1 upstream on 127.0.0.1, one thread per connection. Scripted either by request
// (every request is recorded, then handed to the script, which writes the whole response) or by
// connection (the script reads and writes the connection itself, step by step).
class TestUpstream {
  public:
    using Script = std::function<void(UpstreamConnection&, const ReceivedRequest&)>;
    using ConnectionScript = std::function<void(UpstreamConnection&)>;

    explicit TestUpstream(Script script)
        : TestUpstream(ConnectionScript([this, script = std::move(script)](UpstreamConnection& c) {
              while (auto request = c.read_request()) {
                  {
                      std::lock_guard lock(mutex_);
                      requests_.push_back(*request);
                  }
                  received_.post();
                  script(c, *request);
              }
          })) {}

    explicit TestUpstream(ConnectionScript script)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          script_(std::move(script)) {
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~TestUpstream() {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        accept_thread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            for (auto& s : sockets_) {
                ::shutdown(s->native_handle(), SHUT_RDWR);
            }
            threads = std::move(threads_);
        }
        for (auto& t : threads) {
            t.join();
        }
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::string url(std::string_view path) const { return base() + std::string(path); }

    // The requests a request script was handed, in order.
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    Signal& received() { return received_; }
    // The connections accepted so far.
    int connections() const { return connections_; }

  private:
    void accept_loop() {
        while (!stopping_) {
            auto socket = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec || stopping_) {
                return;
            }
            ++connections_;
            std::lock_guard lock(mutex_);
            sockets_.push_back(socket);
            threads_.emplace_back([this, socket] {
                UpstreamConnection connection(*socket);
                script_(connection);
                // A script that returns hangs up; the socket leaves the list first, so that no
                // shutdown here meets a number already reused.
                std::lock_guard lock(mutex_);
                std::erase(sockets_, socket);
                boost::system::error_code ignored;
                socket->shutdown(tcp::socket::shutdown_both, ignored);
                socket->close(ignored);
            });
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    ConnectionScript script_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    Signal received_;
};

// A port on which nothing listens.
inline std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// ---- libcurl in-process ----

struct CurlOptions {
    std::string method = "GET";
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    bool http2 = false;  // prior knowledge
    bool head = false;
    // Called with every piece of the body as it arrives; false aborts the transfer.
    std::function<bool(std::string_view)> on_data;
    // Polled while the transfer runs; true aborts it.
    std::function<bool()> abort_when;
};

struct CurlResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    long http_version = 0;
    Pairs headers;  // of the final response; names in lower case
    std::string body;
    bool saw_continue = false;  // a "100 Continue" came before the final response

    std::vector<std::string> values(std::string_view name) const {
        return values_of(headers, name);
    }
};

inline CurlResult fetch(const std::string& url, const CurlOptions& options = {}) {
    struct State {
        const CurlOptions* options;
        CurlResult result;
    } state{&options, {}};
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (options.head) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (options.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    if (options.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(options.body->size()));
        // Without a 100 Continue the transfer would stall far beyond the test's bounds.
        curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 600000L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     options.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    curl_slist* list = nullptr;
    for (const auto& h : options.headers) {
        list = curl_slist_append(list, h.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t, std::size_t n, void* user) -> std::size_t {
            auto* s = static_cast<State*>(user);
            s->result.body.append(data, n);
            if (s->options->on_data && !s->options->on_data(std::string_view(data, n))) {
                return 0;
            }
            return n;
        });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(
        curl, CURLOPT_HEADERFUNCTION,
        +[](char* data, std::size_t, std::size_t n, void* user) -> std::size_t {
            auto* s = static_cast<State*>(user);
            std::string_view line(data, n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.remove_suffix(1);
            }
            if (line.starts_with("HTTP/")) {
                if (line.find(" 100") != std::string_view::npos) {
                    s->result.saw_continue = true;
                }
                s->result.headers.clear();
            } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
                auto value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') {
                    value.remove_prefix(1);
                }
                s->result.headers.emplace_back(lower_ascii(line.substr(0, colon)),
                                               std::string(value));
            }
            return n;
        });
    if (options.abort_when) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
        curl_easy_setopt(
            curl, CURLOPT_XFERINFOFUNCTION,
            +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                auto* s = static_cast<State*>(user);
                return s->options->abort_when() ? 1 : 0;
            });
    }
    state.result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &state.result.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &state.result.http_version);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return state.result;
}

// ---- the curl program ----

// Runs `curl` with the given arguments, its standard output read through a pipe as it comes.
class CurlProgram {
  public:
    explicit CurlProgram(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        args.insert(args.begin(), "curl");
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "curl", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~CurlProgram() {
        if (pid_ > 0) {
            wait();
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }

    // Reads until the output holds `text`; false when the program ended first or the bound passed.
    bool read_until(std::string_view text) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !read_some(100)) {
                return output_.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // Reads the rest and returns the exit status.
    int wait() {
        while (read_some(-1)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& output() const { return output_; }

  private:
    // False at the end of the output.
    bool read_some(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r == 0) {
            return true;
        }
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// ---- raw sockets ----

class RawClient {
  public:
    explicit RawClient(const tcp::endpoint& to) : socket_(io_) {
        boost::system::error_code ec;
        socket_.connect(to, ec);
        connected_ = !ec;
    }
    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
        return !ec;
    }
    // Reads until `text` appears, the peer closes, or the bound passes; returns what was read.
    std::string read_until(std::string_view text) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        char buf[4096];
        while (received_.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return received_;
    }
    // What was read so far, which is then forgotten.
    std::string take() { return std::exchange(received_, {}); }
    // Reads until the peer closes (true) or the bound passes (false).
    bool wait_closed() {
        read_until(std::string_view("\0\0never\0\0", 9));
        return closed_;
    }
    void close() {
        boost::system::error_code ec;
        socket_.close(ec);
    }
    // Half-closes: the peer reads the end of the stream, replies can still arrive.
    void finish_sending() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }

  private:
    asio::io_context io_;
    tcp::socket socket_;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

// Whether something accepts connections at `to`.
inline bool accepts(const tcp::endpoint& to) {
    RawClient client(to);
    return client.connected();
}

// ---- the runtime the proxy runs on ----

class Runtime {
  public:
    explicit Runtime(int threads = 4) : guard_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// The store every test server captures into.
inline std::shared_ptr<ExchangeStore> make_store() {
    return ExchangeStore::create(500);
}

inline std::string url_of(const ServerHandle& server, std::string_view path) {
    return "http://" + address_text(server.addr) + std::string(path);
}

// A proxy on 127.0.0.1 with a port of its own, for suites that run each test over HTTP/1.1 and
// over HTTP/2 (the parameter: true for HTTP/2 with prior knowledge). Stopped after each test.
class ProxyOnLoopback : public ::testing::TestWithParam<bool> {
  protected:
    static void SetUpTestSuite() {
        clear_proxy_environment();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    void TearDown() override {
        if (server_) {
            runtime_.run(stop_proxy(std::move(*server_)));
        }
    }

    bool http2() const { return GetParam(); }

    void start(std::vector<Route> routes, std::size_t max = 500) {
        store_ = ExchangeStore::create(max);
        ProxyConfig config{"127.0.0.1", 0, std::move(routes)};
        auto started = runtime_.run(start_proxy(config, store_));
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
    }

    std::string url(std::string_view path) const { return url_of(*server_, path); }

    Runtime runtime_;
    std::shared_ptr<ExchangeStore> store_;
    std::optional<ServerHandle> server_;
};

}  // namespace fernmill::testing
