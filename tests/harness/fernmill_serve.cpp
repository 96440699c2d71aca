// fernmill-serve BIND PORT ROUTES_FILE: the proxy engine behind a command line, for whole-program
// tests. Prints the bound address as its first line, serves until SIGTERM or SIGINT, then stops
// gracefully and exits 0. A start failure goes to standard error with exit status 1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fernmill/json.hpp"
#include "fernmill/proxy.hpp"
#include "fernmill/store.hpp"

namespace asio = boost::asio;

namespace {

int usage(const std::string& why) {
    std::cerr << "fernmill-serve: " << why << "\nusage: fernmill-serve BIND PORT ROUTES_FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return usage("expected three arguments");
    }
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
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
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
    auto started =
        asio::co_spawn(io, fernmill::start_proxy(std::move(config), store), asio::use_future).get();
    if (!started) {
        std::cerr << started.error() << "\n";
        return finish(1);
    }
    std::cout << fernmill::address_text(started->addr) << std::endl;

    signalled.get_future().wait();
    asio::co_spawn(io, fernmill::stop_proxy(std::move(*started)), asio::use_future).get();
    return finish(0);
}
