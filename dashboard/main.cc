// vorlix-dashboard: the reference dashboard as a program. "serve" creates one
// host, prints its token once, and logs every agent message on standard
// output until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/server.h"
#include "dashboard/wire.h"

namespace vorlix::dashboard {
namespace {

constexpr size_t kBodySnippet = 200;

void WriteStdout(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// "127.0.0.1:8080", "[::1]:8080".
Error ParseListen(std::string_view text, ServerOptions& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Errorf("--listen %q: want address:port", text);
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535 || host.empty()) {
    return Errorf("--listen %q: want address:port", text);
  }
  options.address = std::string(host);
  options.port = static_cast<uint16_t>(value);
  return Error();
}

// JSON stays as it is, cut at a character boundary; text with control bytes is quoted.
std::string Readable(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b != 0x7f;
  });
  if (!plain) return Snippet(text, kBodySnippet);
  if (text.size() <= kBodySnippet) return std::string(text);
  size_t cut = kBodySnippet;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// One readable line per message; the target (with its token) is never shown.
std::string Describe(const Message& m) {
  std::string line = Format("%s %s", EndpointName(m.endpoint), m.host.empty() ? "-" : m.host);
  if (!m.channel.empty()) line += Format(" [%s]", m.channel);
  if (m.handshake) return line + " websocket opened";
  const bool frame = m.endpoint == Endpoint::kRpcWebSocket || m.endpoint == Endpoint::kTerminal;
  if (!frame && m.http_method != "POST") line += " " + m.http_method + " " + RedactTarget(m.target);
  if (!m.method.empty()) line += " " + m.method;
  if (m.endpoint == Endpoint::kTransfer || m.binary) {
    return line + Format(" (%d bytes)", m.body.size());
  }
  if (!m.body.empty()) line += " " + Readable(m.body);
  return line;
}

int Serve(const std::string& listen, const std::string& cert, const std::string& key,
          const std::string& discovery_key, const std::string& host_name) {
  ServerOptions options;
  if (Error err = ParseListen(listen, options)) {
    log::Println(err);
    return 2;
  }
  options.tls_cert_file = cert;
  options.tls_key_file = key;
  options.discovery_key = discovery_key;
  options.record_limit = 0;  // the log line is the record
  options.on_message = [](const Message& m) { log::Write(Describe(m)); };
  log::AddSecret(discovery_key);

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Server server(std::move(options));
  Result<HostInfo> host = server.AddHostInfo(host_name);
  if (!host.ok()) {
    log::Println(host.error());
    return 1;
  }
  if (Error err = server.Start()) {
    log::Println(err);
    return 1;
  }
  WriteStdout("host token: " + host->token + "\n");
  log::AddSecret(host->token);
  log::Printf("dashboard: listening on %s, host %q is %s", server.endpoint(), host->name,
              host->uuid);

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  log::Printf("dashboard: signal %d, stopping", signal_number);
  server.Stop();
  return 0;
}

}  // namespace
}  // namespace vorlix::dashboard

int main(int argc, char** argv) {
  using namespace vorlix;
  log::SetSink([](std::string_view line) { dashboard::WriteStdout(line); });
  CLI::App app("Reference dashboard for the agent", "vorlix-dashboard");
  app.require_subcommand(1);
  std::string listen = "127.0.0.1:8080";
  std::string cert;
  std::string key;
  std::string discovery_key;
  std::string host_name = "default";
  CLI::App* serve = app.add_subcommand("serve", "Serve the client endpoints until SIGINT/SIGTERM");
  serve->add_option("--listen", listen, "address:port to listen on")->capture_default_str();
  serve->add_option("--tls-cert", cert, "PEM certificate chain; with --tls-key serves https/wss");
  serve->add_option("--tls-key", key, "PEM private key of --tls-cert");
  serve->add_option("--discovery-key", discovery_key, "key that the registration endpoint takes");
  serve->add_option("--host-name", host_name, "name of the host created at start")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    return dashboard::Serve(listen, cert, key, discovery_key, host_name);
  } catch (const std::exception& e) {
    log::Printf("dashboard: %s", e.what());
    return 1;
  }
}
