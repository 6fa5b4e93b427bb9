// A stand-in for the agent program in the kill tests: it updates its own
// executable from a release API on 127.0.0.1.
//   update_helper --print
//   update_helper <api base> [--pause-before-rename]
// Exit codes: 42 after an install, 0 when nothing was installed, 1 on error.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "update/update.h"

int main(int argc, char** argv) {
  using namespace vorlix;
  if (argc >= 2 && std::strcmp(argv[1], "--print") == 0) {
    std::puts("old helper");
    return 0;
  }
  if (argc < 2) return 2;
  update::UpdateSettings settings;
  settings.api_base = argv[1];
  settings.repo = "vorlix/vorlix-agent";
  settings.current_version = "1.5.11";
  settings.allow_loopback_http = true;
  settings.container_marker = "/nonexistent/marker";
  settings.executable_path = [] { return update::currentExecutablePath(); };
  if (argc >= 3 && std::strcmp(argv[2], "--pause-before-rename") == 0) {
    settings.before_rename = [](const std::string& temp) {
      std::printf("paused before rename of %s\n", temp.c_str());
      std::fflush(stdout);
      for (;;) ::pause();
    };
  }
  Error err = update::CheckAndUpdate(settings);
  if (err.Is(update::kRestartRequired)) return 42;
  if (!err.ok()) {
    std::fprintf(stderr, "update failed: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
