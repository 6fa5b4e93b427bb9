// Uploads and downloads end to end: the agent program streams file content
// to and from the dashboard core's transfer endpoint on 127.0.0.1, driven by
// "agent.file" events, and answers each with one "agent.file.result".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "common/json_writer.h"
#include "dashboard/server/testing/test_server.h"
#include "net/dns/helper_process.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using dashboard::Endpoint;
using dashboard::Message;
using nlohmann::json;
using testing::AgentProcess;
using testing::TempDir;

constexpr auto kWait = 60s;
// 25 * 1024 * 1024 bytes. The helpers compute offsets and counts with it when chunk_size is 0, so
// it has to equal the agent's own default.
constexpr int64_t kDefaultChunk = 26214400;

// Repeatable pseudo-random bytes: the same seed gives the same content, and chunks written to the
// wrong place show up as a difference, which a constant fill would hide.
std::string pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937_64 gen(seed);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  // The loop above writes whole 8-byte words only. For 2'000'123 bytes it stops at 2'000'120, and
  // this one fills the last 3.
  for (size_t i = size - size % 8; i < size; ++i) out[i] = static_cast<char>(gen());
  return out;
}

// A file that cannot be opened reads as an empty string, so comparing it with the expected data
// fails.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat does not follow links, so a dangling symlink counts as existing. Any error counts as
// absent.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

dashboard::ServerOptions serverOptions() {
  dashboard::ServerOptions options;
  options.threads = 16;  // transfer handlers that hold a request each
  return options;
}

class TransferE2ETest : public ::testing::Test {
 protected:
  TransferE2ETest() : server_(serverOptions()) {}

  // Waits for the connection before a test queues its first event. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    token_ = server_.AddHost("transfer-e2e");
    agent_ = std::make_unique<AgentProcess>(
        testing::AgentArgs(VORLIX_AGENT_PATH, server_.endpoint(), token_),
        testing::CleanAgentEnv());
    ASSERT_TRUE(agent_->started());
    ASSERT_TRUE(agent_->WaitForOutput("WebSocket connected using v2 protocol", kWait))
        << agent_->output();
  }

  // Queues one file operation; Result() collects its answer.
  void Queue(const std::string& request_id, const std::string& op, const json& args) {
    json params = {
        {"uuid", "uuid-" + request_id}, {"request_id", request_id}, {"op", op}, {"args", args}};
    // A failed ASSERT leaves only this helper; the caller goes on, and its Result() then has no
    // answer to find.
    ASSERT_TRUE(server_.QueueEvent(token_, "agent.file", params.dump()).ok());
  }

  // Finds an answer by its request id, so answers may be collected in another order than they
  // arrive. The closing quote in the search text keeps "small-1" from matching "small-10". The
  // search also relies on the agent writing no space after the colon. On a timeout the return
  // value is a JSON string naming the request instead of the params object.
  json Result(const std::string& request_id) {
    std::optional<Message> reply = server_.WaitForMessage(
        [&](const Message& m) {
          return m.endpoint == Endpoint::kRpcPost && m.method == "agent.file.result" &&
                 m.body.find("\"request_id\":\"" + request_id + "\"") != std::string::npos;
        },
        kWait);
    if (!reply) return json("no result for " + request_id);
    return json::parse(reply->body)["params"];
  }

  // Returns after the answer, so consecutive Run() calls never overlap. Tests that want operations
  // in parallel call Queue() several times before Result().
  json Run(const std::string& request_id, const std::string& op, const json& args) {
    Queue(request_id, op, args);
    return Result(request_id);
  }

  // Arguments of chunk `index`, its bytes offered under a new transfer id.
  json OfferChunk(const std::string& path, const std::string& upload_id, const std::string& data,
                  int64_t chunk_size, int64_t index) {
    // Only the test's arithmetic uses the replaced size; the arguments still carry the 0, which
    // leaves the agent to apply its default.
    const int64_t size = chunk_size == 0 ? kDefaultChunk : chunk_size;
    // The counter makes the id unique even when a chunk is offered again: in the cut-off test the
    // resent chunk 1 becomes "cut-t1-3".
    const std::string transfer =
        upload_id + "-t" + std::to_string(index) + "-" + std::to_string(++transfers_);
    const int64_t total = static_cast<int64_t>(data.size());
    // substr shortens the last chunk by itself: 60'000'000 bytes in default chunks leave 7'571'200
    // for index 2. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(
        server_
            .OfferUpload(token_, transfer, "tok-" + transfer,
                         data.substr(static_cast<size_t>(index * size), static_cast<size_t>(size)))
            .ok());
    return UploadArgs(path, upload_id, total, chunk_size, index, transfer);
  }

  // Describes a chunk without offering its bytes, so a test can register its own handler for the
  // transfer. That handler has to be registered with the token "tok-" plus the transfer id.
  json UploadArgs(const std::string& path, const std::string& upload_id, int64_t total,
                  int64_t chunk_size, int64_t index, const std::string& transfer) {
    const int64_t size = chunk_size == 0 ? kDefaultChunk : chunk_size;
    // The count is rounded up: (60'000'000 + 26'214'399) / 26'214'400 gives 3. The offset follows
    // from the index, which is what lets chunks travel in any order.
    return {{"path", path},
            {"upload_id", upload_id},
            {"transfer_id", transfer},
            {"transfer_token", "tok-" + transfer},
            {"offset", index * size},
            {"chunk_index", index},
            {"chunk_count", (total + size - 1) / size},
            {"total_size", total},
            {"chunk_size", chunk_size},
            {"first", index == 0}};
  }

  // Repeats the sizes given with the chunks and computes the count in the same way, so both
  // descriptions of the upload agree.
  json Commit(const std::string& request_id, const std::string& path, const std::string& upload_id,
              int64_t total, int64_t chunk_size) {
    const int64_t size = chunk_size == 0 ? kDefaultChunk : chunk_size;
    return Run(request_id, "upload_commit",
               {{"upload_id", upload_id},
                {"path", path},
                {"total_size", total},
                {"chunk_size", chunk_size},
                {"chunk_count", (total + size - 1) / size}});
  }

  // Declared before agent_ and therefore destroyed after it: the agent's handle goes first, while
  // the server still exists.
  dashboard::TestServer server_;
  std::string token_;
  std::unique_ptr<AgentProcess> agent_;
  int transfers_ = 0;
};

TEST_F(TransferE2ETest, LargeUploadInDefaultChunksThenSmallChunksOutOfOrderInParallel) {
  TempDir dir;
  {
    const std::string data = pattern(60'000'000, 1);
    const std::string target = dir.file("big.bin");
    json first = Run("big-0", "upload_stream", OfferChunk(target, "big", data, 0, 0));
    ASSERT_EQ(first["ok"], true) << first.dump();
    // The offset in the answer is the end of the chunk, not the 0 it started at.
    EXPECT_EQ(first["result"], json({{"offset", kDefaultChunk}, {"received", kDefaultChunk}}));
    // Both chunks are queued before either answer is awaited, so the agent may handle them at the
    // same time.
    Queue("big-1", "upload_stream", OfferChunk(target, "big", data, 0, 1));
    Queue("big-2", "upload_stream", OfferChunk(target, "big", data, 0, 2));
    for (const char* id : {"big-1", "big-2"}) {
      json r = Result(id);
      EXPECT_EQ(r["ok"], true) << r.dump();
    }
    json committed = Commit("big-commit", target, "big", 60'000'000, 0);
    ASSERT_EQ(committed["ok"], true) << committed.dump();
    EXPECT_EQ(committed["result"],
              json({{"final", true}, {"offset", 60'000'000}, {"received", 60'000'000}}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 60 MB of binary data.
    EXPECT_TRUE(readAll(target) == data) << "uploaded bytes differ";
    // The part file lies next to the target, under a name made from the file name and the upload
    // id. It must be gone after the commit.
    EXPECT_FALSE(exists(dir.file(".big.bin.vorlix-upload-big.part")));
  }
  {
    const std::string data = pattern(2'000'123, 2);
    const std::string target = dir.file("small.bin");
    const int64_t chunk = 65536;
    // (2'000'123 + 65'535) / 65'536 gives 31 chunks, the last one 34'043 bytes long.
    const int64_t count = (static_cast<int64_t>(data.size()) + chunk - 1) / chunk;
    // The first chunk starts the session, so it goes alone.
    ASSERT_EQ(Run("small-0", "upload_stream", OfferChunk(target, "small", data, chunk, 0))["ok"],
              true);
    std::vector<int64_t> order;
    for (int64_t i = 1; i < count; ++i) order.push_back(i);
    // The fixed seed repeats the same order on each run, so a failure can be reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (int64_t i : order) {
      Queue("small-" + std::to_string(i), "upload_stream",
            OfferChunk(target, "small", data, chunk, i));
    }
    // Each chunk must be answered before the commit, which is refused while one is missing.
    for (int64_t i : order) {
      json r = Result("small-" + std::to_string(i));
      EXPECT_EQ(r["ok"], true) << r.dump();
    }
    json committed =
        Commit("small-commit", target, "small", static_cast<int64_t>(data.size()), chunk);
    ASSERT_EQ(committed["ok"], true) << committed.dump();
    EXPECT_TRUE(readAll(target) == data) << "uploaded bytes differ";
  }
}

TEST_F(TransferE2ETest, ChunkCutOffMidwayFailsAndSucceedsWhenSentAgain) {
  TempDir dir;
  const std::string target = dir.file("cut.bin");
  const std::string data = pattern(300'000, 3);
  const int64_t chunk = 100'000;
  ASSERT_EQ(Run("cut-0", "upload_stream", OfferChunk(target, "cut", data, chunk, 0))["ok"], true);
  // Chunk 2 goes before chunk 1, so the failure below leaves a gap in the middle of the file, not
  // a short end.
  ASSERT_EQ(Run("cut-2", "upload_stream", OfferChunk(target, "cut", data, chunk, 2))["ok"], true);

  // The reply holds the right 100'000 bytes for chunk 1 but breaks off after 40'000, so the agent
  // meets a broken transfer rather than wrong content.
  ASSERT_TRUE(
      server_
          .RegisterTransfer(token_, "cut-broken", "tok-cut-broken",
                            [&](const Message&) {
                              dashboard::TransferReply reply{200, data.substr(100'000, 100'000)};
                              reply.cut_after = 40'000;
                              return reply;
                            })
          .ok());
  json broken =
      Run("cut-1a", "upload_stream", UploadArgs(target, "cut", 300'000, chunk, 1, "cut-broken"));
  EXPECT_EQ(broken["ok"], false);
  // Only the start is compared; the rest of the message is the underlying error.
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with(
      "upload_stream: write chunk offset=100000 length=100000: "))
      << broken.dump();
  EXPECT_TRUE(agent_->WaitForOutput(
      "[file-transfer] operation failed op=upload_stream request_id=cut-1a upload_id=cut "
      "transfer_id=cut-broken: upload_stream: write chunk",
      kWait));
  // The 40'000 bytes that did arrive do not count as a chunk. The refused commit must also leave
  // the session open, since the steps below finish the same upload.
  json early = Commit("cut-commit-1", target, "cut", 300'000, chunk);
  EXPECT_EQ(early["error"], "upload incomplete: received 2 of 3 chunks");

  // Same chunk index under a new transfer id; chunks 0 and 2 are not sent again.
  ASSERT_EQ(Run("cut-1b", "upload_stream", OfferChunk(target, "cut", data, chunk, 1))["ok"], true);
  json committed = Commit("cut-commit-2", target, "cut", 300'000, chunk);
  ASSERT_EQ(committed["ok"], true) << committed.dump();
  EXPECT_TRUE(readAll(target) == data);
}

TEST_F(TransferE2ETest, CancelRemovesThePartFileAndRefusesNewStreams) {
  TempDir dir;
  const std::string target = dir.file("cancel.bin");
  const std::string data = pattern(20'000, 4);
  // Half of the 20'000 bytes, so the upload is still open and its part file exists when the cancel
  // arrives.
  ASSERT_EQ(Run("c-0", "upload_stream", OfferChunk(target, "cx", data, 10'000, 0))["ok"], true);
  const std::string part = dir.file(".cancel.bin.vorlix-upload-cx.part");
  EXPECT_TRUE(exists(part));
  json cancelled = Run("c-cancel", "upload_cancel", {{"upload_id", "cx"}, {"path", target}});
  EXPECT_EQ(cancelled["result"], json({{"cancelled", true}})) << cancelled.dump();
  EXPECT_FALSE(exists(part));
  // Index 0 is tried as well because it carries "first": true, and even that must not reopen a
  // cancelled upload id.
  for (int64_t index : {1, 0}) {
    json refused = Run("c-after-" + std::to_string(index), "upload_stream",
                       OfferChunk(target, "cx", data, 10'000, index));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "upload session was cancelled");
  }
  // The refused streams must not have created the part file again.
  EXPECT_FALSE(exists(part));
  // A commit gets a different error from the streams: for it, the cancelled session is simply
  // unknown.
  EXPECT_EQ(Commit("c-commit", target, "cx", 20'000, 10'000)["error"], "unknown upload session");
}

TEST_F(TransferE2ETest, RangedDownloadSendsExactlyTheRequestedBytes) {
  TempDir dir;
  const std::string content = pattern(100'000, 5);
  const std::string file = dir.file("down.bin");
  std::ofstream(file, std::ios::binary) << content;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Keeps the nanoseconds of the file's time, because modified_at has to describe the same moment
  // the agent finds on disk.
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));

  // The space and the slash in the id check that it survives the trip to the endpoint; the header
  // below must carry it unescaped.
  ASSERT_TRUE(server_.ExpectDownload(token_, "d 1/x", "tok-d1").ok());
  json sent = Run("d-1", "download_stream",
                  {{"path", file},
                   {"offset", 1000},
                   {"length", 5000},
                   {"file_size", 100'000},
                   {"modified_at", FormatRFC3339Nano(mtime, true)},
                   {"transfer_id", "d 1/x"},
                   {"transfer_token", "tok-d1"}});
  EXPECT_EQ(sent["result"], json({{"sent", 5000}})) << sent.dump();
  std::optional<dashboard::TransferRange> range = server_.TakeDownload("d 1/x", kWait);
  ASSERT_TRUE(range);
  EXPECT_TRUE(range->body == content.substr(1000, 5000));
  EXPECT_EQ(range->offset, 1000);
  EXPECT_EQ(range->length, 5000);
  // The end of a Content-Range is inclusive: 1000 + 5000 - 1 = 5999.
  EXPECT_EQ(range->content_range, "bytes 1000-5999/100000");
  // Looking up a missing header in the map yields an empty string, which then fails the
  // comparison.
  std::map<std::string, std::string> headers(range->headers.begin(), range->headers.end());
  EXPECT_EQ(headers["content-type"], "application/octet-stream");
  EXPECT_EQ(headers["content-length"], "5000");
  EXPECT_EQ(headers["accept"], "application/json");
  EXPECT_EQ(headers["accept-encoding"], "identity");
  EXPECT_EQ(headers["x-vorlix-transfer-id"], "d 1/x");
  EXPECT_EQ(headers["x-vorlix-transfer-token"], "tok-d1");

  // The tail of the file, without file_size: no Content-Range.
  ASSERT_TRUE(server_.ExpectDownload(token_, "d2", "tok-d2").ok());
  json tail = Run("d-2", "download_stream",
                  {{"path", file},
                   {"offset", 90'000},
                   {"length", 10'000},
                   {"transfer_id", "d2"},
                   {"transfer_token", "tok-d2"}});
  EXPECT_EQ(tail["ok"], true) << tail.dump();
  range = server_.TakeDownload("d2", kWait);
  ASSERT_TRUE(range);
  EXPECT_TRUE(range->body == content.substr(90'000));
  EXPECT_EQ(range->content_range, "");

  // The file changed since the server looked: nothing is sent.
  json stale = Run("d-3", "download_stream",
                   {{"path", file},
                    {"offset", 0},
                    {"length", 10},
                    {"file_size", 99'999},
                    {"transfer_id", "d3"},
                    {"transfer_token", "tok-d3"}});
  // The request claims 99'999 bytes for a file of 100'000. No download was announced for "d3", as
  // the agent should stop before sending.
  EXPECT_EQ(stale["error"], "download_stream: file changed while opening stream");
}

TEST_F(TransferE2ETest, NinthConcurrentStreamWaitsForASlot) {
  TempDir dir;
  const std::string file = dir.file("slots.bin");
  std::ofstream(file, std::ios::binary) << pattern(4096, 6);

  // Each transfer's request is held by the dashboard until a permit is given.
  std::mutex mu;
  // Used in both directions: handlers announce their arrival, and the test announces new permits.
  // Hence notify_all, with each waiter checking its own condition.
  std::condition_variable cv;
  // Both counters are guarded by mu, as the handlers run on the server's threads.
  int entered = 0, permits = 0;
  std::vector<std::string> arrived;
  for (int i = 0; i < 9; ++i) {
    const std::string id = "slot-" + std::to_string(i);
    // Registered before the event is queued, so the agent's request finds its handler.
    ASSERT_TRUE(server_
                    .RegisterTransfer(token_, id, "tok-" + id,
                                      [&, id](const Message&) {
                                        std::unique_lock<std::mutex> lock(mu);
                                        ++entered;
                                        arrived.push_back(id);
                                        cv.notify_all();
                                        // The time limit lets a handler return even if no permit
                                        // ever comes.
                                        cv.wait_for(lock, kWait, [&] { return permits > 0; });
                                        // Each permit lets one handler go, so a single permit
                                        // frees a single slot.
                                        if (permits > 0) --permits;
                                        return dashboard::TransferReply{200, "{}"};
                                      })
                    .ok());
    Queue("s-" + std::to_string(i), "download_stream",
          {{"path", file},
           {"offset", 0},
           {"length", 4096},
           {"transfer_id", id},
           {"transfer_token", "tok-" + id}});
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Uses >= so that a ninth stream arriving early still ends this wait; the next check then
    // reports it.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered >= 8; }));
    // Eight streams hold every slot: the ninth must not get through.
    EXPECT_FALSE(cv.wait_for(lock, 1500ms, [&] { return entered > 8; }));
    EXPECT_EQ(entered, 8);
    // All waiting handlers wake, but one takes the permit and replies. That ends its stream, and
    // the ninth can enter.
    permits = 1;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, kWait, [&] { return entered == 9; }));
    // More than the eight handlers still waiting need, so all of them finish.
    permits = 100;
    cv.notify_all();
  }
  // Collected after the lock is released, because the handlers need mu to finish and the answers
  // depend on them.
  for (int i = 0; i < 9; ++i) {
    json r = Result("s-" + std::to_string(i));
    EXPECT_EQ(r["result"], json({{"sent", 4096}})) << r.dump();
  }
}

}  // namespace
}  // namespace vorlix
