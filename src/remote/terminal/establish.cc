#include "remote/terminal/establish.h"

#include "common/log.h"
#include "net/dns/idna.h"
#include "net/http/url_escape.h"
#include "link/session/connect.h"
#include "remote/terminal/session.h"

namespace vorlix::server {

std::string buildTerminalEndpoint(const std::string& token, const std::string& request_id,
                                  const std::string& endpoint) {
  std::string base = endpoint;
  if (!base.empty() && base.back() == '/') base.pop_back();
  // The request id comes from the server's event: escaped so that no byte
  // of it can end the query or the request line.
  std::string url =
      base + "/api/clients/terminal?token=" + token + "&id=" + http::QueryEscape(request_id);
  return toWebSocketURL(std::move(url), "Terminal WebSocket");
}

void establishTerminalConnection(std::string token, std::string request_id, std::string endpoint) {
  Result<std::shared_ptr<ws::SafeConn>> conn =
      connectWebSocket(buildTerminalEndpoint(token, request_id, endpoint));
  if (!conn.ok()) {
    log::Println("Failed to establish terminal connection:", conn.error());
    return;
  }
  std::shared_ptr<terminal::Connection> wrapped = terminal::wrapWebSocket(*conn);
  terminal::StartTerminal(wrapped, request_id);
  wrapped->Close();
}

}  // namespace vorlix::server
