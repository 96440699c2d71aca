/*
 * Ensures each page call gets one answer. Resolver copies share one State, whose atomic done flag
 * lets the first resolve or reject pass its reply to the sink and makes later calls return false.
 * When the last copy goes away unanswered, the State destructor rejects the call with a fixed
 * text.
 */
#include "shell/call.hpp"

namespace shell {

struct Resolver::State {
    State(std::string command, std::unique_ptr<ReplySink> sink)
        : command(std::move(command)), sink(std::move(sink)) {}

    ~State() {
        // exchange lets an earlier answer win over the destructor, so the sink never receives a
        // second reply.
        if (!done.exchange(true)) {
            sink->deliver(false, "command " + command + " ended without an answer");
        }
    }

    bool answer(bool ok, std::string text) {
        if (done.exchange(true)) {
            return false;
        }
        sink->deliver(ok, std::move(text));
        return true;
    }

    std::atomic<bool> done{false};
    std::string command;
    std::unique_ptr<ReplySink> sink;
};

Resolver::Resolver(std::string command, std::unique_ptr<ReplySink> sink)
    : state_(std::make_shared<State>(std::move(command), std::move(sink))) {}

bool Resolver::resolve(std::string json_text) const {
    return state_->answer(true, std::move(json_text));
}

bool Resolver::resolve_json(const nlohmann::json& value) const {
    // Compact dump; invalid UTF-8 inside strings is replaced rather than throwing.
    return resolve(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Resolver::reject(std::string error_text) const {
    return state_->answer(false, std::move(error_text));
}

bool Resolver::answered() const {
    return state_->done.load();
}

}  // namespace shell
