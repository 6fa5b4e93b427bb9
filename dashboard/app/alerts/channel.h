// Channel types and their settings: which fields each type takes, which of
// them are secret (kept sealed, shown masked), their checks, and what one
// notification becomes on each type.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dashboard/app/alerts/notification.h"
#include "dashboard/app/alerts/outbound.h"
#include "dashboard/app/alerts/smtp.h"

namespace vorlix::dashboard::alerts {

// What the API shows instead of a secret that is set; sent back unchanged
// it keeps the stored value.
inline constexpr std::string_view kMask = "********";

// "webhook", "slack", "discord", "telegram", "ntfy", "email".
const std::vector<std::string>& ChannelTypes();
bool KnownChannelType(std::string_view type);

// A channel's settings split into what is stored plainly and what is sealed.
struct ChannelSettings {
  nlohmann::json plain = nlohmann::json::object();
  nlohmann::json secret = nlohmann::json::object();
};

// Checks `input` (the API's "settings" object) for `type` and splits it.
// Secret fields given as kMask (or left out) keep the value in `previous`;
// header values work the same per header name. Errors name the field.
Result<ChannelSettings> CheckSettings(std::string_view type, const nlohmann::json& input,
                                      const ChannelSettings& previous);

// The settings as the API shows them: secrets replaced by kMask when set.
nlohmann::json MaskedSettings(std::string_view type, const ChannelSettings& settings);

// What a notification becomes on a channel: an HTTP POST or a mail.
struct Outgoing {
  bool is_mail = false;
  HttpPost post;
  MailServer server;
  Mail mail;
};
Result<Outgoing> BuildOutgoing(std::string_view type, const ChannelSettings& settings,
                               const Notification& n);

}  // namespace vorlix::dashboard::alerts
