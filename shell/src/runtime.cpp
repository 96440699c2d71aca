/*
 * Runs one process-wide Boost.Asio io_context on a pool of at least two threads, created on first
 * use of context() or worker_count(). The work guard keeps run() from returning while the queue is
 * empty, so threads wait for work instead of exiting.
 */
#include "shell/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace shell::runtime {
namespace {

class Pool {
  public:
    Pool() : work_(boost::asio::make_work_guard(context_)) {
        // hardware_concurrency may report 0; the max keeps at least two workers.
        const std::size_t n = std::max(2u, std::thread::hardware_concurrency());
        threads_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            threads_.emplace_back([this] { context_.run(); });
        }
    }

    // Reached only when the process ends normally (the window shell ends it without unwinding).
    ~Pool() {
        // Dropping the guard and stopping the context make each run() return so the joins can
        // finish; handlers not yet run are abandoned.
        work_.reset();
        context_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

}  // namespace

boost::asio::io_context& context() {
    return pool().context_;
}

std::size_t worker_count() {
    return pool().threads_.size();
}

namespace detail {

// Rethrows to reach the message; exceptions not derived from std::exception get a generic line.
void report_detached_failure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "a task on the shared runtime failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "a task on the shared runtime failed\n");
    }
}

}  // namespace detail
}  // namespace shell::runtime
