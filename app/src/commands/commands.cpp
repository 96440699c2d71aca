/*
 * Routes the page's command calls by name: the three store commands are answered at once on the
 * calling thread, and the four proxy commands are moved into a coroutine spawned on the shell's
 * runtime. Every handler first fetches the managed AppState and rejects the call when it is not
 * available, then reads its arguments, and ends by resolving with JSON text or rejecting with the
 * error. The task commands share `answer`, which turns a ProxyStatus result into the reply.
 */
#include "tarnwick/commands.hpp"

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fernmill/config_json.hpp"
#include "fernmill/record_json.hpp"
#include "shell/runtime.hpp"
#include "tarnwick/app_state.hpp"
#include "tarnwick/proxy_commands.hpp"

namespace tarnwick {
namespace {

using boost::asio::awaitable;

// The "routes" argument is parsed by fernmill's routes_from_value; its error text becomes the
// shell error, so a malformed list is rejected before any check of prefixes or upstreams.
shell::Result<std::vector<fernmill::Route>> read_routes(const shell::Call& call) {
    return call.args().get_with<std::vector<fernmill::Route>>(
        "routes", [](const nlohmann::json& value) -> shell::Result<std::vector<fernmill::Route>> {
            boost::system::result<std::vector<fernmill::Route>, std::string> routes =
                fernmill::routes_from_value(value);
            if (!routes) {
                return shell::Error{routes.error()};
            }
            return std::move(*routes);
        });
}

// Exactly one reply is sent: a reject carrying the error, or a resolve with the status record as
// JSON.
void answer(const shell::Call& call, const shell::Result<ProxyStatus>& status) {
    if (!call.reject_on_error(status)) {
        call.resolve(status->to_json());
    }
}

void get_exchange(const shell::Call& call) {
    auto state = call.state<AppState>();
    if (call.reject_on_error(state)) {
        return;
    }
    // The id is read as an unsigned 64-bit number; a missing or mistyped argument rejects the call
    // before the store is touched.
    auto id = call.arg<std::uint64_t>("id");
    if (call.reject_on_error(id)) {
        return;
    }
    // The copy is taken under the store's lock; its text is written after the lock is released.
    call.resolve(fernmill::to_json((*state)->store->get(*id)));
}

void list_exchanges(const shell::Call& call) {
    auto state = call.state<AppState>();
    if (call.reject_on_error(state)) {
        return;
    }
    // The list is held in a named vector so that the span given to to_json points at storage that
    // lives through the call.
    const std::vector<fernmill::ExchangeSummary> summaries = (*state)->store->list();
    call.resolve(fernmill::to_json(std::span<const fernmill::ExchangeSummary>(summaries)));
}

void clear_exchanges(const shell::Call& call) {
    auto state = call.state<AppState>();
    if (call.reject_on_error(state)) {
        return;
    }
    (*state)->store->clear();
    // Clearing has no result to give, so the reply is the JSON literal null.
    call.resolve("null");
}

// The arguments are read inside the task, so even their errors are answered from it.
awaitable<void> run_task_command(shell::Call call) {
    auto state = call.state<AppState>();
    if (call.reject_on_error(state)) {
        co_return;
    }
    // The reference points into the task's own copy of the call, which the coroutine frame keeps
    // alive across every co_await below.
    const std::string& name = call.command();
    if (name == "get_status") {
        // get_status cannot fail, so its record is resolved directly instead of going through
        // `answer`.
        ProxyStatus status = co_await get_status(*state);
        call.resolve(status.to_json());
    } else if (name == "set_port") {
        auto port = call.arg<std::uint16_t>("port");
        if (call.reject_on_error(port)) {
            co_return;
        }
        shell::Result<ProxyStatus> status = co_await set_port(*state, *port);
        answer(call, status);
    } else if (name == "set_routes") {
        auto routes = read_routes(call);
        if (call.reject_on_error(routes)) {
            co_return;
        }
        // The parsed list is moved out of the result into the command, which takes it by value.
        shell::Result<ProxyStatus> status = co_await set_routes(*state, std::move(routes).value());
        answer(call, status);
    } else if (name == "reset_routes") {
        shell::Result<ProxyStatus> status = co_await reset_routes(*state);
        answer(call, status);
    }
}

}  // namespace

// Names are compared as string views, byte for byte; false hands the call back to the shell
// untouched.
bool invoke_handler(shell::Call& call) {
    const std::string_view name = call.command();
    if (name == "get_exchange") {
        get_exchange(call);
    } else if (name == "list_exchanges") {
        list_exchanges(call);
    } else if (name == "clear_exchanges") {
        clear_exchanges(call);
    } else if (name == "get_status" || name == "set_port" || name == "set_routes" ||
               name == "reset_routes") {
        // The call is moved into the task, so the caller's object is left moved-from and the reply
        // comes later from the runtime.
        shell::runtime::spawn(run_task_command(std::move(call)));
    } else {
        return false;
    }
    return true;
}

}  // namespace tarnwick
