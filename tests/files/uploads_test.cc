/*
 * Drives chunked uploads against a temporary directory. Chunks are written at their offsets into a
 * hidden part file beside the target, while a session found by upload id holds the geometry and
 * the chunks received; a commit turns the part file into the target. Chunk 0 has to come first
 * because it opens the session, and the rest may follow in any order or in parallel. A commit
 * refused for missing or damaged data keeps the session, so the upload can go on, while a
 * successful commit or a cancel ends it.
 */
#include "files/uploads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "files/paths.h"
#include "files/temp_tree.h"

namespace vorlix::files {
namespace {

using nlohmann::json;
using testing::asUnprivileged;
using testing::ErrorText;
using testing::ModeOf;
using testing::Parsed;
using testing::ReadAll;
using testing::TempTree;

// The seeded generator gives the same bytes on every run, and a chunk written at the wrong offset
// shows up as a difference. Another seed gives other bytes.
std::string pattern(size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::mt19937 gen(seed);
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Hands out `data` in pieces of at most `piece` bytes, then ends.
ByteSource sourceOf(const std::string& data, size_t piece = 1000) {
  // The position is on the heap so that copies of the returned function read on from one place.
  // The string itself is captured by reference and has to outlive the source.
  auto at = std::make_shared<size_t>(0);
  return [&data, piece, at](char* buffer, size_t capacity) -> Result<size_t> {
    // Gives 0 once everything is read, which marks the end. With 2500 bytes, pieces of 1000 and a
    // large buffer the results are 1000, 1000, 500, 0.
    const size_t n = std::min({capacity, piece, data.size() - *at});
    std::copy_n(data.data() + *at, n, buffer);
    *at += n;
    return n;
  };
}

// lstat looks at the link itself, so a symbolic link counts as existing even when it points
// nowhere.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A unique upload id per test: sessions are process-wide.
std::string uploadId(const std::string& name) {
  // The counter separates calls within this process, the process id separates test processes that
  // run side by side.
  static std::atomic<int> n{0};
  return name + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// The chunk `index` of an upload of `total` bytes in chunks of `chunk`.
uploadStreamSpec chunkOf(const std::string& target, const std::string& id, int64_t total,
                         int64_t chunk, int64_t index) {
  uploadStreamSpec s;
  s.path = target;
  s.upload_id = id;
  s.total_size = total;
  s.chunk_size = chunk;
  s.chunk_count = uploadChunkCount(total, chunk);
  s.chunk_index = index;
  s.offset = index * chunk;
  // The last chunk may be shorter: with a total of 25 and chunks of 10, index 2 starts at 20 and
  // has min(10, 5) = 5 bytes. The index must be below the chunk count, or the length turns
  // negative.
  s.length = std::min(chunk, total - s.offset);
  s.first = index == 0;
  return s;
}

// Cuts the spec's range out of the whole upload and writes it. The piece is a named local because
// the source keeps a reference to it during the call.
Result<std::string> sendChunk(const std::string& data, const uploadStreamSpec& spec) {
  const std::string piece =
      data.substr(static_cast<size_t>(spec.offset), static_cast<size_t>(spec.length));
  return writeUploadStreamChunk(sourceOf(piece), spec);
}

// Commit compares these values with the session, so they have to repeat the geometry the chunks
// were sent with.
json commitArgs(const std::string& id, const std::string& path, int64_t total, int64_t chunk,
                int64_t count) {
  return {{"upload_id", id},
          {"path", path},
          {"total_size", total},
          {"chunk_size", chunk},
          {"chunk_count", count}};
}

// The part file stays in the target's own folder, under a name with a leading dot and the upload
// id. For "/", which has no last name, "upload" takes its place.
TEST(UploadGeometryTest, PartFileNamesAndChunkCounts) {
  struct {
    const char* target;
    const char* id;
    const char* want;
  } names[] = {
      {"/srv/data/report.pdf", "42", "/srv/data/.report.pdf.vorlix-upload-42.part"},
      {"/srv/a.bin", "u1", "/srv/.a.bin.vorlix-upload-u1.part"},
      {"/", "x", "/.upload.vorlix-upload-x.part"},
      {"rel/file", "id", "rel/.file.vorlix-upload-id.part"},
  };
  for (const auto& c : names) EXPECT_EQ(uploadPartPathFor(c.target, c.id), c.want) << c.target;

  EXPECT_EQ(uploadChunkCount(100, 10), 10);
  // The count rounds up: 101 bytes in chunks of 10 need an eleventh chunk for the last byte.
  EXPECT_EQ(uploadChunkCount(101, 10), 11);
  EXPECT_EQ(uploadChunkCount(10, kDefaultUploadChunkSize), 1);
  // The upper bound is inclusive: 134217728 bytes (128 MiB) pass, one byte more fails.
  EXPECT_EQ(ErrorText(Result<int>(checkUploadChunkSize(kMaxUploadChunkSize + 1))),
            "chunk_size must be between 1 and 134217728 bytes");
  EXPECT_TRUE(checkUploadChunkSize(kMaxUploadChunkSize).ok());
}

TEST(UploadChunkTest, FirstChunkStartsTheSessionAndLaterFirstsDoNotTruncate) {
  TempTree tree;
  const std::string target = tree.path("a.bin");
  const std::string id = uploadId("first");
  const std::string data = pattern(30);
  const std::string part = uploadPartPathFor(target, id);

  // Index 1 leaves "first" unset, so it may not open a session, and the refusal must come before a
  // part file is created.
  EXPECT_EQ(ErrorText(sendChunk(data, chunkOf(target, id, 30, 10, 1))), "unknown upload session");
  EXPECT_FALSE(exists(part));

  // The reply's offset is where the chunk ends, not where it starts: 0 + 10 here and 20 + 10 for
  // chunk 2 below. "received" counts the bytes of this chunk alone.
  EXPECT_EQ(Parsed(sendChunk(data, chunkOf(target, id, 30, 10, 0))),
            json({{"offset", 10}, {"received", 10}}));
  // Nobody but the owner may read an unfinished upload. The mask 07777 covers the set-id and
  // sticky bits as well.
  EXPECT_EQ(ModeOf(part) & 07777, 0600u);
  // Chunk 2 sent with "first" set again: the part file keeps chunk 0.
  uploadStreamSpec again = chunkOf(target, id, 30, 10, 2);
  again.first = true;
  EXPECT_EQ(Parsed(sendChunk(data, again)), json({{"offset", 30}, {"received", 10}}));
  EXPECT_EQ(ReadAll(part).substr(0, 10), data.substr(0, 10));

  auto session = uploadSessionForTest(id);
  ASSERT_TRUE(session);
  // Indexes are kept one by one, so the gap at chunk 1 stays visible even though the file already
  // reaches byte 30.
  EXPECT_EQ(session->Parts, (std::set<int64_t>{0, 2}));
  // This is the agreed total, not the 20 bytes received so far.
  EXPECT_EQ(session->Size, 30);
  EXPECT_EQ(session->TempPath, part);
}

TEST(UploadChunkTest, ChunksThatDisagreeWithTheSessionWriteNothing) {
  TempTree tree;
  const std::string target = tree.path("b.bin");
  const std::string id = uploadId("mismatch");
  const std::string data = pattern(40);
  ASSERT_TRUE(sendChunk(data, chunkOf(target, id, 40, 10, 0)).ok());
  const std::string part = uploadPartPathFor(target, id);

  // Each case bends a single field of an otherwise valid chunk 1, so the message tells which
  // comparison refused it.
  struct Case {
    const char* name;
    void (*change)(uploadStreamSpec&, const std::string& dir);
    const char* error;
  } cases[] = {
      {"target", [](uploadStreamSpec& s, const std::string& dir) { s.path = dir + "/other"; },
       "upload target path does not match session"},
      {"total", [](uploadStreamSpec& s, const std::string&) { s.total_size = 41; },
       "upload total size does not match session"},
      {"chunk size", [](uploadStreamSpec& s, const std::string&) { s.chunk_size = 20; },
       "upload chunk size does not match session"},
      {"count", [](uploadStreamSpec& s, const std::string&) { s.chunk_count = 5; },
       "upload chunk count does not match session"},
  };
  for (const Case& c : cases) {
    uploadStreamSpec spec = chunkOf(target, id, 40, 10, 1);
    c.change(spec, tree.root());
    // The temporary string lives until the end of the full expression, which covers the write that
    // reads from it by reference.
    EXPECT_EQ(ErrorText(writeUploadStreamChunk(sourceOf(std::string(10, 'z')), spec)), c.error)
        << c.name;
  }
  // A target written differently but the same after cleaning is the same target.
  uploadStreamSpec same = chunkOf(tree.root() + "//./b.bin", id, 40, 10, 1);
  // The message after << is evaluated only when the check fails, so a passing run sends the chunk
  // once.
  EXPECT_TRUE(sendChunk(data, same).ok()) << ErrorText(sendChunk(data, same));
  EXPECT_EQ(ReadAll(part).substr(0, 20), data.substr(0, 20));
  EXPECT_EQ(uploadSessionForTest(id)->Parts, (std::set<int64_t>{0, 1}));
}

TEST(UploadChunkTest, ShortSourceFailsAndLeavesTheSessionAsItWas) {
  TempTree tree;
  const std::string target = tree.path("c.bin");
  const std::string id = uploadId("short");
  ASSERT_TRUE(sendChunk(pattern(2000), chunkOf(target, id, 2000, 1000, 0)).ok());
  // A different seed, so these bytes cannot be mistaken for the start of the first chunk.
  const std::string hundred = pattern(100, 7);
  EXPECT_EQ(
      ErrorText(writeUploadStreamChunk(sourceOf(hundred), chunkOf(target, id, 2000, 1000, 1))),
      "upload stream ended after 100 of 1000 bytes");
  // An index is recorded only for a complete chunk; otherwise a commit would count this one as
  // received.
  EXPECT_EQ(uploadSessionForTest(id)->Parts, (std::set<int64_t>{0}));
  // What did arrive stays at offset 1000, and the part file is 1100 bytes long: it is not grown to
  // the total in advance. Sending chunk 1 again writes over these bytes.
  EXPECT_EQ(ReadAll(uploadPartPathFor(target, id)).substr(1000), hundred);

  // A failing source is returned as it is.
  ByteSource broken = [](char*, size_t) -> Result<size_t> {
    return Error::New("connection reset");
  };
  EXPECT_EQ(ErrorText(writeUploadStreamChunk(broken, chunkOf(target, id, 2000, 1000, 1))),
            "connection reset");
}

TEST(UploadChunkTest, RecorderTakesPiecesAndIgnoresBytesBeyondTheChunk) {
  TempTree tree;
  const std::string target = tree.path("d.bin");
  const std::string id = uploadId("pieces");
  // Larger than the pooled buffer, so it is flushed more than once.
  const int64_t chunk = static_cast<int64_t>(kUploadBufferSize) * 2 + 123;
  const std::string data = pattern(static_cast<size_t>(chunk) + 50);
  auto recorder = UploadChunkRecorder::Begin(chunkOf(target, id, chunk, chunk, 0));
  ASSERT_TRUE(recorder.ok()) << recorder.error().message();
  // The data is 50 bytes longer than the chunk. Write accepts the surplus without an error, and it
  // must show up neither in the reply nor in the file.
  for (size_t at = 0; at < data.size(); at += 16384) {
    ASSERT_TRUE((*recorder)->Write(std::string_view(data).substr(at, 16384)).ok());
  }
  EXPECT_EQ(Parsed((*recorder)->Finish()), json({{"offset", chunk}, {"received", chunk}}));
  // Compared inside EXPECT_TRUE, so a failure does not print the binary contents.
  EXPECT_TRUE(ReadAll(uploadPartPathFor(target, id)) == data.substr(0, static_cast<size_t>(chunk)));
  EXPECT_GE(uploadBuffers().idle(), 1u);  // given back for the next chunk
}

TEST(UploadChunkTest, PlantedLinkAtThePartFileIsNotFollowed) {
  TempTree tree;
  const std::string victim = tree.Write("victim", "keep me");
  const std::string target = tree.path("e.bin");
  const std::string id = uploadId("link");
  // The link waits under the exact name that the first chunk is going to open.
  ASSERT_FALSE(tree.Symlink(victim, baseName(uploadPartPathFor(target, id))).empty());
  Result<std::string> sent = sendChunk(pattern(10), chunkOf(target, id, 10, 10, 0));
  // This is the text of ELOOP, which open gives for a link in the last position when told not to
  // follow it. Followed, the ten bytes would have landed in the victim.
  EXPECT_EQ(ErrorText(sent),
            "open " + uploadPartPathFor(target, id) + ": too many levels of symbolic links");
  EXPECT_EQ(ReadAll(victim), "keep me");
  // The session may exist only once its part file is open, so this failure leaves none.
  EXPECT_FALSE(uploadSessionForTest(id));
}

TEST(UploadCommitTest, OutOfOrderParallelChunksCommitToTheExactBytes) {
  TempTree tree;
  const std::string target = tree.path("sub/dir/big.bin");
  const std::string id = uploadId("parallel");
  const int64_t chunk = 100000;
  // In chunks of 100000 this makes 13, the last of them 34567 bytes long.
  const std::string data = pattern(1234567);
  const int64_t total = static_cast<int64_t>(data.size());
  const int64_t count = uploadChunkCount(total, chunk);
  ASSERT_TRUE(::mkdir(tree.path("sub").c_str(), 0755) == 0);
  ASSERT_TRUE(::mkdir(tree.path("sub/dir").c_str(), 0755) == 0);
  // Sent alone and first: the threads below need the session it opens, whichever of them runs
  // first.
  ASSERT_TRUE(sendChunk(data, chunkOf(target, id, total, chunk, 0)).ok());

  std::vector<int64_t> order;
  for (int64_t i = 1; i < count; ++i) order.push_back(i);
  // The fixed seed repeats the start order on every run; how the threads then interleave is left
  // to the scheduler.
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int64_t index : order) {
    // The index is captured by value because the loop variable changes while the threads are still
    // running.
    threads.emplace_back([&, index] {
      if (!sendChunk(data, chunkOf(target, id, total, chunk, index)).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  EXPECT_EQ(Parsed(commitFileUpload(commitArgs(id, target, total, chunk, count))),
            json({{"final", true}, {"offset", total}, {"received", total}}));
  EXPECT_TRUE(ReadAll(target) == data);
  // There was no old file to take permissions from, so the target gets 0644 and not the part
  // file's 0600.
  EXPECT_EQ(ModeOf(target) & 0777, 0644u);
  EXPECT_FALSE(exists(uploadPartPathFor(target, id)));
  EXPECT_FALSE(uploadSessionForTest(id));
}

// The rows follow the order of the checks: id, path, presence of count and total, chunk size,
// count against total, and last the session lookup. Where a row breaks two rules, it shows which
// answer wins: the empty path is reported before the missing chunk_count. A total given as a
// string counts as missing, and 100 bytes in chunks of 10 need 10 chunks, so 9 is refused.
TEST(UploadCommitTest, ArgumentChecksInTheirOrder) {
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {{{"path", "/tmp/x"}, {"total_size", 10}, {"chunk_count", 1}}, "upload_id is required"},
      {{{"upload_id", " "}, {"path", "/tmp/x"}}, "upload_id is required"},
      {{{"upload_id", "c"}, {"path", ""}, {"total_size", 10}}, "upload path must be a file"},
      {{{"upload_id", "c"}, {"path", "."}}, "upload path must be a file"},
      {{{"upload_id", "c"}, {"path", "/tmp/x"}, {"total_size", 10}},
       "chunk_count and total_size are required"},
      {{{"upload_id", "c"}, {"path", "/tmp/x"}, {"total_size", "10"}, {"chunk_count", 1}},
       "chunk_count and total_size are required"},
      {{{"upload_id", "c"},
        {"path", "/tmp/x"},
        {"total_size", 10},
        {"chunk_count", 1},
        {"chunk_size", -1}},
       "chunk_size must be between 1 and 134217728 bytes"},
      {{{"upload_id", "c"},
        {"path", "/tmp/x"},
        {"total_size", 100},
        {"chunk_count", 9},
        {"chunk_size", 10}},
       "chunk_count 9 does not match total_size 100"},
      // 25 MiB by default: 10 bytes are one chunk, and the geometry holds.
      {{{"upload_id", "never-started"},
        {"path", "/tmp/x"},
        {"total_size", 10},
        {"chunk_count", 1},
        {"chunk_size", 0}},
       "unknown upload session"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(commitFileUpload(c.args)), c.error) << c.args.dump();
  }
}

TEST(UploadCommitTest, FailuresKeepTheSessionSoMissingChunksCanFollow) {
  TempTree tree;
  const std::string target = tree.path("f.bin");
  const std::string id = uploadId("incomplete");
  const std::string data = pattern(30);
  ASSERT_TRUE(sendChunk(data, chunkOf(target, id, 30, 10, 0)).ok());
  ASSERT_TRUE(sendChunk(data, chunkOf(target, id, 30, 10, 2)).ok());
  // Chunks 0 and 2 are there. The size of the part file cannot reveal the gap, as chunk 2 already
  // ends at byte 30; the set of indexes does.
  EXPECT_EQ(ErrorText(commitFileUpload(commitArgs(id, target, 30, 10, 3))),
            "upload incomplete: received 2 of 3 chunks");
  // 31 bytes in chunks of 10 do need 4 chunks, so these arguments agree with each other and only
  // the session's total of 30 contradicts them.
  EXPECT_EQ(ErrorText(commitFileUpload(commitArgs(id, target, 31, 10, 4))),
            "upload total size does not match session");

  // A directory in the target's place: refused, session and part file kept.
  ASSERT_TRUE(sendChunk(data, chunkOf(target, id, 30, 10, 1)).ok());
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  EXPECT_EQ(ErrorText(commitFileUpload(commitArgs(id, target, 30, 10, 3))),
            "cannot replace a directory with a file");
  EXPECT_TRUE(uploadSessionForTest(id));
  EXPECT_TRUE(exists(uploadPartPathFor(target, id)));
  // With the directory gone the same session can commit, and no chunk has to be sent again.
  ASSERT_EQ(::rmdir(target.c_str()), 0);

  // The part file grew beyond the total meanwhile: cut back at commit.
  {
    // Appending 13 bytes makes the part file 43 long against a total of 30. A file that is too
    // long is cut, while one that is too short is refused.
    std::ofstream extend(uploadPartPathFor(target, id), std::ios::binary | std::ios::app);
    extend << "trailing junk";
  }
  EXPECT_TRUE(commitFileUpload(commitArgs(id, target, 30, 10, 3)).ok());
  EXPECT_TRUE(ReadAll(target) == data);
}

TEST(UploadCommitTest, ReplacedFileKeepsItsPermissionsAndShortPartsAreRefused) {
  TempTree tree;
  // The old file's 0640 has to survive the replacement; a new target would get 0644.
  const std::string target = tree.Write("g.bin", "old", 0640);
  const std::string id = uploadId("perm");
  const std::string data = pattern(20);
  ASSERT_TRUE(sendChunk(data, chunkOf(target, id, 20, 10, 0)).ok());
  ASSERT_TRUE(sendChunk(data, chunkOf(target, id, 20, 10, 1)).ok());
  // Takes 5 bytes from chunk 1 without the session knowing. Both indexes are still recorded, so
  // only the check of the file size can notice.
  ASSERT_EQ(::truncate(uploadPartPathFor(target, id).c_str(), 15), 0);
  EXPECT_EQ(ErrorText(commitFileUpload(commitArgs(id, target, 20, 10, 2))),
            "upload part file is 15 bytes, want 20");
  // A chunk already recorded may be written again; its 10 bytes at offset 10 bring the file back
  // to 20.
  ASSERT_TRUE(sendChunk(data, chunkOf(target, id, 20, 10, 1)).ok());  // sent again
  EXPECT_TRUE(commitFileUpload(commitArgs(id, target, 20, 10, 2)).ok());
  EXPECT_TRUE(ReadAll(target) == data);
  EXPECT_EQ(ModeOf(target) & 0777, 0640u);
}

// The part file lies in the target's folder: whoever may write there can put
// a link in its place between the last chunk and the commit.
TEST(UploadCommitTest, PartFileSwappedForALinkIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root (CI runs as root)";
  TempTree tree;
  const std::string shared = tree.Mkdir("shared");
  // Owning the folder is what allows another user to remove and replace a file in it, even one
  // that belongs to root.
  ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
  // At 100 bytes it is longer than the upload's 20, so a commit that followed the link and cut the
  // file to its total would change it, as the checks below would show.
  const std::string secret = tree.Write("root-only/shadow", std::string(100, 's'), 0600);
  ASSERT_EQ(chmod(tree.path("root-only").c_str(), 0700), 0);
  const std::string target = shared + "/upload.bin";
  const std::string id = uploadId("swapped");
  ASSERT_TRUE(sendChunk(pattern(20), chunkOf(target, id, 20, 20, 0)).ok());
  const std::string part = uploadPartPathFor(target, id);
  // Gives back the errno text on failure, so a swap that did not happen stops the test with its
  // cause.
  ASSERT_EQ(asUnprivileged([&] {
              return unlink(part.c_str()) == 0 && symlink(secret.c_str(), part.c_str()) == 0
                         ? "ok"
                         : strerror(errno);
            }),
            "ok");

  // The refusal comes from the stat of the part file, before its contents or permissions are
  // touched and before a target appears.
  EXPECT_EQ(ErrorText(commitFileUpload(commitArgs(id, target, 20, 20, 1))),
            "stat " + part + ": too many levels of symbolic links");
  EXPECT_EQ(ReadAll(secret), std::string(100, 's'));
  EXPECT_EQ(ModeOf(secret) & 07777, 0600u);
  EXPECT_FALSE(exists(target));
  // The refused commit kept the session, and sessions outlive a test, so it is removed here.
  EXPECT_TRUE(cancelFileUpload({{"upload_id", id}}).ok());
}

TEST(UploadCancelTest, WithAndWithoutASession) {
  TempTree tree;
  const std::string target = tree.path("h.bin");

  // No session and no path: nothing to do on disk.
  const std::string stray = tree.Write(".h.bin.vorlix-upload-none.part", "stray");
  // An id alone does not tell the folder, so without a session the stray file cannot be found. The
  // cancel still succeeds.
  EXPECT_EQ(Parsed(cancelFileUpload({{"upload_id", "none"}})), json({{"cancelled", true}}));
  EXPECT_TRUE(exists(stray));
  // No session, with a path: the part file of that path and id goes.
  EXPECT_EQ(Parsed(cancelFileUpload({{"upload_id", " none "}, {"path", " " + target + " "}})),
            json({{"cancelled", true}}));
  // The file is found only because the blanks around the id and the path are trimmed before the
  // name is built.
  EXPECT_FALSE(exists(stray));
  EXPECT_EQ(ErrorText(cancelFileUpload({{"path", target}})), "upload_id is required");

  // With a session: a different path is refused and keeps it; then it goes with its part file.
  const std::string id = uploadId("cancel");
  ASSERT_TRUE(sendChunk(pattern(20), chunkOf(target, id, 20, 10, 0)).ok());
  // The path may be left out when a session exists, but one that is given has to match.
  EXPECT_EQ(ErrorText(cancelFileUpload({{"upload_id", id}, {"path", tree.path("other")}})),
            "upload target path does not match session");
  EXPECT_TRUE(uploadSessionForTest(id));
  EXPECT_TRUE(cancelFileUpload({{"upload_id", id}, {"path", target}}).ok());
  EXPECT_FALSE(uploadSessionForTest(id));
  EXPECT_FALSE(exists(uploadPartPathFor(target, id)));
  // The session is gone for good after a cancel, so a late commit gets the same answer as for an
  // id that was never used.
  EXPECT_EQ(ErrorText(commitFileUpload(commitArgs(id, target, 20, 10, 2))),
            "unknown upload session");
}

// The id becomes part of the part file's name: one that could name another
// folder is refused by every operation before anything touches the disk.
TEST(UploadIdTest, IdsThatAreNotASingleNameAreRefused) {
  TempTree tree;
  const std::string target = tree.Mkdir("in/deep") + "/file.bin";
  // Where "x/../../../escaped" used to put the part file, and what a cancel removed.
  const std::string escaped = tree.Write("escaped.part", "keep");
  // The last entry is built with its length of 6 so that the NUL stays inside; from the plain
  // literal the string would end after "nul".
  const std::string bad_ids[] = {
      "x/../../../escaped", "../escaped", "a/b", "..", "a..b", std::string("nul\0id", 6),
  };
  for (const std::string& id : bad_ids) {
    const std::string want = "upload_id must be a single file name: " + Quote(id);
    // Chunk, commit and cancel must give the same refusal. The geometry is valid in the first two,
    // so nothing but the id can be at fault.
    EXPECT_EQ(ErrorText(sendChunk("0123456789", chunkOf(target, id, 10, 10, 0))), want);
    EXPECT_EQ(ErrorText(commitFileUpload(commitArgs(id, target, 10, 10, 1))), want);
    EXPECT_EQ(ErrorText(cancelFileUpload({{"upload_id", id}, {"path", target}})), want);
    EXPECT_FALSE(uploadSessionForTest(id)) << Quote(id);
  }
  EXPECT_EQ(ReadAll(escaped), "keep");
  // The target's folder stays empty: no refused chunk left a part file there.
  EXPECT_TRUE(std::filesystem::is_empty(tree.path("in/deep")));
  // Dots inside a name are fine.
  EXPECT_TRUE(sendChunk("0123456789", chunkOf(target, uploadId("v1.2"), 10, 10, 0)).ok());
}

TEST(UploadCommitTest, CommitAndCancelOfOneUploadDoNotOverlap) {
  // Many rounds of commit racing cancel: each ends in one of its defined
  // outcomes, and a committed file is always whole.
  TempTree tree;
  const std::string data = pattern(50000);
  for (int round = 0; round < 20; ++round) {
    const std::string target = tree.path("race" + std::to_string(round));
    const std::string id = uploadId("race");
    // The single chunk completes the upload, so either thread can win from here on.
    ASSERT_TRUE(sendChunk(data, chunkOf(target, id, 50000, 50000, 0)).ok());
    // Both results start as errors, so a thread that set nothing would fail the checks. Each
    // thread writes its own, and they are read after the joins.
    Result<std::string> committed = Error::New("not run");
    Result<std::string> cancelled = Error::New("not run");
    std::thread a([&] { committed = commitFileUpload(commitArgs(id, target, 50000, 50000, 1)); });
    std::thread b([&] { cancelled = cancelFileUpload({{"upload_id", id}}); });
    a.join();
    b.join();
    // Cancel succeeds in either order. After a commit it finds no session and, having no path,
    // touches nothing on disk.
    EXPECT_TRUE(cancelled.ok()) << ErrorText(cancelled);
    if (committed.ok()) {
      EXPECT_TRUE(ReadAll(target) == data);
    } else {
      // The one permitted failure: cancel came first and took the session, so no target may
      // appear.
      EXPECT_EQ(ErrorText(committed), "unknown upload session");
      EXPECT_FALSE(exists(target));
    }
    // Gone in both outcomes, either turned into the target or removed by the cancel.
    EXPECT_FALSE(exists(uploadPartPathFor(target, id)));
  }
}

}  // namespace
}  // namespace vorlix::files
