#include "base/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace base {

std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family != AF_INET6) return "";
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    ::inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
  }
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

std::string hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = addr.rfind(':');
  return std::string(addr.substr(0, colon));
}

std::string shareKey(std::string_view host) {
  std::string text(host);
  in6_addr a6;
  if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char v4[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, a6.s6_addr + 12, v4, sizeof v4);
    return v4;
  }
  std::memset(a6.s6_addr + 8, 0, 8);
  char out[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET6, &a6, out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace base
