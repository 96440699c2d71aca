// The body of a relayed response: every upstream chunk goes to the capture first, then to the
// client unchanged.
#pragma once

#include <memory>
#include <optional>

#include "fernmill/capture.hpp"
#include "fernmill/http_server.hpp"
#include "fernmill/upstream_client.hpp"

namespace fernmill {

// Destroying the stream while its capture is present (the client went away, or the reply was
// abandoned) drops the capture, which ends the exchange as cancelled.
class CaptureStream final : public http::BodySource {
  public:
    CaptureStream(Capture capture, std::unique_ptr<UpstreamResponse> inner)
        : capture_(std::move(capture)), inner_(std::move(inner)) {}

    boost::asio::awaitable<BodyItem> next() override;
    std::optional<BodyItem> next_ready() override;

  private:
    void record(const BodyItem& item);

    std::optional<Capture> capture_;  // present until the upstream body ends or fails
    std::unique_ptr<UpstreamResponse> inner_;
};

}  // namespace fernmill
