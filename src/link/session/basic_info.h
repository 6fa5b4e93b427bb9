// The host description that the server keeps, uploaded as "agent.basicInfo".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "common/sync.h"

namespace vorlix::server {

// The fourteen members, measured afresh.
nlohmann::json collectBasicInfo();

// Measures and uploads once; closing `cancel` aborts the upload.
Error uploadBasicInfo(const Signal* cancel = nullptr);

// One upload, logging its outcome.
void UpdateBasicInfo();

// Uploads every InfoReportInterval minutes until `stop` closes (the first
// one a full period after the start). A period of zero or less means no
// periodic uploads.
void DoUploadBasicInfoWorks(const Signal& stop);

}  // namespace vorlix::server
