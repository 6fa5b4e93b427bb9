// A full disk under the agent: its working directory and an upload's target
// lie on a tmpfs of a few MB that only the agent's mount namespace sees, and
// the test takes every free byte of it mid-way. The write that meets the
// full disk fails with a clear error, nothing stored before is lost, and the
// same work succeeds once the space is back. Root only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "dashboard/server/testing/test_server.h"
#include "e2e/faults/fault_env.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using dashboard::Endpoint;
using dashboard::Message;
using nlohmann::json;
using testing::AgentProcess;
using testing::DiskFiller;
using testing::PrivateTmpfs;
using testing::ReadFile;

// Handed to each wait on its own, so a failing run can last several times this long; a wait in
// `waitFor` ends as soon as its condition holds.
constexpr auto kWait = 30s;
// 4194304 bytes: room for the old file and the 786432 bytes of the upload until the filler takes
// the rest.
constexpr size_t kTmpfsSize = 4 << 20;

// The same size and seed give the same bytes on every run, since the standard fixes the sequence
// of mt19937; each byte is the low 8 bits of one draw.
std::string pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 gen(seed);
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

uint64_t nowUnix() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// 0 stands for a path that cannot be read, so the tests use this both to see whether a file exists
// and, by comparing two results, whether a rename has put another file in its place.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(DiskFullTest, UploadChunkFailsCleanlyAndTheUploadCommitsOnceSpaceReturns) {
  PrivateTmpfs tmpfs(kTmpfsSize);
  if (!tmpfs.why_not().empty()) GTEST_SKIP() << tmpfs.why_not();
  // Goes to the seed directory, not the mount point: the mount would hide a file placed there
  // beforehand.
  testing::WriteFile(tmpfs.seed() + "/upload.bin", "old content\n");

  dashboard::ServerOptions options;
  options.threads = 8;
  dashboard::TestServer server(options);
  ASSERT_TRUE(server.Start().ok());
  const std::string token = server.AddHost("disk-full");
  AgentProcess agent(tmpfs.Wrap(testing::AgentArgs(VORLIX_AGENT_PATH, server.endpoint(), token)),
                     testing::CleanAgentEnv());
  // A connected agent means the wrapper script has already written its pid file, without which
  // `Path()` returns an empty string.
  ASSERT_TRUE(agent.WaitForOutput("WebSocket connected using v2 protocol", kWait))
      << agent.output();

  // The agent's view of the file and the test's way to it.
  const std::string target = tmpfs.mount_point() + "/upload.bin";
  // The path runs through the agent's /proc entry, so it works only while the agent lives; every
  // read here comes before the SIGTERM.
  const std::string seen = tmpfs.Path("upload.bin");
  const std::string part = tmpfs.Path(".upload.bin.vorlix-upload-full.part");
  ASSERT_EQ(ReadFile(seen), "old content\n");

  // 262144 bytes. The expected error text below spells this number out for both offset and length,
  // so the two change together.
  constexpr int64_t kChunk = 256 * 1024;
  const std::string data = pattern(3 * kChunk, 7);
  int transfers = 0;
  auto run = [&](const std::string& op, const json& args) {
    // The counter keeps a retry apart from its first attempt: chunk 1 runs as upload_stream-2 when
    // it fails and as upload_stream-4 when it is sent again.
    const std::string id = op + "-" + std::to_string(++transfers);
    json params = {{"uuid", "u"}, {"request_id", id}, {"op", op}, {"args", args}};
    EXPECT_TRUE(server.QueueEvent(token, "agent.file", params.dump()).ok());
    std::optional<Message> reply = server.WaitForMessage(
        [&](const Message& m) {
          // Matches raw text, so it relies on JSON without a space after the colon; the closing
          // quote keeps an id ending in -1 from matching one ending in -10.
          return m.method == "agent.file.result" &&
                 m.body.find("\"request_id\":\"" + id + "\"") != std::string::npos;
        },
        kWait);
    return reply ? json::parse(reply->body)["params"] : json("no result for " + id);
  };
  auto chunk = [&](int64_t index) {
    const std::string transfer = "full-" + std::to_string(index) + "-" + std::to_string(transfers);
    // Offered before `run` queues the event, so the agent cannot ask for a transfer that the
    // server does not know yet.
    EXPECT_TRUE(server
                    .OfferUpload(token, transfer, "tok-" + transfer,
                                 data.substr(static_cast<size_t>(index * kChunk), kChunk))
                    .ok());
    return run("upload_stream", {{"path", target},
                                 {"upload_id", "full"},
                                 {"transfer_id", transfer},
                                 {"transfer_token", "tok-" + transfer},
                                 {"offset", index * kChunk},
                                 {"chunk_index", index},
                                 {"chunk_count", 3},
                                 {"total_size", 3 * kChunk},
                                 {"chunk_size", kChunk},
                                 {"first", index == 0}});
  };
  const json commit = {{"upload_id", "full"},
                       {"path", target},
                       {"total_size", 3 * kChunk},
                       {"chunk_size", kChunk},
                       {"chunk_count", 3}};

  // Must be stored before the disk fills: the refused commit below counts exactly this one chunk.
  ASSERT_EQ(chunk(0)["ok"], true);
  DiskFiller filler(tmpfs.Path("filler"));
  ASSERT_TRUE(filler.Fill());

  json failed = chunk(1);
  EXPECT_EQ(failed["ok"], false);
  // get() throws on anything but a string; an empty text makes the checks below fail with the
  // whole reply printed instead.
  const std::string error = failed["error"].is_string() ? failed["error"].get<std::string>() : "";
  EXPECT_TRUE(error.starts_with("upload_stream: write chunk offset=262144 length=262144: write " +
                                tmpfs.mount_point() + "/.upload.bin.vorlix-upload-full.part"))
      << failed.dump();
  EXPECT_TRUE(error.ends_with(": no space left on device")) << failed.dump();
  EXPECT_TRUE(agent.WaitForOutput("[file-transfer] operation failed op=upload_stream", kWait));
  // The upload is incomplete, not lost, and the old file is untouched.
  EXPECT_EQ(run("upload_commit", commit)["error"], "upload incomplete: received 1 of 3 chunks");
  EXPECT_EQ(ReadFile(seen), "old content\n");
  EXPECT_NE(inodeOf(part), 0u);

  filler.Release();
  // Chunk 0 is not sent again, so the commit can only succeed if its bytes outlived the full disk.
  ASSERT_EQ(chunk(1)["ok"], true);
  ASSERT_EQ(chunk(2)["ok"], true);
  json committed = run("upload_commit", commit);
  ASSERT_EQ(committed["ok"], true) << committed.dump();
  // Compared outside EXPECT_EQ so that a mismatch does not print the binary data.
  EXPECT_TRUE(ReadFile(seen) == data) << "uploaded bytes differ";
  EXPECT_EQ(inodeOf(part), 0u);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kWait), std::optional<int>(0)) << agent.output();
}

// The traffic history saves every second into the tmpfs; the agent runs in
// a network namespace of its own so that its reports are the traffic on the
// one interface it records.
TEST(DiskFullTest, TrafficHistoryKeepsItsFileAndSavesOnceSpaceReturns) {
  testing::NetnsPair pair;
  if (!pair.why_not().empty()) GTEST_SKIP() << pair.why_not();
  PrivateTmpfs tmpfs(kTmpfsSize);
  if (!tmpfs.why_not().empty()) GTEST_SKIP() << tmpfs.why_not();
  const uint64_t start = nowUnix();
  // The agent's namespace has no interface old0, so no new traffic joins this record and it can be
  // compared exactly. It is one hour old against 31 days of keeping, so age is no reason for it to
  // go.
  const json seed = {
      {"interfaces", {{"old0", {{{"timestamp", start - 3600}, {"tx", 111}, {"rx", 222}}}}}},
      {"config", {{"data_preserve_day", 31}, {"detect_interval", 1}, {"save_interval", 1}}}};
  testing::WriteFile(tmpfs.seed() + "/net_static.json", seed.dump());

  dashboard::ServerOptions options;
  options.address = testing::NetnsPair::kDashboardAddress;
  dashboard::TestServer server(options);
  // `InDashboardNet` reports only whether the thread joined the namespace; the server's own result
  // comes out through this variable.
  Error started;
  ASSERT_TRUE(pair.InDashboardNet([&] { started = server.Start(); }));
  ASSERT_TRUE(started.ok()) << started.message();
  const std::string token = server.AddHost("history");
  // The mount script is outermost and enters the agent's network by exec, so the pid it wrote down
  // stays that of the agent.
  AgentProcess agent(
      tmpfs.Wrap(pair.InAgentNet(testing::AgentArgs(VORLIX_AGENT_PATH, server.endpoint(), token,
                                                    {"--month-rotate", "1", "--disable-web-ssh"}))),
      testing::CleanAgentEnv());
  ASSERT_TRUE(agent.WaitForOutput("WebSocket connected using v2 protocol", kWait))
      << agent.output();

  // Not const: it is rebuilt after `Hold()`, and `history` captures it by reference and follows.
  std::string file = tmpfs.Path("net_static.json");
  auto history = [&] {
    // Parses without exceptions; text that is no JSON object becomes null, which reads as no
    // stamps and no old record.
    json parsed = json::parse(ReadFile(file), nullptr, false);
    return parsed.is_object() ? parsed : json();
  };
  // Stamps of the records of the agent's interface.
  auto stamps = [&](const json& h) {
    std::vector<uint64_t> out;
    if (h.contains("interfaces") && h["interfaces"].contains("va")) {
      for (const json& r : h["interfaces"]["va"]) out.push_back(r["timestamp"]);
    }
    return out;
  };
  auto keepsOldRecord = [&](const json& h) {
    return h.contains("interfaces") && h["interfaces"].contains("old0") &&
           h["interfaces"]["old0"] ==
               json::array({{{"timestamp", start - 3600}, {"tx", 111}, {"rx", 222}}});
  };
  auto waitFor = [&](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // One saved record of the live interface shows that saving works before the disk is filled.
  ASSERT_TRUE(waitFor([&] { return !stamps(history()).empty(); })) << agent.output();
  EXPECT_TRUE(keepsOldRecord(history())) << ReadFile(file);

  DiskFiller filler(tmpfs.Path("filler"));
  // Opens the window of stamps looked for after the release.
  const uint64_t full_from = nowUnix();
  ASSERT_TRUE(filler.Fill());
  ASSERT_TRUE(agent.WaitForOutput("Failed to save netstatic data: write ", kWait))
      << agent.output();
  EXPECT_NE(agent.output().find("net_static.json.tmp: no space left on device"), std::string::npos)
      << agent.output();
  // A save that renamed a new file into place would change this inode even if the content were
  // equal.
  const ino_t kept = inodeOf(file);
  EXPECT_EQ(inodeOf(tmpfs.Path("net_static.json.tmp")), 0u) << "a partial file only takes space";
  // Saves go on failing meanwhile; each folds what was sampled.
  ASSERT_TRUE(server.WaitFor(
      [&] {
        size_t n = 0;
        for (const Message& m : server.Received()) n += m.method == "agent.report";
        return n >= 6;
      },
      kWait));
  EXPECT_EQ(inodeOf(file), kept) << "the file was replaced while the disk was full";
  EXPECT_TRUE(keepsOldRecord(history())) << ReadFile(file);
  // Taken before `Release()`, so the window closes while the disk is still full.
  const uint64_t full_to = nowUnix();
  filler.Release();

  // The next save writes the records folded while it could not.
  ASSERT_TRUE(waitFor([&] {
    // With a window of 1000 to 1006, a stamp of 1003 ends the wait, while 1007 alone does not: it
    // would only show that new samples are saved.
    for (uint64_t t : stamps(history())) {
      if (t >= full_from && t <= full_to) return true;
    }
    return false;
  })) << ReadFile(file)
      << "\n"
      << agent.output();
  EXPECT_TRUE(keepsOldRecord(history())) << ReadFile(file);
  // Checked before the second fill, which could start another run of failures.
  EXPECT_EQ(agent.Count("Failed to save netstatic data:"), 1) << "said once per run of failures";

  // Stopped on a full disk: the last save fails and says so; the file
  // before it stays whole.
  ASSERT_TRUE(tmpfs.Hold());
  // `Path()` now goes through the holder's pid, so the file can still be read after the agent has
  // exited.
  file = tmpfs.Path("net_static.json");
  // The filler still has the path made from the agent's pid, so this has to come before the agent
  // is stopped.
  ASSERT_TRUE(filler.Fill());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kWait), std::optional<int>(0)) << agent.output();
  EXPECT_NE(agent.output().find("Failed to stop netstatic monitoring: write "), std::string::npos)
      << agent.output();
  const json after = history();
  EXPECT_TRUE(keepsOldRecord(after)) << ReadFile(file);
  EXPECT_FALSE(stamps(after).empty());
  // 0 would also come from a path that no longer resolves; the history read above through the same
  // mount rules that out.
  EXPECT_EQ(inodeOf(tmpfs.Path("net_static.json.tmp")), 0u);
}

}  // namespace
}  // namespace vorlix
