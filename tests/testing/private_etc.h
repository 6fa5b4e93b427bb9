// Runs a program in a mount namespace of its own with a copy of /etc
// mounted over /etc, so that an agent running as root maintains the copy's
// message of the day and never the machine's. Without root the program runs
// as it is (it cannot write /etc then anyway).
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "net/dns/helper_process.h"

namespace vorlix::testing {

class PrivateEtc {
 public:
  PrivateEtc() {
    if (::geteuid() != 0) return;
    unshare_ = FindProgram("unshare");
    std::optional<std::string> cp = FindProgram("cp");
    if (!unshare_ || !FindProgram("mount") || !cp) {
      why_not_ = "unshare, mount or cp is not installed";
      return;
    }
    etc_ = dir_.file("etc");
    if (!RunProgram({*cp, "-a", "/etc", etc_}, dir_.file("cp.log"))) {
      why_not_ = "could not copy /etc: " + ReadFile(dir_.file("cp.log"));
    }
  }

  bool root() const { return ::geteuid() == 0; }
  // Empty when programs can be run; otherwise why not (a reason to skip).
  const std::string& why_not() const { return why_not_; }
  // The copy that the program sees as /etc (root only).
  const std::string& etc() const { return etc_; }

  // `argv` wrapped for the namespace; `read_only` directories are mounted
  // read-only inside it as well.
  std::vector<std::string> Wrap(std::vector<std::string> argv,
                                const std::vector<std::string>& read_only = {}) const {
    if (!root()) return argv;
    std::string script = "mount --bind \"$1\" /etc || exit 97; shift; ";
    for (const std::string& dir : read_only) {
      script += "mount --bind '" + dir + "' '" + dir + "' && mount -o remount,bind,ro '" + dir +
                "' || exit 98; ";
    }
    script += "exec \"$@\"";
    std::vector<std::string> out = {*unshare_, "-m", "--propagation", "private", "/bin/sh", "-c",
                                    script,    "sh", etc_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  TempDir dir_;
  std::optional<std::string> unshare_;
  std::string etc_;
  std::string why_not_;
};

}  // namespace vorlix::testing
