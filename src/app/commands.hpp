#pragma once
#include "core/dispatcher.hpp"

namespace qd::app {

// Every module's commands, in one place: the only code that knows all modules.
void register_all_commands(Dispatcher& dispatcher);

}  // namespace qd::app
