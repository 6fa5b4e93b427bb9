/*
 * Reads a small file with a single read() into the caller's buffer, so the returned text is a view
 * valid only as long as that buffer, and opens directories for readdir().
 */
#include "metrics/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"

namespace vorlix::monitoring {
namespace {

// Non-blocking so that a FIFO where a proc file should be cannot stall a report.
Result<UniqueFd> openForReading(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno(errno, std::string("open ") + path);
  return UniqueFd(fd);
}

std::string_view dropCutLine(std::string_view text) {
  size_t end = text.rfind('\n');
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace

Result<std::string_view> readSmallFile(const char* path, std::span<char> buffer) {
  Result<UniqueFd> fd = openForReading(path);
  if (!fd.ok()) return fd.error();
  ssize_t n;
  do {
    n = ::read(fd->get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::FromErrno(errno, std::string("read ") + path);
  std::string_view text(buffer.data(), static_cast<size_t>(n));
  // A full buffer may have cut the text, so it is trimmed after its last newline: 8 bytes holding
  // "ab 1", a newline and "cd " keep the first 5, and without a newline nothing is left.
  return static_cast<size_t>(n) == buffer.size() ? dropCutLine(text) : text;
}

DIR* openDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* listing = ::fdopendir(fd);
  // On success the DIR owns the descriptor and closedir() closes it; on failure it is still ours.
  if (listing == nullptr) ::close(fd);
  return listing;
}

}  // namespace vorlix::monitoring
