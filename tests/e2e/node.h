// Running the real pelorin-store binary for end-to-end tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace pelorin::e2e {

using Env = std::map<std::string, std::string>;

// The environment of a node with a fresh root, the test certificates and a
// free store port; tests change entries before Start.
struct NodeConfig {
  Env env;
  int port = 0;
  int public_port = 0;
};
NodeConfig DefaultConfig(const std::string& root);

// Starts the node and waits until its store port (and public port, when
// configured) accepts connections. Fails the test when it does not.
std::unique_ptr<testsupport::Process> StartNode(const NodeConfig& cfg);

// Runs the node to its exit (for start-up failures), bounded in time.
struct Outcome {
  int status = -1;
  std::string out, err;
};
Outcome RunNode(const Env& env, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The records of a JSON log, one per line, with the "time" member removed.
std::vector<std::string> RecordsWithoutTime(const std::string& log);

// A request to the store listener with the test client certificate.
testsupport::HttpRequest StoreRequest(int port, const std::string& method, const std::string& target, bool http2);

}  // namespace pelorin::e2e
