/*
 * Turns a channel's settings from API input into a stored form, back into a masked form for
 * display, and, together with a notification, into a ready HTTP POST or mail. One constant table
 * lists the fields of each channel type; CheckSettings and MaskedSettings walk it, while
 * BuildOutgoing has a hand-written branch per type that must be kept in step with it.
 * CheckSettings splits the values into a plain and a secret JSON object, and the other two look
 * for each value in the half where it was put. Nothing here keeps mutable state between calls.
 */
#include "dashboard/app/alerts/channel.h"

#include <algorithm>

#include "common/format.h"
#include "common/json_writer.h"
#include "dashboard/app/alerts/message.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxText = 4096;
constexpr size_t kMaxTemplate = 64 * 1024;
constexpr size_t kMaxHeaders = 32;
constexpr size_t kMaxRecipients = 50;
constexpr size_t kDiscordLimit = 2000;  // the service refuses longer content

// The kind picks the check a value goes through and the half it is stored in: secret text and
// headers go to ChannelSettings::secret, the rest to plain. Moving a field across that line means
// settings stored earlier hold it in the half that is no longer read.
enum class Kind { kText, kSecretText, kBool, kPort, kHeaders, kAddresses, kTemplate };

// `required` is read for text, template and secret text only. An address list must be given
// whatever the flag says, and a port, header or bool field may be left out.
struct Field {
  const char* name;
  Kind kind;
  bool required;
  const char* fallback;  // default of a text or bool ("true"/"false"); nullptr: none
};

// A type added to the table is known to ChannelTypes and CheckSettings at once, but BuildOutgoing
// answers "unknown channel type" until it has a branch for it, and rules spanning several fields
// need one in CheckSettings.
struct ChannelLayout {
  const char* type;
  std::vector<Field> fields;
};

const std::vector<ChannelLayout>& Layouts() {
  // Built once on first use and never changed, so the pointers LayoutOf hands out stay valid. The
  // order of the fields is the order of the checks, and so decides which of several bad fields an
  // error names.
  static const std::vector<ChannelLayout> layouts = {
      {"webhook",
       {{"url", Kind::kText, true, nullptr},
        {"headers", Kind::kHeaders, false, nullptr},
        {"template", Kind::kTemplate, false, ""},
        {"content_type", Kind::kText, false, "application/json"},
        {"skip_verify", Kind::kBool, false, "false"}}},
      // Chat incoming webhooks: the URL is the credential.
      {"slack", {{"url", Kind::kSecretText, true, nullptr}, {"skip_verify", Kind::kBool, false, "false"}}},
      {"discord",
       {{"url", Kind::kSecretText, true, nullptr}, {"skip_verify", Kind::kBool, false, "false"}}},
      {"telegram",
       {{"token", Kind::kSecretText, true, nullptr},
        {"chat_id", Kind::kText, true, nullptr},
        {"api_url", Kind::kText, false, "https://api.telegram.org"},
        {"skip_verify", Kind::kBool, false, "false"}}},
      {"ntfy",
       {{"server", Kind::kText, false, "https://ntfy.sh"},
        {"topic", Kind::kText, true, nullptr},
        {"token", Kind::kSecretText, false, nullptr},
        {"skip_verify", Kind::kBool, false, "false"}}},
      {"email",
       {{"host", Kind::kText, true, nullptr},
        {"port", Kind::kPort, false, nullptr},
        {"security", Kind::kText, false, "starttls"},
        {"username", Kind::kText, false, ""},
        {"password", Kind::kSecretText, false, nullptr},
        {"from", Kind::kText, true, nullptr},
        {"to", Kind::kAddresses, true, nullptr},
        {"skip_verify", Kind::kBool, false, "false"}}},
  };
  return layouts;
}

const ChannelLayout* LayoutOf(std::string_view type) {
  for (const ChannelLayout& s : Layouts()) {
    if (type == s.type) return &s;
  }
  return nullptr;
}

// Refuses control bytes, line breaks among them, which keeps a header value or address field on
// one line. Bytes from 0x80 up pass, so UTF-8 text is accepted, and so is an empty text.
bool Printable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, UTF-8 bytes are negative and would count as below 0x20 without this
    // cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool HeaderName(std::string_view name) {
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

// Headers the client sets itself: a channel may not change them.
bool ReservedHeader(std::string name) {
  // Header names are compared without regard to case: "Content-Type" and "CONTENT-TYPE" are both
  // caught. The name is taken by value so that lowering it leaves the caller's spelling alone.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "host" || name == "content-length" || name == "transfer-encoding" ||
         name == "connection" || name == "content-type";
}

// A missing key and a value of another type both give an empty text, so callers that must tell
// "absent" from "empty" cannot use this.
std::string Str(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// False unless the key holds JSON true: a missing or mistyped skip_verify leaves verification on.
bool Bool(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Strips every trailing slash, so "a//" becomes "a" and the path the caller appends starts with
// exactly one.
std::string TrimSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string JsonText(std::initializer_list<std::pair<const char*, std::string>> members) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : members) w.Key(key).String(value);
  w.EndObject();
  return w.take();
}

// Puts the field name before the parser's message, since the API shows only one text for the whole
// settings object.
Error CheckUrl(const std::string& name, const std::string& value) {
  Result<Url> url = ParseUrl(value);
  if (!url.ok()) return Errorf("%s: %s", name, url.error().message());
  return Error();
}

}  // namespace

const std::vector<std::string>& ChannelTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> out;
    for (const ChannelLayout& s : Layouts()) out.emplace_back(s.type);
    return out;
  }();
  return types;
}

bool KnownChannelType(std::string_view type) { return LayoutOf(type) != nullptr; }

Result<ChannelSettings> CheckSettings(std::string_view type, const json& input,
                                      const ChannelSettings& previous) {
  const ChannelLayout* layout = LayoutOf(type);
  if (layout == nullptr) return Errorf("unknown channel type %q", type);
  if (!input.is_object()) return Error::New("settings must be an object");
  // Unknown keys are refused before any field is looked at, so a misspelt optional field gives an
  // error instead of quietly falling back to its default.
  for (const auto& [key, value] : input.items()) {
    const bool known = std::any_of(layout->fields.begin(), layout->fields.end(),
                                   [&](const Field& f) { return key == f.name; });
    if (!known) return Errorf("settings: %s has no field %q", type, key);
  }
  ChannelSettings out;
  for (const Field& f : layout->fields) {
    const std::string name = f.name;
    const auto it = input.find(name);
    // JSON null counts as left out. A plain field left out takes its default, not the value in
    // `previous`: an update has to send all the plain fields it wants to keep.
    const bool given = it != input.end() && !it->is_null();
    switch (f.kind) {
      case Kind::kText:
      case Kind::kTemplate: {
        if (given && !it->is_string()) return Errorf("%s must be a text", name);
        std::string value = given ? it->get<std::string>() : std::string(f.fallback ? f.fallback : "");
        // A template skips the printable check, as it may span several lines, and has its own
        // larger size limit below.
        if (f.kind == Kind::kText && (value.size() > kMaxText || !Printable(value))) {
          return Errorf("%s must be at most %d printable characters", name, kMaxText);
        }
        if (f.kind == Kind::kTemplate && value.size() > kMaxTemplate) {
          return Errorf("%s must be at most %d bytes", name, kMaxTemplate);
        }
        if (f.required && value.empty()) return Errorf("%s is required", name);
        // Stored even when empty, so the checks across fields can read any text field of the type
        // as a string without testing for it.
        out.plain[name] = value;
        break;
      }
      case Kind::kSecretText: {
        if (given && !it->is_string()) return Errorf("%s must be a text", name);
        // A secret left out is treated as the mask, and the mask as "keep the stored value". An
        // empty text is different: it clears an optional secret, such as the ntfy token, and fails
        // for a required one. With nothing stored the mask becomes empty, so a required secret is
        // still reported as missing.
        std::string value = given ? it->get<std::string>() : std::string(kMask);
        if (value == kMask) value = Str(previous.secret, f.name);
        if (value.size() > kMaxText || !Printable(value)) {
          return Errorf("%s must be at most %d printable characters", name, kMaxText);
        }
        if (f.required && value.empty()) return Errorf("%s is required", name);
        // An empty secret leaves no key behind, because MaskedSettings takes the presence of the
        // key to mean that a secret is set.
        if (!value.empty()) out.secret[name] = value;
        break;
      }
      case Kind::kBool: {
        if (given && !it->is_boolean()) return Errorf("%s must be true or false", name);
        // Each bool field in the table needs a non-null fallback: building a string_view from
        // nullptr is undefined.
        out.plain[name] = given ? it->get<bool>() : std::string_view(f.fallback) == "true";
        break;
      }
      case Kind::kPort: {
        // An unsigned number too large for int64_t turns negative in get() and is refused by the
        // lower bound.
        if (given && (!it->is_number_integer() || it->get<int64_t>() < 1 ||
                      it->get<int64_t>() > 65535)) {
          return Errorf("%s must be a port number (1 to 65535)", name);
        }
        // A port left out stays absent here, because its default depends on `security`, which is
        // looked at once all fields are read.
        if (given) out.plain[name] = it->get<int64_t>();
        break;
      }
      case Kind::kHeaders: {
        // Built afresh from the input, so the given headers replace the stored set: a stored name
        // that is not sent again is dropped. `previous` only supplies values for names sent with
        // the mask.
        json headers = json::object();
        if (given) {
          if (!it->is_object() || it->size() > kMaxHeaders) {
            return Errorf("%s must be an object of at most %d names and values", name, kMaxHeaders);
          }
          const json old = previous.secret.value(name, json::object());
          for (const auto& [header, value] : it->items()) {
            if (!HeaderName(header)) return Errorf("%s: %q is not a header name", name, header);
            if (ReservedHeader(header)) return Errorf("%s: %s is set by the dashboard", name, header);
            if (!value.is_string()) return Errorf("%s: the value of %s must be a text", name, header);
            std::string v = value.get<std::string>();
            if (v == kMask) v = Str(old, header.c_str());
            if (v.size() > kMaxText || !Printable(v)) {
              return Errorf("%s: the value of %s must be printable", name, header);
            }
            headers[header] = v;
          }
        }
        // Header values often carry tokens: all of them are kept sealed.
        if (!headers.empty()) out.secret[name] = headers;
        break;
      }
      case Kind::kAddresses: {
        if (!given || !it->is_array() || it->empty() || it->size() > kMaxRecipients) {
          return Errorf("%s must list 1 to %d addresses", name, kMaxRecipients);
        }
        json list = json::array();
        for (const json& a : *it) {
          if (!a.is_string() || !ValidMailAddress(a.get<std::string>())) {
            // dump() is used because the entry may be a number or an object, which has no text to
            // show.
            return Errorf("%s: %s is not a mail address", name, a.dump());
          }
          list.push_back(a);
        }
        out.plain[name] = list;
        break;
      }
    }
  }

  // Checks across fields, by type.
  if (type == "webhook") {
    VORLIX_RETURN_IF_ERROR(CheckUrl("url", out.plain["url"]));
    // The template is checked by different rules for a JSON body than for other text, and a
    // content type counts as JSON when it contains "json", so "application/problem+json" does too.
    const std::string content_type = out.plain["content_type"];
    const bool json_body = content_type.find("json") != std::string::npos;
    if (const std::string tmpl = out.plain["template"]; !tmpl.empty()) {
      VORLIX_RETURN_IF_ERROR(ValidateTemplate(tmpl, json_body));
    }
  } else if (type == "slack" || type == "discord") {
    // The required check has already made sure the key exists. For a missing one, operator[] would
    // insert null and the conversion to a string would throw.
    VORLIX_RETURN_IF_ERROR(CheckUrl("url", out.secret["url"]));
  } else if (type == "telegram") {
    VORLIX_RETURN_IF_ERROR(CheckUrl("api_url", out.plain["api_url"]));
    const std::string token = out.secret["token"];
    // The token becomes part of the request path in BuildOutgoing, so characters such as "/" or
    // "?" would change which address is called.
    if (!std::all_of(token.begin(), token.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-';
        })) {
      return Error::New("token: letters, digits, \":\", \"_\" and \"-\" only");
    }
  } else if (type == "ntfy") {
    VORLIX_RETURN_IF_ERROR(CheckUrl("server", out.plain["server"]));
    const std::string topic = out.plain["topic"];
    if (!std::all_of(topic.begin(), topic.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        })) {
      return Error::New("topic: letters, digits, \"_\" and \"-\" only");
    }
  } else if (type == "email") {
    const std::string security = out.plain["security"];
    if (security != "starttls" && security != "tls" && security != "none") {
      return Error::New("security must be starttls, tls or none");
    }
    // The default port follows the security mode: tls gives 465, none gives 25 and starttls gives
    // 587. It has to come after the check of `security` above, or a misspelt mode would get 587.
    if (!out.plain.contains("port")) out.plain["port"] = security == "tls" ? 465 : security == "none" ? 25 : 587;
    if (!ValidMailAddress(out.plain["from"].get<std::string>())) {
      return Error::New("from is not a mail address");
    }
    if (!out.plain["username"].get<std::string>().empty() && security == "none") {
      return Error::New("a username needs security starttls or tls: the password would travel in the clear");
    }
  }
  return out;
}

json MaskedSettings(std::string_view type, const ChannelSettings& settings) {
  // Starts from the plain half, which must be a JSON object, and adds an entry for each secret
  // field. A set secret shows as the mask and an unset one as an empty text, so a form can send
  // the result back to CheckSettings and keep what is stored.
  json out = settings.plain;
  const ChannelLayout* layout = LayoutOf(type);
  if (layout == nullptr) return out;
  for (const Field& f : layout->fields) {
    if (f.kind == Kind::kSecretText) {
      out[f.name] = settings.secret.contains(f.name) ? std::string(kMask) : std::string();
    } else if (f.kind == Kind::kHeaders) {
      const json stored = settings.secret.value(f.name, json::object());
      json headers = json::object();
      // Header names stay readable and only the values are masked; CheckSettings needs the names
      // to find the stored values again.
      for (const auto& [name, value] : stored.items()) headers[name] = std::string(kMask);
      out[f.name] = headers;
    }
  }
  return out;
}

// The caller must look at is_mail first: when it is false `post` holds the message, when it is
// true `server` and `mail` do. Missing settings mostly come out as empty texts here, so the
// settings are expected to have passed CheckSettings.
Result<Outgoing> BuildOutgoing(std::string_view type, const ChannelSettings& settings,
                               const Notification& n) {
  const json& plain = settings.plain;
  const json& secret = settings.secret;
  Outgoing out;
  out.post.skip_verify = Bool(plain, "skip_verify");
  if (type == "webhook") {
    out.post.url = Str(plain, "url");
    out.post.content_type = Str(plain, "content_type");
    if (out.post.content_type.empty()) out.post.content_type = "application/json";
    const json headers = secret.value("headers", json::object());
    for (const auto& [name, value] : headers.items()) {
      if (value.is_string()) out.post.headers.emplace_back(name, value.get<std::string>());
    }
    const std::string tmpl = Str(plain, "template");
    if (tmpl.empty()) {
      out.post.body = WebhookBody(n);
    } else {
      const bool json_body = out.post.content_type.find("json") != std::string::npos;
      Result<std::string> body = RenderTemplate(tmpl, n, json_body);
      if (!body.ok()) return body.error();
      // A template that passed its check can still render to broken JSON with the values of this
      // notification, so the finished body is checked again before it is sent.
      if (json_body && !json::accept(*body)) {
        return Error::New("template: the result is not valid JSON");
      }
      out.post.body = std::move(*body);
    }
  } else if (type == "slack") {
    out.post.url = Str(secret, "url");
    out.post.body = JsonText({{"text", Text(n)}});
  } else if (type == "discord") {
    out.post.url = Str(secret, "url");
    std::string text = Text(n);
    if (text.size() > kDiscordLimit) text.resize(kDiscordLimit);
    out.post.body = JsonText({{"content", text}});
  } else if (type == "telegram") {
    out.post.url = TrimSlash(Str(plain, "api_url")) + "/bot" + Str(secret, "token") + "/sendMessage";
    out.post.body = JsonText({{"chat_id", Str(plain, "chat_id")}, {"text", Text(n)}});
  } else if (type == "ntfy") {
    // Published as JSON to the server's root: no header encoding of the title.
    out.post.url = TrimSlash(Str(plain, "server")) + "/";
    if (const std::string token = Str(secret, "token"); !token.empty()) {
      out.post.headers.emplace_back("Authorization", "Bearer " + token);
    }
    // A resolved or test notification gets 3 even when its severity is "critical"; otherwise
    // critical gives 5, warning 4 and anything else 3.
    const int priority = n.kind == Notification::Kind::kResolved || n.kind == Notification::Kind::kTest
                             ? 3
                             : n.severity == "critical" ? 5
                             : n.severity == "warning"  ? 4
                                                        : 3;
    JsonWriter w;
    w.BeginObject();
    w.Key("topic").String(Str(plain, "topic"));
    w.Key("title").String(Title(n));
    w.Key("message").String(Text(n));
    w.Key("priority").Int(priority);
    if (!n.url.empty()) w.Key("click").String(n.url);
    w.EndObject();
    out.post.body = w.take();
  } else if (type == "email") {
    out.is_mail = true;
    out.server.host = Str(plain, "host");
    // CheckSettings limits the port to 1 to 65535, so the narrowing cast keeps its value.
    out.server.port = static_cast<uint16_t>(plain.value("port", 587));
    const std::string security = Str(plain, "security");
    // Any value other than "tls" or "none", an absent one included, selects STARTTLS rather than
    // an unencrypted connection.
    out.server.security = security == "tls"    ? MailServer::Security::kTls
                          : security == "none" ? MailServer::Security::kNone
                                               : MailServer::Security::kStartTls;
    out.server.username = Str(plain, "username");
    out.server.password = Str(secret, "password");
    out.server.skip_verify = Bool(plain, "skip_verify");
    out.mail.from = Str(plain, "from");
    for (const json& to : plain.value("to", json::array())) {
      if (to.is_string()) out.mail.to.push_back(to.get<std::string>());
    }
    out.mail.subject = Title(n);
    out.mail.body = Text(n);
  } else {
    return Errorf("unknown channel type %q", type);
  }
  return out;
}

}  // namespace vorlix::dashboard::alerts
