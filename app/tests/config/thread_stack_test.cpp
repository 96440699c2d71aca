/*
 * Checks run_on_thread_with_stack with config_thread_stack. The callable must run on a thread
 * other than the caller's, with a stack of at least 8 MiB. Its value or exception must come back
 * to the caller. A stack size that cannot be had must give an error Result whose text comes from
 * thread_failure_text. own_stack_size reads the running thread's stack size with the GNU
 * pthread_getattr_np extension.
 */
#include "tarnwick/thread_stack.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnwick {
namespace {

// Returns 0 if the attributes cannot be read, so the stack-size check fails instead of passing.
std::size_t own_stack_size() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST(RunOnThreadWithStack, RunsOnANewThreadWithThatStack) {
    const auto caller = std::this_thread::get_id();
    shell::Result<std::pair<std::thread::id, std::size_t>> got = run_on_thread_with_stack(
        config_thread_stack,
        [] { return std::pair(std::this_thread::get_id(), own_stack_size()); });
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_NE(got->first, caller);
    // The new thread reports a stack of at least 8 MiB, which the next test relies on for its 6
    // MiB of locals.
    EXPECT_GE(got->second, 8u * 1024 * 1024);
}

TEST(RunOnThreadWithStack, HasRoomForDeepWork) {
    // 6 MiB of locals fit in the thread's 8 MiB.
    shell::Result<int> got = run_on_thread_with_stack(config_thread_stack, [] {
        // volatile keeps the array from being optimised away. Writing both ends makes the thread
        // really touch 6 MiB of its stack.
        volatile char big[6 * 1024 * 1024];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        return big[0] + big[sizeof big - 1];
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 3);
}

TEST(RunOnThreadWithStack, RethrowsAFailureOnTheCaller) {
    // An exception thrown inside the callable does not come back as an error Result; it is thrown
    // again on the calling thread.
    EXPECT_THROW((void)run_on_thread_with_stack(config_thread_stack,
                                                []() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

TEST(RunOnThreadWithStack, ReportsAThreadThatCannotBeMade) {
    constexpr std::size_t mib = 1024 * 1024;
    // The size is rounded down to whole MiB so that the message shows a MiB count. On a 64-bit
    // system SIZE_MAX / mib is 2^44 - 1; halving and multiplying by mib gives about 2^63 bytes,
    // which no thread can get.
    const std::size_t too_big = SIZE_MAX / mib / 2 * mib;
    shell::Result<int> got = run_on_thread_with_stack(too_big, [] { return 1; });
    ASSERT_FALSE(got);
    EXPECT_EQ(
        got.error().text.rfind(
            "unable to create thread with " + std::to_string(too_big / mib) + "MiB stack: ", 0),
        0u)
        << got.error().text;
}

TEST(RunOnThreadWithStack, TheFailureTextNamesTheSizeAndTheSystemError) {
    // The tests expect a size that is whole MiB to be shown as "8MiB", and any other size, such as
    // 1000, as a byte count. After the size comes the system's text for the errno.
    EXPECT_EQ(thread_failure_text(config_thread_stack, EAGAIN),
              "unable to create thread with 8MiB stack: Resource temporarily unavailable");
    EXPECT_EQ(thread_failure_text(1000, EINVAL),
              "unable to create thread with 1000 byte stack: Invalid argument");
}

}  // namespace
}  // namespace tarnwick
