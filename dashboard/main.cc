// vorlix-dashboard: the reference dashboard as a program. "serve" runs it on
// the SQLite store in --data until SIGINT or SIGTERM; the other commands
// change that store, also while "serve" runs on it.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "common/format.h"
#include "common/log.h"
#include "common/whole_file.h"
#include "dashboard/app/alerts/engine.h"
#include "dashboard/app/alerts/message.h"
#include "dashboard/app/alerts/routes.h"
#include "dashboard/app/alerts/channels_api.h"
#include "dashboard/app/app.h"
#include "dashboard/app/housekeeping.h"
#include "dashboard/app/ingest.h"
#include "dashboard/app/remote/remote.h"
#include "dashboard/auth/auth.h"
#include "dashboard/server/server.h"
#include "dashboard/store/store.h"
#include "dashboard/server/wire.h"

namespace vorlix::dashboard {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxKeyFile = 4096;
// Stored as the peer of audit entries made by commands, which have no client address.
constexpr std::string_view kCommandLine = "command line";

// Writes all of data, since write may take only a part of it. An error other than EINTR ends the
// loop silently: this is also the log sink that main installs, so a failure here could not be
// logged.
void WriteStdout(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    // Must come before the n <= 0 test, which would otherwise give up on a mere interruption.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A failure of a command: one line on standard error.
int Fail(const Error& err) {
  // Goes straight to standard error, not through the log, whose sink is standard output. The
  // result is always 1, so a command can end with "return Fail(err)".
  const std::string line = "vorlix-dashboard: " + err.message() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

// "127.0.0.1:8080", "[::1]:8080".
Error ParseListen(std::string_view text, ServerOptions& options) {
  // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:8080"
  // splits at index 5 into "[::1]" and "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Errorf("--listen %q: want address:port", text);
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // The brackets only delimit the address and are not part of it. "[]" becomes an empty host,
  // which is rejected below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so end must be the end of the text:
  // "80x" fails here, and an empty port sets ec. The range is checked before the cast to 16 bits,
  // which would turn 70000 into 4464. Port 0 is accepted.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535 || host.empty()) {
    return Errorf("--listen %q: want address:port", text);
  }
  options.address = std::string(host);
  options.port = static_cast<uint16_t>(value);
  return Error();
}

// Creates the data directory (owner only) when missing, then opens the store.
Result<std::unique_ptr<store::Store>> OpenStore(const std::string& dir) {
  std::error_code ec;
  // An existing directory keeps its mode; only one created here is set to 0700. If exists itself
  // fails it yields false, and create_directories then reports the problem.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Errorf("failed to create the data directory %s: %s", dir, ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  return store::Store::Open(dir);
}

// Called after the change has been made, so a failure to record it is only logged and the command
// still succeeds. host_uuid is empty for actions that concern no host.
void AuditCommand(store::Store& store, std::string host_uuid, std::string action,
                  std::string detail) {
  store::AuditEntry entry;
  entry.time = app::NowMillis();
  entry.host_uuid = std::move(host_uuid);
  entry.action = std::move(action);
  entry.detail = std::move(detail);
  entry.peer = std::string(kCommandLine);
  if (Error err = store.AddAudit(entry)) log::Println("[warn] audit:", err);
}

// The bundle in the build tree when the program runs from there, else the
// installed one; empty when there is neither.
std::string DefaultUiDir() {
  std::error_code ec;
  // The link gives the running program's own path, whatever the working directory. For a program
  // at /b/vorlix-dashboard the first candidate is /b/dashboard/ui/dist.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path built = exe.parent_path() / "dashboard" / "ui" / "dist";
    if (fs::exists(built / "index.html", ec)) return built.string();
  }
  const fs::path installed = VORLIX_DASHBOARD_UI_DIR;
  if (fs::exists(installed / "index.html", ec)) return installed.string();
  return {};
}

// Returns only the digest of the key. A read error and a missing file come back differently from
// ReadRegularFile, as an error and as an empty optional, and both end in an error here.
Result<Digest> ReadKeyFile(const std::string& path) {
  Result<std::optional<std::string>> text = ReadRegularFile(path, kMaxKeyFile);
  if (!text.ok()) return Error::Wrap("failed to read the discovery key file", text.error());
  if (!text->has_value()) return Errorf("failed to read the discovery key file: %s is missing", path);
  // A view into text, so trimming copies nothing. White space at both ends is dropped so that a
  // final newline in the file does not change the digest.
  std::string_view key = **text;
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.remove_prefix(1);
  // Measured after trimming, so padding with blanks does not help a short key.
  if (key.size() < 16) return Errorf("the discovery key in %s is shorter than 16 bytes", path);
  log::AddSecret(std::string(key));
  return SecretDigest(key);
}

// What the options of "serve" are parsed into. The numeric defaults are read from ServerOptions
// and auth::Options, so the help text shows the values those types really use.
struct ServeArgs {
  std::string listen = "127.0.0.1:8080";
  std::string data;
  std::string ui;
  std::string cert;
  std::string key;
  std::string discovery_key_file;
  size_t max_connections = ServerOptions{}.max_connections;
  size_t max_connections_per_address = ServerOptions{}.max_connections_per_address;
  int login_failures_per_address = auth::Options{}.address_free_failures;
  bool channels_allow_loopback = false;
  std::string public_url;
};

// Runs in phases: check the arguments, open the store, build the components, restore state, start,
// wait for a signal, stop. Bad arguments thus fail before the data directory is touched.
// Components refer to each other by reference, so the order of the declarations matters: what is
// used is declared before its user and destroyed after it.
int Serve(const ServeArgs& args) {
  ServerOptions options;
  if (Error err = ParseListen(args.listen, options)) return Fail(err);
  options.tls_cert_file = args.cert;
  options.tls_key_file = args.key;
  options.max_connections = args.max_connections;
  options.max_connections_per_address = args.max_connections_per_address;
  // hardware_concurrency may return 0 when the count is unknown, which gives 2 threads here; 32
  // cores give 8.
  options.threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  // Browser requests may wait for an agent (a task's result, a file
  // operation): enough workers that a few waiting pages leave the rest free.
  options.web_workers = 64;
  // Stays empty without a key file; the housekeeper is then given no fixed digest.
  std::optional<Digest> key_digest;
  if (!args.discovery_key_file.empty()) {
    Result<Digest> digest = ReadKeyFile(args.discovery_key_file);
    if (!digest.ok()) return Fail(digest.error());
    key_digest = *digest;
  }
  std::string public_url;
  if (!args.public_url.empty()) {
    Result<std::string> parsed = alerts::ParsePublicUrl(args.public_url);
    if (!parsed.ok()) return Fail(parsed.error());
    public_url = *parsed;
  }
  std::string ui = args.ui.empty() ? DefaultUiDir() : args.ui;
  // Only a directory named by the operator must hold a UI. When the default lookup finds nothing,
  // ui stays empty and the server runs without one.
  if (!args.ui.empty() && !fs::exists(fs::path(ui) / "index.html")) {
    return Fail(Errorf("--ui %s: no index.html there", ui));
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them. A signal that arrives during
  // start-up stays pending, and sigwait picks it up once everything runs.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Owns the store that nearly everything below refers to, so it has to be declared ahead of them.
  Result<std::unique_ptr<store::Store>> opened = OpenStore(args.data);
  if (!opened.ok()) return Fail(opened.error());
  store::Store& store = **opened;
  auth::Options auth_options;
  // A negative count becomes 0, which turns the lock-out per address off.
  auth_options.address_free_failures = std::max(args.login_failures_per_address, 0);
  auth::Auth auth(store, auth_options);
  Result<std::optional<std::string>> admin = auth.EnsureAdmin();
  if (!admin.ok()) return Fail(admin.error());
  if (admin->has_value()) {
    // Registered with the log as a secret before it is shown. The password is then written
    // directly and not as a log line, because this is the only time it is available in clear.
    log::AddSecret(**admin);
    WriteStdout("admin password: " + **admin + "\n");
  }

  MessageBus bus;
  // Alerts go out through the channels' delivery queue.
  Result<std::unique_ptr<alerts::Delivery>> notifier = alerts::OpenDelivery(
      store, {args.data, args.channels_allow_loopback, options.port, public_url});
  if (!notifier.ok()) return Fail(notifier.error());
  alerts::Delivery& delivery = **notifier;
  alerts::EngineOptions engine_options;
  engine_options.base_url = public_url;
  alerts::Engine alerting(store, delivery, engine_options);
  // Done before ingest and the server start, so no report can reach an engine that has not loaded
  // yet.
  if (Error err = alerting.Load(app::NowMillis())) return Fail(err);
  app::IngestOptions ingest_options;
  // The callbacks hold a reference to alerting, which is therefore declared before ingest and
  // stopped after it.
  ingest_options.on_report = [&alerting](const std::string& uuid, const nlohmann::json& report,
                                         store::Millis time) {
    alerting.OnReport(uuid, report, time);
  };
  ingest_options.on_basic_info = [&alerting](const std::string& uuid, const nlohmann::json& info,
                                             store::Millis time) {
    alerting.OnBasicInfo(uuid, info, time);
  };
  app::Ingest ingest(store, bus, ingest_options);
  // Shared, because the server's options keep a reference to the app as well. The server needs the
  // app to be built and the app needs the server, so the app is made first and gets the server's
  // address through Attach.
  auto web = std::make_shared<app::App>(app::AppDeps{store, auth, ingest, bus, &alerting},
                                        app::AppOptions{ui, !args.cert.empty()});
  options.web = web;
  options.on_message = [&bus](const Message& m) { bus.Publish(m); };
  options.on_event = [&store](const EventChange& change) { app::JournalEvent(store, change); };
  options.on_register = [&store](HostInfo& host) { return app::StoreRegisteredHost(store, host); };
  // Takes over options; they must not be read after this line.
  Server server(std::move(options));
  web->Attach(&server);
  remote::RemoteActions remote({server, store, bus, [&alerting](const store::PingResult& r) {
                                  alerting.OnPingResult(r.host_uuid, r.task_id, r.value, r.time);
                                }});
  // All routes are registered before the app and the server start, so no request meets a
  // half-filled router.
  remote.Register(web->router());
  alerts::RegisterRoutes(web->router(), alerting, store);
  alerts::RegisterChannelRoutes(web->router(), store, delivery);
  app::Housekeeper housekeeper(store, server, ingest, {.fixed_discovery_digest = key_digest});

  // Hosts before events: a restored event needs its host.
  if (Error err = housekeeper.Poll()) return Fail(err);
  Result<size_t> restored = app::RestoreEvents(store, server);
  if (!restored.ok()) return Fail(restored.error());
  if (*restored > 0) log::Printf("dashboard: %d queued events restored", *restored);

  // The first error skips the remaining starts, except that web->Start, which reports none, runs
  // in any case. The server comes last, so connections arrive only when all that handles them is
  // running. A failure still goes through the full stop sequence below, so every Stop must cope
  // with a component that was never started.
  Error err = ingest.Start();
  web->Start();
  if (!err) err = remote.Start();
  if (!err) err = housekeeper.Start();
  if (!err) err = delivery.Start();
  if (!err) err = alerting.Start();
  if (!err) err = server.Start();
  if (!err) {
    log::Printf("dashboard: listening on %s, data in %s, %s", server.endpoint(), args.data,
                ui.empty() ? "no web UI" : "web UI from " + ui);
    int signal_number = 0;
    // sigwait returns 0 once it has taken a signal and an error number otherwise, so the loop only
    // repeats failed waits.
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    log::Printf("dashboard: signal %d, stopping", signal_number);
  }
  // Waiting browser requests end first, then the network, then the store's writers.
  remote.Stop();
  housekeeper.Stop();
  server.Stop();
  web->Stop();
  // Each of these feeds the next: ingest calls into alerting, and alerting hands its notifications
  // to delivery. Stopping them in this order leaves none calling one that has already stopped.
  ingest.Stop();
  alerting.Stop();
  delivery.Stop();  // last: what evaluation handed over until now is stored
  // A stop by signal leaves err empty and exits with 0; a failed start is reported only after
  // everything has been stopped.
  return err ? Fail(err) : 0;
}

// The store gets only the digest of the token, so the output of this command is the one place
// where the token can be read.
int HostAdd(const std::string& data, const std::string& name) {
  if (!app::ValidHostName(name)) {
    return Fail(Error::New("a host name is 1 to 128 printable characters"));
  }
  Result<std::unique_ptr<store::Store>> store = OpenStore(data);
  if (!store.ok()) return Fail(store.error());
  Result<std::string> token = auth::NewSecret(32);
  if (!token.ok()) return Fail(token.error());
  Result<std::string> uuid = RandomUuid();
  if (!uuid.ok()) return Fail(uuid.error());
  store::HostRow row;
  row.uuid = *uuid;
  row.name = name;
  row.token_digest = SecretDigest(*token);
  row.created_at = app::NowMillis();
  // There is no lookup beforehand: AddHost itself reports a name that is taken, and only that case
  // gets its own message.
  if (Error err = (*store)->AddHost(row)) {
    if (err.Is(store::kConflict)) return Fail(Errorf("a host named %q exists", name));
    return Fail(err);
  }
  AuditCommand(**store, row.uuid, "host.add", row.name);
  // Printed after the row is stored, so a token that was shown belongs to an existing host. 32
  // random bytes make 64 hex digits.
  WriteStdout("uuid: " + row.uuid + "\ntoken: " + *token + "\n");
  return 0;
}

// Local time to the second, the milliseconds being cut off. Zero or less stands for a host that
// has not been seen.
std::string TimeText(store::Millis ms) {
  if (ms <= 0) return "never";
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int HostList(const std::string& data) {
  Result<std::unique_ptr<store::Store>> store = OpenStore(data);
  if (!store.ok()) return Fail(store.error());
  Result<std::vector<store::HostRow>> hosts = (*store)->Hosts();
  if (!hosts.ok()) return Fail(hosts.error());
  // Starts at the length of "NAME", so width - 4 below cannot wrap around. With a longest name of
  // 12 characters the header gets 10 blanks after "NAME", and the UUID column starts at offset 14
  // in each line.
  size_t width = 4;
  for (const store::HostRow& h : *hosts) width = std::max(width, h.name.size());
  std::string out = "NAME" + std::string(width - 4 + 2, ' ') + Format("%-36s  LAST SEEN\n", "UUID");
  for (const store::HostRow& h : *hosts) {
    out += h.name + std::string(width - h.name.size() + 2, ' ') +
           Format("%-36s  %s\n", h.uuid, TimeText(h.last_seen));
  }
  WriteStdout(out);
  return 0;
}

int HostRemove(const std::string& data, const std::string& name) {
  Result<std::unique_ptr<store::Store>> store = OpenStore(data);
  if (!store.ok()) return Fail(store.error());
  // The name is resolved first because removal and the audit entry both go by UUID, which can no
  // longer be looked up once the host is gone.
  Result<std::optional<store::HostRow>> host = (*store)->HostByName(name);
  if (!host.ok()) return Fail(host.error());
  if (!host->has_value()) return Fail(Errorf("no host named %q", name));
  if (Error err = (*store)->RemoveHost((*host)->uuid)) return Fail(err);
  AuditCommand(**store, (*host)->uuid, "host.remove", name);
  WriteStdout(Format("host %q removed\n", name));
  return 0;
}

// NewDiscoveryKey is given the store and returns the key in clear for printing. The audit entry
// says that a key was set but leaves the key out.
int DiscoveryKeySet(const std::string& data) {
  Result<std::unique_ptr<store::Store>> store = OpenStore(data);
  if (!store.ok()) return Fail(store.error());
  Result<std::string> key = app::NewDiscoveryKey(**store);
  if (!key.ok()) return Fail(key.error());
  AuditCommand(**store, "", "discovery_key.set", "");
  WriteStdout("discovery key: " + *key + "\n");
  return 0;
}

// On a store without an operator EnsureAdmin already makes a fresh password, which is printed as
// it is. Only an existing admin gets a second step with SetPassword.
int AdminPassword(const std::string& data) {
  Result<std::unique_ptr<store::Store>> store = OpenStore(data);
  if (!store.ok()) return Fail(store.error());
  auth::Auth auth(**store);
  Result<std::optional<std::string>> created = auth.EnsureAdmin();
  if (!created.ok()) return Fail(created.error());
  std::string password;
  if (created->has_value()) {
    password = **created;
  } else {
    // 16 bytes is the least NewSecret allows and gives 32 hex digits to type.
    Result<std::string> fresh = auth::NewSecret(16);
    if (!fresh.ok()) return Fail(fresh.error());
    password = *fresh;
    if (Error err = auth.SetPassword("admin", password)) return Fail(err);
  }
  AuditCommand(**store, "", "admin.password", "admin");
  WriteStdout("admin password: " + password + "\n");
  return 0;
}

}  // namespace
}  // namespace vorlix::dashboard

int main(int argc, char** argv) {
  using namespace vorlix;
  // The store holds password hashes and token digests: owner only.
  ::umask(077);
  // Set before anything can log, so log lines and command output share standard output.
  log::SetSink([](std::string_view line) { dashboard::WriteStdout(line); });
  CLI::App app("Reference dashboard for the agent", "vorlix-dashboard");
  app.require_subcommand(1);

  // The options are bound to these variables by reference and filled in by parse, so they have to
  // live until the command has run.
  dashboard::ServeArgs serve_args;
  CLI::App* serve =
      app.add_subcommand("serve", "Serve the agents and the web UI until SIGINT/SIGTERM");
  serve->add_option("--listen", serve_args.listen, "address:port to listen on")
      ->capture_default_str();
  serve->add_option("--data", serve_args.data, "directory of the store")->required();
  serve->add_option("--ui", serve_args.ui, "directory of the web UI's files");
  serve->add_option("--tls-cert", serve_args.cert,
                    "PEM certificate chain; with --tls-key serves https/wss");
  serve->add_option("--tls-key", serve_args.key, "PEM private key of --tls-cert");
  serve->add_option("--discovery-key-file", serve_args.discovery_key_file,
                    "file holding the key agents register with (instead of the stored one)");
  serve->add_option("--max-connections", serve_args.max_connections,
                    "TCP connections at once (0: as many as descriptors allow)")
      ->capture_default_str();
  serve->add_option("--max-connections-per-address", serve_args.max_connections_per_address,
                    "TCP connections at once from one address, an IPv6 /64 counting as one "
                    "(0: no cap)")
      ->capture_default_str();
  serve->add_option("--login-failures-per-address", serve_args.login_failures_per_address,
                    "failed logins from one address before it is locked out for a while "
                    "(0: no lock-out per address)")
      ->capture_default_str();
  serve->add_flag("--channels-allow-loopback", serve_args.channels_allow_loopback,
                  "let notification channels reach loopback and link-local addresses");
  serve->add_option("--public-url", serve_args.public_url,
                    "the dashboard's address as operators reach it (http or https, no query); "
                    "notifications link to host pages under it");

  // Shared by the commands other than "serve". As one command runs per call, only one of the
  // options bound to each variable is used.
  std::string data;
  std::string name;
  CLI::App* host = app.add_subcommand("host", "Add, list or remove hosts");
  host->require_subcommand(1);
  CLI::App* host_add = host->add_subcommand("add", "Add a host and print its token once");
  host_add->add_option("NAME", name, "the host's name")->required();
  host_add->add_option("--data", data, "directory of the store")->required();
  CLI::App* host_list = host->add_subcommand("list", "List the hosts");
  host_list->add_option("--data", data, "directory of the store")->required();
  CLI::App* host_remove = host->add_subcommand("remove", "Remove a host with its history");
  host_remove->add_option("NAME", name, "the host's name")->required();
  host_remove->add_option("--data", data, "directory of the store")->required();

  CLI::App* discovery = app.add_subcommand("discovery-key", "The key agents register with");
  discovery->require_subcommand(1);
  CLI::App* discovery_set =
      discovery->add_subcommand("set", "Make a new discovery key and print it once");
  discovery_set->add_option("--data", data, "directory of the store")->required();

  CLI::App* admin = app.add_subcommand("admin", "The operator \"admin\"");
  admin->require_subcommand(1);
  CLI::App* admin_password =
      admin->add_subcommand("password", "Give admin a new random password and print it once");
  admin_password->add_option("--data", data, "directory of the store")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help arrives here as well: exit prints the help or the error and returns the matching exit
    // code, 0 for help.
    return app.exit(e);
  }
  // Turns exceptions, such as those of the filesystem calls made without an error_code, into the
  // one-line failure of the other errors.
  try {
    if (serve->parsed()) return dashboard::Serve(serve_args);
    if (host_add->parsed()) return dashboard::HostAdd(data, name);
    if (host_list->parsed()) return dashboard::HostList(data);
    if (host_remove->parsed()) return dashboard::HostRemove(data, name);
    if (discovery_set->parsed()) return dashboard::DiscoveryKeySet(data);
    if (admin_password->parsed()) return dashboard::AdminPassword(data);
  } catch (const std::exception& e) {
    return dashboard::Fail(Errorf("%s", e.what()));
  }
  // Not reached in practice, as require_subcommand makes parse fail when no command is given.
  return 2;
}
