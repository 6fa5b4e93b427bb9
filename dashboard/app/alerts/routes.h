// The browser API of alerts: rules with their preview, alerts firing now
// and their history, silences, and host tags (docs/dashboard.md).
#pragma once

#include "dashboard/app/alerts/engine.h"
#include "dashboard/app/web.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::alerts {

// Adds the routes; `engine` and `store` outlive the router's use.
void RegisterRoutes(web::Router& router, Engine& engine, store::Store& store);

nlohmann::json StateJson(const StateView& state);
nlohmann::json EventJson(const store::AlertEvent& event, const std::string& host_name);

}  // namespace vorlix::dashboard::alerts
