#include "metrics/net_counters.h"

#include <charconv>

#include "metrics/proc_parse.h"
#include "metrics/procfs.h"
#include "metrics/read_file.h"
#include "common/text.h"
#include "common/whole_file.h"

namespace vorlix::monitoring {
namespace {

// Hosts running thousands of containers have a line per veth.
constexpr size_t kMaxNetDevSize = size_t{8} << 20;

// The next white-space separated field of `text` as a number; false when
// there is none or it is not a decimal number.
bool nextNumber(std::string_view& text, uint64_t& value) {
  text = TrimAsciiSpace(text);
  size_t end = text.find_first_of(" \t");
  std::string_view field = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  return !field.empty() && ec == std::errc() && ptr == field.data() + field.size();
}

}  // namespace

std::vector<InterfaceCounters> parseNetDev(std::string_view text) {
  std::vector<InterfaceCounters> result;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // The two header lines have no colon before their column names.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimAsciiSpace(line.substr(0, colon));
    std::string_view fields = line.substr(colon + 1);
    // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit.
    uint64_t values[9];
    bool ok = !name.empty();
    for (uint64_t& value : values) ok = ok && nextNumber(fields, value);
    if (!ok) continue;
    result.push_back({std::string(name), values[8], values[0]});
  }
  return result;
}

Result<std::vector<InterfaceCounters>> IOCounters() {
  Result<std::string> text = ReadFileBounded(procfs::procPath("net/dev").c_str(), kMaxNetDevSize);
  if (!text.ok()) return text.error();
  return parseNetDev(*text);
}

}  // namespace vorlix::monitoring
