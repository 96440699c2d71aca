// fernmill-serve BIND PORT ROUTES_FILE [--batch-events]: the proxy engine behind a command line,
// for whole-program tests in any language. Prints the bound address as its first line, then every
// store event as one compact JSON line, and answers commands read from standard input, one per
// line, each with one line printed in order with the events:
//   get N   the exchange with id N, or null
//   list    the array of summaries, oldest first
//   clear   clears the store; answers null
// A receiver that fell behind prints {"lagged":N} with the number of events it lost. Serves until
// SIGTERM or SIGINT, then stops gracefully, prints the events still pending and exits 0. A start
// failure goes to standard error with exit status 1.
//
// With --batch-events (for benchmarks) no event is printed: the engine's forwarder, the one the
// application runs, writes the events of every 33 ms as one JSON array, and the text is dropped.
// At the end it prints its counts to standard error.
#include <sched.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "fernmill/config_json.hpp"
#include "fernmill/forward_events.hpp"
#include "fernmill/proxy.hpp"
#include "fernmill/record_json.hpp"
#include "fernmill/store.hpp"

namespace asio = boost::asio;

namespace {

// One line at a time on standard output, flushed at once, from any thread.
class LineWriter {
  public:
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mutex_;
};

// Prints one receive result; false once the channel is closed.
bool print_event(LineWriter& out, fernmill::RecvResult<fernmill::ProxyEvent>& result) {
    if (auto* event = std::get_if<fernmill::ProxyEvent>(&result)) {
        out.write(fernmill::to_json(*event));
        return true;
    }
    if (auto* lagged = std::get_if<fernmill::Lagged>(&result)) {
        out.write("{\"lagged\":" + std::to_string(lagged->missed) + "}");
        return true;
    }
    return false;
}

// Prints events until `stopping` is set and nothing more is pending.
void print_events(LineWriter& out, fernmill::BroadcastReceiver<fernmill::ProxyEvent>& events,
                  const std::atomic<bool>& stopping) {
    for (;;) {
        auto result = events.recv_for(std::chrono::milliseconds(50));
        if (!result) {
            if (stopping) {
                return;
            }
            continue;
        }
        if (!print_event(out, *result)) {
            return;
        }
    }
}

// The application's forwarder without a window to hand the batches to: it runs on the runtime,
// and its sink counts what it is given and drops the text.
struct BatchCounts {
    std::uint64_t events = 0;
    std::uint64_t batches = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lagged = 0;
};

class BatchForwarder {
  public:
    BatchForwarder(asio::io_context& io, fernmill::BroadcastReceiver<fernmill::ProxyEvent> events)
        : strand_(asio::make_strand(io)) {
        fernmill::BatchSink sink{
            .batch =
                [this](std::string json, std::size_t count) {
                    counts_.events += count;
                    counts_.batches += 1;
                    counts_.bytes += json.size();
                },
            .lagged = [this](std::uint64_t missed) { counts_.lagged += missed; },
        };
        done_ =
            asio::co_spawn(strand_, fernmill::forward_events(std::move(sink), std::move(events)),
                           asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
    }

    // Stops it once it has handed on everything sent before (the proxy has stopped: nothing more
    // comes) and returns the counts.
    BatchCounts stop() {
        asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
        done_.get();
        return counts_;
    }

  private:
    asio::strand<asio::io_context::executor_type> strand_;
    asio::cancellation_signal stop_;
    BatchCounts counts_;  // the forwarder's alone until it has finished
    std::future<void> done_;
};

void answer_commands(LineWriter& out, fernmill::ExchangeStore& store) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "get") {
            std::uint64_t id = 0;
            words >> id;
            out.write(fernmill::to_json(store.get(id)));
        } else if (command == "list") {
            out.write(fernmill::to_json(std::span<const fernmill::ExchangeSummary>(store.list())));
        } else if (command == "clear") {
            store.clear();
            out.write("null");
        } else if (!command.empty()) {
            std::cerr << "fernmill-serve: unknown command " << command << "\n";
        }
    }
}

// One runtime thread per core this process may run on: more would only take turns on them.
unsigned runtime_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

int usage(const std::string& why) {
    std::cerr << "fernmill-serve: " << why
              << "\nusage: fernmill-serve BIND PORT ROUTES_FILE [--batch-events]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "--batch-events")) {
        return usage("expected three arguments");
    }
    const bool batch_events = argc == 5;
    const std::string bind = argv[1];
    const std::string port_text = argv[2];
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size()) {
        return usage("not a port: " + port_text);
    }
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) {
        return usage(std::string("cannot read ") + argv[3]);
    }
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded()) {
        return usage(std::string(argv[3]) + " is not JSON");
    }
    auto routes = fernmill::routes_from_value(parsed);
    if (!routes) {
        return usage(std::string(argv[3]) + ": " + routes.error());
    }

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    // Installed before the address is printed, so a signal sent at once is not lost.
    asio::signal_set signals(io, SIGTERM, SIGINT);
    std::promise<void> signalled;
    signals.async_wait([&](const boost::system::error_code&, int) { signalled.set_value(); });

    std::vector<std::thread> threads;
    const unsigned count = runtime_threads();
    for (unsigned i = 0; i < count; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    auto finish = [&](int status) {
        guard.reset();
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
        return status;
    };

    fernmill::ProxyConfig config{bind, port, std::move(*routes)};
    auto store = fernmill::ExchangeStore::create(500);
    // Subscribed before the start, so the events of the very first request are seen.
    auto events = store->subscribe();
    // Shared with the command reader, which is never joined: whichever of the two lets go last
    // frees them.
    auto out_owner = std::make_shared<LineWriter>();
    LineWriter& out = *out_owner;
    auto started =
        asio::co_spawn(io, fernmill::start_proxy(std::move(config), store), asio::use_future).get();
    if (!started) {
        std::cerr << started.error() << "\n";
        return finish(1);
    }
    out.write(fernmill::address_text(started->addr));
    std::atomic<bool> stopping = false;
    std::optional<BatchForwarder> forwarder;
    std::thread printer;
    if (batch_events) {
        forwarder.emplace(io, std::move(events));
    } else {
        printer = std::thread([&] { print_events(out, events, stopping); });
    }
    std::thread commands([out_owner, store] { answer_commands(*out_owner, *store); });
    commands.detach();  // blocked on standard input until the process ends

    signalled.get_future().wait();
    asio::co_spawn(io, fernmill::stop_proxy(std::move(*started)), asio::use_future).get();
    stopping = true;
    if (forwarder) {
        const BatchCounts counts = forwarder->stop();
        std::cerr << "fernmill-serve: events=" << counts.events << " batches=" << counts.batches
                  << " json_bytes=" << counts.bytes << " lagged=" << counts.lagged << "\n";
    } else {
        printer.join();
    }
    return finish(0);
}
