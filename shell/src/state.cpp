/*
 * Builds the error text naming the field and command whose state was never registered.
 */
#include "shell/state.hpp"

namespace shell {

std::string StateRegistry::missing_text(std::string_view command, std::string_view field) {
    return "state not managed for field \"" + std::string(field) + "\" on command \"" +
           std::string(command) + "\"; register the state with manage() before the command runs";
}

}  // namespace shell
