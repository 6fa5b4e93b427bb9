// dnsmasq on 127.0.0.1 answering "vorlix-test.example" with 127.0.0.1 and
// nothing else (no upstream, no hosts file).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/dns/helper_process.h"
#include "net/dns/resolver.h"

namespace vorlix::testing {

inline constexpr char kTestDomain[] = "vorlix-test.example";

class LocalDNSServer {
 public:
  // Empty text when it runs; otherwise why the test must be skipped.
  std::string Start() {
    auto program = FindProgram("dnsmasq");
    if (!program) return "dnsmasq is not installed (./dev.sh deps installs it)";
    if (dir_.path().empty()) return "no temporary directory";
    // The port is chosen before dnsmasq binds it, so something else can take it in between. A new
    // attempt picks a new port.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreeLoopbackPort();
      // Staying in the foreground keeps dnsmasq as the direct child, which process_ can then watch
      // and stop.
      std::vector<std::string> argv = {*program,
                                       "--keep-in-foreground",
                                       "--conf-file=/dev/null",
                                       "--pid-file=",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "--address=/vorlix-test.example/127.0.0.1",
                                       "--port=" + std::to_string(port_),
                                       "--listen-address=127.0.0.1",
                                       "--bind-interfaces",
                                       "--log-facility=-"};
      if (!process_.Start(argv, dir_.file("dnsmasq.log"))) return "cannot start dnsmasq";
      if (waitUntilAnswering()) return "";
      process_.Stop();
    }
    return "dnsmasq did not come up: " + ReadFile(dir_.file("dnsmasq.log"));
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Asks for the test name itself, so success means the address rule works and not just that the
  // port is open. One attempt waits about 20 seconds at most, in lookups of up to 500 ms.
  bool waitUntilAnswering() {
    auto resolver = dns::newCustomResolver(address(), {});
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      // A child that has exited, for instance because its port was taken, ends the wait at once.
      if (!process_.Running()) return false;
      auto answer = resolver->LookupHost(
          kTestDomain, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
      if (answer.ok()) return true;
    }
    return false;
  }

  // Declared before process_ so that it is destroyed after it: the directory outlives the child
  // that logs into it.
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace vorlix::testing
