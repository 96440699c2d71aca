/*
 * Runs one function on a POSIX thread created with a chosen stack size and joins it straight away.
 * The function and any exception it throws travel in a Job that lives on the caller's stack, which
 * the join keeps valid; the exception is rethrown on the caller's thread.
 */
#include "tarnwick/thread_stack.hpp"

#include <pthread.h>

#include <cstring>
#include <string>

namespace tarnwick {
namespace {

struct Job {
    std::function<void()> body;
    std::exception_ptr failure;
};

// Every exception is caught so none escapes the thread's start function; the caller rethrows it
// after the join.
void* run_job(void* data) {
    auto* job = static_cast<Job*>(data);
    try {
        job->body();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

// 8388608 bytes divide evenly into MiB and give "8MiB"; 1000 bytes give "1000 byte".
std::string size_text(std::size_t bytes) {
    constexpr std::size_t mib = 1024 * 1024;
    if (bytes % mib == 0) {
        return std::to_string(bytes / mib) + "MiB";
    }
    return std::to_string(bytes) + " byte";
}

}  // namespace

std::string thread_failure_text(std::size_t stack_bytes, int error_number) {
    return "unable to create thread with " + size_text(stack_bytes) +
           " stack: " + std::strerror(error_number);
}

shell::Result<void> run_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    Job job{std::move(body), nullptr};
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    pthread_t thread{};
    // rc holds the error number of the first step that failed, which becomes the strerror text.
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, stack_bytes);
        if (rc == 0) {
            rc = pthread_create(&thread, &attr, &run_job, &job);
        }
        // The attribute object is destroyed whether or not the thread was created.
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        return shell::Error{thread_failure_text(stack_bytes, rc)};
    }
    pthread_join(thread, nullptr);
    if (job.failure) {
        std::rethrow_exception(job.failure);
    }
    return {};
}

}  // namespace tarnwick
