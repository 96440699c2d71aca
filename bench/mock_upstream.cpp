// bench-upstream [--port P] [--threads T]: a mock LLM provider on 127.0.0.1 for the benchmarks.
// Answers every request on keep-alive HTTP/1.1 connections with the stream or the whole body that
// its query asks for (see workload.hpp). Prints "port N" once listening; runs until killed.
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
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "workload.hpp"

namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// A batch written at once when the stream goes as fast as the connection takes it.
constexpr std::size_t batch_bytes = 16 * 1024;

// One body per size, built once and shared by every connection.
class BodyCache {
  public:
    std::shared_ptr<const std::string> get(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        auto& slot = bodies_[bytes];
        if (!slot) {
            slot = std::make_shared<const std::string>(bench::json_body(bytes));
        }
        return slot;
    }

  private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<const std::string>> bodies_;
};

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

struct RequestHead {
    std::string target;
    std::size_t content_length = 0;
    bool close = false;
};

std::optional<RequestHead> parse_head(std::string_view head) {
    RequestHead out;
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) {
        return std::nullopt;
    }
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    out.close = line.substr(sp2 + 1) == "HTTP/1.0";
    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        auto colon = field.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view name = field.substr(0, colon);
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        if (iequals(name, "content-length")) {
            std::from_chars(value.data(), value.data() + value.size(), out.content_length);
        } else if (iequals(name, "connection")) {
            out.close = iequals(value, "close");
        } else if (iequals(name, "transfer-encoding")) {
            return std::nullopt;  // every client of ours sends a length
        }
    }
    return out;
}

void append_chunk(std::string& out, std::string_view data) {
    char hex[20];
    auto end = std::to_chars(hex, hex + sizeof hex, data.size(), 16).ptr;
    out.append(hex, end);
    out.append("\r\n");
    out.append(data);
    out.append("\r\n");
}

asio::awaitable<bool> send_stream(tcp::socket& socket, const bench::Workload& w, bool close) {
    std::string out;
    out.reserve(batch_bytes + 2 * bench::event_size(w.size));
    out.append(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        "transfer-encoding: chunked\r\n");
    if (close) {
        out.append("connection: close\r\n");
    }
    out.append("\r\n");
    std::string event;
    asio::steady_timer timer(socket.get_executor());
    const auto start = bench::Clock::now();
    for (std::uint64_t i = 0; i < w.events; ++i) {
        if (w.interval_us > 0 && i > 0) {
            timer.expires_at(start + std::chrono::microseconds(w.interval_us * i));
            co_await timer.async_wait(as_tuple(use_awaitable));
        }
        event.clear();
        bench::append_event(event, i, bench::now_ns(), w.size);
        append_chunk(out, event);
        if (w.interval_us > 0 || out.size() >= batch_bytes) {
            auto [ec, n] =
                co_await asio::async_write(socket, asio::buffer(out), as_tuple(use_awaitable));
            if (ec) {
                co_return false;
            }
            out.clear();
        }
    }
    append_chunk(out, bench::stream_trailer(w.events));
    out.append("0\r\n\r\n");
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), as_tuple(use_awaitable));
    co_return !ec;
}

asio::awaitable<bool> send_json(tcp::socket& socket, const std::string& body, bool close) {
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                       std::to_string(body.size()) + "\r\n" +
                       (close ? "connection: close\r\n" : "") + "\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(socket, buffers, as_tuple(use_awaitable));
    co_return !ec;
}

asio::awaitable<void> serve(tcp::socket socket, BodyCache& cache) {
    std::string buffer;
    std::array<char, 16384> chunk;
    for (;;) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            auto [ec, n] =
                co_await socket.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
            if (ec) {
                co_return;
            }
            buffer.append(chunk.data(), n);
        }
        auto head = parse_head(std::string_view(buffer).substr(0, head_end + 2));
        if (!head) {
            co_return;
        }
        const std::size_t need = head_end + 4 + head->content_length;
        while (buffer.size() < need) {
            auto [ec, n] =
                co_await socket.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
            if (ec) {
                co_return;
            }
            buffer.append(chunk.data(), n);
        }
        buffer.erase(0, need);

        auto q = head->target.find('?');
        const bench::Workload w = bench::parse_query(
            q == std::string::npos ? std::string_view()
                                   : std::string_view(head->target).substr(q + 1));
        bool ok = false;
        if (w.json_bytes > 0) {
            auto body = cache.get(w.json_bytes);
            ok = co_await send_json(socket, *body, head->close);
        } else {
            ok = co_await send_stream(socket, w, head->close);
        }
        if (!ok || head->close) {
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<asio::io_context*> workers,
                                  BodyCache& cache) {
    std::size_t next = 0;
    for (;;) {
        asio::io_context& io = *workers[next++ % workers.size()];
        auto [ec, socket] = co_await acceptor.async_accept(io, as_tuple(use_awaitable));
        if (ec) {
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(io, serve(std::move(socket), cache), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    unsigned threads = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--port") {
            port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
        } else if (flag == "--threads") {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
        } else {
            std::cerr << "usage: bench-upstream [--port P] [--threads T]\n";
            return 2;
        }
    }
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::io_context*> workers;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        workers.push_back(contexts.back().get());
    }
    BodyCache cache;
    tcp::acceptor acceptor(*workers[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    acceptor.listen(1024);
    std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::co_spawn(*workers[0], accept_loop(acceptor, workers, cache), asio::detached);

    std::vector<std::thread> pool;
    for (auto* io : workers) {
        pool.emplace_back([io] {
            auto guard = asio::make_work_guard(*io);
            io->run();
        });
    }
    for (auto& t : pool) {
        t.join();
    }
}
