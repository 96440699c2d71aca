// bench-load: the benchmarks' load client. Opens C keep-alive connections to 127.0.0.1:PORT,
// sends R requests on each, one after another, checks every byte of every answer against the
// workload (workload.hpp) and prints one line of figures:
//   requests=.. errors=.. elapsed_s=.. rps=.. events_per_s=.. mb_per_s=.. ttfb_p50_us=..
//   ttfb_p99_us=.. lat_p50_us=.. lat_p99_us=.. lat_max_us=.. lat_samples=..
// Latency is the receive time of an event minus the send time the upstream wrote into it; time to
// first byte runs from writing the request to the first byte of the answer. Exits 1 when an
// answer was wrong or a connection failed.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "workload.hpp"

namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

struct Options {
    unsigned short port = 0;
    std::string prefix;  // path before the provider path, e.g. "/bench" for a route
    unsigned connections = 1;
    unsigned requests = 1;  // per connection
    unsigned threads = 0;   // 0: one per connection, at most 4
    bench::Workload workload;
};

struct Stats {
    std::uint64_t requests = 0;
    std::uint64_t events = 0;
    std::uint64_t body_bytes = 0;
    std::vector<std::int64_t> ttfb_ns;
    std::vector<std::int64_t> latency_ns;
    std::uint64_t errors = 0;
    std::string first_error;

    void merge(Stats&& other) {
        requests += other.requests;
        events += other.events;
        body_bytes += other.body_bytes;
        ttfb_ns.insert(ttfb_ns.end(), other.ttfb_ns.begin(), other.ttfb_ns.end());
        latency_ns.insert(latency_ns.end(), other.latency_ns.begin(), other.latency_ns.end());
        errors += other.errors;
        if (first_error.empty()) {
            first_error = std::move(other.first_error);
        }
    }
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Checks a streamed body as it arrives, event by event.
class StreamCheck {
  public:
    StreamCheck(const bench::Workload& w, Stats& stats)
        : w_(w),
          stats_(stats),
          event_size_(bench::event_size(w.size)),
          trailer_(bench::stream_trailer(w.events)) {}

    void feed(const char* data, std::size_t n, std::int64_t received_ns) {
        pending_.append(data, n);
        std::size_t pos = 0;
        while (next_ < w_.events && pending_.size() - pos >= event_size_) {
            check_event(std::string_view(pending_).substr(pos, event_size_), received_ns);
            pos += event_size_;
        }
        if (next_ == w_.events && pending_.size() - pos > 0) {
            const std::size_t n_tail = std::min(pending_.size() - pos, trailer_.size() - tail_at_);
            if (std::memcmp(pending_.data() + pos, trailer_.data() + tail_at_, n_tail) != 0) {
                throw Failure("stream trailer differs");
            }
            tail_at_ += n_tail;
            pos += n_tail;
            if (pos != pending_.size()) {
                throw Failure("bytes after the end of the stream");
            }
        }
        pending_.erase(0, pos);
    }

    void finish() const {
        if (next_ != w_.events || tail_at_ != trailer_.size()) {
            throw Failure("stream ended early after " + std::to_string(next_) + " events");
        }
    }

  private:
    void check_event(std::string_view event, std::int64_t received_ns) {
        auto seq = bench::read_field(event, bench::seq_offset, bench::seq_digits);
        auto sent = bench::read_field(event, bench::time_offset, bench::time_digits);
        if (!seq || *seq != next_ || !sent) {
            throw Failure("event " + std::to_string(next_) + " is not the one expected");
        }
        expected_.clear();
        bench::append_event(expected_, next_, static_cast<std::int64_t>(*sent), w_.size);
        if (event != expected_) {
            throw Failure("event " + std::to_string(next_) + " differs");
        }
        stats_.latency_ns.push_back(received_ns - static_cast<std::int64_t>(*sent));
        ++stats_.events;
        ++next_;
    }

    const bench::Workload& w_;
    Stats& stats_;
    const std::size_t event_size_;
    const std::string trailer_;
    std::string pending_;
    std::string expected_;
    std::uint64_t next_ = 0;
    std::size_t tail_at_ = 0;
};

// Checks a whole body against the one expected.
class WholeCheck {
  public:
    explicit WholeCheck(const std::string& expected) : expected_(expected) {}

    void feed(const char* data, std::size_t n, std::int64_t) {
        if (at_ + n > expected_.size() || std::memcmp(expected_.data() + at_, data, n) != 0) {
            throw Failure("body differs at byte " + std::to_string(at_));
        }
        at_ += n;
    }

    void finish() const {
        if (at_ != expected_.size()) {
            throw Failure("body ended early at byte " + std::to_string(at_));
        }
    }

  private:
    const std::string& expected_;
    std::size_t at_ = 0;
};

// The receive side of one connection: a buffer with the time of the latest read.
class Reader {
  public:
    explicit Reader(tcp::socket& socket) : socket_(socket), buf_(256 * 1024) {}

    std::size_t available() const { return end_ - begin_; }
    const char* data() const { return buf_.data() + begin_; }
    void consume(std::size_t n) { begin_ += n; }
    std::int64_t last_read_ns() const { return last_read_ns_; }

    asio::awaitable<void> fill() {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (end_ == buf_.size()) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        auto [ec, n] = co_await socket_.async_read_some(
            asio::buffer(buf_.data() + end_, buf_.size() - end_), as_tuple(use_awaitable));
        last_read_ns_ = bench::now_ns();
        if (ec) {
            throw Failure("connection: " + ec.message());
        }
        end_ += n;
    }

    // The offset of "\r\n" in the unread bytes, reading more until it is there.
    asio::awaitable<std::size_t> find_crlf() {
        for (;;) {
            std::string_view unread(data(), available());
            if (auto at = unread.find("\r\n"); at != std::string_view::npos) {
                co_return at;
            }
            if (available() > 64 * 1024) {
                throw Failure("line too long");
            }
            co_await fill();
        }
    }

  private:
    tcp::socket& socket_;
    std::vector<char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::int64_t last_read_ns_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

struct ResponseHead {
    bool chunked = false;
    std::optional<std::size_t> length;
    bool close = false;
};

// Reads the status line and headers; the time to first byte is the time of the read that
// brought the first byte.
asio::awaitable<ResponseHead> read_head(Reader& reader, std::int64_t sent_ns, Stats& stats) {
    if (reader.available() == 0) {
        co_await reader.fill();
    }
    stats.ttfb_ns.push_back(reader.last_read_ns() - sent_ns);
    ResponseHead head;
    bool first = true;
    for (;;) {
        std::size_t at = co_await reader.find_crlf();
        std::string_view line(reader.data(), at);
        if (first) {
            if (!line.starts_with("HTTP/1.1 200")) {
                throw Failure("status line: " + std::string(line));
            }
            first = false;
        } else if (line.empty()) {
            reader.consume(2);
            co_return head;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            if (iequals(name, "transfer-encoding")) {
                head.chunked = iequals(value, "chunked");
            } else if (iequals(name, "content-length")) {
                std::size_t n = 0;
                std::from_chars(value.data(), value.data() + value.size(), n);
                head.length = n;
            } else if (iequals(name, "connection")) {
                head.close = iequals(value, "close");
            }
        }
        reader.consume(at + 2);
    }
}

template <class Check>
asio::awaitable<void> read_bytes(Reader& reader, std::size_t n, Check& check, Stats& stats) {
    while (n > 0) {
        if (reader.available() == 0) {
            co_await reader.fill();
        }
        const std::size_t take = std::min(n, reader.available());
        check.feed(reader.data(), take, reader.last_read_ns());
        reader.consume(take);
        stats.body_bytes += take;
        n -= take;
    }
}

template <class Check>
asio::awaitable<void> read_body(Reader& reader, const ResponseHead& head, Check& check,
                                Stats& stats) {
    if (!head.chunked) {
        if (!head.length) {
            throw Failure("answer without length or chunked framing");
        }
        co_await read_bytes(reader, *head.length, check, stats);
        co_return;
    }
    for (;;) {
        std::size_t at = co_await reader.find_crlf();
        std::size_t size = 0;
        auto parsed = std::from_chars(reader.data(), reader.data() + at, size, 16);
        if (parsed.ec != std::errc{}) {
            throw Failure("bad chunk size");
        }
        reader.consume(at + 2);
        if (size == 0) {
            at = co_await reader.find_crlf();
            if (at != 0) {
                throw Failure("trailers after the last chunk");
            }
            reader.consume(2);
            co_return;
        }
        co_await read_bytes(reader, size, check, stats);
        at = co_await reader.find_crlf();
        if (at != 0) {
            throw Failure("chunk longer than its size");
        }
        reader.consume(2);
    }
}

struct Shared {
    Options options;
    tcp::endpoint endpoint;
    std::string request;
    std::string whole_body;  // the expected body of the whole-body workload
};

asio::awaitable<void> run_connection(const Shared& shared, unsigned index, Stats& stats) {
    auto executor = co_await asio::this_coro::executor;
    const Options& o = shared.options;
    try {
        if (o.workload.interval_us > 0) {
            // Streams that keep a pace start spread over one interval, as independent callers do.
            asio::steady_timer stagger(executor, std::chrono::microseconds(o.workload.interval_us *
                                                                           index / o.connections));
            co_await stagger.async_wait(use_awaitable);
        }
        tcp::socket socket(executor);
        co_await socket.async_connect(shared.endpoint, use_awaitable);
        socket.set_option(tcp::no_delay(true));
        Reader reader(socket);
        for (unsigned r = 0; r < o.requests; ++r) {
            const std::int64_t sent_ns = bench::now_ns();
            co_await asio::async_write(socket, asio::buffer(shared.request), use_awaitable);
            ResponseHead head = co_await read_head(reader, sent_ns, stats);
            if (o.workload.json_bytes > 0) {
                WholeCheck check(shared.whole_body);
                co_await read_body(reader, head, check, stats);
                check.finish();
            } else {
                StreamCheck check(o.workload, stats);
                co_await read_body(reader, head, check, stats);
                check.finish();
            }
            ++stats.requests;
            if (head.close) {
                throw Failure("the server closed a keep-alive connection");
            }
        }
    } catch (const std::exception& e) {
        ++stats.errors;
        if (stats.first_error.empty()) {
            stats.first_error = e.what();
        }
    }
}

double percentile_us(std::vector<std::int64_t>& v, double p) {
    if (v.empty()) {
        return 0.0;
    }
    const auto k =
        std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

int usage() {
    std::cerr << "usage: bench-load --port P [--prefix /route] [--connections C] [--requests R]\n"
                 "                  [--events N] [--size S] [--interval-us I] [--json-bytes B]\n"
                 "                  [--threads T]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        std::string_view flag = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const char* value = argv[i + 1];
        auto number = [&] { return std::strtoull(value, nullptr, 10); };
        if (flag == "--port") {
            o.port = static_cast<unsigned short>(number());
        } else if (flag == "--prefix") {
            o.prefix = value;
        } else if (flag == "--connections") {
            o.connections = static_cast<unsigned>(std::max(1ULL, number()));
        } else if (flag == "--requests") {
            o.requests = static_cast<unsigned>(number());
        } else if (flag == "--events") {
            o.workload.events = number();
        } else if (flag == "--size") {
            o.workload.size = number();
        } else if (flag == "--interval-us") {
            o.workload.interval_us = number();
        } else if (flag == "--json-bytes") {
            o.workload.json_bytes = number();
        } else if (flag == "--threads") {
            o.threads = static_cast<unsigned>(number());
        } else {
            return usage();
        }
    }
    if (o.port == 0) {
        return usage();
    }
    Shared shared;
    shared.options = o;
    // Loopback only: the benchmark never leaves this machine.
    shared.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.port);
    shared.request = "POST " + o.prefix + "/v1/chat/completions?" + bench::query_of(o.workload) +
                     " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                     "authorization: Bearer sk-bench-0000000000000000\r\ncontent-length: " +
                     std::to_string(bench::request_body.size()) + "\r\n\r\n" +
                     std::string(bench::request_body);
    if (o.workload.json_bytes > 0) {
        shared.whole_body = bench::json_body(o.workload.json_bytes);
    }

    const unsigned threads = std::max(1u, o.threads ? o.threads : std::min(o.connections, 4u));
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<Stats> stats(o.connections);
    for (unsigned t = 0; t < threads; ++t) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    for (unsigned c = 0; c < o.connections; ++c) {
        asio::co_spawn(*contexts[c % threads], run_connection(shared, c, stats[c]), asio::detached);
    }
    const auto start = bench::Clock::now();
    std::vector<std::thread> pool;
    for (auto& io : contexts) {
        pool.emplace_back([&io] { io->run(); });
    }
    for (auto& t : pool) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(bench::Clock::now() - start).count();

    Stats total;
    for (auto& s : stats) {
        total.merge(std::move(s));
    }
    if (!total.first_error.empty()) {
        std::cerr << "bench-load: " << total.errors
                  << " failed connection(s); first: " << total.first_error << "\n";
    }
    std::printf(
        "requests=%llu errors=%llu elapsed_s=%.3f rps=%.1f events_per_s=%.0f mb_per_s=%.1f "
        "ttfb_p50_us=%.0f ttfb_p99_us=%.0f lat_p50_us=%.0f lat_p99_us=%.0f lat_max_us=%.0f "
        "lat_samples=%zu\n",
        static_cast<unsigned long long>(total.requests),
        static_cast<unsigned long long>(total.errors), elapsed,
        static_cast<double>(total.requests) / elapsed, static_cast<double>(total.events) / elapsed,
        static_cast<double>(total.body_bytes) / elapsed / 1e6, percentile_us(total.ttfb_ns, 0.5),
        percentile_us(total.ttfb_ns, 0.99), percentile_us(total.latency_ns, 0.5),
        percentile_us(total.latency_ns, 0.99), percentile_us(total.latency_ns, 1.0),
        total.latency_ns.size());
    return total.errors == 0 ? 0 : 1;
}
