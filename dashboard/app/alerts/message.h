// What a notification says on a channel: its fields for templates, the
// documented webhook body, a title and a plain text for chats and mail.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dashboard/app/alerts/notification.h"

namespace vorlix::dashboard::alerts {

std::string_view KindName(Notification::Kind kind);  // "firing", "resolved", ...

// Round trip for the delivery records: a restart delivers what was queued.
nlohmann::json NotificationToJson(const Notification& n);
Result<Notification> NotificationFromJson(std::string_view text);

// "[CRITICAL] cpu high on web-1", "[RESOLVED] ...", "Test notification ...".
std::string Title(const Notification& n);
// The title, the condition with the value, since when, and the link.
std::string Text(const Notification& n);
// The generic webhook's body, member for member as docs/dashboard.md shows it.
std::string WebhookBody(const Notification& n);

// Templates substitute "{{field}}" (blanks inside the braces allowed) with
// the fields TemplateFields lists; nothing else is interpreted. With
// `json_escape` every value is written as the inside of a JSON string, so a
// value cannot change the body's structure.
Result<std::string> RenderTemplate(std::string_view tmpl, const Notification& n, bool json_escape);
// Checks the syntax and the names; a JSON body must also render as JSON.
Error ValidateTemplate(std::string_view tmpl, bool json_body);
const std::vector<std::string>& TemplateFields();
// The dashboard's address as operators reach it (serve --public-url): http
// or https, no query or fragment, since host links are appended to it as
// "URL/#/hosts/UUID". Returned without trailing slashes.
Result<std::string> ParsePublicUrl(std::string_view text);

// A notification with every field filled, for validation and the test button.
Notification SampleNotification();

}  // namespace vorlix::dashboard::alerts
