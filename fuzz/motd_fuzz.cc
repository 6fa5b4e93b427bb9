// The message of the day around our warning block. Parts: the file as found
// (0), the endpoint (1) and account (2) named in the block, and text an
// administrator adds after (3) and before (4) the block while it is there.
// The install must put the block in, and the restore take exactly it out.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/whole_file.h"
#include "fuzz_support.h"
#include "motd/warning.h"

namespace {

using namespace vorlix;

std::string g_dir;

std::optional<std::string> readBack(const std::string& path) {
  Result<std::optional<std::string>> content = ReadRegularFile(path, size_t{64} << 20);
  VORLIX_FUZZ_CHECK(content.ok(), path);
  return *content;
}

std::string withoutNewlines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\n') out.push_back(c);
  }
  return out;
}

bool hasMarker(std::string_view text) {
  return text.find(motd::kStartMarker) != std::string_view::npos;
}

// One line a terminal shows as it is: no control characters.
void checkSingleLine(std::string_view text) {
  for (unsigned char c : text) VORLIX_FUZZ_CHECK(c >= 0x20 && c != 0x7F, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  g_dir = fuzz::makeScratchBase("motd");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::splitParts(fuzz::asText(data, size), 5);
  const std::string_view original = parts[0];
  auto [host, account] = motd::newSecurityWarning(parts[1], parts[2]);
  checkSingleLine(host);
  checkSingleLine(account);

  const std::string path = g_dir + "/motd";
  fuzz::writeFile(path, original);
  Result<motd::RestoreFunc> restore = motd::installMOTDWarning(path, host, account);
  if (!restore.ok()) {
    // Refused: the file stays as it was.
    VORLIX_FUZZ_CHECK(readBack(path) == std::string(original), restore.error().message());
    return 0;
  }
  Result<motd::Cleaned> before = motd::removeMOTDWarning(original);
  VORLIX_FUZZ_CHECK(before.ok(), "install accepted a file it cannot clean");
  const std::string cleaned = before->text;

  std::optional<std::string> installed = readBack(path);
  VORLIX_FUZZ_CHECK(installed && installed->starts_with(cleaned), cleaned);
  VORLIX_FUZZ_CHECK(installed->ends_with(motd::renderMOTDWarning(host, account)), *installed);

  const std::string_view appended = parts[3];
  const std::string_view prepended = parts[4];
  if (appended.empty() && prepended.empty()) {
    (*restore)();
    std::optional<std::string> restored = readBack(path);
    if (!before->removed) {
      VORLIX_FUZZ_CHECK(restored == std::string(original), restored.value_or("<gone>"));
    } else if (cleaned.empty()) {
      VORLIX_FUZZ_CHECK(!restored, *restored);
    } else {
      VORLIX_FUZZ_CHECK(restored == cleaned, restored.value_or("<gone>"));
    }
    return 0;
  }

  // Edited while the block was in: the edits stay, the block goes.
  const std::string edited = std::string(prepended) + *installed + std::string(appended);
  fuzz::writeFile(path, edited);
  (*restore)();
  std::optional<std::string> restored = readBack(path);
  const std::string outside = std::string(prepended) + cleaned + std::string(appended);
  if (hasMarker(outside) || hasMarker(std::string(host) + std::string(account))) return 0;
  VORLIX_FUZZ_CHECK(restored, "restore removed an edited file");
  VORLIX_FUZZ_CHECK(!hasMarker(*restored), *restored);
  // The restore may take back the blank lines it added around the block (and,
  // where an edit repeats the original text, ones next to it); every other
  // byte of the edits stays.
  const std::string kept = withoutNewlines(*restored);
  VORLIX_FUZZ_CHECK(
      kept.starts_with(withoutNewlines(prepended)) && kept.ends_with(withoutNewlines(appended)),
      *restored);
  return 0;
}
