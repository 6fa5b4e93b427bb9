// The dashboard's state: hosts, their events, the records of what arrived,
// and the test controls. Network code lives in listener.cc and the sessions.
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/server/impl.h"

namespace vorlix::dashboard {

using SystemClock = std::chrono::system_clock;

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

namespace {

std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Descriptors kept free of connections: the store, the UI's files, accept.
constexpr size_t kReservedDescriptors = 64;

// The connection cap, lowered so that connections alone cannot use up the
// descriptor limit (the store and the files served need some too).
size_t ConnectionCap(size_t requested) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return requested;
  }
  const size_t room = files.rlim_cur > kReservedDescriptors * 2
                          ? static_cast<size_t>(files.rlim_cur) - kReservedDescriptors
                          : static_cast<size_t>(files.rlim_cur) / 2;
  return requested == 0 ? room : std::min(requested, room);
}

}  // namespace

Server::Impl::Impl(ServerOptions opts)
    : options(std::move(opts)),
      limits_(ConnectionCap(options.max_connections), options.max_connections_per_address) {
  if (!options.discovery_key.empty()) discovery_digest_ = SecretDigest(options.discovery_key);
}

Server::Impl::~Impl() { Stop(); }

Result<HostInfo> Server::Impl::NewHost(const std::string& name) {
  Result<std::string> uuid = RandomUuid();
  if (!uuid.ok()) return Error::Wrap("add host", uuid.error());
  Result<std::string> token = RandomHex(24);
  if (!token.ok()) return Error::Wrap("add host", token.error());
  return HostInfo{name, *uuid, *token};
}

Error Server::Impl::InsertHost(const HostInfo& info, const Digest& digest) {
  if (info.uuid.empty()) return Error::New("add host: empty uuid");
  auto host = std::make_unique<Host>();
  host->info = info;
  host->digest = digest;
  std::lock_guard<std::mutex> lock(mu_);
  if (const Host* known = HostByUuidLocked(info.uuid)) {
    // The same host twice (a store and its poller racing) is no conflict.
    if (DigestEqual(known->digest, digest)) return Error();
    return Errorf("add host: uuid %q is taken", info.uuid);
  }
  hosts_.push_back(std::move(host));
  ++version_;
  changed_.notify_all();
  return Error();
}

Result<HostInfo> Server::Impl::AddHost(const std::string& name) {
  Result<HostInfo> info = NewHost(name);
  if (!info.ok()) return info;
  if (Error err = InsertHost(*info, SecretDigest(info->token))) return err;
  return info;
}

bool Server::Impl::DiscoveryKeyValid(std::string_view key) const {
  const Digest presented = SecretDigest(key);
  std::lock_guard<std::mutex> lock(mu_);
  return discovery_digest_.has_value() && DigestEqual(*discovery_digest_, presented);
}

void Server::Impl::NoteLocked(Deferred& deferred, EventChange::Kind kind,
                              const std::string& host_uuid, const Event& event) const {
  if (!options.on_event) return;
  EventChange change;
  change.kind = kind;
  change.host_uuid = host_uuid;
  change.event_id = event.id;
  if (kind == EventChange::Kind::kQueued) {
    change.method = event.method;
    if (!event.params.is_null()) change.params_json = Dump(event.params);
    change.created = event.created;
    change.expires = event.expires;
  }
  deferred.changes.push_back(std::move(change));
}

void Server::Impl::Finish(std::unique_lock<std::mutex>& lock, Deferred& deferred) {
  if (deferred.changes.empty() && deferred.pushes.empty()) {
    lock.unlock();
    return;
  }
  std::lock_guard<std::mutex> journal(journal_mu_);
  lock.unlock();
  for (const EventChange& change : deferred.changes) {
    try {
      options.on_event(change);
    } catch (const std::exception& e) {
      log::Printf("dashboard: event journal failed: %s", e.what());
    }
  }
  for (Deferred::Push& push : deferred.pushes) {
    push.socket->Send(std::move(push.frame), false,
                      [this, uuid = std::move(push.host_uuid),
                       id = std::move(push.event_id)](bool written) {
                        EventPushed(uuid, id, written);
                      });
  }
  deferred = {};
}

const Server::Impl::Host* Server::Impl::FindHostLocked(std::string_view token) const {
  const Digest digest = SecretDigest(token);
  const Host* found = nullptr;
  for (const auto& host : hosts_) {
    // No early exit: the scan takes as long whichever host matches.
    if (DigestEqual(host->digest, digest)) found = host.get();
  }
  return found;
}

Server::Impl::Host* Server::Impl::FindHostLocked(std::string_view token) {
  return const_cast<Host*>(std::as_const(*this).FindHostLocked(token));
}

Server::Impl::Host* Server::Impl::FindHostLocked(HostRef ref) {
  if (!ref.uuid.empty()) return HostByUuidLocked(std::string(ref.uuid));
  return FindHostLocked(ref.token);
}

Server::Impl::Host* Server::Impl::HostByUuidLocked(const std::string& uuid) {
  for (const auto& host : hosts_) {
    if (host->info.uuid == uuid) return host.get();
  }
  return nullptr;
}

std::optional<HostInfo> Server::Impl::Authenticate(std::string_view token) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Host* host = FindHostLocked(token);
  if (host == nullptr) return std::nullopt;
  return host->info;
}

bool Server::Impl::TerminalAnnounced(const std::string& host_uuid,
                                     const std::string& request_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& host : hosts_) {
    if (host->info.uuid == host_uuid) return host->terminal_ids.count(request_id) > 0;
  }
  return false;
}

void Server::Impl::DropExpiredLocked(Host& host, Deferred& deferred) {
  const auto now = SystemClock::now();
  std::erase_if(host.events, [&](const Event& e) {
    const bool expired = e.expires <= now && e.state != Event::State::kPushing;
    if (expired) NoteLocked(deferred, EventChange::Kind::kDropped, host.info.uuid, e);
    return expired;
  });
}

void Server::Impl::WakePullsLocked(Host& host) {
  for (const auto& weak : host.pulls) {
    if (auto waiter = weak.lock()) waiter->Wake();  // only posts
  }
  host.pulls.clear();  // a waiter that finds nothing registers again
}

void Server::Impl::PushQueuedLocked(Host& host, Deferred& deferred) {
  std::erase_if(host.sockets, [](const std::weak_ptr<Socket>& s) { return s.expired(); });
  if (host.sockets.empty()) {
    WakePullsLocked(host);
    return;
  }
  std::shared_ptr<Socket> socket = host.sockets.back().lock();
  if (!socket) return;
  for (Event& event : host.events) {
    if (event.state != Event::State::kQueued) continue;
    event.state = Event::State::kPushing;
    NoteLocked(deferred, EventChange::Kind::kPushing, host.info.uuid, event);
    std::string frame = R"({"jsonrpc":"2.0","method":)" + Dump(event.method);
    if (!event.params.is_null()) frame += R"(,"params":)" + Dump(event.params);
    frame += R"(,"id":)" + Dump(event.id) + "}";
    deferred.pushes.push_back({socket, std::move(frame), host.info.uuid, event.id});
  }
}

void Server::Impl::EventPushed(const std::string& host_uuid, const std::string& event_id,
                               bool written) {
  std::unique_lock<std::mutex> lock(mu_);
  Host* host = HostByUuidLocked(host_uuid);
  if (host == nullptr) return;
  auto it = std::find_if(host->events.begin(), host->events.end(),
                         [&](const Event& e) { return e.id == event_id; });
  if (it == host->events.end()) return;
  Deferred deferred;
  if (written) {
    NoteLocked(deferred, EventChange::Kind::kDone, host_uuid, *it);
    host->events.erase(it);
  } else {
    // Not pushed again here: the socket that failed may still be the newest.
    // The journal keeps it as pushed: the agent may have read part of it.
    it->state = Event::State::kQueued;
    WakePullsLocked(*host);
  }
  ++version_;
  changed_.notify_all();
  Finish(lock, deferred);
}

Result<std::string> Server::Impl::QueueEvent(HostRef ref, std::string_view method,
                                             std::string_view params_json) {
  if (method.empty()) return Error::New("queue event: empty method");
  json params;
  if (!params_json.empty()) {
    params = json::parse(params_json, nullptr, false);
    if (params.is_discarded()) return Error::New("queue event: params are not JSON");
  }
  Result<std::string> suffix = RandomHex(8);
  if (!suffix.ok()) return Error::Wrap("queue event", suffix.error());
  std::unique_lock<std::mutex> lock(mu_);
  Host* host = FindHostLocked(ref);
  if (host == nullptr) return Error::New("queue event: unknown host");
  Event event;
  event.id = Format("evt-%d-%s", ++next_event_, *suffix);
  event.method = std::string(method);
  event.params = std::move(params);
  event.created = SystemClock::now();
  event.expires = event.created + options.event_ttl;
  if (event.method == "agent.terminal.request" && event.params.is_object()) {
    const auto it = event.params.find("request_id");
    if (it != event.params.end() && it->is_string()) {
      host->terminal_ids.insert(it->get<std::string>());
    }
  }
  std::string id = event.id;
  Deferred deferred;
  NoteLocked(deferred, EventChange::Kind::kQueued, host->info.uuid, event);
  host->events.push_back(std::move(event));
  DropExpiredLocked(*host, deferred);
  PushQueuedLocked(*host, deferred);
  Finish(lock, deferred);
  return id;
}

void Server::Impl::TakeAcks(const std::string& host_uuid, const json& request) {
  if (!request.is_object()) return;
  const auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return;
  const auto acks = params->find("ack_event_ids");
  if (acks == params->end() || !acks->is_array() || acks->empty()) return;
  std::set<std::string> ids;
  for (const json& id : *acks) {
    if (id.is_string()) ids.insert(id.get<std::string>());
  }
  std::unique_lock<std::mutex> lock(mu_);
  Host* host = HostByUuidLocked(host_uuid);
  if (host == nullptr) return;
  Deferred deferred;
  std::erase_if(host->events, [&](const Event& e) {
    const bool acked = ids.count(e.id) > 0;
    if (acked) NoteLocked(deferred, EventChange::Kind::kDone, host_uuid, e);
    return acked;
  });
  ++version_;
  changed_.notify_all();
  Finish(lock, deferred);
}

std::string Server::Impl::EventsReplyLocked(Host& host, const json& id, Deferred& deferred) {
  std::string events;
  for (Event& event : host.events) {
    if (event.state == Event::State::kPushing) continue;
    if (event.state == Event::State::kQueued) {
      NoteLocked(deferred, EventChange::Kind::kHandedOut, host.info.uuid, event);
    }
    event.state = Event::State::kHandedOut;
    if (!events.empty()) events += ",";
    events += R"({"id":)" + Dump(event.id) + R"(,"method":)" + Dump(event.method);
    if (!event.params.is_null()) events += R"(,"params":)" + Dump(event.params);
    events += R"(,"created_at":")" + FormatTimeUTC(event.created) + R"(","expires_at":")" +
              FormatTimeUTC(event.expires) + R"("})";
  }
  return R"({"jsonrpc":"2.0","id":)" + Dump(id) + R"(,"result":{"status":"ok","events":[)" +
         events + "]}}";
}

std::optional<HttpReply> Server::Impl::AnswerRpc(const std::string& host_uuid, const json& request,
                                                 const std::shared_ptr<PullWaiter>& waiter) {
  TakeAcks(host_uuid, request);
  std::unique_lock<std::mutex> lock(mu_);
  Host* host = HostByUuidLocked(host_uuid);
  if (host == nullptr) return HttpReply{401, "unknown token\n"};
  Deferred deferred;
  DropExpiredLocked(*host, deferred);
  const bool any = std::any_of(host->events.begin(), host->events.end(),
                               [](const Event& e) { return e.state != Event::State::kPushing; });
  if (!any && waiter) {
    host->pulls.push_back(waiter);
    Finish(lock, deferred);
    return std::nullopt;
  }
  HttpReply reply{200, EventsReplyLocked(*host, request.at("id"), deferred), "application/json"};
  Finish(lock, deferred);
  return reply;
}

void Server::Impl::PullHeld(int delta) {
  std::lock_guard<std::mutex> lock(mu_);
  stats_.pulls_held += delta;
  ++version_;
  changed_.notify_all();
}

void Server::Impl::AttachRpcSocket(const std::string& host_uuid,
                                   const std::shared_ptr<Socket>& socket) {
  std::unique_lock<std::mutex> lock(mu_);
  ++stats_.websockets_accepted;
  ++stats_.websockets_open;
  ++version_;
  changed_.notify_all();
  Host* host = HostByUuidLocked(host_uuid);
  if (host == nullptr) return;
  host->sockets.push_back(socket);
  Deferred deferred;
  DropExpiredLocked(*host, deferred);
  PushQueuedLocked(*host, deferred);
  Finish(lock, deferred);
}

void Server::Impl::AttachTerminal(const std::string& request_id,
                                  const std::shared_ptr<Socket>& socket) {
  std::lock_guard<std::mutex> lock(mu_);
  ++stats_.terminals_accepted;
  ++stats_.terminals_open;
  terminals_[request_id] = socket;  // the newest connection of an id takes over
  ++version_;
  changed_.notify_all();
}

void Server::Impl::SocketEnded(const Socket* socket, bool terminal) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto gone = [socket](const std::weak_ptr<Socket>& weak) {
    const std::shared_ptr<Socket> live = weak.lock();
    return !live || live.get() == socket;
  };
  if (terminal) {
    --stats_.terminals_open;
    std::erase_if(terminals_, [&](const auto& entry) { return gone(entry.second); });
  } else {
    --stats_.websockets_open;
    for (const auto& host : hosts_) std::erase_if(host->sockets, gone);
  }
  ++version_;
  changed_.notify_all();
}

std::optional<PostReply> Server::Impl::ScriptedReply(const Message& request) {
  PostRule rule;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!scripted_.empty()) {
      PostReply reply = scripted_.front().first;
      if (--scripted_.front().second <= 0) scripted_.pop_front();
      return reply;
    }
    rule = post_rule_;
  }
  if (!rule) return std::nullopt;
  try {
    return rule(request);
  } catch (const std::exception& e) {
    log::Printf("dashboard: POST rule failed: %s", e.what());
    return PostReply{500, "rule failed\n", {}, "text/plain"};
  }
}

WebSocketUpgrade Server::Impl::upgrade() const {
  std::lock_guard<std::mutex> lock(mu_);
  return upgrade_;
}

std::optional<std::pair<TransferHandler, bool>> Server::Impl::FindTransfer(
    const std::string& host_uuid, const std::string& transfer_id, std::string_view transfer_token) {
  const Digest digest = SecretDigest(transfer_token);
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = transfers_.find(transfer_id);
  if (it == transfers_.end() || it->second.host_uuid != host_uuid) return std::nullopt;
  return std::make_pair(it->second.handler, DigestEqual(it->second.token, digest));
}

std::optional<uint64_t> Server::Impl::AddConnection(const std::shared_ptr<Closable>& connection,
                                                    const std::string& address) {
  std::vector<std::shared_ptr<Closable>> displaced;
  std::optional<uint64_t> id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.tcp_accepted;
    const uint64_t next = next_connection_ + 1;
    ConnectionLimits::Admission admission =
        limits_.Admit(next, AddressKey(address), SteadyClock::now());
    if (admission.admitted) {
      next_connection_ = next;
      id = next;
      connections_[next] = {connection.get(), connection};
    } else {
      ++stats_.connections_refused;
    }
    for (uint64_t victim : admission.displaced) {
      ++stats_.connections_displaced;
      const auto it = connections_.find(victim);
      if (it == connections_.end()) continue;
      if (auto live = it->second.connection.lock()) displaced.push_back(std::move(live));
    }
    stats_.connections_open = limits_.size();
    ++version_;
    changed_.notify_all();
  }
  for (const auto& c : displaced) c->Close();
  return id;
}

void Server::Impl::SetConnectionIdle(uint64_t id, bool idle) {
  std::lock_guard<std::mutex> lock(mu_);
  limits_.SetIdle(id, idle, SteadyClock::now());
}

void Server::Impl::CountRefusedBeforeBody() {
  std::lock_guard<std::mutex> lock(mu_);
  ++stats_.refused_before_body;
  ++version_;
  changed_.notify_all();
}

void Server::Impl::ReplaceConnection(uint64_t id, const std::shared_ptr<Closable>& connection) {
  std::lock_guard<std::mutex> lock(mu_);
  connections_[id] = {connection.get(), connection};
  limits_.SetIdle(id, false, SteadyClock::now());
}

void Server::Impl::RemoveConnection(uint64_t id, const Closable* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = connections_.find(id);
  if (it != connections_.end() && it->second.owner == owner) {
    connections_.erase(it);
    limits_.Remove(id);
    stats_.connections_open = limits_.size();
  }
  ++version_;
  changed_.notify_all();
}

void Server::Impl::CloseAll() {
  std::vector<std::shared_ptr<Closable>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, c] : connections_) {
      if (auto live = c.connection.lock()) open.push_back(std::move(live));
    }
  }
  for (const auto& c : open) c->Close();
}

void Server::Impl::Record(Message message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (options.record_limit > 0) {
      received_.push_back(message);
      while (received_.size() > options.record_limit) received_.pop_front();
    }
    ++version_;
    changed_.notify_all();
  }
  if (options.on_message) {
    try {
      options.on_message(message);
    } catch (const std::exception& e) {
      log::Printf("dashboard: message observer failed: %s", e.what());
    }
  }
}

// --- Server ---

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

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

std::vector<HostInfo> Server::Hosts() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  std::vector<HostInfo> out;
  for (const auto& host : impl_->hosts_) out.push_back(host->info);
  return out;
}

Result<std::string> Server::QueueEvent(std::string_view token, std::string_view method,
                                       std::string_view params_json) {
  return impl_->QueueEvent(HostRef::Token(token), method, params_json);
}

Result<std::string> Server::QueueHostEvent(std::string_view host_uuid, std::string_view method,
                                           std::string_view params_json) {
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
  std::vector<std::shared_ptr<Socket>> sockets;
  {
    std::unique_lock<std::mutex> lock(impl_->mu_);
    auto it = std::find_if(impl_->hosts_.begin(), impl_->hosts_.end(),
                           [&](const auto& h) { return h->info.uuid == host_uuid; });
    if (it == impl_->hosts_.end()) return Errorf("remove host: unknown host %q", host_uuid);
    for (const auto& weak : (*it)->sockets) {
      if (auto socket = weak.lock()) sockets.push_back(std::move(socket));
    }
    impl_->WakePullsLocked(**it);
    std::erase_if(impl_->transfers_, [&](const auto& t) { return t.second.host_uuid == host_uuid; });
    Impl::Deferred deferred;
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

std::vector<std::string> Server::PendingEvents(std::string_view token) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  std::vector<std::string> out;
  const Impl::Host* host = impl_->FindHostLocked(token);
  if (host == nullptr) return out;
  const auto now = SystemClock::now();
  for (const auto& event : host->events) {
    if (event.expires > now) out.push_back(event.id);
  }
  return out;
}

Error Server::SendRpcFrame(std::string_view token, std::string data, bool binary) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard<std::mutex> lock(impl_->mu_);
    Impl::Host* host = impl_->FindHostLocked(token);
    if (host == nullptr) return Error::New("unknown host token");
    for (auto it = host->sockets.rbegin(); it != host->sockets.rend() && !socket; ++it) {
      socket = it->lock();
    }
  }
  if (!socket) return Error::New("no RPC WebSocket open for that host");
  socket->Send(std::move(data), binary, [](bool) {});
  return Error();
}

Error Server::SetWebSocketUpgrade(WebSocketUpgrade upgrade) {
  if (!upgrade.accept && (upgrade.status < 200 || upgrade.status > 599)) {
    return Errorf("refusal status %d is not in 200..599", upgrade.status);
  }
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->upgrade_ = upgrade;
  return Error();
}

void Server::ScriptPost(PostReply reply, int count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->scripted_.emplace_back(std::move(reply), count);
}

void Server::SetPostRule(PostRule rule) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->post_rule_ = std::move(rule);
}

Error Server::RegisterTransfer(std::string_view token, std::string transfer_id,
                               std::string transfer_token, TransferHandler handler) {
  return impl_->RegisterTransfer(HostRef::Token(token), std::move(transfer_id),
                                 std::move(transfer_token), std::move(handler));
}

Error Server::Impl::RegisterTransfer(HostRef ref, std::string transfer_id,
                                     std::string transfer_token, TransferHandler handler) {
  if (transfer_id.empty() || transfer_token.empty() || !handler) {
    return Error::New("register transfer: id, token and handler are required");
  }
  std::lock_guard<std::mutex> lock(mu_);
  const Host* host = FindHostLocked(ref);
  if (host == nullptr) return Error::New("register transfer: unknown host");
  transfers_[std::move(transfer_id)] = {host->info.uuid, SecretDigest(transfer_token),
                                        std::move(handler)};
  return Error();
}

namespace {

Result<std::shared_ptr<Socket>> TerminalSocket(Server::Impl& impl, std::string_view request_id) {
  std::lock_guard<std::mutex> lock(impl.mu_);
  const auto it = impl.terminals_.find(std::string(request_id));
  std::shared_ptr<Socket> socket = it == impl.terminals_.end() ? nullptr : it->second.lock();
  if (!socket) return Errorf("no terminal connection for %q", request_id);
  return socket;
}

}  // namespace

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

void Server::DropConnections() { impl_->CloseAll(); }

std::vector<Message> Server::Received() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return {impl_->received_.begin(), impl_->received_.end()};
}

Stats Server::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->stats_;
}

bool Server::WaitFor(const std::function<bool()>& condition,
                     std::chrono::milliseconds timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(impl_->mu_);
      seen = impl_->version_;
    }
    // Evaluated without the lock, so the condition may call into the server.
    if (condition()) return true;
    std::unique_lock<std::mutex> lock(impl_->mu_);
    if (!impl_->changed_.wait_until(lock, deadline, [&] { return impl_->version_ != seen; })) {
      lock.unlock();
      return condition();
    }
  }
}

std::optional<Message> Server::WaitForMessage(const std::function<bool(const Message&)>& match,
                                              std::chrono::milliseconds timeout) const {
  std::optional<Message> found;
  WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(impl_->mu_);
        for (const Message& m : impl_->received_) {
          if (match(m)) {
            found = m;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace vorlix::dashboard
