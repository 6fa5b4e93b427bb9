#include "config/json_fields.h"

#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "config/config.h"

namespace vorlix {
namespace {

// Floats are lexed as long double so that numbers beyond the double range
// (1e999) stay values that an ignored member may hold; the parser would
// otherwise stop at them. Fields re-read the exact text as a double.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, int64_t,
                                  uint64_t, long double>;

// Far deeper than any settings document; the parser itself is iterative, the
// limit only bounds the work spent on a hostile input.
constexpr int kMaxDepth = 10000;

// Longest piece of the input quoted back in an error text.
constexpr size_t kMaxQuoted = 40;

using Staged = std::variant<std::string, bool, int64_t, double>;

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* typeName(const JsonField& field) {
  switch (field.target.index()) {
    case 0:
      return "string";
    case 1:
      return "bool";
    case 2:
      return "int64";
    default:
      return "float64";
  }
}

// Input bytes may be anything; an error text must stay printable ASCII (and
// short where it quotes the input) so it can be logged or sent on as it is.
std::string escapeBytes(std::string_view text, size_t limit = std::string::npos) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (out.size() >= limit) return out + "...";
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

class FieldsHandler : public nlohmann::json_sax<Json> {
 public:
  explicit FieldsHandler(std::span<const JsonField> fields)
      : fields_(fields), staged_(fields.size()) {}

  bool null() override {
    // null leaves the field as it was, wherever it appears.
    return true;
  }
  bool boolean(bool val) override {
    if (auto* f = scalarTarget("bool")) {
      if (f->target.index() == 1) {
        stage(Staged(val));
      } else {
        typeError("bool", *f);
      }
    }
    return true;
  }
  bool number_integer(number_integer_t val) override {
    if (auto* f = scalarTarget("number")) {
      if (f->target.index() == 2) {
        stage(Staged(static_cast<int64_t>(val)));
      } else if (f->target.index() == 3) {
        stage(Staged(static_cast<double>(val)));
      } else {
        typeError("number", *f);
      }
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t val) override {
    if (auto* f = scalarTarget("number")) {
      if (f->target.index() == 2 && val <= uint64_t{std::numeric_limits<int64_t>::max()}) {
        stage(Staged(static_cast<int64_t>(val)));
      } else if (f->target.index() == 2) {
        typeError("number " + std::to_string(val), *f);
      } else if (f->target.index() == 3) {
        stage(Staged(static_cast<double>(val)));
      } else {
        typeError("number", *f);
      }
    }
    return true;
  }
  bool number_float(number_float_t, const string_t& raw) override {
    if (auto* f = scalarTarget("number")) {
      std::optional<double> value;
      if (f->target.index() == 3) value = parseFloat64(raw);
      if (value && std::isfinite(*value)) {
        stage(Staged(*value));
      } else if (f->target.index() == 2 || f->target.index() == 3) {
        // Fractions, exponents and integers beyond 64 bits all land here.
        typeError("number " + escapeBytes(raw, kMaxQuoted), *f);
      } else {
        typeError("number", *f);
      }
    }
    return true;
  }
  bool string(string_t& val) override {
    if (auto* f = scalarTarget("string")) {
      if (f->target.index() == 0) {
        stage(Staged(std::move(val)));
      } else {
        typeError("string", *f);
      }
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }  // never produced from text

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_is_object_ = true;
    } else {
      containerValue("object");
    }
    return enter();
  }
  bool key(string_t& val) override {
    if (depth_ == 1) current_ = match(val);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    containerValue("array");
    return enter();
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    constexpr int kNumberOverflow = 406;
    const JsonField* field = ex.id == kNumberOverflow ? scalarTarget("number") : nullptr;
    if (field != nullptr) {
      // Beyond even long double: certainly no value for the field.
      syntax_error_ = Errorf("json: cannot unmarshal number %s into field %q of type %s",
                             escapeBytes(last_token, kMaxQuoted), field->key, typeName(*field));
    } else {
      syntax_error_ = Error::New("json: " + describe(ex.what(), last_token));
    }
    return false;
  }

  // Called once parsing ended; writes the targets only on full success.
  Error finish(bool parsed) {
    if (!syntax_error_.ok()) return syntax_error_;
    if (!parsed) return Errorf("json: nesting depth exceeds %d", kMaxDepth);
    if (!type_error_.ok()) return type_error_;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!staged_[i]) continue;
      std::visit(
          [&](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            *target = std::move(std::get<T>(*staged_[i]));
          },
          fields_[i].target);
    }
    return Error();
  }

 private:
  // The field a scalar at the current position decodes into, or null when
  // the value is ignored. A scalar at the top level is itself a type error.
  const JsonField* scalarTarget(const char* kind) {
    if (depth_ == 0) {
      topLevelError(kind);
      return nullptr;
    }
    if (depth_ != 1 || !top_is_object_) return nullptr;
    return current_;
  }

  void containerValue(const char* kind) {
    if (depth_ == 0) {
      topLevelError(kind);
    } else if (depth_ == 1 && top_is_object_ && current_ != nullptr) {
      typeError(kind, *current_);
    }
  }

  bool enter() { return ++depth_ <= kMaxDepth; }

  const JsonField* match(std::string_view key) const {
    for (const JsonField& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const JsonField& f : fields_) {
      if (asciiEqualFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  void stage(Staged value) { staged_[current_ - fields_.data()] = std::move(value); }

  void typeError(const std::string& what, const JsonField& field) {
    // The first mismatch is the one reported, as with any strict decoder.
    if (!type_error_.ok()) return;
    type_error_ = Errorf("json: cannot unmarshal %s into field %q of type %s", what, field.key,
                         typeName(field));
  }

  void topLevelError(const char* kind) {
    if (type_error_.ok()) type_error_ = Errorf("json: cannot unmarshal %s into object", kind);
  }

  // The parser's message without its exception-class prefix, and with the
  // quoted token cut short (it may be megabytes of input).
  static std::string describe(std::string message, const std::string& token) {
    if (message.rfind("[json.exception.", 0) == 0) {
      size_t close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    size_t at = token.empty() ? std::string::npos : message.find(token);
    if (at != std::string::npos) message.replace(at, token.size(), escapeBytes(token, kMaxQuoted));
    return escapeBytes(message);
  }

  std::span<const JsonField> fields_;
  std::vector<std::optional<Staged>> staged_;
  const JsonField* current_ = nullptr;
  int depth_ = 0;
  bool top_is_object_ = false;
  Error syntax_error_;
  Error type_error_;
};

}  // namespace

Error decodeJSONFields(std::string_view text, std::span<const JsonField> fields) {
  try {
    FieldsHandler handler(fields);
    bool parsed = Json::sax_parse(text.begin(), text.end(), &handler);
    return handler.finish(parsed);
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  } catch (...) {
    return Error::New("json: decoding failed");
  }
}

}  // namespace vorlix
