/*
 * Puts a marked block at the end of the message of the day and takes it out again. A start first
 * clears the old hook, then either strips a leftover block or installs a new one. Installing reads
 * a snapshot, cuts out an earlier block, appends the new one and returns a closure that shares the
 * install's record. When that closure runs, it reads the file again and compares it with what was
 * written, so edits made in between survive. The host and account shown are reduced to one
 * printable line before they reach the block.
 */
#include "motd/warning.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "common/format.h"
#include "common/log.h"
#include "common/whole_file.h"
#include "common/text.h"
#include "common/utf8.h"
#include "net/dns/idna.h"

namespace vorlix::motd {

const char* const kUninstallURL = VORLIX_UNINSTALL_URL;

namespace {

// 16 MiB, the limit handed to ReadRegularFile for the message file.
constexpr size_t kMaxMOTDBytes = size_t{16} << 20;
constexpr char kYellow[] = "\x1b[33m";
constexpr char kRed[] = "\x1b[31m";
constexpr char kReset[] = "\x1b[0m";

// Both ends of a range count as inside it, so {0xAD, 0xAD} stands for a single character.
bool inRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (auto [lo, hi] : ranges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// Printable means a letter, mark, digit, punctuation or symbol, or the ASCII
// space. Outside ASCII this leaves out what can break or disguise a line:
// C1 controls, every other space and separator, format characters (bidi
// overrides, zero-width characters), private use and non-characters.
bool printable(char32_t c) {
  // Leaves out newline, tab and escape, so a host or account name can neither start a new line nor
  // switch colours inside the block.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c <= 0x9F) return false;
  if (inRanges(c, {{0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
                   {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}})) {
    return false;
  }
  if (inRanges(c, {{0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
                   {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
                   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
                   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
                   {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
                   {0xE0020, 0xE007F}})) {
    return false;
  }
  if (inRanges(c, {{0xE000, 0xF8FF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}, {0xFDD0, 0xFDEF}})) {
    return false;
  }
  // The last two code points of each plane are non-characters: 0x1FFFE and 0x1FFFF both give
  // 0xFFFE under this mask, while 0xFFFD gives 0xFFFC and passes.
  return (c & 0xFFFE) != 0xFFFE;
}

// A file that is already gone counts as success, since its absence is the goal.
Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove " + path);
  return Error();
}

// What the restore function needs to know about its install.
struct Installed {
  std::string path;
  // The exact bytes put in the file; restoreBody compares against them to learn whether anyone has
  // edited it since.
  std::string written;
  motdFile before;
  // The file held an earlier block and nothing else, so restoring deletes it instead of leaving it
  // empty.
  bool only_warning = false;
  // The text from before the install without any earlier block. This is what gets restored, not
  // before.original, which may still contain a stale block.
  std::string cleaned;
  std::string separator;
  Once once;
};

// Works on the resolved target, so when the path is a symbolic link the link itself stays.
void deleteTemporaryMOTD(const motdFile& current) {
  if (Error err = removeFile(current.target); !err.ok()) {
    log::Printf("[warn] could not remove temporary MOTD: %v", err);
  }
}

void restoreBody(const Installed& in) {
  Result<motdFile> current = readMOTD(in.path);
  if (!current.ok()) {
    log::Printf("[warn] could not restore MOTD: %v", current.error());
    return;
  }
  // Someone deleted the file in the meantime; it is not created again.
  if (!current->exists) return;
  if (current->original == in.written) {
    if (!in.before.exists || in.only_warning) return deleteTemporaryMOTD(*current);
    // Passing the fresh snapshot keeps the mode and owner the file has now, not those it had at
    // install time.
    if (Error err = writeMOTD(*current, in.cleaned); !err.ok()) {
      log::Printf("[warn] could not restore MOTD: %v", err);
    }
    return;
  }
  // Changed since the install: cut our block out and keep everything else.
  Result<Cleaned> cut = removeMOTDWarning(current->original);
  if (!cut.ok()) {
    log::Printf("[warn] could not restore MOTD: %v", cut.error());
    return;
  }
  // The block is already gone, so there is nothing of ours left to undo.
  if (!cut->removed) return;
  std::string rest = std::move(cut->text);
  const std::string joined = in.cleaned + in.separator;
  // Undoes the separator too. With "Hi" before the install and "Bye\n" added after the block, the
  // cut leaves "Hi\n\nBye\n"; dropping "Hi\n\n" and putting one newline back gives "Hi\nBye\n".
  if (in.before.exists && rest.starts_with(joined)) {
    std::string after = rest.substr(joined.size());
    // A text without a final newline got two; dropping both would glue the
    // lines added after the block onto its last line.
    if (!after.empty() && !in.cleaned.empty() && !in.cleaned.ends_with('\n')) after.insert(0, "\n");
    rest = in.cleaned + after;
  }
  // A file that was empty before the install is written back empty. Only one that was missing, or
  // held just an old block, is deleted when nothing remains.
  if ((in.before.exists && !in.only_warning) || !rest.empty()) {
    if (Error err = writeMOTD(*current, rest); !err.ok()) {
      log::Printf("[warn] could not restore MOTD: %v", err);
    }
    return;
  }
  deleteTemporaryMOTD(*current);
}

}  // namespace

// Serves both as the last line renderMOTDWarning writes and as the text removeMOTDWarning looks
// for, so both have to use this one function.
std::string endMarker() { return std::string("Uninstall Vorlix Agent: ") + kUninstallURL + "\n"; }

Result<motdFile> readMOTD(const std::string& path) {
  motdFile file;
  file.target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is no error: the snapshot comes back with exists false, mode 0644 and empty
    // text, which lets an install create it.
    if (errno == ENOENT) return file;
    return Error::FromErrno(errno, "lstat " + path);
  }
  // The link is resolved so that the later rename replaces the file it points to and not the link.
  // A dangling link fails in realpath and ends in an error.
  if (S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      return Error::FromErrno(errno, "resolve " + path);
    }
    file.target = resolved;
    if (::stat(file.target.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + file.target);
  }
  if (!S_ISREG(st.st_mode)) return Errorf("refusing to modify non-regular MOTD %s", path);
  Result<std::optional<std::string>> content = ReadRegularFile(file.target, kMaxMOTDBytes);
  if (!content.ok()) return content.error();
  // Gone between the two looks: the rename of an editor, say.
  if (!content->has_value()) return Error::FromErrno(ENOENT, "open " + file.target);
  // Keeps the nine permission bits only; set-id and sticky bits are not carried over to the
  // rewritten file.
  file.mode = st.st_mode & 0777;
  file.uid = st.st_uid;
  file.gid = st.st_gid;
  file.exists = true;
  file.original = std::move(**content);
  return file;
}

Error writeMOTD(const motdFile& file, std::string_view content) {
  AtomicWrite how;
  how.temp_prefix = ".vorlix-motd-";
  how.mode = file.mode;
  // An owner is requested only for an existing file that does not belong to 0:0.
  if (file.exists && (file.uid != 0 || file.gid != 0)) {
    how.owner = std::pair<uid_t, gid_t>(static_cast<uid_t>(file.uid), static_cast<gid_t>(file.gid));
  }
  return WriteFileAtomically(file.target, content, how);
}

Result<Cleaned> removeMOTDWarning(std::string_view text) {
  const std::string_view start_marker = kStartMarker;
  const size_t start = text.find(start_marker);
  if (start == std::string_view::npos) return Cleaned{std::string(text), false};
  // With two start markers it is unclear which text is ours, so the file is left alone.
  if (text.find(start_marker, start + start_marker.size()) != std::string_view::npos) {
    return Error::New("refusing to modify MOTD with multiple Vorlix warnings");
  }
  const std::string end_marker = endMarker();
  // Searching from the start marker ignores an end line that stands earlier in the text.
  const size_t end = text.find(end_marker, start);
  if (end == std::string_view::npos) {
    return Error::New("refusing to modify incomplete Vorlix warning in MOTD");
  }
  size_t block_end = end + end_marker.size();
  // One newline directly after the block goes with it; the separator in front of the block stays,
  // as its length is not known here.
  if (block_end < text.size() && text[block_end] == '\n') ++block_end;
  std::string out(text.substr(0, start));
  out.append(text.substr(block_end));
  return Cleaned{std::move(out), true};
}

// The first and last lines must be the markers, or removeMOTDWarning could not find the block
// again. Host and account are inserted as given, so callers clean them first.
std::string renderMOTDWarning(std::string_view host, std::string_view account) {
  std::string out;
  out.append(kStartMarker).append("\n");
  out.append(kYellow).append(host).append(kReset).append(" can ");
  out.append(kRed).append("execute commands").append(kReset).append(" and read or ");
  out.append(kRed).append("modify files").append(kReset).append(" on this device as ");
  out.append(kYellow).append(account).append(kReset).append(".\n");
  out.append("If you did not set this up, your device may have been accessed without authorization.\n");
  out.append("Stop Vorlix Agent immediately and check your device for signs of compromise.\n");
  out.append("\n");
  out.append(endMarker());
  return out;
}

Result<RestoreFunc> installMOTDWarning(const std::string& path, std::string_view host,
                                       std::string_view account) {
  Result<motdFile> file = readMOTD(path);
  if (!file.ok()) return file.error();
  // Cutting out a block left by an earlier run keeps the file at one block however often the agent
  // starts.
  Result<Cleaned> cleaned = removeMOTDWarning(file->original);
  if (!cleaned.ok()) return cleaned.error();
  const std::string& text = cleaned->text;
  std::string separator;
  // Aims for one blank line before the block: "Hi" gets two newlines, "Hi\n" gets one. Text left
  // over from an earlier run already ends in "\n\n" and gets none, so blank lines do not pile up.
  if (text.empty() || text.ends_with("\n\n")) {
    separator = "";
  } else if (text.ends_with('\n')) {
    separator = "\n";
  } else {
    separator = "\n\n";
  }
  const std::string written = text + separator + renderMOTDWarning(host, account);
  VORLIX_RETURN_IF_ERROR(writeMOTD(*file, written));

  auto installed = std::make_shared<Installed>();
  installed->path = path;
  installed->written = written;
  installed->only_warning = cleaned->removed && text.empty();
  installed->cleaned = text;
  installed->separator = separator;
  installed->before = std::move(*file);
  // Copies of the function share one record and so one Once; calling several copies still restores
  // a single time.
  return RestoreFunc([installed] { installed->once.Do([&] { restoreBody(*installed); }); });
}

Error removeInstalledMOTDWarning(const std::string& path) {
  Result<motdFile> file = readMOTD(path);
  if (!file.ok()) return file.error();
  if (!file->exists) return Error();
  Result<Cleaned> cleaned = removeMOTDWarning(file->original);
  if (!cleaned.ok()) return cleaned.error();
  // Without a block the file is not rewritten at all.
  if (!cleaned->removed) return Error();
  return writeMOTD(*file, cleaned->text);
}

void removeLegacyUpdateMOTDWarning(const std::string& path) {
  // Only the first line matters; reading no more keeps a huge or endless
  // file in that place harmless.
  Result<std::optional<std::string>> content =
      ReadRegularFile(path, size_t{1} << 20);
  if (!content.ok()) {
    log::Printf("[warn] could not inspect legacy update-motd hook: %v", content.error());
    return;
  }
  if (!content->has_value()) return;
  // The constant includes the newline, so a longer first line that merely begins the same way does
  // not match.
  if (!(*content)->starts_with(kLegacyHookFirstLine)) {
    log::Println("[warn] legacy update-motd path is not managed by Vorlix; leaving it in place");
    return;
  }
  if (Error err = removeFile(path); !err.ok()) {
    log::Printf("[warn] could not remove legacy update-motd hook: %v", err);
  }
}

std::string warningSingleLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Rune rune = DecodeUtf8(text, 0);
    const size_t width = rune.size;
    const char32_t c = rune.cp;
    if (printable(c)) {
      // A real U+FFFD takes three bytes; width 1 means it stands for a byte that did not decode.
      // Copying that byte would put broken UTF-8 in the block.
      if (c == 0xFFFD && width == 1) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(text.substr(0, width));
      }
    }
    text.remove_prefix(width);
  }
  return std::string(TrimAsciiSpace(out));
}

std::string warningHost(std::string_view endpoint) {
  std::string text(TrimAsciiSpace(endpoint));
  // Gives a bare "example.com:8443" the authority mark that the check for has_authority below
  // relies on.
  if (text.find("://") == std::string::npos && !text.starts_with("//")) text.insert(0, "//");
  Result<std::string> ascii = utils::ConvertIDNToASCII(text);
  if (!ascii.ok()) return kHostFallback;
  Result<utils::URLHost> url = utils::parseURLHost(*ascii);
  if (!url.ok() || !url->has_authority || url->host.empty()) return kHostFallback;
  // Puts back the brackets an IPv6 address needs before a port, as in "[::1]:8443".
  std::string host = url->bracketed ? "[" + url->host + "]" : url->host;
  if (!url->port.empty()) host += ":" + url->port;
  std::string line = warningSingleLine(host);
  return line.empty() ? std::string(kHostFallback) : line;
}

std::string warningCurrentUser() {
  const uid_t uid = ::geteuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit; 16384 bytes is then the first guess.
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // Doubles the buffer while it is below 1 MiB, which takes six rounds from 16384. After that,
    // as with an unknown user, the number is shown instead of a name.
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_name != nullptr) return found->pw_name;
    return "UID " + std::to_string(uid);
  }
}

std::pair<std::string, std::string> newSecurityWarning(std::string_view endpoint,
                                                       std::string_view account) {
  return {warningHost(endpoint), warningSingleLine(account)};
}

RestoreFunc startSecurityWarning(const Signal& watch_done, const Config& config,
                                 const WarningPaths& paths) {
  const RestoreFunc nothing = [] {};
  if (watch_done.closed()) return nothing;
  // Done before the switch is looked at, so the old hook goes whether remote control is on or off.
  removeLegacyUpdateMOTDWarning(paths.legacy_hook);
  if (config.DisableWebSsh) {
    if (Error err = removeInstalledMOTDWarning(paths.motd); !err.ok()) {
      log::Printf("[warn] could not remove MOTD warning: %v", err);
    }
    return nothing;
  }
  auto [host, account] = newSecurityWarning(config.Endpoint, warningCurrentUser());
  Result<RestoreFunc> restore = installMOTDWarning(paths.motd, host, account);
  if (!restore.ok()) {
    log::Printf("[warn] could not maintain MOTD warning: %v", restore.error());
    return nothing;
  }
  log::Println("[warn] remote control is enabled; MOTD warning appended");
  return *restore;
}

}  // namespace vorlix::motd
