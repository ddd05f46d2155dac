/*
 * Keeps the development-only automation token. Load removes the token file on non-development
 * builds. Otherwise it reads a valid 64-hex-digit token, or mints one through a temporary file and
 * a rename, and wraps it in a Credential. Authorize accepts a request only when the token is set,
 * the peer address is loopback once splitHostPort or hostPart drop the port, and the trimmed
 * header matches exactly. Every failure yields an empty Credential, which rejects all requests.
 */
#include "devauth/devauth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace devauth {

using base::Error;
using base::Result;

namespace {

bool validToken(std::string_view t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// mint writes a new token to path + ".tmp" (mode 0600) and renames it over
// path.
Result<std::string> mint(const fs::path& path) {
  if (sodium_init() < 0) return Error("random source unavailable");
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  // 32 random bytes become 64 hex digits. sodium_bin2hex also writes a NUL, hence the extra byte,
  // which the token string leaves out.
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  std::string token(hex, sizeof raw * 2);
  sodium_memzero(hex, sizeof hex);

  fs::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::errorf("open {}: {}", tmp.string(), std::strerror(errno));
  std::string data = token + "\n";
  size_t off = 0;
  // Partial writes advance off and EINTR retries, until the token and its line feed are all
  // written.
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::errorf("write {}: {}", tmp.string(), std::strerror(err));
    }
    off += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::errorf("close {}: {}", tmp.string(), std::strerror(err));
  }
  // The mode passed to open is reduced by the umask, so 0600 is set explicitly here.
  if (::chmod(tmp.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::errorf("chmod {}: {}", tmp.string(), std::strerror(err));
  }
  // rename replaces path in one step, so readers see either the old file or the whole new token.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::errorf("rename {}: {}", tmp.string(), std::strerror(err));
  }
  return token;
}

}  // namespace

bool DevelopmentBuild(const base::BuildIdentity& build) {
  return lower(base::trimSpace(build.profile)) == "development";
}

// The text is split at the last colon. Returning when there is none also ensures hp is non-empty
// before hp[0] is read. Example "[::1]:8080": i is 5, the bracket closes at 4 so end + 1 equals i,
// host is "::1" and port is "8080".
std::optional<HostPort> splitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // missing port or too many colons
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string hostPart(std::string_view addr) {
  // Text that does not split is returned whole: a bare "::1" still reaches isLoopback, while
  // "[::1]" keeps its brackets and fails to parse there.
  if (auto hp = splitHostPort(addr)) return hp->host;
  return std::string(addr);
}

bool isLoopback(std::string_view ip) {
  std::string s(ip);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, s.c_str(), buf) != 1) return false;
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, loop6, 16) == 0) return true;
  return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
}

bool Credential::Authorize(std::string_view remoteAddr, std::string_view headerValue) const {
  // This check is needed because an empty header would otherwise match an empty token, both sizes
  // being zero.
  if (token_.empty()) return false;
  if (!isLoopback(hostPart(remoteAddr))) return false;
  std::string got = base::trimSpace(headerValue);
  // Lengths are checked first because sodium_memcmp compares a fixed count of bytes. Its time does
  // not depend on where the bytes differ.
  if (got.size() != token_.size()) return false;
  return sodium_memcmp(got.data(), token_.data(), token_.size()) == 0;
}

Credential Load(const fs::path& path, const base::BuildIdentity& build, const base::Logger& logf) {
  if (!DevelopmentBuild(build)) {
    // The message is logged only when unlink actually removed a file.
    if (::unlink(path.c_str()) == 0)
      logf("dev automation credential: this is not a development build — removed the token file that was on "
           "this device");
    return Credential();
  }
  if (auto text = base::readFile(path)) {
    std::string t = base::trimSpace(*text);
    if (validToken(t)) {
      logf("dev automation credential: ready (development build; read it as root on the device)");
      return Credential(lower(t));
    }
  }
  auto token = mint(path);
  if (!token) {
    logf("dev automation credential: unavailable — {}", token.error().message());
    return Credential();
  }
  logf("dev automation credential: minted a new token (development build; read it as root on the device)");
  return Credential(*token);
}

}  // namespace devauth
