// Host identity against fixture trees and fake programs.
#include "metrics/host_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace vorlix::monitoring {
namespace {

namespace fs = std::filesystem;

// One host: files (a trailing "/" makes a directory), program outputs keyed by
// the joined argv (absent programs fail) and the processor's answer.
struct Host {
  // Keys are absolute paths inside the fixture tree and must not be empty, since the last
  // character decides between a file and a directory.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> programs;
  // Left out in many cases, which stand for a machine where the processor reports no hypervisor.
  CpuidInfo cpu;
};

class HostTree {
 public:
  // Keeps its own copy of the host, because tests pass temporaries while the probe's callbacks
  // read programs and cpu later.
  explicit HostTree(const Host& host) : host_(host) {
    std::string tmpl = (fs::temp_directory_path() / "host-identity-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    for (const auto& [path, content] : host.files) {
      fs::path full = root_ + path;
      if (path.back() == '/') {
        fs::create_directories(full);
        continue;
      }
      // Parent directories are made on demand, so a case lists only the files it is about.
      fs::create_directories(full.parent_path());
      std::ofstream(full, std::ios::binary) << content;
    }
  }
  ~HostTree() {
    // The overload with an error code does not report a failed removal by throwing, which in a
    // destructor would end the whole test program.
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // The callbacks made by probe() capture this, so a tree must stay where it is and outlive the
  // probes taken from it.
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  HostProbe probe() {
    HostProbe p;
    p.root = root_;
    p.run = [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      std::string key;
      // Joins the arguments with single spaces: {"uname", "-r"} becomes "uname -r", the form used
      // as a key in Host::programs.
      for (const std::string& a : argv) key += (key.empty() ? "" : " ") + a;
      // Recorded before the lookup, so runs() also lists programs that the host does not have.
      runs_.push_back(key);
      auto it = host_.programs.find(key);
      // No value stands for a program that is missing or failed. An empty string is different: it
      // is a run that printed nothing.
      if (it == host_.programs.end()) return std::nullopt;
      return it->second;
    };
    p.cpuid = [this] { return host_.cpu; };
    return p;
  }
  const std::string& root() const { return root_; }
  const std::vector<std::string>& runs() const { return runs_; }

 private:
  Host host_;
  std::string root_;
  std::vector<std::string> runs_;
};

struct Case {
  const char* name;
  Host host;
  std::string want;
};

const std::string kDebian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian\"\n";
// Has a codename but no PRETTY_NAME. The Proxmox case uses it to add "(bookworm)", and kDebian,
// which has no codename, shows the form without it.
const std::string kBookworm = "NAME=\"Debian\"\nVERSION_CODENAME=bookworm\n";
// The version is the text between the first two slashes, here 8.1.4. The hash and the running
// kernel after it must not show up in the name.
const std::string kPve = "pve-manager/8.1.4/ec5affc9e41f1d79 (running kernel: 6.5.11-7-pve)\n";

TEST(OSNameTest, ProbesInOrder) {
  // Several cases add kDebian beneath a more specific mark, and that mark must win: with
  // /usr/trim/BUILD_VERSION present the answer is fnOS 0.9.2. A mark that is too weak falls
  // through, such as a two-part synology value or a single Android directory. The model is the
  // third part of the synology value, so synology_apollolake_ds918+ becomes DS918+.
  const Case cases[] = {
      {"debian quotes removed", {{{"/etc/os-release", kDebian}}}, "Debian GNU/Linux 12 (bookworm)"},
      {"crlf os-release", {{{"/etc/os-release", "PRETTY_NAME=\"Alpine\"\r\n"}}}, "Alpine"},
      {"empty pretty name kept", {{{"/etc/os-release", "PRETTY_NAME=\"\"\n"}}}, ""},
      {"no pretty name", {{{"/etc/os-release", "NAME=Debian\n ID=debian\n"}}}, "Linux"},
      {"no os-release", {}, "Linux"},
      {"proxmox",
       {{{"/etc/os-release", kBookworm}}, {{"pveversion", kPve}}},
       "Proxmox VE 8.1.4 (bookworm)"},
      {"proxmox tilde, no codename, last line wins",
       {{{"/etc/os-release", kDebian}},
        {{"pveversion", "pve-manager/7.0/x\n  pve-manager/9.0.0~8/abc\nproxmox-ve: 9\n"}}},
       "Proxmox VE 9.0.0"},
      {"proxmox without manager line", {{}, {{"pveversion", "proxmox-ve: 8.1.0\n"}}}, "Proxmox VE"},
      {"synology",
       {{{"/etc/synoinfo.conf", "unique=\"synology_geminilake_920+\"\nudc_check_state=\"7.2\"\n"},
         {"/etc/os-release", kDebian}}},
       "Synology 920+ DSM 7.2"},
      {"synology defaults file, no version",
       {{{"/etc/synoinfo.conf", "unique=\"other\"\n"},
         {"/etc.defaults/synoinfo.conf", "  unique=synology_apollolake_ds918+  \n"}}},
       "Synology DS918+ DSM"},
      {"synology two parts only, no /usr/syno",
       {{{"/etc/synoinfo.conf", "unique=synology_x\n"}, {"/etc/os-release", kDebian}}},
       "Debian GNU/Linux 12 (bookworm)"},
      {"synology directory only", {{{"/usr/syno/", ""}}}, "Synology DSM"},
      {"android getprop",
       {{},
        {{"getprop ro.build.version.release", "14\n"},
         {"getprop ro.product.model", "Pixel 8\n"},
         {"getprop ro.product.brand", "google\n"}}},
       "Android 14 (google Pixel 8)"},
      {"android brand equals model",
       {{},
        {{"getprop ro.build.version.release", "14"},
         {"getprop ro.product.model", "Pixel 8"},
         {"getprop ro.product.brand", "Pixel 8"}}},
       "Android 14 (Pixel 8)"},
      {"android model fails", {{}, {{"getprop ro.build.version.release", "13\n"}}}, "Android 13"},
      {"android empty release falls to build.prop",
       {{{"/system/build.prop",
          "# build\n ro.build.version.release=12 \nro.product.brand=samsung\n"
          "ro.product.model=SM-G991B\nro.product.model=later\n"}},
        {{"getprop ro.build.version.release", " \n"}}},
       "Android 12 (samsung SM-G991B)"},
      {"build.prop without release", {{{"/system/build.prop", "ro.product.model=X\n"}}}, "Android"},
      {"two android directories", {{{"/system/app/", ""}, {"/sdcard/", ""}}}, "Android"},
      {"one android directory",
       {{{"/system/app/", ""}, {"/data/app", "a file"}, {"/etc/os-release", kDebian}}},
       "Debian GNU/Linux 12 (bookworm)"},
      {"fnos",
       {{{"/usr/trim/BUILD_VERSION", " 0.9.2\n"}, {"/etc/os-release", kDebian}}},
       "fnOS 0.9.2"},
      {"fnos directory only", {{{"/usr/trim/", ""}}}, "fnOS"},
  };
  for (const Case& c : cases) {
    HostTree tree(c.host);
    ASSERT_FALSE(tree.root().empty());
    EXPECT_EQ(OSName(tree.probe()), c.want) << c.name;
  }
}

TEST(OSNameTest, OrdinaryHostAsksOnlyGetpropAndPveversion) {
  HostTree tree({{{"/etc/os-release", kDebian}}});
  OSName(tree.probe());
  // The match is exact and ordered. With no Android release the model and brand are not asked for,
  // so an ordinary host pays for just these two runs.
  EXPECT_THAT(tree.runs(),
              ::testing::ElementsAre("getprop ro.build.version.release", "pveversion"));
}

TEST(KernelVersionTest, TrimmedReleaseOrUnknown) {
  HostTree ok({{}, {{"uname -r", "6.1.0-18-amd64\n"}}});
  EXPECT_EQ(KernelVersion(ok.probe()), "6.1.0-18-amd64");
  // A host without programs, so uname fails and the fixed word stands in for the release.
  HostTree failing({});
  EXPECT_EQ(KernelVersion(failing.probe()), "Unknown");
}

// Parentheses matter: with braces the initializer-list constructor would be chosen and give a
// string of two characters instead of 64.
const std::string kHex64(64, 'a');
const std::string kPodUid = "7e2a3b4c-1d2e-4f5a-8b9c-0d1e2f3a4b5c";

TEST(VirtualizedTest, ProbesInOrder) {
  // A processor signature is 12 bytes, padded with NULs when the name is shorter. The explicit
  // length keeps the padding that the code must cope with.
  const CpuidInfo kvm{true, std::string("KVMKVMKVM\0\0\0", 12)};
  // Cases that give several hints fix the order: systemd-detect-virt beats /.dockerenv, which
  // beats the processor's answer. Container ids need at least 12 hex digits, so 12 give docker and
  // 11 give none. An unknown signature is returned in lower case without its padding, and without
  // the hypervisor bit the signature is ignored.
  const Case cases[] = {
      {"systemd-detect-virt wins",
       {{{"/.dockerenv", ""}}, {{"systemd-detect-virt", " oracle\n"}}},
       "oracle"},
      {"systemd-detect-virt empty output", {{}, {{"systemd-detect-virt", "\n"}}, kvm}, "kvm"},
      {"dockerenv", {{{"/.dockerenv", ""}}, {}, kvm}, "docker"},
      {"dockerenv directory is ignored", {{{"/.dockerenv/", ""}}}, "none"},
      {"docker cgroup v1, upper-case id, not the last line",
       {{{"/proc/self/cgroup", "12:memory:/docker/" + std::string(64, 'A') + "\n0::/\n"}}},
       "docker"},
      {"docker scope",
       {{{"/proc/self/cgroup", "0::/system.slice/docker-" + kHex64 + ".scope\n"}}},
       "docker"},
      {"cri-containerd",
       {{{"/proc/self/cgroup", "0::/cri-containerd-" + kHex64.substr(0, 12)}}},
       "docker"},
      {"docker id too short",
       {{{"/proc/self/cgroup", "0::/docker/" + kHex64.substr(0, 11)}}},
       "none"},
      {"podman",
       {{{"/proc/self/cgroup", "0::/machine.slice/libpod-" + kHex64 + ".scope\n"}}},
       "podman"},
      {"crio",
       {{{"/proc/self/cgroup", "0::/kubepods.slice/crio-" + kHex64 + ".scope\n"}}},
       "container"},
      {"kubernetes",
       {{{"/proc/self/cgroup", "0::/kubepods/burstable/pod" + kPodUid + "/" + kHex64 + "\n"}}},
       "kubernetes"},
      {"lxc cgroup", {{{"/proc/self/cgroup", "0::/lxc/web01\n"}}}, "lxc"},
      {"containerenv with cgroup",
       {{{"/run/.containerenv", ""}, {"/proc/self/cgroup", "0::/libpod_" + kHex64 + "\n"}}},
       "podman"},
      {"containerenv alone",
       {{{"/run/.containerenv", ""}, {"/proc/self/cgroup", "0::/\n"}}},
       "container"},
      {"lxc boot id",
       {{{"/dev/.lxc-boot-id", "x"}, {"/proc/self/cgroup", "0::/init.scope\n"}}},
       "lxc"},
      {"agent marker", {{{"/.vorlix-agent-container", ""}}}, "container"},
      {"cpuid kvm", {{}, {}, kvm}, "kvm"},
      {"cpuid hyper-v", {{}, {}, {true, "Microsoft Hv"}}, "microsoft"},
      {"cpuid virtualbox", {{}, {}, {true, "VBoxVBoxVBox"}}, "oracle"},
      {"cpuid unknown signature", {{}, {}, {true, "FooBarVisor!"}}, "foobarvisor!"},
      {"cpuid padded signature", {{}, {}, {true, std::string("Acme\0\0\0\0\0\0\0\0", 12)}}, "acme"},
      {"cpuid empty signature", {{}, {}, {true, std::string(12, '\0')}}, "virtualized"},
      {"no hypervisor bit", {{}, {}, {false, "KVMKVMKVM"}}, "none"},
  };
  for (const Case& c : cases) {
    HostTree tree(c.host);
    ASSERT_FALSE(tree.root().empty());
    EXPECT_EQ(Virtualized(tree.probe()), c.want) << c.name;
  }
}

TEST(HostIdentityTest, RealHostAnswers) {
  struct utsname uts;
  ASSERT_EQ(::uname(&uts), 0);
  // The system call gives an independent reference value for what the default probe reports.
  EXPECT_EQ(KernelVersion(), uts.release);
  EXPECT_FALSE(OSName().empty());
  std::string virt = Virtualized();
  EXPECT_FALSE(virt.empty());
  // Guards against signature padding reaching the caller, where it would be invisible in print but
  // break comparisons.
  EXPECT_EQ(virt.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace vorlix::monitoring
