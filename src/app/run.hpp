#pragma once

namespace qd::app {

// The single entry point: builds the shell from the manifest, runs the event loop, and returns
// the exit code the process ends with.
int run(int argc, char** argv);

}  // namespace qd::app
