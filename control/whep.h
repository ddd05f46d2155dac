// The WHEP proxy: "/webrtc/" on the Vevaruri's own address forwarded to the
// media server's WebRTC port on loopback.
#pragma once

#include <chrono>
#include <string>

#include "app.h"
#include "base/result.h"
#include "httpd/httpd.h"

namespace control {

// ProxyTarget is the parsed upstream address ("http://127.0.0.1:8889").
struct ProxyTarget {
  std::string scheme;  // "http" or "https"
  std::string host;    // host[:port]
  std::string path;    // "" or a path the forwarded paths are joined to
};
base::Result<ProxyTarget> parseProxyTarget(const std::string& target);

// resolveSessionLocation turns the Location of an upstream answer into the
// address under "/webrtc" on the Vevaruri: resolved against the upstream
// request's path and query, scheme and host dropped.
base::Result<std::string> resolveSessionLocation(const std::string& location, const std::string& upstreamPath,
                                                 const std::string& upstreamQuery);

inline constexpr const char* kPreviewUnavailable = "live preview is temporarily unavailable";
inline constexpr int64_t kWhepMaxBody = 1 << 20;
// kWhepUpstreamLimit bounds one whole exchange with the media server: a
// server that takes the connection and never answers holds no request
// longer than this.
inline constexpr std::chrono::milliseconds kWhepUpstreamLimit = std::chrono::seconds(30);

// whepProxy builds the forwarding handler (built once, shared by every
// request).
httpd::Handler whepProxy(App& app, ProxyTarget target, std::chrono::milliseconds limit = kWhepUpstreamLimit);

}  // namespace control
