/*
 * Starts the store binary with an environment map and talks to it over mutual TLS using the shared
 * test certificates. A config is built first, with a free loopback port, the given root and the
 * certificate paths, and tests may edit its env. It is then passed either to a starter that waits
 * for the listening ports or to a runner that waits for the process to exit. Log output is made
 * comparable by stripping the leading time member from each JSON record.
 */
#include "tests/e2e/node.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace pelorin::e2e {

using testsupport::TestCerts;

NodeConfig DefaultConfig(const std::string& root) {
  NodeConfig cfg;
  cfg.port = testsupport::FreePort();
  cfg.env = {
      {"PELORIN_STORE_ADDR", "127.0.0.1:" + std::to_string(cfg.port)},
      {"PELORIN_STORE_ROOT", root},
      {"PELORIN_STORE_CERT", TestCerts().Path("server.pem")},
      {"PELORIN_STORE_KEY", TestCerts().Path("server-key.pem")},
      {"PELORIN_STORE_CA", TestCerts().Path("ca.pem")},
  };
  return cfg;
}

std::unique_ptr<testsupport::Process> StartNode(const NodeConfig& cfg) {
  std::vector<std::pair<std::string, std::string>> env(cfg.env.begin(), cfg.env.end());
  auto p = testsupport::Process::Start(testsupport::StoreBinary(), env);
  // The public port is waited for only when it is non-zero. The two waits have separate 20 s
  // limits, so a failed start can take up to 40 s to be reported.
  const bool up = testsupport::WaitForPort(cfg.port, std::chrono::seconds(20)) &&
                  (cfg.public_port == 0 || testsupport::WaitForPort(cfg.public_port, std::chrono::seconds(20)));
  EXPECT_TRUE(up) << "node did not start; stdout:\n" << p->Stdout() << "\nstderr:\n" << p->Stderr();
  return p;
}

Outcome RunNode(const Env& env, std::chrono::milliseconds timeout) {
  std::vector<std::pair<std::string, std::string>> e(env.begin(), env.end());
  auto p = testsupport::Process::Start(testsupport::StoreBinary(), e);
  Outcome o;
  const auto st = p->Wait(timeout);
  EXPECT_TRUE(st.has_value()) << "node still running";
  // A node still running at the timeout gets status -1, alongside the failed expectation.
  o.status = st.value_or(-1);
  o.out = p->Stdout();
  o.err = p->Stderr();
  return o;
}

std::vector<std::string> RecordsWithoutTime(const std::string& log) {
  // Only a leading time member is removed: {"time":"…","level":… becomes {"level":…. Lines without
  // one, such as text-format lines, pass through unchanged.
  static const std::regex kTime(R"re(^\{"time":"[^"]*",)re");
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) out.push_back(std::regex_replace(line, kTime, "{"));
  return out;
}

testsupport::HttpRequest StoreRequest(int port, const std::string& method, const std::string& target, bool http2) {
  testsupport::HttpRequest r;
  r.method = method;
  r.url = "https://localhost:" + std::to_string(port) + target;
  r.http2 = http2;
  r.ca = TestCerts().Path("ca.pem");
  r.cert = TestCerts().Path("client.pem");
  r.key = TestCerts().Path("client-key.pem");
  return r;
}

}  // namespace pelorin::e2e
