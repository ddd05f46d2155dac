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

// What a viewer's WHEP request may carry (an SDP offer is a few KB); the
// owner's may be as large as the proxy takes.
inline constexpr int64_t kWhepOfferLimit = 65536;

// Viewers' exchanges with the media server in flight (offers, candidates,
// ends), per address (IPv4; IPv6 /64) and for all viewers together. The
// places are shared: an address with nothing in flight may take any free
// place, while an address's second and later exchanges take only places
// below kWhepViewersTotal - kWhepKeptForNewAddresses. So however many a
// neighbour's addresses hold, the next kWhepKeptForNewAddresses addresses
// with nothing in flight are admitted, and one neighbour needs 20
// addresses (IPv6: 20 /64s) to fill every place. The owner's are outside
// every cap.
inline constexpr int kWhepPerAddress = 4;
inline constexpr int kWhepViewersTotal = 32;
inline constexpr int kWhepKeptForNewAddresses = 16;
inline constexpr const char* kWhepBusy = "Too many people are starting the live picture — trying again in a moment.";
inline constexpr const char* kWhepRetryAfter = "2";

// whepProxy builds the route "/webrtc/": the forwarding handler (one for
// every request) behind requireWatch, with its body caps and the viewers'
// caps. No request holds a thread while the media server answers: the
// exchanges run on one thread of the proxy's own, and each answer leaves
// through its request's Reply; a client that leaves ends its exchange.
httpd::Route whepProxy(App& app, ProxyTarget target, std::chrono::milliseconds limit = kWhepUpstreamLimit);

}  // namespace control
