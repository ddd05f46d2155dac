/*
 * Runs HTTP exchanges over libcurl, either blocking through send or many at once on one background
 * thread through Client. A Transfer holds the request, the response, the header list, the error
 * buffer and a Sink at fixed addresses that libcurl points at. prepare sets up the easy handle,
 * the callbacks fill the Response through the Sink, and finish turns libcurl's result and the
 * Sink's flags into an error code or an answer. Client queues exchanges under mu_; its thread
 * moves them into the multi handle, drives them, collects the ended ones and calls each done
 * outside the lock.
 */
#include "httpclient/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace httpclient {

namespace {

void globalInit() {
  static std::once_flag once;
  // curl_global_init is not safe to run twice or concurrently, and both send and start may reach
  // here from different threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasHeader(const HeaderList& h, const char* name) {
  for (const auto& [k, v] : h)
    if (strcasecmp(k.c_str(), name) == 0) return true;
  return false;
}

// A CR, LF or NUL could split one header into two lines, so prepare rejects it; "a\r\nInjected: 1"
// fails.
bool cleanHeaderText(const std::string& s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Strips spaces, tabs, CR and LF at both ends, so " text/html\r\n" gives "text/html"; an all-blank
// input gives "".
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// The callbacks share this state with finish. A callback that stops a transfer only makes libcurl
// report a generic failure, so these flags record the actual reason.
struct Sink {
  const Request* req;
  Response* res;
  CURL* easy = nullptr;
  bool tooLarge = false;
  bool aborted = false;
  bool headersDone = false;
  bool headerTimedOut = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The modes are checked in order: the caller's stream, then discard, then keep within maxBody.
// Returning fewer bytes than given makes libcurl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->req->onBody) {
    long status = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!s->req->onBody(static_cast<int>(status), std::string_view(data, len))) {
      s->aborted = true;
      return 0;
    }
    return len;
  }
  if (s->req->discardBody) return len;
  // The limit covers everything kept so far plus this piece. With maxBody 1000 and a first piece
  // of 2000 bytes, 0+2000 > 1000 sets tooLarge; maxBody 0 allows only an empty body.
  if (s->req->maxBody >= 0 && static_cast<int64_t>(s->res->body.size() + len) > s->req->maxBody) {
    s->tooLarge = true;
    return 0;  // aborts the transfer
  }
  s->res->body.append(data, len);
  return len;
}

// libcurl passes each header line here, including status lines and the blank terminator. The blank
// line sets headersDone, which the header time-out and finish rely on. Lines without a colon are
// dropped.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") s->headersDone = true;
  if (line.substr(0, 5) == "HTTP/") {
    // Also runs for each followed redirect, so only the last response's headers remain.
    s->res->headers.clear();  // a new answer (after an interim 1xx one)
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  s->res->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return len;
}

// Installed only when headerTimeout is positive; a nonzero return makes libcurl abort. Time counts
// from the Sink's construction, so for Client it includes time spent queued.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  if (!s->headersDone && s->req->headerTimeout.count() > 0 &&
      std::chrono::steady_clock::now() - s->started > s->req->headerTimeout) {
    s->headerTimedOut = true;
    return 1;
  }
  return 0;
}

// networkFailure: the codes of a failed network rather than a failed peer.
bool networkFailure(CURLcode rc) {
  // Any other code falls to default, and finish reports it as kTransport.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// When curl_slist_append fails it returns null, so the existing list is kept and only that line is
// lost.
struct HeaderLines {
  curl_slist* head = nullptr;
  ~HeaderLines() { curl_slist_free_all(head); }
  void add(const std::string& line) {
    if (curl_slist* n = curl_slist_append(head, line.c_str())) head = n;
  }
};

// Transfer is one exchange with everything libcurl points at while it
// runs; it stays where it is until it ends.
struct Transfer {
  Request req;
  Response res;
  // Declared after req and res, so both exist when their addresses are taken.
  Sink sink{&req, &res};
  HeaderLines lines;
  // Zeroed so that finish can tell from errbuf[0] whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Declared last so it is destroyed first, before the header list and buffers the handle still
  // points at.
  std::unique_ptr<CURL, EasyDeleter> easy;

  explicit Transfer(Request r) : req(std::move(r)) {}
  // libcurl holds pointers into this object, so a copy would leave them aimed at the original.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  base::Error fail(const std::string& why, int code) const {
    return base::Error(fmt::format("{} \"{}\": {}", req.method, req.url, why), code);
  }

  // prepare makes the handle and sets the exchange on it.
  base::Result<void> prepare() {
    globalInit();
    easy.reset(curl_easy_init());
    if (!easy) return base::Error("httpclient: could not make a handle", kTransport);
    CURL* c = easy.get();
    sink.easy = c;
    // POST, PUT and PATCH always carry a body, so an empty one goes out with size zero.
    const bool withBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    for (const auto& [k, v] : req.headers) {
      // Rejects empty names, names containing ':', and line breaks in either part.
      if (k.empty() || !cleanHeaderText(k) || !cleanHeaderText(v) || k.find(':') != std::string::npos)
        return fail("invalid header field", kTransport);
      // "Name;" is libcurl's way of sending a header with an empty value.
      lines.add(v.empty() ? k + ";" : k + ": " + v);
    }
    // A header of the form "Name:" with no value makes libcurl drop its own header of that name.
    if (!hasHeader(req.headers, "Accept")) lines.add("Accept:");
    if (!hasHeader(req.headers, "Expect")) lines.add("Expect:");
    if (withBody && !hasHeader(req.headers, "Content-Type")) lines.add("Content-Type:");

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // Stops libcurl from using signals for its time-outs, which would disturb other threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string makes libcurl ignore proxy variables in the environment.
    if (!req.proxyFromEnv) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, req.tryHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
    if (req.maxRedirects > 0) {
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
      // Applies only once redirects are enabled; an http Location then fails the transfer.
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    if (req.headerTimeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, lines.head);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    // A zero value leaves the option unset, so libcurl's default applies (no overall limit).
    if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connectTimeout.count() > 0)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));

    if (req.method == "HEAD") {
      // Without this, libcurl would wait for a body that a HEAD answer never has.
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // libcurl keeps this pointer without copying, so req.body must outlive the transfer, as it
      // does inside Transfer.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      // With PUT or PATCH the body is still sent as POST fields, and only the method name is
      // replaced.
      if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    return base::ok();
  }

  // finish answers the outcome once libcurl has ended the exchange.
  base::Result<Response> finish(CURLcode rc) {
    // connected: the TCP connection was made (libcurl notes its local port
    // once it is, even when the TLS handshake then stalls).
    long localPort = 0;
    const bool connected = curl_easy_getinfo(easy.get(), CURLINFO_LOCAL_PORT, &localPort) == CURLE_OK && localPort > 0;
    // These flags are checked before rc, because libcurl reports these aborts only as write or
    // callback errors.
    if (sink.tooLarge) return fail(fmt::format("answer body exceeds {} bytes", req.maxBody), kBodyTooLarge);
    if (sink.headerTimedOut)
      return fail(fmt::format("no answer within {} ms", req.headerTimeout.count()), connected ? kNoAnswer : kNetwork);
    // An overall time-out after the connection was made but before any header counts as kNoAnswer.
    // A silent peer with a 300 ms limit ends here.
    if (rc == CURLE_OPERATION_TIMEDOUT && connected && !sink.headersDone)
      return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc), kNoAnswer);
    if (sink.aborted) return fail("transfer ended by the receiver", kAborted);
    if (rc != CURLE_OK)
      return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc), networkFailure(rc) ? kNetwork : kTransport);
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    res.status = static_cast<int>(status);
    // Every HTTP status, 418 included, is a successful answer.
    return std::move(res);
  }
};

}  // namespace

// Matching is case-insensitive and the first match wins; "" is returned both when the header is
// missing and when its value is empty.
std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

base::Result<Response> send(const Request& req) {
  Transfer t(req);
  if (auto p = t.prepare(); !p) return p.error();
  return t.finish(curl_easy_perform(t.easy.get()));
}

// ---- Client

struct Client::Running {
  // Owned through a pointer so that the Transfer keeps its address while the Running moves between
  // queued_ and running_.
  std::unique_ptr<Transfer> transfer;
  Done done;
  std::function<bool()> gone;
};

Client::Client() = default;

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Interrupts curl_multi_poll so that run sees stopping_ without waiting out its timeout.
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  // After the join, running_ and multi_ belong to this thread alone.
  if (thread_.joinable()) thread_.join();
  // Exchanges never begun, and those still running, end here.
  std::vector<std::unique_ptr<Running>> left;
  for (auto& r : queued_) left.push_back(std::move(r));
  for (auto& [h, r] : running_) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), h);
    left.push_back(std::move(r));
  }
  queued_.clear();
  running_.clear();
  // These done calls run on the destructor's thread, not the client's thread.
  for (auto& r : left) r->done(r->transfer->fail("the client closed", kAborted));
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void Client::start(Request req, Done done, std::function<bool()> gone) {
  auto r = std::make_unique<Running>();
  r->transfer = std::make_unique<Transfer>(std::move(req));
  r->done = std::move(done);
  r->gone = std::move(gone);
  // prepare runs outside the lock, so a bad header never blocks the client's thread.
  if (auto p = r->transfer->prepare(); !p) {
    r->done(p.error());
    return;
  }
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    r->done(r->transfer->fail("the client closed", kAborted));
    return;
  }
  if (!multi_) {
    globalInit();
    // Created lazily and before the thread starts; run reads multi_ only once.
    multi_ = curl_multi_init();
  }
  queued_.push_back(std::move(r));
  ++count_;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  // Without this wake-up, an idle thread would sleep indefinitely and a busy one would wait out
  // its tick.
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

size_t Client::running() const {
  std::lock_guard lock(mu_);
  return count_;
}

uint64_t Client::wakes() const {
  std::lock_guard lock(mu_);
  return wakes_;
}

void Client::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  auto lastLook = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      ++wakes_;
      if (stopping_) return;
      // Handles are added only here, so every call on the multi handle stays on this thread.
      for (auto& r : queued_) {
        CURL* h = r->transfer->easy.get();
        curl_multi_add_handle(multi, h);
        running_.emplace(h, std::move(r));
      }
      queued_.clear();
    }
    int still = 0;
    curl_multi_perform(multi, &still);
    std::vector<std::pair<std::unique_ptr<Running>, base::Result<Response>>> ended;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = running_.find(m->easy_handle);
      // Skips handles already removed because their asker left.
      if (it == running_.end()) continue;
      curl_multi_remove_handle(multi, m->easy_handle);
      auto r = std::move(it->second);
      running_.erase(it);
      auto outcome = r->transfer->finish(m->data.result);
      ended.emplace_back(std::move(r), std::move(outcome));
    }
    // Exchanges whose asker has left end within a tick.
    auto now = std::chrono::steady_clock::now();
    // gone is asked at most once per kTick, however often libcurl wakes the loop.
    if (now - lastLook >= kTick) {
      lastLook = now;
      for (auto it = running_.begin(); it != running_.end();) {
        if (it->second->gone && it->second->gone()) {
          curl_multi_remove_handle(multi, it->first);
          auto r = std::move(it->second);
          auto e = r->transfer->fail("the asker left", kAborted);
          ended.emplace_back(std::move(r), std::move(e));
          it = running_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!ended.empty()) {
      {
        std::lock_guard lock(mu_);
        // count_ is lowered before done runs, and done runs without mu_, so done may call start or
        // running.
        count_ -= ended.size();
      }
      for (auto& [r, outcome] : ended) {
        r->done(std::move(outcome));
        // Frees the easy handle right after its done runs.
        r.reset();
      }
    }
    // With nothing in flight the thread sleeps until start or the
    // destructor wakes it; while exchanges run, it looks at their askers
    // once a tick (libcurl's own time-outs wake it sooner).
    int ms = running_.empty() ? std::numeric_limits<int>::max() : static_cast<int>(kTick.count());
    curl_multi_poll(multi, nullptr, 0, ms, nullptr);
  }
}

}  // namespace httpclient
