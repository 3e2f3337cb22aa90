#pragma once
#include "core/dispatcher.hpp"

namespace qd {
class TaskPool;
}

namespace qd::app {

// Every module's commands, in one place: the only code that knows all modules. Work a command
// leaves running after it has answered (an assistant response) goes to `pool`.
void register_all_commands(Dispatcher& dispatcher, TaskPool* pool = nullptr);

}  // namespace qd::app
