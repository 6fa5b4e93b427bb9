// The browser API of notification channels and their delivery records
// (docs/dashboard.md): list, create, update, delete, send a test.
#pragma once

#include <memory>
#include <string>

#include "dashboard/app/alerts/delivery.h"
#include "dashboard/app/web.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::alerts {

// Adds the routes under /api/web/channels and /api/web/deliveries. Both
// `store` and `delivery` outlive the router's use.
void RegisterChannelRoutes(web::Router& router, store::Store& store, Delivery& delivery);

struct NotifySettings {
  std::string data_dir;          // the key is DATA/secret.key
  bool allow_loopback = false;   // channels may reach loopback and link-local addresses
  uint16_t own_port = 0;         // the dashboard's port: never a channel's target
  std::string public_url;        // from ParsePublicUrl; empty when not set
};
// The notifier of a dashboard serving from `settings.data_dir`.
Result<std::unique_ptr<Delivery>> OpenDelivery(store::Store& store, const NotifySettings& settings);

}  // namespace vorlix::dashboard::alerts
