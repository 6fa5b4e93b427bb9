// Fan-out of what agents send: the network core reports every message once
// (ServerOptions::on_message) and the application's parts each subscribe to
// what they wait for (task results, file results, terminal output).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "dashboard/server/server.h"

namespace vorlix::dashboard {

class MessageBus {
 public:
  using Listener = std::function<void(const Message&)>;

  // Unsubscribes when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(MessageBus* bus, uint64_t id) : bus_(bus), id_(id) {}
    Subscription(Subscription&& other) noexcept
        : bus_(std::exchange(other.bus_, nullptr)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        Reset();
        bus_ = std::exchange(other.bus_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~Subscription() { Reset(); }
    void Reset() {
      if (bus_ != nullptr) std::exchange(bus_, nullptr)->Remove(id_);
    }

   private:
    MessageBus* bus_ = nullptr;
    uint64_t id_ = 0;
  };

  // The listener runs on the core's threads, possibly several at once, and
  // must return promptly. Once Reset returns it is not running and never runs again.
  [[nodiscard]] Subscription Subscribe(Listener listener) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t id = ++next_;
    listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return Subscription(this, id);
  }

  void Publish(const Message& message) {
    std::shared_lock<std::shared_mutex> running(run_mu_);
    std::map<uint64_t, std::shared_ptr<Listener>> listeners;
    {
      std::lock_guard<std::mutex> lock(mu_);
      listeners = listeners_;
    }
    for (const auto& [id, listener] : listeners) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (listeners_.count(id) == 0) continue;
      }
      (*listener)(message);
    }
  }

 private:
  void Remove(uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      listeners_.erase(id);
    }
    // Waits out publications already running; a listener must not Reset its
    // own subscription from inside its call.
    std::unique_lock<std::shared_mutex> wait(run_mu_);
  }

  std::mutex mu_;
  std::shared_mutex run_mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
};

}  // namespace vorlix::dashboard
