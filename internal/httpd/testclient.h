// A raw HTTP/1.1 client for tests: exact bytes out, one answer parsed back,
// connections kept open when asked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace httpd::testing {

struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

// kAnswerPatience is how long read waits for an answer before it gives up:
// a hang detector, generous enough for a slow, busy machine.
inline constexpr std::chrono::milliseconds kAnswerPatience = std::chrono::seconds(60);

class RawConn {
 public:
  // from binds the client to a source address (another loopback address
  // stands for another device); rcvbuf > 0 shrinks its receive buffer.
  explicit RawConn(int port, const char* host = "127.0.0.1", const char* from = nullptr, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      inet_pton(AF_INET, from, &b.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConn() { close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t w = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }

  // closedWithin answers true when the server closes within the time.
  bool closedWithin(std::chrono::milliseconds t) {
    auto until = std::chrono::steady_clock::now() + t;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left < 0) return false;  // polled once at least, however short t is
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      buf_.append(buf, static_cast<size_t>(n));
    }
  }

  // read parses one answer; HEAD answers carry no body.
  std::optional<Answer> read(bool head = false, std::chrono::milliseconds timeout = kAnswerPatience) {
    deadline_ = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Answer a;
    std::string head_ = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head_.find("\r\n");
    std::string status = head_.substr(0, lineEnd);
    a.status = std::stoi(status.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
    while (pos < head_.size()) {
      size_t e = head_.find("\r\n", pos);
      if (e == std::string::npos) e = head_.size();
      std::string line = head_.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string k = line.substr(0, colon), v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers.emplace(k, v);
      pos = e + 2;
    }
    if (head || a.status == 204 || a.status == 304 || a.status / 100 == 1) return a;
    if (a.header("transfer-encoding") == "chunked") {
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < n + 2)
          if (!fill()) return std::nullopt;
        a.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
      return a;
    }
    if (auto cl = a.header("content-length"); !cl.empty()) {
      size_t n = std::stoul(cl);
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return a;
    }
    while (fill()) {
    }
    a.body = buf_;
    buf_.clear();
    return a;
  }

  // readFinal reads past interim (1xx) answers to the final one, as every
  // HTTP/1.1 client must.
  std::optional<Answer> readFinal(std::chrono::milliseconds timeout = kAnswerPatience) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto a = read(false, left);
      if (!a || a->status / 100 != 1 || a->status == 101) return a;
    }
  }

  // readSome returns whatever arrives within the time (streams).
  std::string readSome(std::chrono::milliseconds t) {
    deadline_ = std::chrono::steady_clock::now() + t;
    fill();
    std::string out = buf_;
    buf_.clear();
    return out;
  }

 private:
  bool fill() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  std::chrono::steady_clock::time_point deadline_;
};

// get sends one request on a fresh connection and reads the answer.
inline std::optional<Answer> request(int port, const std::string& method, const std::string& target,
                                     const std::string& extraHeaders = "", const std::string& body = "") {
  RawConn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  return c.read(method == "HEAD");
}

}  // namespace httpd::testing
