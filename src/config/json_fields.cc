#include "config/json_fields.h"

#include <vector>

#include "common/json_bind.h"

namespace vorlix {

Error decodeJSONFields(std::string_view text, std::span<const JsonField> fields) {
  std::vector<BindField> bind;
  bind.reserve(fields.size());
  for (const JsonField& field : fields) {
    std::visit([&](auto* target) { bind.push_back({field.key, target}); }, field.target);
  }
  return BindJSON(text, bind);
}

}  // namespace vorlix
