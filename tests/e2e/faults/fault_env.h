// Fault environments for the agent's end-to-end fault tests: a pair of
// network namespaces joined by one veth link whose traffic the test can cut
// with nftables, and a small tmpfs that only the agent's mount namespace
// sees. Namespaces are anonymous and held by child processes that die with
// the test process (parent-death signal), so nothing outlives a test that
// fails or even crashes, and the machine's own network setup and ruleset
// are never touched.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/dns/helper_process.h"

extern char** environ;

namespace vorlix::testing {

// Runs `argv` to its end; empty when it exited with 0, else its output.
inline std::string RunQuiet(const std::vector<std::string>& argv) {
  TempDir dir;
  const std::string log = dir.file("out.log");
  ChildProcess child;
  if (!child.Start(argv, log)) return "could not start " + argv[0];
  const int code = child.Wait();
  if (code == 0) return "";
  std::string command;
  for (const std::string& a : argv) command += a + " ";
  return command + "exited with " + std::to_string(code) + ": " + ReadFile(log);
}

inline std::string NamespaceOf(pid_t pid, const char* kind) {
  std::error_code ec;
  return std::filesystem::read_symlink(
             "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/ns/" + kind, ec)
      .string();
}

// `argv` run so that it is killed when the test process goes away, even
// when the test crashes.
inline std::vector<std::string> DiesWithTest(std::vector<std::string> argv) {
  static const std::optional<std::string> setpriv = FindProgram("setpriv");
  if (!setpriv) return argv;
  argv.insert(argv.begin(), {*setpriv, "--pdeathsig", "KILL"});
  return argv;
}

// A process that holds a namespace open while it lives: `argv` enters or
// makes one of `kind` ("net", "mnt") and then sleeps.
class NamespaceHolder {
 public:
  NamespaceHolder(std::vector<std::string> argv, const char* kind) {
    std::optional<std::string> sleep = FindProgram("sleep");
    if (::geteuid() != 0 || !sleep || !FindProgram("setpriv")) return;
    argv.insert(argv.end(), {*sleep, "infinity"});
    argv = DiesWithTest(std::move(argv));
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return;
    // The holder is in place once its link differs from ours.
    const std::string own = NamespaceOf(0, kind);
    for (int i = 0; i < 500; ++i) {
      const std::string theirs = NamespaceOf(pid_, kind);
      if (!theirs.empty() && theirs != own) {
        ready_ = true;
        return;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~NamespaceHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::string path(const char* kind) const {
    return "/proc/" + std::to_string(pid_) + "/ns/" + kind;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A new network namespace held open.
class NetnsHolder : public NamespaceHolder {
 public:
  NetnsHolder() : NamespaceHolder({FindProgram("unshare").value_or("unshare"), "--net"}, "net") {}
  std::string path() const { return NamespaceHolder::path("net"); }
};

// Two network namespaces, "dashboard" (10.231.0.1) and "agent" (10.231.0.2),
// joined by a veth link. Partition() drops every packet between them in the
// dashboard's namespace; Heal() lets them pass again. Root only.
class NetnsPair {
 public:
  static constexpr const char* kDashboardAddress = "10.231.0.1";
  static constexpr const char* kAgentAddress = "10.231.0.2";

  NetnsPair() {
    if (::geteuid() != 0) {
      why_not_ = "network namespaces need root";
      return;
    }
    for (const char* tool : {"ip", "nft", "nsenter", "unshare", "setpriv", "sleep"}) {
      if (!FindProgram(tool)) {
        why_not_ = std::string(tool) + " is not installed";
        return;
      }
    }
    ip_ = *FindProgram("ip");
    nft_ = *FindProgram("nft");
    nsenter_ = *FindProgram("nsenter");
    if (!dashboard_.ready() || !agent_.ready()) {
      why_not_ = "could not create network namespaces (unshare --net failed)";
      return;
    }
    const std::string agent_pid = std::to_string(agent_.pid());
    const std::vector<std::vector<std::string>> dashboard_steps = {
        {ip_, "link", "set", "lo", "up"},
        {ip_, "link", "add", "vd", "type", "veth", "peer", "name", "va", "netns", agent_pid},
        {ip_, "addr", "add", std::string(kDashboardAddress) + "/24", "dev", "vd"},
        {ip_, "link", "set", "vd", "up"},
        {nft_, "add table inet fault"},
        {nft_, "add chain inet fault in { type filter hook input priority 0; policy accept; }"},
        {nft_, "add chain inet fault out { type filter hook output priority 0; policy accept; }"},
    };
    const std::vector<std::vector<std::string>> agent_steps = {
        {ip_, "link", "set", "lo", "up"},
        {ip_, "addr", "add", std::string(kAgentAddress) + "/24", "dev", "va"},
        {ip_, "link", "set", "va", "up"},
    };
    for (const auto& step : dashboard_steps) {
      if (std::string err = RunQuiet(InNet(dashboard_, step)); !err.empty()) {
        why_not_ = "could not set up the dashboard's namespace: " + err;
        return;
      }
    }
    for (const auto& step : agent_steps) {
      if (std::string err = RunQuiet(InNet(agent_, step)); !err.empty()) {
        why_not_ = "could not set up the agent's namespace: " + err;
        return;
      }
    }
  }

  // Empty when the pair is ready; otherwise why not (a reason to skip).
  const std::string& why_not() const { return why_not_; }

  // `argv` run in the agent's namespace, killed with the test process.
  std::vector<std::string> InAgentNet(std::vector<std::string> argv) const {
    return DiesWithTest(InNet(agent_, std::move(argv)));
  }
  // Runs `argv` in the agent's namespace to its end; empty on success.
  std::string RunInAgentNet(std::vector<std::string> argv) const {
    return RunQuiet(InNet(agent_, std::move(argv)));
  }

  // Runs `f` on a thread that has joined the dashboard's namespace: sockets
  // made there (a listener, say) belong to that namespace for good.
  bool InDashboardNet(const std::function<void()>& f) const {
    bool joined = false;
    std::thread t([&] {
      UniqueFd fd(::open(dashboard_.path().c_str(), O_RDONLY | O_CLOEXEC));
      joined = fd.valid() && ::setns(fd.get(), CLONE_NEWNET) == 0;
      if (joined) f();
    });
    t.join();
    return joined;
  }

  // Drops every packet between the two namespaces, both ways; empty on success.
  std::string Partition() const {
    std::string err =
        RunQuiet(InNet(dashboard_, {nft_, std::string("add rule inet fault in ip saddr ") +
                                              kAgentAddress + " drop"}));
    if (err.empty()) {
      err = RunQuiet(InNet(dashboard_, {nft_, std::string("add rule inet fault out ip daddr ") +
                                                  kAgentAddress + " drop"}));
    }
    return err;
  }
  std::string Heal() const {
    std::string err = RunQuiet(InNet(dashboard_, {nft_, "flush chain inet fault in"}));
    if (err.empty()) err = RunQuiet(InNet(dashboard_, {nft_, "flush chain inet fault out"}));
    return err;
  }

 private:
  std::vector<std::string> InNet(const NetnsHolder& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {nsenter_, "--net=" + ns.path()});
    return argv;
  }

  NetnsHolder dashboard_;
  NetnsHolder agent_;
  std::string ip_, nft_, nsenter_;
  std::string why_not_;
};

// A tmpfs of `size` bytes mounted at a fresh directory inside the mount
// namespace of the program that Wrap() prepares, and only there: when that
// program ends, the mount ends with it. The test reaches the tmpfs through
// the program's /proc root. Root only.
class PrivateTmpfs {
 public:
  explicit PrivateTmpfs(size_t size) : size_(size) {
    if (::geteuid() != 0) {
      why_not_ = "a tmpfs mount needs root";
      return;
    }
    if (!FindProgram("mount") || !FindProgram("unshare")) why_not_ = "mount or unshare is missing";
    mount_point_ = dir_.file("mnt");
    seed_ = dir_.file("seed");
    std::filesystem::create_directory(mount_point_);
    std::filesystem::create_directory(seed_);
  }

  const std::string& why_not() const { return why_not_; }
  // Where the program sees the tmpfs (also its working directory).
  const std::string& mount_point() const { return mount_point_; }
  // Files put here before the program starts are copied into the tmpfs.
  const std::string& seed() const { return seed_; }

  // `argv` started with the tmpfs mounted and as its working directory. The
  // caller runs the result in a mount namespace of its own (AgentProcess does
  // for root, see PrivateEtc), so the mount never reaches the machine's.
  std::vector<std::string> Wrap(std::vector<std::string> argv) const {
    std::string script = "mount -t tmpfs -o size=" + std::to_string(size_) +
                         ",mode=0755 vorlix-fault \"$1\" || exit 96; cp -a \"$3\"/. \"$1\"/ && "
                         "cd \"$1\" || exit 96; echo $$ > \"$2\"; shift 3; exec \"$@\"";
    std::vector<std::string> out = {"/bin/sh",        "-c", script, "sh", mount_point_,
                                    dir_.file("pid"), seed_};
    out.insert(out.end(), argv.begin(), argv.end());
    return DiesWithTest(out);
  }

  // `name` inside the tmpfs as the test reaches it, once the program has
  // mounted it; empty before.
  std::string Path(const std::string& name) const {
    std::string pid;
    if (holder_) {
      pid = std::to_string(holder_->pid());
    } else {
      pid = ReadFile(dir_.file("pid"));
      if (pid.empty() || pid.back() != '\n') return "";
      pid.pop_back();
    }
    return "/proc/" + pid + "/root" + mount_point_ + "/" + name;
  }

  // Keeps the program's mount namespace, and so the tmpfs, for the test
  // after the program has ended. Call while it runs.
  bool Hold() {
    const std::string pid = ReadFile(dir_.file("pid"));
    std::optional<std::string> nsenter = FindProgram("nsenter");
    if (pid.empty() || !nsenter) return false;
    holder_ = std::make_unique<NamespaceHolder>(
        std::vector<std::string>{*nsenter,
                                 "--mount=/proc/" + pid.substr(0, pid.size() - 1) + "/ns/mnt"},
        "mnt");
    return holder_->ready();
  }

 private:
  TempDir dir_;
  size_t size_;
  std::string mount_point_;
  std::string seed_;
  std::string why_not_;
  std::unique_ptr<NamespaceHolder> holder_;
};

// Takes every free byte of the file system that `path` lies on, in a file
// at `path`, until Release() or destruction.
class DiskFiller {
 public:
  explicit DiskFiller(std::string path) : path_(std::move(path)) {}
  ~DiskFiller() { Release(); }
  DiskFiller(const DiskFiller&) = delete;
  DiskFiller& operator=(const DiskFiller&) = delete;

  // True once a write has met ENOSPC.
  bool Fill() {
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    filled_ = true;
    const std::string block(1 << 16, 'f');
    for (;;) {
      const ssize_t n = ::write(fd.get(), block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == ENOSPC;
      if (n == 0) return false;
    }
  }
  void Release() {
    if (filled_) ::unlink(path_.c_str());
    filled_ = false;
  }

 private:
  std::string path_;
  bool filled_ = false;
};

}  // namespace vorlix::testing
