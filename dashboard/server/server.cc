// dashboard::Server: the public face over Server::Impl.
#include "dashboard/server/server.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/server/impl.h"

namespace vorlix::dashboard {

std::string_view EndpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::kRpcWebSocket:
      return "rpc-ws";
    case Endpoint::kRpcPost:
      return "rpc-post";
    case Endpoint::kTerminal:
      return "terminal";
    case Endpoint::kTransfer:
      return "transfer";
    case Endpoint::kRegister:
      return "register";
    case Endpoint::kOther:
      break;
  }
  return "other";
}

// Scans in list order, so a repeated header yields its first value. An absent header and one with
// an empty value look the same to the caller.
std::string Message::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return {};
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Impl is held by shared_ptr and may outlive this object, so the stop is explicit and does not
// wait for ~Impl.
Server::~Server() { impl_->Stop(); }

Error Server::Start() { return impl_->Start(); }

void Server::Stop() { impl_->Stop(); }

uint16_t Server::port() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->port_;
}

std::string Server::endpoint() const {
  const bool tls = !impl_->options.tls_cert_file.empty();
  std::string host = impl_->options.address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return Format("%s://%s:%d", tls ? "https" : "http", host, port());
}

Result<HostInfo> Server::AddHostInfo(const std::string& name) { return impl_->AddHost(name); }

std::string Server::AddHost(const std::string& name) {
  Result<HostInfo> host = impl_->AddHost(name);
  if (!host.ok()) {
    log::Println("dashboard:", host.error());
    return {};
  }
  return host->token;
}

// Copies under the lock, so the list is a snapshot. Hosts that came through AddKnownHost carry an
// empty token here, as just its digest was given.
std::vector<HostInfo> Server::Hosts() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  std::vector<HostInfo> out;
  for (const auto& host : impl_->hosts_) out.push_back(host->info);
  return out;
}

Result<std::string> Server::QueueHostEvent(std::string_view host_uuid, std::string_view method,
                                           std::string_view params_json) {
  // An empty uuid has to stop here: FindHostLocked(HostRef) takes it as a sign to look the host up
  // by token instead.
  if (host_uuid.empty()) return Error::New("queue event: unknown host");
  return impl_->QueueEvent(HostRef::Uuid(host_uuid), method, params_json);
}

Error Server::AddKnownHost(const std::string& name, const std::string& uuid,
                           const Digest& token_digest) {
  return impl_->InsertHost({name, uuid, {}}, token_digest);
}

void Server::SetDiscoveryKeyDigest(std::optional<Digest> digest) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->discovery_digest_ = digest;
}

// Unlike QueueEvent, this journals no kQueued for the event. One whose expiry has passed is
// accepted, then removed at once by DropExpiredLocked and journalled as kDropped.
Error Server::RestoreEvent(const std::string& host_uuid, const std::string& event_id,
                           std::string_view method, std::string_view params_json,
                           std::chrono::system_clock::time_point created,
                           std::chrono::system_clock::time_point expires, bool handed_out) {
  if (event_id.empty() || method.empty()) {
    return Error::New("restore event: an id and a method are required");
  }
  json params;
  if (!params_json.empty()) {
    params = json::parse(params_json, nullptr, false);
    if (params.is_discarded()) return Errorf("restore event %q: params are not JSON", event_id);
  }
  std::unique_lock<std::mutex> lock(impl_->mu_);
  Impl::Host* host = impl_->HostByUuidLocked(host_uuid);
  if (host == nullptr) return Errorf("restore event %q: unknown host", event_id);
  // The id must be new across the whole table, not just for this host, so the events of the other
  // hosts are searched too.
  for (const auto& h : impl_->hosts_) {
    for (const Impl::Event& e : h->events) {
      if (e.id == event_id) return Errorf("restore event %q: already queued", event_id);
    }
  }
  Impl::Event event;
  event.id = event_id;
  event.method = std::string(method);
  event.params = std::move(params);
  event.created = created;
  event.expires = expires;
  event.state = handed_out ? Impl::Event::State::kHandedOut : Impl::Event::State::kQueued;
  // Announces the terminal again, as QueueEvent does; without it TerminalAnnounced would answer
  // false for a request made before the restart.
  if (event.method == "agent.terminal.request" && event.params.is_object()) {
    const auto it = event.params.find("request_id");
    if (it != event.params.end() && it->is_string()) {
      host->terminal_ids.insert(it->get<std::string>());
    }
  }
  host->events.push_back(std::move(event));
  Impl::Deferred deferred;
  impl_->DropExpiredLocked(*host, deferred);
  impl_->PushQueuedLocked(*host, deferred);
  ++impl_->version_;
  impl_->changed_.notify_all();
  impl_->Finish(lock, deferred);
  return Error();
}

Error Server::RemoveHost(std::string_view host_uuid) {
  // Strong references keep the sockets alive past the erase of the host, so that they can be
  // closed once mu_ is free.
  std::vector<std::shared_ptr<Socket>> sockets;
  {
    std::unique_lock<std::mutex> lock(impl_->mu_);
    auto it = std::find_if(impl_->hosts_.begin(), impl_->hosts_.end(),
                           [&](const auto& h) { return h->info.uuid == host_uuid; });
    if (it == impl_->hosts_.end()) return Errorf("remove host: unknown host %q", host_uuid);
    for (const auto& weak : (*it)->sockets) {
      if (auto socket = weak.lock()) sockets.push_back(std::move(socket));
    }
    // Woken pulls that ask again through AnswerRpc no longer find the host and get its 401 instead
    // of waiting out the hold time.
    impl_->WakePullsLocked(**it);
    std::erase_if(impl_->transfers_, [&](const auto& t) { return t.second.host_uuid == host_uuid; });
    Impl::Deferred deferred;
    // Noted before the erase, which destroys the events. Those in kPushing count as dropped too;
    // their later EventPushed finds no host and returns.
    for (const Impl::Event& e : (*it)->events) {
      impl_->NoteLocked(deferred, EventChange::Kind::kDropped, (*it)->info.uuid, e);
    }
    impl_->hosts_.erase(it);
    ++impl_->version_;
    impl_->changed_.notify_all();
    impl_->Finish(lock, deferred);
  }
  // Outside the lock: closing may call back into the state.
  for (const auto& socket : sockets) socket->Close();
  return Error();
}

// The lists hold weak pointers that may be stale, so a non-empty list proves nothing; one live
// entry in either is enough.
bool Server::HostConnected(std::string_view host_uuid) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  for (const auto& host : impl_->hosts_) {
    if (host->info.uuid != host_uuid) continue;
    for (const auto& weak : host->sockets) {
      if (!weak.expired()) return true;
    }
    for (const auto& weak : host->pulls) {
      if (!weak.expired()) return true;
    }
  }
  return false;
}

namespace {

// Turns the weak entry into a strong reference under mu_, then lets go of the lock, so callers use
// the socket without holding it. An id never attached and one whose socket has died give the same
// error.
Result<std::shared_ptr<Socket>> TerminalSocket(Server::Impl& impl, std::string_view request_id) {
  std::lock_guard<std::mutex> lock(impl.mu_);
  const auto it = impl.terminals_.find(std::string(request_id));
  std::shared_ptr<Socket> socket = it == impl.terminals_.end() ? nullptr : it->second.lock();
  if (!socket) return Errorf("no terminal connection for %q", request_id);
  return socket;
}

}  // namespace

// Success means the data was passed to the socket, not that it was written: the callback ignores
// the outcome.
Error Server::SendTerminal(std::string_view request_id, std::string data, bool binary) {
  Result<std::shared_ptr<Socket>> socket = TerminalSocket(*impl_, request_id);
  if (!socket.ok()) return socket.error();
  (*socket)->Send(std::move(data), binary, [](bool) {});
  return Error();
}

Error Server::CloseTerminal(std::string_view request_id) {
  Result<std::shared_ptr<Socket>> socket = TerminalSocket(*impl_, request_id);
  if (!socket.ok()) return socket.error();
  (*socket)->CloseGracefully();
  return Error();
}

Stats Server::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->stats_;
}

}  // namespace vorlix::dashboard
