// The one consumer of the store's events: the engine's forwarder, handing its batches to the page
// as "proxy-events" and its lag reports as "proxy-resync".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "fernmill/broadcast.hpp"
#include "fernmill/records.hpp"
#include "shell/app.hpp"

namespace tarnwick {

// Runs until the channel closes, emitting to every listener of the application's page: each
// batch's JSON array as the payload of "proxy-events", and null as that of "proxy-resync" when the
// page must read everything again.
boost::asio::awaitable<void> forward_events(
    shell::AppHandle app, fernmill::BroadcastReceiver<fernmill::ProxyEvent> events);

}  // namespace tarnwick
