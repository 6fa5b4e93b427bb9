// A release API on 127.0.0.1 in the shape of GitHub's: the release listing
// under /repos/<owner>/<name>/releases (paged by per_page and page) and the
// assets under /download/<release>/<asset>.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/sync.h"
#include "net/http/test_server.h"
#include "update/updater.h"

namespace vorlix::testing {

struct FakeAsset {
  std::string name;
  std::string content;
  // Set: the asset's address is this instead of the server's download path.
  std::string url;
};

struct FakeRelease {
  std::string tag;
  bool draft = false;
  bool prerelease = false;
  std::string published_at = "2024-05-01T10:00:00Z";
  std::vector<FakeAsset> assets;
};

// A release carrying `executable` as the agent's asset and a SHA256SUMS
// that lists it (or `sums` when given).
inline FakeRelease StableRelease(std::string tag, std::string executable,
                                 std::optional<std::string> sums = std::nullopt) {
  FakeRelease r;
  r.tag = std::move(tag);
  const std::string sum = update::SHA256Hex(executable);
  r.assets.push_back({update::expectedAssetName(), std::move(executable), ""});
  r.assets.push_back(
      {"SHA256SUMS", sums.value_or(sum + "  " + update::expectedAssetName() + "\n"), ""});
  return r;
}

class FakeReleaseAPI {
 public:
  FakeReleaseAPI()
      : server_([this](const ReceivedRequest& request) { return answer(request); }) {}

  std::string base() const { return server_.url(""); }
  int port() const { return server_.port(); }
  std::string url(std::string_view path) const { return server_.url(path); }

  void SetReleases(std::vector<FakeRelease> releases) {
    std::lock_guard<std::mutex> lock(mu_);
    releases_ = std::move(releases);
  }
  // The reply to every listing request instead of the releases.
  void SetListingReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    listing_reply_ = std::move(reply);
  }
  // Requests for `path` get `reply`.
  void SetReply(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::move(reply);
  }
  // Closed once a request for `path` has arrived.
  const Signal& Requested(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& s = signals_[path];
    if (!s) s = std::make_unique<Signal>();
    return *s;
  }

  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const ReceivedRequest& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  int downloads() const {
    int n = 0;
    for (const std::string& t : targets()) n += t.starts_with("/download/");
    return n;
  }

 private:
  nlohmann::json releaseJSON(const FakeRelease& r, size_t index) const {
    nlohmann::json assets = nlohmann::json::array();
    int64_t id = static_cast<int64_t>(index) * 100;
    for (const FakeAsset& a : r.assets) {
      assets.push_back({{"id", ++id},
                        {"name", a.name},
                        {"size", a.content.size()},
                        {"browser_download_url",
                         a.url.empty() ? server_.url("/download/" + r.tag + "/" + a.name) : a.url}});
    }
    return {{"tag_name", r.tag},
            {"name", "Release " + r.tag},
            {"body", "notes"},
            {"draft", r.draft},
            {"prerelease", r.prerelease},
            {"html_url", "https://example.invalid/releases/" + r.tag},
            {"published_at", r.published_at},
            {"assets", assets}};
  }

  Reply answer(const ReceivedRequest& request) {
    std::unique_lock<std::mutex> lock(mu_);
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (auto it = signals_.find(path); it != signals_.end() && it->second) it->second->Close();
    if (auto it = replies_.find(path); it != replies_.end()) return it->second;
    if (path.starts_with("/repos/") && path.ends_with("/releases")) {
      if (listing_reply_) return *listing_reply_;
      size_t page = 1, per_page = 30;
      const std::string query = request.target.substr(request.target.find('?') + 1);
      if (size_t at = query.find("per_page="); at != std::string::npos) {
        per_page = std::stoul(query.substr(at + 9));
      }
      if (size_t at = query.find("&page="); at != std::string::npos) {
        page = std::stoul(query.substr(at + 6));
      }
      nlohmann::json list = nlohmann::json::array();
      for (size_t i = (page - 1) * per_page; i < releases_.size() && i < page * per_page; ++i) {
        list.push_back(releaseJSON(releases_[i], i));
      }
      return Reply::Text("200 OK", list.dump(), "Content-Type: application/json\r\n");
    }
    if (path.starts_with("/download/")) {
      for (const FakeRelease& r : releases_) {
        for (const FakeAsset& a : r.assets) {
          if (path == "/download/" + r.tag + "/" + a.name) return Reply::Text("200 OK", a.content);
        }
      }
    }
    return Reply::Text("404 Not Found", "not found\n");
  }

  mutable std::mutex mu_;
  std::vector<FakeRelease> releases_;             // guarded by mu_
  std::optional<Reply> listing_reply_;            // guarded by mu_
  std::map<std::string, Reply> replies_;          // guarded by mu_
  std::map<std::string, std::unique_ptr<Signal>> signals_;  // guarded by mu_
  TestServer server_;  // last: its threads stop before the tables go
};

}  // namespace vorlix::testing
