// Debian's nginx on 127.0.0.1 with TLS and HTTP/2, run from a private
// directory: its own prefix, configuration, pid, logs and temp paths, and a
// certificate made with openssl for the occasion. Serves files from www/
// and stores PUTs under upload/ (answering with the Content-Encoding it saw
// in "X-Seen-Encoding"); refuses bodies over 1 KiB under /upload-small/.
#pragma once

#include <unistd.h>

#include <string>

#include "net/dns/helper_process.h"

namespace vorlix::testing {

class NginxServer {
 public:
  // Why it cannot run here (a program is missing), or empty; then port()
  // is 0 when it failed to start, and failure() says why.
  std::string Start() {
    auto nginx = FindProgram("nginx");
    if (!nginx) return "nginx is not installed (./dev.sh deps installs it)";
    auto openssl = FindProgram("openssl");
    if (!openssl) return "openssl is not installed (./dev.sh deps installs it)";
    if (!RunProgram({*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file("key.pem"), "-out",
                     cert(), "-days", "1", "-subj", "/CN=127.0.0.1"},
                    file("req.log"))) {
      failure_ = "openssl req failed: " + ReadFile(file("req.log"));
      return "";
    }
    std::filesystem::create_directories(www());
    std::filesystem::create_directories(file("upload"));
    // As root the workers stay root, so they can read the private directory.
    const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    port_ = StartOnFreePort(
        [&](int port) {
          WriteFile(file("nginx.conf"),
                    "daemon off;\nmaster_process off;\nworker_processes 1;\n" + user + "pid " +
                        file("nginx.pid") + ";\n" + "error_log " + file("error.log") + " warn;\n" +
                        "events { worker_connections 64; }\n"
                        "http {\n"
                        "  access_log " +
                        file("access.log") + ";\n" + "  client_body_temp_path " + file("body") +
                        ";\n" + "  proxy_temp_path " + file("proxy") + ";\n" +
                        "  fastcgi_temp_path " + file("fastcgi") + ";\n" + "  uwsgi_temp_path " +
                        file("uwsgi") + ";\n" + "  scgi_temp_path " + file("scgi") + ";\n" +
                        "  server {\n"
                        "    listen 127.0.0.1:" +
                        std::to_string(port) + " ssl http2;\n" + "    ssl_certificate " + cert() +
                        ";\n" + "    ssl_certificate_key " + file("key.pem") + ";\n" + "    root " +
                        www() + ";\n" +
                        "    location /upload/ {\n"
                        "      root " +
                        dir_.path() + ";\n" +
                        "      dav_methods PUT;\n"
                        "      client_max_body_size 0;\n"
                        "      add_header X-Seen-Encoding \"$http_content_encoding\" always;\n"
                        "    }\n"
                        "    location /upload-small/ {\n"
                        "      dav_methods PUT;\n"
                        "      client_max_body_size 1k;\n"
                        "    }\n"
                        "  }\n"
                        "}\n");
          return std::vector<std::string>{
              *nginx, "-p", dir_.path(), "-c", file("nginx.conf"), "-e", file("error.log")};
        },
        file("nginx.out"), process_);
    if (port_ == 0) {
      failure_ =
          "nginx did not start: " + ReadFile(file("nginx.out")) + ReadFile(file("error.log"));
    }
    return "";
  }

  int port() const { return port_; }
  const std::string& failure() const { return failure_; }
  std::string cert() const { return file("cert.pem"); }
  std::string www() const { return file("www"); }
  std::string uploaded(const std::string& name) const { return file("upload/" + name); }
  std::string errorLog() const { return ReadFile(file("error.log")); }

 private:
  std::string file(const std::string& name) const { return dir_.file(name); }

  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
  std::string failure_;
};

}  // namespace vorlix::testing
