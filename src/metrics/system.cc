#include "metrics/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "metrics/procfs.h"
#include "metrics/read_file.h"

namespace vorlix::monitoring {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isProcessName(const char* name) {
  // Cheap test first: nearly every non-process entry starts with a letter.
  char c = name[0];
  if (!(c >= '0' && c <= '9') && c != '+' && c != '-') return false;
  return parseInt64(name).has_value();
}

}  // namespace

LoadAvg Load() { return procfs::LoadAverage().ValueOr({}); }

Result<uint64_t> Uptime() { return procfs::UptimeSeconds(); }

int64_t processCountLinux(std::string_view host_proc) {
  std::string dir(host_proc);
  if (dir.empty() || !isDirectory(dir)) dir = "/proc";
  DIR* listing = openDirectory(dir);
  if (listing == nullptr) return 0;
  int64_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (isProcessName(entry->d_name)) ++count;
  }
  // A listing that broke off is a failed listing, not a smaller count.
  if (errno != 0) count = 0;
  ::closedir(listing);
  return count;
}

int64_t ProcessCount(const Config& config) { return processCountLinux(config.HostProc); }

}  // namespace vorlix::monitoring
