// The development credential: a random token in a root-readable file that
// lets automation on the device itself act as the owner. It exists only on
// development builds and is accepted only from the loopback address.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/log.h"

namespace devauth {

namespace fs = std::filesystem;

inline constexpr std::string_view kTokenHeader = "X-Dravel-Dev-Token";

// DevelopmentBuild: the build profile, trimmed and lower-cased, is
// "development".
bool DevelopmentBuild(const base::BuildIdentity& build);

// splitHostPort splits "host:port" and "[v6]:port"; nullopt when the text
// does not split (no port, too many colons, stray brackets).
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view hostport);

// hostPart is the host of "host:port", or the whole text when it does not
// split.
std::string hostPart(std::string_view addr);

// isLoopback: the text parses as an IPv4 or IPv6 address in 127.0.0.0/8 or
// ::1 (IPv4-mapped loopback included).
bool isLoopback(std::string_view ip);

class Credential {
 public:
  Credential() = default;
  explicit Credential(std::string token) : token_(std::move(token)) {}

  const std::string& token() const { return token_; }

  // Authorize: the token is set, the remote address is a loopback address,
  // and the header value, trimmed, equals the token (constant-time, exact
  // bytes). An absent header is passed as an empty value.
  bool Authorize(std::string_view remoteAddr, std::string_view headerValue) const;

 private:
  std::string token_;
};

// Load deletes the token file on release builds; on development builds it
// reads a valid token or mints a new one (mode 0600). Failures leave a
// credential that grants nothing.
Credential Load(const fs::path& path, const base::BuildIdentity& build, const base::Logger& logf);

}  // namespace devauth
