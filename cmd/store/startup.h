// Start-up of the storage node: configuration from the environment, the
// logger, storage, TLS material, handlers and listeners, then the wait for
// a signal and the graceful shutdown.
#pragma once

#include <string>

namespace pelorin::cmd {

// The value of the environment variable `name`, or `fallback` when it is
// unset or empty.
std::string envOr(const char* name, const std::string& fallback);

// Runs the node; returns the process's exit status (0 after a signal-driven
// shutdown, 2 for bad logger settings). Start-up failures after the logger
// exists, and a failure of the store listener, end the process at once with
// status 1.
int Run();

}  // namespace pelorin::cmd
