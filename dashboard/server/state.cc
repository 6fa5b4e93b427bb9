// The dashboard's state: hosts, their events and transfers, and the records
// of what arrived. Network code lives in listener.cc and the sessions.
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/server/impl.h"

namespace vorlix::dashboard {

using SystemClock = std::chrono::system_clock;

namespace {

// Strings may hold bytes that are not valid UTF-8; the replace handler substitutes them where the
// default one would throw. The result is compact, without added line breaks.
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
  // Above 128 descriptors, 64 are set aside: a limit of 1024 leaves room for 960, so a request of
  // 10000 or of 0 becomes 960. At 128 or below half is used, so 100 gives 50 and the subtraction
  // cannot wrap.
  const size_t room = files.rlim_cur > kReservedDescriptors * 2
                          ? static_cast<size_t>(files.rlim_cur) - kReservedDescriptors
                          : static_cast<size_t>(files.rlim_cur) / 2;
  return requested == 0 ? room : std::min(requested, room);
}

}  // namespace

// limits_ reads the member options because opts has been moved from by then; this needs options
// declared ahead of limits_ in the class. An empty key leaves discovery_digest_ unset, which
// DiscoveryKeyValid treats as a refusal.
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
  // The uuid check and the push_back share one lock, so two racing calls cannot both add the same
  // uuid.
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

// Gathers the change for Finish to report. Without an on_event callback nothing is gathered, which
// is why Finish can call on_event unchecked. Call it before the event is erased or moved from.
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

// The last step of a change: reports the gathered notes, then sends the frames. It releases mu_ on
// both paths, so the caller must not touch locked state afterwards.
void Server::Impl::Finish(std::unique_lock<std::mutex>& lock, Deferred& deferred) {
  if (deferred.changes.empty() && deferred.pushes.empty()) {
    lock.unlock();
    return;
  }
  // journal_mu_ is taken while mu_ is still held, so threads reach the journal in the order they
  // changed the state; unlocking first would let a later change overtake. Code that holds
  // journal_mu_ must not wait for mu_, or the two locks can deadlock.
  std::lock_guard<std::mutex> journal(journal_mu_);
  lock.unlock();
  for (const EventChange& change : deferred.changes) {
    try {
      options.on_event(change);
    } catch (const std::exception& e) {
      log::Printf("dashboard: event journal failed: %s", e.what());
    }
  }
  // Pushes follow the notes, so kPushing is journalled before the frame goes out. EventPushed may
  // need journal_mu_, which is held here, so the callback must not run inside Send.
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

// Erasing an event leaves its id in terminal_ids, so the answer stays true after the request
// itself was delivered.
bool Server::Impl::TerminalAnnounced(const std::string& host_uuid,
                                     const std::string& request_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& host : hosts_) {
    if (host->info.uuid == host_uuid) return host->terminal_ids.count(request_id) > 0;
  }
  return false;
}

// Expiry is inclusive: an event with expires equal to now goes. An event in kPushing stays,
// because its frame is already on the way and EventPushed settles it as done or queued again.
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

// Hands the kQueued events to the newest socket, or wakes the held pulls if there is none. Events
// in kHandedOut are skipped, as the agent got them by POST. The frames leave later, in Finish.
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

// Completion of a push. The host or the event may be gone by now, through RemoveHost or an ack in
// TakeAcks, and then there is nothing left to settle or journal.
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
  // Noted before the move empties event, and before PushQueuedLocked, so that kQueued precedes
  // kPushing in the journal. An event_ttl of zero lets DropExpiredLocked remove the event right
  // away, yet its id is returned.
  NoteLocked(deferred, EventChange::Kind::kQueued, host->info.uuid, event);
  host->events.push_back(std::move(event));
  DropExpiredLocked(*host, deferred);
  PushQueuedLocked(*host, deferred);
  Finish(lock, deferred);
  return id;
}

// Malformed acks raise no error: a missing list, a non-string id and an id that matches no event
// are passed over. An acked event goes whatever its state, even with its push in flight.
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

// Lists the events not being pushed, those handed out before included, since they are repeated
// until acked. kHandedOut is journalled just on the step from kQueued. With nothing pending the
// reply holds "events":[].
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

// Acks come first, so an event acknowledged by this request is not repeated in its reply. Returns
// nullopt when the waiter was parked; a null waiter gets a reply at once, even an empty one. A
// request answered here needs an "id", as at() throws without it.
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
    // Check and registration share one lock, so an event queued in between cannot be missed.
    // WakePullsLocked clears the list, so a woken waiter has to call here again.
    host->pulls.push_back(waiter);
    Finish(lock, deferred);
    return std::nullopt;
  }
  HttpReply reply{200, EventsReplyLocked(*host, request.at("id"), deferred), "application/json"};
  Finish(lock, deferred);
  return reply;
}

// pulls_held is unsigned, so a delta of -1 works by wrap-around: 1 becomes 0. A -1 has to follow
// its own +1, or the count wraps to a huge number.
void Server::Impl::PullHeld(int delta) {
  std::lock_guard<std::mutex> lock(mu_);
  stats_.pulls_held += delta;
  ++version_;
  changed_.notify_all();
}

void Server::Impl::AttachRpcSocket(const std::string& host_uuid,
                                   const std::shared_ptr<Socket>& socket) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counted before the host lookup: SocketEnded subtracts without looking at the host, so a socket
  // whose host was just removed must still be counted.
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

// Removes by identity, not by request id: when an older terminal ends after a newer one took over
// its id, the newer entry stays. Dead entries are swept out as well.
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

// Queued replies go before the rule. A reply stored with count 2 serves two calls and is then
// popped; a count of 0 or 1 serves one.
std::optional<PostReply> Server::Impl::ScriptedReply(const Message& request) {
  PostRule rule;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!scripted_.empty()) {
      PostReply reply = scripted_.front().first;
      if (--scripted_.front().second <= 0) scripted_.pop_front();
      return reply;
    }
    // The rule is copied and runs after mu_ is released, so it may call back into the server.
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

// An unknown id and one of another host both give nullopt; a wrong token gives the handler with
// false, so the caller can tell the cases apart. The handler is copied to run outside mu_.
std::optional<std::pair<TransferHandler, bool>> Server::Impl::FindTransfer(
    const std::string& host_uuid, const std::string& transfer_id, std::string_view transfer_token) {
  const Digest digest = SecretDigest(transfer_token);
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = transfers_.find(transfer_id);
  if (it == transfers_.end() || it->second.host_uuid != host_uuid) return std::nullopt;
  return std::make_pair(it->second.handler, DigestEqual(it->second.token, digest));
}


void Server::Impl::Record(Message message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (record_limit_ > 0) {
      // A copy goes into the record, since the observer below still needs message. With
      // record_limit_ at 100, the 101st message pushes out the oldest.
      received_.push_back(message);
      while (received_.size() > record_limit_) received_.pop_front();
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

Error Server::Impl::RegisterTransfer(HostRef ref, std::string transfer_id,
                                     std::string transfer_token, TransferHandler handler) {
  if (transfer_id.empty() || transfer_token.empty() || !handler) {
    return Error::New("register transfer: id, token and handler are required");
  }
  std::lock_guard<std::mutex> lock(mu_);
  const Host* host = FindHostLocked(ref);
  if (host == nullptr) return Error::New("register transfer: unknown host");
  // Using an id again replaces the earlier entry, its host and token included. The token is kept
  // as a digest.
  transfers_[std::move(transfer_id)] = {host->info.uuid, SecretDigest(transfer_token),
                                        std::move(handler)};
  return Error();
}

}  // namespace vorlix::dashboard
