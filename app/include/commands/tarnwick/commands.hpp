// The page's seven commands: get_exchange, list_exchanges and clear_exchanges answer at once on the
// calling thread; get_status, set_port, set_routes and reset_routes run as tasks on the runtime, so
// the window's loop never waits for a lock, a file or a restart.
#pragma once

#include "shell/call.hpp"

namespace tarnwick {

// True when the call is one of the seven (answered now or by its task); any other name, compared
// byte for byte, is left to the shell.
bool invoke_handler(shell::Call& call);

}  // namespace tarnwick
