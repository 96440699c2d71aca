#include "fernmill/upstream_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "fernmill/http_message.hpp"

namespace fernmill {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr long kConnectTimeoutMs = 30'000;
// Large reads keep the per-chunk overhead low for fast streams.
constexpr long kReceiveBufferSize = 128 * 1024;
// Body bytes held for a consumer that has not asked yet; beyond this the transfer is paused.
constexpr std::size_t kPendingLimit = 256 * 1024;
// Ready sockets taken from one wait.
constexpr int kReadyBatch = 64;
constexpr const char* kAllowedProtocols = "http,https";
constexpr std::string_view kStoppedText = "the upstream client has stopped";

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using SlistHandle = std::unique_ptr<curl_slist, SlistDeleter>;

// An owned file descriptor.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

bool starts_with_icase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool equals_icase(std::string_view a, std::string_view lower) {
    return a.size() == lower.size() && starts_with_icase(a, lower);
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the three digits after the version.
std::uint16_t parse_status(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return 0;
    }
    std::string_view rest = trim_ows(line.substr(space + 1));
    if (rest.size() < 3) {
        return 0;
    }
    std::uint16_t status = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            return 0;
        }
        status = static_cast<std::uint16_t>(status * 10 + (rest[i] - '0'));
    }
    return status;
}

class Driver;

// One transfer, shared by the curl side (a pass on the runtime, while the handle is in the
// multi) and the coroutine side (the sender, then the response). Fields under "curl side" are
// touched only there once the handle has been handed over; everything else is guarded by `mutex_`.
class Transfer : public std::enable_shared_from_this<Transfer> {
  public:
    explicit Transfer(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Coroutine side, before the handle is handed over. Returns the failure text, if any.
    std::optional<std::string> prepare(UpstreamRequest request,
                                       const std::optional<std::string>& http_proxy);
    CURL* easy() const { return easy_.get(); }

    // Curl side.
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_write(char* data, size_t size, size_t count, void* self);
    void finish(CURLcode code);
    void fail(std::string_view text);
    void release_handle();

    // Coroutine side.
    asio::awaitable<void> wait_for_head();
    boost::system::result<std::pair<std::uint16_t, HeaderMap>, std::string> take_head();
    asio::awaitable<BodyItem> next_item();
    // The next body item if it has arrived; throws operation_aborted once abandoned.
    std::optional<BodyItem> take_body();
    void abandon();

  private:
    struct Waiter {
        asio::any_completion_handler<void(error_code)> handler;
        asio::any_io_executor work;  // keeps the consumer's context running while it waits
    };

    struct CancelWait {
        std::weak_ptr<Transfer> transfer;
        void operator()(asio::cancellation_type_t type) const {
            if (type == asio::cancellation_type::none) {
                return;
            }
            if (auto t = transfer.lock()) {
                t->cancel();
            }
        }
    };

    enum class Head { waiting, ready, failed };

    void header_line(std::string_view line);
    void publish_head();
    size_t deliver(const char* data, size_t size);
    std::string describe(CURLcode code) const;

    bool head_settled_locked() const { return abandoned_ || head_ != Head::waiting; }
    bool body_ready_locked() const { return abandoned_ || done_ || !pending_.empty(); }
    void cancel();

    // Suspends until `ready()` holds under the lock (or the wait is cancelled).
    template <class Ready>
    asio::awaitable<void> wait_until(Ready ready);
    void wake(std::unique_lock<std::mutex>& lock);
    static void complete(Waiter waiter, error_code ec);

    const std::shared_ptr<Driver> driver_;

    // Owned here, used by the curl side once handed over. Released in this order: the easy
    // handle refers to the header list and the body.
    std::string body_;
    SlistHandle request_headers_;
    EasyHandle easy_;
    char error_buffer_[CURL_ERROR_SIZE] = {};

    // Curl side: the head being read.
    bool expect_status_line_ = true;
    bool head_published_ = false;
    std::uint16_t head_status_ = 0;
    std::vector<HeaderMap::Entry> head_lines_;

    // Shared.
    std::mutex mutex_;
    Head head_ = Head::waiting;
    std::uint16_t status_ = 0;
    HeaderMap headers_;
    std::string pending_;
    bool paused_ = false;
    bool done_ = false;
    bool abandoned_ = false;
    std::optional<std::string> failure_;
    std::optional<Waiter> waiter_;
};

// The curl side: one multi handle driven by curl_multi_socket_action over epoll, so that a
// wake-up costs only the sockets that are ready rather than a pass over every transfer; fed
// through a command queue. It runs on the runtime's threads: the runtime watches the epoll set,
// and a pass runs on whichever runtime thread sees it ready, so a chunk reaches its consumer
// without a switch of threads. The set is level-triggered: readiness that no pass has taken is
// never lost. The runtime's wait on the set is renewed before each pass, so that readiness
// arising during a pass wakes the next one and no look at the set is needed after it.
class Driver : public std::enable_shared_from_this<Driver> {
  public:
    static boost::system::result<std::shared_ptr<Driver>, std::string> start(
        asio::any_io_executor executor);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    void add(std::shared_ptr<Transfer> transfer) { push(Op::add, std::move(transfer)); }
    void abandon(std::shared_ptr<Transfer> transfer) { push(Op::abandon, std::move(transfer)); }
    void resume(std::shared_ptr<Transfer> transfer) { push(Op::resume, std::move(transfer)); }

    // Stops the driver; transfers still running fail with a stop text. Idempotent.
    void stop();

  private:
    enum class Op { add, abandon, resume };
    struct Command {
        Op op;
        std::shared_ptr<Transfer> transfer;
    };

    Driver(MultiHandle multi, FileDescriptor epoll, asio::any_io_executor executor)
        : multi_(std::move(multi)), epoll_(std::move(epoll)), executor_(std::move(executor)) {}
    void push(Op op, std::shared_ptr<Transfer> transfer);
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    void watch(curl_socket_t fd, int what, bool registered);
    // One pass: commands, curl's timeout, the sockets ready now, finished transfers. False once
    // stopping.
    bool pass();
    // On the runtime: runs a pass, then waits again.
    void on_ready();
    // Renews the runtime's wait on the set, unless one is pending.
    void watch_set();
    // Keeps the timer in step with curl's timeout.
    void arm_timer();
    void wake_soon();
    void close();
    void apply(Command& command);
    void drain_messages();
    void remove(CURL* easy, bool forbid_reuse);
    void shut_down();

    MultiHandle multi_;
    FileDescriptor epoll_;

    // `run_mutex_` lets one pass at a time touch the multi handle and everything below, on
    // whichever runtime thread; it is taken before `mutex_`.
    asio::any_io_executor executor_;
    std::mutex run_mutex_;
    std::optional<asio::posix::stream_descriptor> ready_;  // the epoll set, as the runtime sees it
    std::optional<asio::steady_timer> timer_;
    std::optional<std::chrono::steady_clock::time_point> timer_at_;  // what `timer_` waits for
    bool armed_ = false;                                             // a wait on the set is pending
    bool closed_ = false;  // shut down: nothing is watched any more

    std::mutex mutex_;
    std::vector<Command> queue_;
    bool stopping_ = false;

    // Curl side only (the pass that holds `run_mutex_`).
    std::vector<Command> batch_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // curl's next timeout
};

// --- Transfer: setting up ---------------------------------------------------------------------

std::optional<std::string> Transfer::prepare(UpstreamRequest request,
                                             const std::optional<std::string>& http_proxy) {
    const bool is_http = starts_with_icase(request.url, "http://");
    if (!is_http && !starts_with_icase(request.url, "https://")) {
        return std::string("the address is not an absolute http or https address");
    }
    if (request.url.find('\0') != std::string::npos) {
        return std::string("the address holds a NUL byte");
    }
    if (!is_token(request.method)) {
        return std::string("invalid request method");
    }

    bool has_expect = false;
    bool has_content_type = false;
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) -> bool {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            return false;
        }
        list = grown;
        return true;
    };
    std::string line;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_field_value(value)) {
            curl_slist_free_all(list);
            return "invalid request header " + std::string(is_token(name) ? name : "name");
        }
        has_expect = has_expect || equals_icase(name, "expect");
        has_content_type = has_content_type || equals_icase(name, "content-type");
        // libcurl drops "Name:" with nothing after it; "Name;" is its way to send an empty value.
        line.assign(name);
        if (trim_ows(value).empty()) {
            line.push_back(';');
        } else {
            line.append(": ").append(value);
        }
        if (!append(line)) {
            curl_slist_free_all(list);
            return std::string("out of memory");
        }
    }
    // Keep libcurl from adding headers of its own that the caller did not send.
    if ((!has_expect && !append("Expect:")) || (!has_content_type && !append("Content-Type:"))) {
        curl_slist_free_all(list);
        return std::string("out of memory");
    }
    request_headers_.reset(list);

    easy_.reset(curl_easy_init());
    if (!easy_) {
        return std::string("could not create a transfer");
    }
    body_ = std::move(request.body);
    CURL* e = easy_.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(e, option, value);
        }
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Waiting for a connection that might multiplex pays off only where TLS tells the protocol at
    // the handshake. Over plain http a connection shows that it cannot only with its response
    // head, so a request whose upstream is slow to answer would hold back every other request
    // to that host until then.
    set(CURLOPT_PIPEWAIT, is_http ? 0L : 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    // The body passes as the upstream sent it; the proxy's CONNECT answer is no response head.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HTTPHEADER, request_headers_.get());
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    if (is_http && http_proxy) {
        // libcurl reads only the lower-case http_proxy; NO_PROXY still applies to this one.
        set(CURLOPT_PROXY, http_proxy->c_str());
    }

    const std::string& method = request.method;
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body_.empty()) {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        if (!body_.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
            set(CURLOPT_POSTFIELDS, static_cast<const void*>(body_.data()));
        }
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (rc != CURLE_OK) {
        return std::string(curl_easy_strerror(rc));
    }
    return std::nullopt;
}

// --- Transfer: curl side ----------------------------------------------------------------------

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    size_t length = size * count;
    static_cast<Transfer*>(self)->header_line(std::string_view(data, length));
    return length;
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->deliver(data, size * count);
}

void Transfer::header_line(std::string_view line) {
    if (head_published_) {
        return;  // trailers
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (expect_status_line_) {
        head_status_ = parse_status(line);
        head_lines_.clear();
        expect_status_line_ = false;
        return;
    }
    if (line.empty()) {
        if (head_status_ >= 100 && head_status_ < 200) {
            expect_status_line_ = true;  // an interim head; the final one follows
            return;
        }
        publish_head();
        return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        if (!head_lines_.empty()) {  // folded continuation of the previous value
            std::string& value = head_lines_.back().second;
            value.push_back(' ');
            value.append(trim_ows(line));
        }
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    head_lines_.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim_ows(line.substr(colon + 1))));
}

void Transfer::publish_head() {
    head_published_ = true;
    HeaderMap map;
    for (const auto& [name, value] : head_lines_) {
        map.append(name, value);
    }
    head_lines_ = {};
    std::unique_lock lock(mutex_);
    if (head_ == Head::waiting) {
        head_ = Head::ready;
        status_ = head_status_;
        headers_ = std::move(map);
    }
    wake(lock);
}

size_t Transfer::deliver(const char* data, size_t size) {
    if (!head_published_) {
        publish_head();
    }
    std::unique_lock lock(mutex_);
    if (abandoned_) {
        return CURL_WRITEFUNC_ERROR;
    }
    if (!pending_.empty() && pending_.size() + size > kPendingLimit) {
        // libcurl keeps this chunk and offers it again after curl_easy_pause.
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    pending_.append(data, size);
    wake(lock);
    return size;
}

std::string Transfer::describe(CURLcode code) const {
    std::string text = curl_easy_strerror(code);
    std::string_view detail(error_buffer_, ::strnlen(error_buffer_, sizeof error_buffer_));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
        detail.remove_suffix(1);
    }
    if (!detail.empty() && detail != text) {
        text.append(" (").append(detail).append(")");
    }
    return text;
}

void Transfer::finish(CURLcode code) {
    if (code == CURLE_OK && !head_published_) {
        fail("the upstream closed the connection before a response head");
        return;
    }
    if (code == CURLE_OK) {
        std::unique_lock lock(mutex_);
        done_ = true;
        wake(lock);
        return;
    }
    fail(describe(code));
}

void Transfer::fail(std::string_view text) {
    std::unique_lock lock(mutex_);
    if (head_ == Head::waiting) {
        head_ = Head::failed;
    }
    if (!done_) {
        done_ = true;
        failure_ = std::string(text);
    }
    wake(lock);
}

void Transfer::release_handle() {
    easy_.reset();
    request_headers_.reset();
    body_ = {};
}

// --- Transfer: waking the consumer ------------------------------------------------------------

void Transfer::complete(Waiter waiter, error_code ec) {
    asio::any_io_executor work = std::move(waiter.work);
    asio::post(work,
               [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

void Transfer::wake(std::unique_lock<std::mutex>& lock) {
    if (!waiter_) {
        lock.unlock();
        return;
    }
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    lock.unlock();
    complete(std::move(waiter), {});
}

template <class Ready>
asio::awaitable<void> Transfer::wait_until(Ready ready) {
    auto initiate = [this, &ready](auto handler) {
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
        Waiter waiter{std::move(handler), std::move(work)};
        std::unique_lock lock(mutex_);
        if (ready()) {
            lock.unlock();
            complete(std::move(waiter), {});
            return;
        }
        // The type-erased handler carries its own slot, chained to the caller's. Installed
        // before the waiter is visible to the curl side, so no completion races with it.
        auto slot = waiter.handler.get_cancellation_slot();
        if (slot.is_connected()) {
            slot.template emplace<CancelWait>(CancelWait{weak_from_this()});
        }
        waiter_.emplace(std::move(waiter));
    };
    co_await asio::async_initiate<const asio::deferred_t&, void(error_code)>(initiate,
                                                                             asio::deferred);
}

void Transfer::cancel() {
    std::unique_lock lock(mutex_);
    std::optional<Waiter> waiter = std::move(waiter_);
    waiter_.reset();
    bool running = !abandoned_ && !done_;
    abandoned_ = true;
    lock.unlock();
    if (running) {
        driver_->abandon(shared_from_this());
    }
    if (waiter) {
        complete(std::move(*waiter), asio::error::operation_aborted);
    }
}

void Transfer::abandon() {
    std::unique_lock lock(mutex_);
    bool running = !abandoned_ && !done_;
    abandoned_ = true;
    lock.unlock();
    if (running) {
        driver_->abandon(shared_from_this());
    }
}

// --- Transfer: coroutine side -----------------------------------------------------------------

asio::awaitable<void> Transfer::wait_for_head() {
    co_await wait_until([this] { return head_settled_locked(); });
}

boost::system::result<std::pair<std::uint16_t, HeaderMap>, std::string> Transfer::take_head() {
    std::unique_lock lock(mutex_);
    if (abandoned_) {
        lock.unlock();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (head_ == Head::ready) {
        return std::pair<std::uint16_t, HeaderMap>(status_, std::move(headers_));
    }
    return boost::system::result<std::pair<std::uint16_t, HeaderMap>, std::string>(
        boost::system::in_place_error, failure_.value_or(std::string(kStoppedText)));
}

std::optional<BodyItem> Transfer::take_body() {
    std::unique_lock lock(mutex_);
    if (abandoned_) {
        lock.unlock();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!pending_.empty()) {
        BodyItem item(std::in_place_type<std::string>, std::move(pending_));
        pending_.clear();
        bool resume = paused_;
        paused_ = false;
        lock.unlock();
        if (resume) {
            driver_->resume(shared_from_this());
        }
        return item;
    }
    if (done_) {
        if (failure_) {
            return BodyItem(BodyError{*failure_});
        }
        return BodyItem(BodyEnd{});
    }
    return std::nullopt;
}

asio::awaitable<BodyItem> Transfer::next_item() {
    for (;;) {
        if (auto item = take_body()) {
            co_return std::move(*item);
        }
        co_await wait_until([this] { return body_ready_locked(); });
    }
}

// --- Driver -----------------------------------------------------------------------------------

boost::system::result<std::shared_ptr<Driver>, std::string> Driver::start(
    asio::any_io_executor executor) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        return boost::system::result<std::shared_ptr<Driver>, std::string>(
            boost::system::in_place_error, curl_easy_strerror(global));
    }
    MultiHandle multi(curl_multi_init());
    if (!multi) {
        return boost::system::result<std::shared_ptr<Driver>, std::string>(
            boost::system::in_place_error, "could not create the HTTP client");
    }
    CURLM* m = multi.get();
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    FileDescriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
        return boost::system::result<std::shared_ptr<Driver>, std::string>(
            boost::system::in_place_error,
            std::string("could not create the HTTP client: ") + std::strerror(errno));
    }
    // The runtime's watch gets a descriptor of its own, which it may close when it likes.
    FileDescriptor watched(::fcntl(epoll.get(), F_DUPFD_CLOEXEC, 0));
    if (!watched) {
        return boost::system::result<std::shared_ptr<Driver>, std::string>(
            boost::system::in_place_error,
            std::string("could not create the HTTP client: ") + std::strerror(errno));
    }

    std::shared_ptr<Driver> driver(new Driver(std::move(multi), std::move(epoll), executor));
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, static_cast<void*>(driver.get()));
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, static_cast<void*>(driver.get()));
    boost::system::error_code ec;
    // Both exist before anything can fail: a driver that failed to start is still stopped.
    driver->timer_.emplace(executor);
    driver->ready_.emplace(executor);
    driver->ready_->assign(watched.get(), ec);
    if (ec) {
        return boost::system::result<std::shared_ptr<Driver>, std::string>(
            boost::system::in_place_error, "could not create the HTTP client: " + ec.message());
    }
    [[maybe_unused]] int taken = watched.release();
    std::lock_guard lock(driver->run_mutex_);
    driver->watch_set();
    return driver;
}

Driver::~Driver() {
    stop();
    // The clean-up closes pooled connections through the callbacks, which use the members.
    multi_.reset();
}

void Driver::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Never called inside a pass: a pass holds transfers, and they hold no client.
    std::lock_guard lock(run_mutex_);
    if (!closed_) {
        shut_down();
        close();
    }
}

void Driver::push(Op op, std::shared_ptr<Transfer> transfer) {
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            if (op == Op::add) {
                transfer->fail(kStoppedText);
            }
            return;
        }
        bool was_empty = queue_.empty();
        queue_.push_back(Command{op, std::move(transfer)});
        if (!was_empty) {
            return;  // a wake-up is already on its way
        }
    }
    wake_soon();
}

void Driver::wake_soon() {
    // A wake-up that outlives the driver finds nothing to do; it never keeps the driver alive,
    // so that one destroyed with a stopped runtime cannot end the driver there.
    asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->on_ready();
        }
    });
}

void Driver::on_ready() {
    std::unique_lock lock(run_mutex_);
    if (closed_) {
        return;
    }
    // Readiness that arrives once the pass has read the set raises the wait renewed here; what
    // came before it, the pass finds in the set.
    watch_set();
    if (pass()) {
        arm_timer();
    }
}

// Curl moves its timeout on most calls. Setting the timer each time costs a system call per
// pass, so a later timeout leaves the earlier timer running, and a timer that finds no timeout
// due just sets the next one.
void Driver::arm_timer() {
    if (deadline_ && (!timer_at_ || *deadline_ < *timer_at_)) {
        timer_at_ = deadline_;
        {
            timer_->expires_at(*deadline_);
            timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
                if (ec) {
                    return;  // moved or cancelled
                }
                {
                    std::lock_guard lock(self->run_mutex_);
                    self->timer_at_.reset();
                }
                self->on_ready();
            });
        }
    }
}

void Driver::watch_set() {
    if (!armed_) {
        armed_ = true;
        ready_->async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](boost::system::error_code ec) {
                               {
                                   std::lock_guard lock(self->run_mutex_);
                                   self->armed_ = false;
                               }
                               if (!ec) {
                                   self->on_ready();
                               }
                           });
    }
}

void Driver::close() {
    closed_ = true;
    boost::system::error_code ignored;
    ready_->cancel(ignored);
    timer_->cancel();
}

int Driver::on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
    static_cast<Driver*>(self)->watch(fd, what, socketp != nullptr);
    return 0;
}

int Driver::on_timer(CURLM*, long timeout_ms, void* self) {
    auto& deadline = static_cast<Driver*>(self)->deadline_;
    if (timeout_ms < 0) {
        deadline.reset();
    } else {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
}

// Keeps the epoll set in step with what curl wants of a socket. A socket that curl closed has
// left the set by itself, and a number that comes back is a new socket: both fall back.
void Driver::watch(curl_socket_t fd, int what, bool registered) {
    const int epfd = epoll_.get();
    if (what == CURL_POLL_REMOVE) {
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (registered) {
        if (::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
            ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
        }
        return;
    }
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
    }
    curl_multi_assign(multi_.get(), fd, this);  // marks the socket as watched
}

bool Driver::pass() {
    CURLM* m = multi_.get();
    std::array<epoll_event, kReadyBatch> ready;
    int running = 0;
    {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return false;
            }
            batch_.swap(queue_);
        }
        for (Command& command : batch_) {
            apply(command);
        }
        batch_.clear();
        if (deadline_ && *deadline_ <= std::chrono::steady_clock::now()) {
            deadline_.reset();
            curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        drain_messages();
        const int n = ::epoll_wait(epoll_.get(), ready.data(), kReadyBatch, 0);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            const std::uint32_t events = ready[i].events;
            int flags = 0;
            if (events & EPOLLIN) {
                flags |= CURL_CSELECT_IN;
            }
            if (events & EPOLLOUT) {
                flags |= CURL_CSELECT_OUT;
            }
            if (events & (EPOLLERR | EPOLLHUP)) {
                flags |= CURL_CSELECT_ERR;
            }
            curl_multi_socket_action(m, fd, flags, &running);
        }
        if (n == kReadyBatch) {
            wake_soon();  // more may be ready than one batch took
        }
        drain_messages();
    }
    return true;
}

void Driver::apply(Command& command) {
    Transfer& t = *command.transfer;
    CURL* easy = t.easy();
    switch (command.op) {
        case Op::add: {
            CURLMcode rc = curl_multi_add_handle(multi_.get(), easy);
            if (rc != CURLM_OK) {
                t.fail(curl_multi_strerror(rc));
                t.release_handle();
                return;
            }
            active_.emplace(easy, std::move(command.transfer));
            return;
        }
        case Op::abandon:
            if (active_.count(easy) != 0) {
                t.fail("abandoned");
                remove(easy, true);
            }
            return;
        case Op::resume:
            if (active_.count(easy) != 0) {
                curl_easy_pause(easy, CURLPAUSE_CONT);
            }
            return;
    }
}

void Driver::remove(CURL* easy, bool forbid_reuse) {
    auto it = active_.find(easy);
    std::shared_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    if (forbid_reuse) {
        // Without this an HTTP/2 upstream keeps sending the removed stream.
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_multi_remove_handle(multi_.get(), easy);
    t->release_handle();
}

void Driver::drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) {
            curl_multi_remove_handle(multi_.get(), easy);
            continue;
        }
        it->second->finish(code);
        remove(easy, false);
    }
}

void Driver::shut_down() {
    while (!active_.empty()) {
        CURL* easy = active_.begin()->first;
        active_.begin()->second->fail(kStoppedText);
        remove(easy, true);
    }
    std::vector<Command> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(queue_);
    }
    for (Command& command : left) {
        if (command.op == Op::add) {
            command.transfer->fail(kStoppedText);
            command.transfer->release_handle();
        }
    }
}

// --- The client -------------------------------------------------------------------------------

class CurlResponse final : public UpstreamResponse {
  public:
    CurlResponse(std::shared_ptr<Transfer> transfer, std::uint16_t status, HeaderMap headers)
        : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}
    ~CurlResponse() override { transfer_->abandon(); }

    std::uint16_t status() const override { return status_; }
    const HeaderMap& headers() const override { return headers_; }
    asio::awaitable<BodyItem> next() override { return transfer_->next_item(); }
    std::optional<BodyItem> next_ready() override { return transfer_->take_body(); }

  private:
    std::shared_ptr<Transfer> transfer_;
    std::uint16_t status_;
    HeaderMap headers_;
};

class CurlClient final : public UpstreamClient {
  public:
    CurlClient(std::shared_ptr<Driver> driver, std::optional<std::string> http_proxy)
        : driver_(std::move(driver)), http_proxy_(std::move(http_proxy)) {}
    ~CurlClient() override { driver_->stop(); }

    asio::awaitable<boost::system::result<std::unique_ptr<UpstreamResponse>, std::string>> send(
        UpstreamRequest request) override;

  private:
    std::shared_ptr<Driver> driver_;
    std::optional<std::string> http_proxy_;
};

// Abandons the transfer when the sending coroutine ends without handing it to a response.
struct AbandonOnExit {
    std::shared_ptr<Transfer> transfer;
    ~AbandonOnExit() {
        if (transfer) {
            transfer->abandon();
        }
    }
};

asio::awaitable<boost::system::result<std::unique_ptr<UpstreamResponse>, std::string>>
CurlClient::send(UpstreamRequest request) {
    using Result = boost::system::result<std::unique_ptr<UpstreamResponse>, std::string>;
    std::shared_ptr<Driver> driver = driver_;
    auto transfer = std::make_shared<Transfer>(driver);
    if (auto failure = transfer->prepare(std::move(request), http_proxy_)) {
        co_return Result(boost::system::in_place_error, std::move(*failure));
    }
    driver->add(transfer);
    AbandonOnExit guard{transfer};
    co_await transfer->wait_for_head();
    auto head = transfer->take_head();
    if (!head) {
        co_return Result(boost::system::in_place_error, head.error());
    }
    guard.transfer.reset();
    co_return std::make_unique<CurlResponse>(std::move(transfer), head->first,
                                             std::move(head->second));
}

// libcurl ignores the upper-case HTTP_PROXY (a CGI concern); a desktop program honours it when
// the lower-case one is not set.
std::optional<std::string> http_proxy_from_environment() {
    const char* lower = std::getenv("http_proxy");
    if (lower != nullptr && *lower != '\0') {
        return std::nullopt;  // libcurl reads this one itself
    }
    const char* upper = std::getenv("HTTP_PROXY");
    if (upper != nullptr && *upper != '\0') {
        return std::string(upper);
    }
    return std::nullopt;
}

}  // namespace

boost::system::result<std::shared_ptr<UpstreamClient>, std::string> UpstreamClient::create(
    boost::asio::any_io_executor executor) {
    auto driver = Driver::start(std::move(executor));
    if (!driver) {
        return boost::system::result<std::shared_ptr<UpstreamClient>, std::string>(
            boost::system::in_place_error, driver.error());
    }
    return std::shared_ptr<UpstreamClient>(
        std::make_shared<CurlClient>(std::move(*driver), http_proxy_from_environment()));
}

}  // namespace fernmill
