// The client of the publisher's update service: "latest.json" and the
// package it points to.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <sodium.h>

#include <sstream>

#include "httpclient/httpclient.h"
#include "update/internal.h"
#include "update/update.h"

namespace update {

namespace {

constexpr int64_t kEnvelopeLimit = 262144;
constexpr int64_t kDrain = 4096;

struct URLParts {
  std::string scheme, host, rest;  // rest: everything after the authority
};

bool schemeChar(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) ||
         (!first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
}

std::optional<URLParts> splitURL(std::string_view u) {
  auto sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts p;
  p.scheme = std::string(u.substr(0, sep));
  for (size_t i = 0; i < p.scheme.size(); ++i)
    if (!schemeChar(p.scheme[i], i == 0)) return std::nullopt;
  for (auto& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = u.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  p.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 literal: the host is the text between the brackets, so "[::1]:80" gives
  // "::1", which isLoopback accepts.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
  } else {
    p.host = std::string(authority.substr(0, authority.find(':')));
  }
  // This check runs over the whole input, scheme and rest included, not just the host.
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  return p;
}

bool hexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Fails on a '%' not followed by two hex digits. Decoded bytes may be anything, "%2e%2e" becomes
// "..", so callers must clean the result afterwards.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Percent-encodes each byte outside letters, digits and the listed characters, in uppercase hex. A
// space becomes "%20" and '%' becomes "%25", while '/' is kept so segments survive.
std::string escapePath(std::string_view p) {
  static const char* keep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::strchr(keep, c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// cleanAbs resolves "." and ".." of an absolute path; nothing climbs above
// "/".
std::string cleanAbs(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  // The loop also runs once with i equal to the size, so the last segment is handled. Empty
  // segments from "//" are dropped. For example, "/a/./b/../../../c" gives "/c".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) out += "/" + std::string(s);
  return out.empty() ? "/" : out;
}

// Adds this module's fixed text and code to the two transport failures; every other error passes
// through unchanged.
base::Error classify(const base::Error& e) {
  if (e.code() == httpclient::kNetwork) return base::Error(fmt::format("{}: {}", kOfflineText, e.message()), kErrOffline);
  // Reached but silent: the internet is there, the service is not answering.
  if (e.code() == httpclient::kNoAnswer)
    return base::Error(fmt::format("{}: {}", kNoAnswerText, e.message()), kErrNoAnswer);
  return e;
}

// Both requests share these settings: the deadline covers the whole transfer, proxies come from
// the environment, and up to 10 redirects are followed.
httpclient::Request baseRequest(const HTTPOptions& o, std::string url, std::chrono::milliseconds deadline) {
  httpclient::Request r;
  r.url = std::move(url);
  r.timeout = deadline;
  // Dialling and the TLS handshake each get their own share.
  r.connectTimeout = o.dialTimeout * 2;
  r.headerTimeout = o.headerTimeout;
  r.caFile = o.caFile;
  r.proxyFromEnv = true;
  r.tryHTTP2 = true;
  r.maxRedirects = 10;
  return r;
}

base::Result<std::string> decodeBase64(std::string_view text) {
  text = trimBlank(text);
  // Decoding never yields more bytes than the text has, so this buffer is always large enough.
  // With no ignore set, inner whitespace counts as invalid.
  std::string raw(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return base::Error("invalid base64");
  raw.resize(len);
  return raw;
}

}  // namespace

// True for "localhost", any IPv4 address starting with 127, "::1", and IPv4-mapped IPv6 addresses
// whose embedded address starts with 127. Names that merely resolve to loopback return false.
bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

base::Result<std::string> Client::base() const {
  std::string b(trimBlank(BaseURL));
  if (b.empty()) b = std::string(trimBlank(DefaultBase));
  if (b.empty()) return sentinel(kErrNoSource);
  while (!b.empty() && b.back() == '/') b.pop_back();
  auto u = splitURL(b);
  if (!u || u->host.empty()) return base::Error("update: the update address for this build is not a usable URL");
  if (u->scheme != "https" && !isLoopback(u->host))
    return base::errorf("update: refusing to fetch updates over {} — the address must be https", u->scheme);
  return b;
}

base::Result<std::string> payloadURL(std::string_view base, std::string_view path) {
  path = trimBlank(path);
  if (path.empty()) return base::Error("update: the update service did not say where the package is");
  base::Error elsewhere("update: the update service offered a package from somewhere else; refusing it");
  if (path.find("://") != std::string_view::npos || path.substr(0, 2) == "//") return elsewhere;
  // A scheme ("x:") before the first "/" makes it an address of its own.
  std::string_view first = path.substr(0, path.find_first_of("/?#"));
  if (first.find(':') != std::string_view::npos) return elsewhere;
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return elsewhere;
  std::string_view p = path.substr(0, path.find_first_of("?#"));
  auto decoded = percentDecode(p);
  if (!decoded) return elsewhere;
  return std::string(base) + escapePath(cleanAbs("/" + *decoded));
}

base::Result<std::pair<Manifest, Envelope>> Client::Check(std::chrono::milliseconds deadline,
                                                          std::string_view installed) const {
  if (trimBlank(installed).empty()) return sentinel(kErrNotRelease);
  auto b = base();
  if (!b) return b.error();
  auto req = baseRequest(HTTP, *b + "/latest.json", deadline);
  req.headers = {{"Accept", "application/json"}};
  std::string body;
  int status = 0;
  // Returning false aborts the transfer. A 200 body stops once it reaches kEnvelopeLimit + kDrain
  // bytes; any other status stops after kDrain bytes.
  req.onBody = [&](int st, std::string_view data) {
    status = st;
    body.append(data);
    // Enough of the envelope, or of a refusal, has been read.
    return static_cast<int64_t>(body.size()) < (st == 200 ? kEnvelopeLimit : 0) + kDrain;
  };
  // An abort the callback caused is expected, so the callback's status stands. Any other failure
  // goes through classify.
  auto res = httpclient::send(req);
  if (res)
    status = res->status;
  else if (res.error().code() != httpclient::kAborted)
    return classify(res.error());
  if (status == 204) return sentinel(kErrNoUpdate);
  if (status != 200) return base::errorf("update: the update service answered {}", status);
  if (static_cast<int64_t>(body.size()) > kEnvelopeLimit) body.resize(kEnvelopeLimit);

  base::Error unreadable("update: the update service sent something this Vevaruri could not read");
  nlohmann::json j;
  try {
    std::istringstream in(body);
    in >> j;  // the first value; whatever follows is ignored
  } catch (const std::exception&) {
    return unreadable;
  }
  // A body of "null" passes, leaving every field empty; missing or null fields also stay empty.
  if (!j.is_object() && !j.is_null()) return unreadable;
  Envelope env;
  for (auto [key, out] : {std::pair{"manifest", &env.Manifest}, std::pair{"signature", &env.Signature},
                          std::pair{"payload", &env.Payload}}) {
    const auto* v = jsonField(j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return unreadable;
    *out = v->get<std::string>();
  }
  // Only the manifest and signature are decoded to raw bytes. The envelope then keeps these raw
  // bytes, which Download hands to finishPart.
  auto manifest = decodeBase64(env.Manifest);
  if (!manifest) return base::Error("update: the update service sent a manifest this Vevaruri could not read");
  auto signature = decodeBase64(env.Signature);
  if (!signature) return sentinel(kErrBadSignature);
  auto m = VerifyManifest(keys, *manifest, *signature, installed);
  if (!m) {
    // A manifest that is not newer than the installed version counts as no update rather than a
    // failure.
    if (m.error().code() == kErrNotNewer) return sentinel(kErrNoUpdate);
    return m.error();
  }
  // The payload path is checked here so a bad offer fails at Check; the address itself is
  // discarded and rebuilt in Download.
  if (auto u = payloadURL(*b, env.Payload); !u) return u.error();
  env.Manifest = std::move(*manifest);
  env.Signature = std::move(*signature);
  return std::pair{std::move(*m), std::move(env)};
}

base::Result<Manifest> Client::Download(std::chrono::milliseconds deadline, const Envelope& env, const fs::path& dir,
                                        std::string_view installed) const {
  // The base and package address are rebuilt from the current settings, so the envelope is checked
  // again.
  auto b = base();
  if (!b) return b.error();
  auto url = payloadURL(*b, env.Payload);
  if (!url) return url.error();
  if (auto p = prepareDir(dir); !p) return p.error();
  fs::path part = dir / "download.part";
  PartFile out(part);
  if (!out) return base::Error("update: the package could not be written to this Vevaruri's storage");

  auto req = baseRequest(HTTP, *url, deadline);
  int status = 0;
  int64_t drained = 0;
  std::optional<base::Error> writeFailed;
  bool tooLarge = false;
  req.onBody = [&](int st, std::string_view data) {
    status = st;
    // Bodies with other statuses are counted but not written, and the transfer is aborted once
    // kDrain bytes have arrived.
    if (st != 200) return (drained += static_cast<int64_t>(data.size())) < kDrain;
    // This is checked before writing, so the part file never grows beyond kMaxPackage.
    if (out.written() + static_cast<int64_t>(data.size()) > kMaxPackage) {
      tooLarge = true;
      return false;
    }
    if (auto w = out.write(data); !w) {
      writeFailed = w.error();
      return false;
    }
    return true;
  };
  auto res = httpclient::send(req);
  if (res) status = res->status;
  // These two come first because they caused the abort themselves, ahead of any transport error.
  if (tooLarge) return base::errorf("update: the offered package is larger than {} bytes; refusing it", kMaxPackage);
  if (writeFailed) return writeFailed->wrap("update: the download did not finish");
  if (!res && res.error().code() != httpclient::kAborted) {
    // Status 0 means no answer began; a failure inside a 200 body is an unfinished download. An
    // abort falls through to the status check.
    if (status == 0) return classify(res.error());
    if (status == 200) return classify(res.error()).wrap("update: the download did not finish");
  }
  if (status != 200) return base::errorf("update: the update service answered {} for the package itself", status);
  if (!out.finish()) return base::Error("update: the package could not be written to this Vevaruri's storage");
  // The manifest and signature bytes passed here are the raw ones that Check decoded.
  return finishPart(keys, dir, part, env.Manifest, env.Signature, installed);
}

}  // namespace update
