// bench-memory [EXCHANGES] [FRAMES]: fills a store the way the capture fills it (500 streamed
// exchanges of 20,000 events of about 150 bytes by default, each chunk framed, decoded and
// recorded, with a receiver taking every event as the forwarder does) and prints the process's
// resident memory against the bytes the records hold.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fernmill/capture.hpp"
#include "fernmill/store.hpp"
#include "workload.hpp"

namespace {

using namespace fernmill;

// Resident set size in bytes, from /proc.
std::size_t rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        }
    }
    return 0;
}

// The text bytes an exchange holds: what a user could read out of it.
std::size_t held_bytes(const Exchange& e) {
    std::size_t n = e.method.size() + e.path.size() + e.upstream_url.size() +
                    e.request_body.size() + (e.route ? e.route->size() : 0) +
                    (e.request_model ? e.request_model->size() : 0) +
                    (e.content_type ? e.content_type->size() : 0) + (e.error ? e.error->size() : 0);
    for (const auto* list : {&e.request_headers, &e.response_headers}) {
        for (const auto& [name, value] : *list) {
            n += name.size() + value.size();
        }
    }
    const Assembled& a = e.assembled;
    n += (a.model ? a.model->size() : 0) + a.text.size() + a.reasoning.size() +
         (a.stop_reason ? a.stop_reason->size() : 0);
    for (const auto& call : a.tool_calls) {
        n += call.arguments.size() + (call.id ? call.id->size() : 0) +
             (call.name ? call.name->size() : 0);
    }
    for (const auto& error : a.errors) {
        n += error.size();
    }
    for (const auto& frame : e.frames) {
        n += frame.raw.size() + sizeof frame.t_ms;
    }
    n += e.marks.size() * (sizeof(double) + sizeof(std::uint32_t));
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t exchanges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
    const std::size_t frames = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : max_frames;
    const std::size_t baseline = rss_bytes();

    auto store = ExchangeStore::create(500);
    auto receiver = store->subscribe();
    std::string chunk;
    for (std::size_t x = 0; x < exchanges; ++x) {
        RequestInfo info{"POST",
                         "/openai/v1/chat/completions",
                         "https://api.openai.com/v1/chat/completions",
                         {{"content-type", "application/json"},
                          {"authorization",
                           "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                           "0000"}},
                         std::string(bench::request_body),
                         "openai"};
        Capture capture = begin_exchange(store, std::move(info), Clock::now());
        capture.on_response_headers(200, {{"content-type", "text/event-stream"}});
        for (std::size_t i = 0; i < frames; ++i) {
            chunk.clear();
            bench::append_event(chunk, i, bench::now_ns(), 150);
            capture.on_chunk(chunk);
            while (receiver.try_recv()) {
            }
        }
        capture.finish(capture_end::Ended{});
        while (receiver.try_recv()) {
        }
    }

    // Read before the copies below, which the allocator keeps around.
    const std::size_t rss = rss_bytes();
    std::size_t held = 0;
    std::size_t frame_count = 0;
    for (const auto& summary : store->list()) {
        auto e = store->get(summary.id);
        held += held_bytes(*e);
        frame_count += e->frames.size();
    }
    const double mb = 1024.0 * 1024.0;
    const double limit = 2.0 * static_cast<double>(held) + 30.0 * mb;
    std::printf(
        "exchanges=%zu frames=%zu held_mb=%.1f rss_mb=%.1f baseline_mb=%.1f ratio=%.2f "
        "limit_mb=%.1f within=%s\n",
        store->list().size(), frame_count, static_cast<double>(held) / mb,
        static_cast<double>(rss) / mb, static_cast<double>(baseline) / mb,
        static_cast<double>(rss) / static_cast<double>(held ? held : 1), limit / mb,
        static_cast<double>(rss) <= limit ? "yes" : "no");
}
