/*
 * Both pulls, awaited and ready, pass each item through record before returning it, so the capture
 * sees exactly the client's sequence; an error or end item finishes the capture once and clears
 * it, after which record ignores everything.
 */
#include "capture_stream.hpp"

#include "fernmill/text.hpp"

namespace fernmill {

boost::asio::awaitable<BodyItem> CaptureStream::next() {
    BodyItem item = co_await inner_->next();
    record(item);
    co_return item;
}

std::optional<BodyItem> CaptureStream::next_ready() {
    std::optional<BodyItem> item = inner_->next_ready();
    if (item) {
        record(*item);
    }
    return item;
}

void CaptureStream::record(const BodyItem& item) {
    if (!capture_) {
        return;
    }
    if (const auto* chunk = std::get_if<std::string>(&item)) {
        capture_->on_chunk(*chunk);
    } else if (const auto* failure = std::get_if<BodyError>(&item)) {
        capture_->finish(
            capture_end::Failed{"upstream stream error: " + decode_lossy(failure->message)});
        capture_.reset();
    } else {
        // Any item that is neither a chunk nor an error counts as the end of the body.
        capture_->finish(capture_end::Ended{});
        capture_.reset();
    }
}

}  // namespace fernmill
