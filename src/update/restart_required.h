// The error that says an update was installed and the agent must restart.
// Callers recognise it through any wrapping with Error::Is.
#pragma once

#include "common/error.h"

namespace vorlix::update {

inline constexpr ErrorTag kRestartRequired{"restart required"};

inline Error errRestartRequired() {
  return Error::Tagged(kRestartRequired, "update installed; restart required");
}

}  // namespace vorlix::update
