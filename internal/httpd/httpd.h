// The HTTP/1.1 server layer of dravel-control: small request and response
// types, a route table, cookies, file answers and streaming. Beast stays
// inside this package.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <type_traits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace httpd {

// Headers keeps insertion order; names compare without regard to case.
class Headers {
 public:
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

bool equalFold(std::string_view a, std::string_view b);

// BodySource is how a request reads its body from the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // read answers up to n bytes, 0 at the end of the body.
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
};

extern const char* const kBodyTooLarge;  // "http: request body too large"

class Request {
 public:
  std::string method;     // the token as sent: "GET", "PROPFIND", ...
  std::string target;     // the raw request target
  std::string path;       // decoded path of the target
  std::string rawQuery;   // after "?", undecoded
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string host;        // the Host header
  std::string remoteAddr;  // "host:port"; IPv4-mapped IPv6 shown as IPv4
  int64_t contentLength = -1;  // -1 when unknown (chunked)

  std::string header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string> cookie(std::string_view name) const;
  // query answers the first value of key, decoded; "" when absent.
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  std::multimap<std::string, std::string> queryValues() const;
  // remoteHost is remoteAddr without its port (and without brackets).
  std::string remoteHost() const;

  // ownerShown: the connection has shown the owner's session (see
  // ServerOptions::isOwner).
  bool ownerShown = false;

  // limitBody caps what the body may hold; reading past the cap fails with
  // kBodyTooLarge and the server closes the connection after the answer. A
  // negative cap counts as 0. A body whose declared length passes the cap
  // fails on its first read, before any of it is read. A body past its
  // route's cap fails the same way.
  void limitBody(int64_t max);
  base::Result<size_t> readBody(char* buf, size_t n);
  // readAll reads the rest of the body up to limit (see limitBody).
  base::Result<std::string> readAll(int64_t limit);
  bool bodyTooLarge() const { return tooLarge_; }

  // For the server and for tests.
  void setBodySource(BodySource* src) { body_ = src; }
  void setBodyString(std::string s);  // a body held in memory (tests)

 private:
  BodySource* body_ = nullptr;
  std::unique_ptr<BodySource> owned_;
  int64_t limit_ = -1;  // -1: none
  int64_t read_ = 0;
  bool tooLarge_ = false;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<base::WallTime> expires;
  int maxAge = 0;  // 0: not sent; < 0: "Max-Age=0" (delete now); > 0: seconds
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "", "Lax", "Strict", "None"
  std::string headerValue() const;
};

// httpDate formats a time as in Date and Last-Modified headers.
std::string httpDate(base::WallTime t);
std::optional<base::WallTime> parseHttpDate(std::string_view s);

class Connection;
class EventStream;
class Later;
class Response;
class Router;
struct EventStreamState;
struct ReplyState;

// Reply is an answer a handler leaves to be sent later (see Later): the
// handler returns at once and its connection waits for the answer without
// holding a thread. There is one Reply for a request, and it cannot be
// copied; sending spends it (std::move(reply).send(fill)). The fill writes
// the answer on the connection's loop and it leaves; when the client's
// connection has ended by then, nothing is sent. A fill answers then and
// there: it returns nothing, and the Response it is given cannot leave the
// answer for later again. Any thread may send. A Reply that goes unsent
// answers its request with a failure (500).
class Reply {
 public:
  Reply() = default;
  Reply(Reply&& o) noexcept : state_(std::move(o.state_)) {}
  Reply& operator=(Reply&& o) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  template <class F>
    requires std::is_invocable_v<F&, Response&> && std::is_void_v<std::invoke_result_t<F&, Response&>>
  void send(F fill) && {
    sendFill(std::function<void(Response&)>(std::move(fill)));
  }
  // clientGone answers true once the client's connection has ended (a
  // client that only closed its sending side after a whole request still
  // waits for its answer).
  bool clientGone() const;
  // watch answers a test of clientGone that may be copied and kept
  // anywhere; it holds no claim on the answer.
  std::function<bool()> watch() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Later;
  void sendFill(std::function<void(Response&)> fill);
  std::shared_ptr<ReplyState> state_;
};

// Later is what a handler that may answer later returns (see Route): {}
// when it has answered in its Response already, or Later(start) to leave
// the answer for later. Once the handler has returned, the server makes
// the request's one Reply and hands it to start, which passes it to
// whatever will answer (a timer, another thread). A handler returns once,
// so a request is left for later at most once; where answers cannot wait
// (a route table served without a server) the Reply fills the Response in
// at once when sent.
class [[nodiscard]] Later {
 public:
  Later() = default;
  explicit Later(std::function<void(Reply)> start) : start_(std::move(start)) {}
  explicit operator bool() const { return start_ != nullptr; }

 private:
  friend class Connection;
  friend class Router;
  // begin makes the request's Reply for res and hands it to start.
  void begin(Response& res) &&;
  std::function<void(Reply)> start_;
};

// Response collects the status, headers and body. A handler that streams
// (the event stream) calls flush(); every later flush sends what was
// written since. Large files go through setFileBody.
class Response {
 public:
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // status sets the status code; the first call wins once anything was sent.
  void status(int code);
  int statusCode() const { return status_; }
  void write(std::string_view data) { body_.append(data); }
  void setCookie(const Cookie& c) { headers_.add("Set-Cookie", c.headerValue()); }
  // setFileBody answers with len bytes of fd from off; the response owns fd.
  void setFileBody(int fd, int64_t off, int64_t len);

  // flush sends the headers (first time) and the body written so far.
  // Answers false when the client has gone.
  bool flush();
  // clientGone waits up to `wait` and answers true as soon as the client
  // has closed its side.
  bool clientGone(std::chrono::milliseconds wait);
  bool committed() const { return committed_; }
  // canFlush is false where answers cannot be sent piecewise.
  bool canFlush() const { return conn_ != nullptr; }

  const std::string& body() const { return body_; }

  // joinStream hands the connection to an event stream once the handler
  // returns: the headers and what was written so far leave at once, and the
  // client then receives every event the stream publishes, without holding
  // a worker. Where answers cannot be sent piecewise it does nothing.
  void joinStream(EventStream& stream);
  bool joinedStream() const { return stream_ != nullptr; }

  // The connection that sends it (set by the server; null in unit tests).
  void attach(Connection* c) { conn_ = c; }
  ~Response();

 private:
  friend class Connection;
  friend class Later;
  int status_ = 200;
  bool statusSet_ = false;
  bool committed_ = false;
  Headers headers_;
  std::string body_;
  int fileFd_ = -1;
  int64_t fileOff_ = 0, fileLen_ = 0;
  Connection* conn_ = nullptr;
  std::shared_ptr<EventStreamState> stream_;
  std::shared_ptr<ReplyState> reply_;  // the answer is left for later (see Later)
};

// EventStream is a set of clients that receive the same server-sent
// events. Each publish renders the event once per distinct cut in use and
// every client of that cut gets the same bytes. A client that falls more
// than a few events behind, or takes no bytes for the write deadline, is
// dropped; one that leaves is dropped at once. An event that reaches a
// client less than half a second after its previous one is skipped (the
// client has the latest already).
class EventStream {
 public:
  EventStream();
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // publish asks cutOf for the cut of every client (the request that
  // opened the stream), renders each cut once and queues it for the
  // clients of that cut. Each loop does this for its own clients, on its
  // own threads, after publish has returned: cutOf and render are kept
  // until then and must own what they use, and must not block (cutOf
  // answers from memory only). It answers the number of clients it will
  // reach.
  size_t publish(const std::function<std::string(const Request&)>& cutOf,
                 const std::function<std::string(const std::string& cut)>& render);
  size_t clients() const;

 private:
  friend class Response;
  std::shared_ptr<EventStreamState> state_;
};

// Handler answers a request then and there, in its Response. One that
// may answer later (it returns a Later) is no Handler: it would be run and
// its Later lost.
class Handler : public std::function<void(Request&, Response&)> {
 public:
  Handler() = default;
  template <class F, class = std::enable_if_t<
                         std::is_invocable_v<F&, Request&, Response&> &&
                         !std::is_same_v<std::decay_t<std::invoke_result_t<F&, Request&, Response&>>, Later>>>
  Handler(F f) : std::function<void(Request&, Response&)>(std::move(f)) {}
};
// LaterHandler may leave its answer for later (see Later).
using LaterHandler = std::function<Later(Request&, Response&)>;

// Gate decides on a request's header alone, before any of its body is
// read: it answers a refusal in res and returns false, or returns true to
// let the request on. A gate leaves no lasting trace (no record, no count,
// no log line of an action): what must happen once belongs in the handler,
// which runs once, on the whole body.
using Gate = std::function<bool(Request&, Response&)>;

// Bodies up to this size are what a route takes unless it says otherwise.
inline constexpr int64_t kSmallBody = 65536;

// Route is a handler with what the server must know of it before the body
// comes: its gates, the largest body it takes, and whether the owner's
// body streams to it. The server runs the gates on the header (a refusal
// leaves at once, with the body unread), reads the body on its loop
// without a thread, then runs the handler once on the whole of it. A body
// past the cap is never read: the server answers 413 with the route's
// sentence for it, and the handler does not run. Only a streaming route's
// handler, for a connection that has shown the owner's session, runs on
// the header and reads the body itself as it comes (the owner's long
// uploads, whose handler answers a body past the cap itself).
//
// A connection that has not shown the owner's session is held to smaller
// caps: a GET or HEAD takes no body; a streaming route takes none; every
// other route takes at most strangerCap when it sets one.
struct Route {
  Route() = default;
  // A handler that returns a Later may leave its answer for later; any
  // other answers at once.
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, Request&, Response&> &&
                                              !std::is_same_v<std::decay_t<F>, Route>>>
  Route(F f) {
    if constexpr (std::is_same_v<std::decay_t<std::invoke_result_t<F&, Request&, Response&>>, Later>)
      later = std::move(f);
    else
      handler = std::move(f);
  }

  // The route's handler: one of the two.
  Handler handler;
  LaterHandler later;
  std::vector<Gate> gates;  // in order
  int64_t bodyCap = kSmallBody;
  int64_t strangerCap = -1;  // -1: bodyCap
  bool streamsOwnerBody = false;
  // The answer to a body past the cap (413).
  std::string tooLarge = kBodyTooLarge;

  // gatedBy puts a gate ahead of the route's own.
  Route& gatedBy(Gate g) {
    gates.insert(gates.begin(), std::move(g));
    return *this;
  }
  Route& takesBody(int64_t cap) {
    bodyCap = cap;
    return *this;
  }
  // takesFromStrangers caps what a connection that has not shown the
  // owner's session may send.
  Route& takesFromStrangers(int64_t cap) {
    strangerCap = cap;
    return *this;
  }
  // capFor is the largest body this route reads for a request.
  int64_t capFor(const Request& req) const;
  Route& streamsOwnerBodyUpTo(int64_t cap) {
    bodyCap = cap;
    streamsOwnerBody = true;
    return *this;
  }
  // around puts a step around a handler that answers at once; it runs
  // with the handler, once, and may leave the answer for later (its fill
  // may then run next). A handler that may answer later takes no step
  // around it: that fails when the route is built (std::logic_error).
  Route& around(std::function<Later(Request&, Response&, const Handler& next)> step) {
    if (later) throw std::logic_error("httpd: a step around a handler that may answer later");
    later = [step = std::move(step), next = std::move(handler)](Request& q, Response& s) { return step(q, s, next); };
    handler = Handler();
    return *this;
  }
  bool handles() const { return handler || later; }
  // run runs the handler; it answers the handler's Later ({} for one that
  // answers at once).
  Later run(Request& req, Response& res) const {
    if (later) return later(req, res);
    if (handler) handler(req, res);
    return {};
  }
  // admit runs the gates; false when one refused.
  bool admit(Request& req, Response& res) const {
    for (const auto& g : gates)
      if (!g(req, res)) return false;
    return true;
  }
};

// httpError answers a plain-text failure: the status, "Content-Type"
// "text/plain; charset=utf-8", "X-Content-Type-Options" "nosniff" and the
// message followed by a line feed.
void httpError(Response& res, int status, std::string_view message);

// redirect answers with a Location and the status (301, 302, ...). Every
// byte of the target that is not a plain path character is percent-encoded
// (escapes already in it are kept) and a target never begins "//".
void redirect(Request& req, Response& res, std::string_view location, int status);
// safeLocation is the Location that redirect sends for a target.
std::string safeLocation(std::string_view target);
// escapePath percent-encodes a decoded path for use in a URL ("%" too).
std::string escapePath(std::string_view p);

// cleanPath is the canonical form of a URL path: one "/" between segments,
// "." and ".." resolved, a final "/" kept.
std::string cleanPath(std::string_view p);
// decodePath undoes percent-escapes of a URL path.
std::string decodePath(std::string_view p);

// Router is the route table: plain paths and "/"-ended subtrees; the
// longest match wins; "/" takes every path nothing else takes. Paths not in
// clean form are redirected (301) to it, query kept, and a subtree's path
// without its final "/" to the path with it. Every method reaches the
// handler.
class Router {
 public:
  void handle(const std::string& pattern, Route r);
  // gate adds a gate every request passes before its route is looked up.
  void gate(Gate g) { gates_.push_back(std::move(g)); }
  bool has(const std::string& pattern) const { return routes_.count(pattern) > 0; }
  // route runs the gates on the header and answers the request's route;
  // null when it answered already (a redirect, 404 or a refusal).
  const Route* route(Request& req, Response& res) const;
  // serve is route and handler in one (a body held in memory).
  void serve(Request& req, Response& res) const;
  Handler handler() const {
    return [this](Request& q, Response& s) { serve(q, s); };
  }

 private:
  std::map<std::string, Route> routes_;
  std::vector<Gate> gates_;
};

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds readTimeout{90 * 60 * 1000};
  // A body that sends nothing for this long ends its connection.
  std::chrono::milliseconds readStallTimeout{30000};
  // The account of strangers (connections that have not shown the
  // owner's session): what such a connection holds counts against its
  // share (an IPv4 address; an IPv6 /64 from beyond the board's networks)
  // and against the total, and when either would be passed, or the table
  // is full, a stranger gives way. Who is let in, who gives way in what
  // order and how it is ended are stated in internal/httpd/README.md.
  size_t strangerTotal = 32u << 20;
  size_t strangerShare = 2u << 20;
  // Such a body keeps at least this rate, averaged from its start once the
  // grace has passed; one that falls behind ends its connection.
  size_t minBodyRate = 512;  // bytes per second
  std::chrono::milliseconds bodyGrace{10000};
  // A client that takes no bytes of an answer for this long is dropped.
  std::chrono::milliseconds writeStallTimeout{30000};
  size_t maxHeaderBytes = 16384;
  size_t maxHeaderFields = 100;
  // Open connections; at the cap a stranger makes room for a new one (see
  // strangerTotal). Fewer when the limit of open files is low (placesFor).
  size_t maxConnections = 16384;
  // Per share: at the connections' cap a newcomer is met as README.md
  // says (the owner's is never refused); an event stream beyond its cap
  // is refused at once.
  size_t maxConnectionsPerAddress = 256;
  size_t maxStreamsPerAddress = 32;
  // Events a stream client may have queued before it is dropped.
  size_t streamBacklog = 4;
  // Event loops, each with a thread of its own (0: one per processor this
  // process may run on, at least 2). Handlers run on the loop threads,
  // whose stack holds the deepest input the routes accept.
  int ioThreads = 0;
  // Threads the watcher may add to the loops, all loops together.
  int maxExtraThreads = 64;
  size_t workerStackBytes = 8u << 20;
  // Set on every answer, the server's own error answers included.
  Headers defaultHeaders;
  std::function<void(std::string_view)> log;  // server errors
  // isOwner tells whether a request shows the owner's session; asked on
  // each header until a connection has shown it once, and before that on
  // a newcomer's first segment and on a header's first Cookie lines as
  // they come (a request holding only those and the remote address), so
  // that the owner's connection leaves the strangers' account before the
  // rest of its header is in. Such connections never make room for
  // others, their bodies count against no budget or rate, and their long
  // uploads stream to their handler.
  //
  // isOwner and isRemembered run on the accepting thread and on the loops,
  // as does an event stream's cut (EventStream::publish): they must not
  // block, answering from memory only (never waiting on a lock that is
  // held across a file write).
  std::function<bool(const Request&)> isOwner;
  // isRemembered tells whether a request is the sign-in of a browser the
  // owner signed in from (a known device cookie), asked on each request of
  // a connection that has not shown the owner's session: a few such
  // connections are let past the strangers' account for that request;
  // the connection's other requests are a stranger's (README.md).
  std::function<bool(const Request&)> isRemembered;
};

struct ServerCore;

// Server serves one route table. Event loops own the connections: waiting
// for a request, reading headers and bodies, waiting for a deferred answer,
// writing answers, file bodies and event streams cost no thread; a handler
// holds a thread only while it handles a request.
class Server {
 public:
  // Every request goes to the one route (a plain handler is a route).
  Server(Route route, ServerOptions opts);
  // The route table must outlive the server.
  Server(const Router& routes, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // listen opens the listener: ":80" (every address), "127.0.0.1:8080",
  // "[::1]:0" (port 0 picks a free port).
  base::Result<void> listen(const std::string& addr);
  int port() const { return port_; }
  // serve runs the event loop until stop(); it answers an error when
  // accepting fails for good.
  base::Result<void> serve();
  // start serves on a background thread.
  void start();
  // stop closes the listener and every open connection and waits for them.
  void stop();
  size_t openConnections() const;
  size_t openStreams() const;
  // idleConnections counts keep-alive connections waiting for a request.
  size_t idleConnections() const;
  // deliveringConnections counts connections whose answer is all written
  // and not yet acknowledged by the client.
  size_t deliveringConnections() const;
  // closingConnections counts connections closing after an answer their
  // client has acknowledged whole, waiting for the client's end.
  size_t closingConnections() const;
  // queueLooks counts the reads of a connection's kernel queue (what its
  // client has not acknowledged yet) since the server began.
  size_t queueLooks() const;
  // strangerBytesHeld is what the strangers' account holds now.
  size_t strangerBytesHeld() const;
  // waitingAtDoor counts strangers' newcomers waiting at the door for a
  // place.
  size_t waitingAtDoor() const;

 private:
  std::shared_ptr<ServerCore> core_;
  int port_ = 0;
  std::unique_ptr<std::thread> thread_;
};

// raiseOpenFileLimit lifts the soft limit of open files to the hard limit.
void raiseOpenFileLimit();

}  // namespace httpd
