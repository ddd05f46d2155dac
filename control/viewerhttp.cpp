// Viewer grants, access routes and visitor state.
#include "viewerhttp.h"

#include "base/text.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "authhttp.h"
#include "base/files.h"
#include "config.h"
#include "recordpolicy.h"

namespace control {

const char* const kNotSharingLive = "The pilot is not sharing the live picture right now.";
const char* const kNotSharingLibrary = "The pilot is not sharing past flights right now.";
const char* const kNotTakingClips = "The pilot is not taking clip requests right now.";
const char* const kDefaultVisitorMessage = "Waiting for the flight to start…";

namespace {

const char* const kMethodNotAllowed = "method not allowed";
constexpr int64_t kUnlockBodyLimit = 1024;
const char* const kInvalidJSON = "invalid json";

struct Presentation {
  std::string code, deviceId, client;
};

Presentation presentationOf(const httpd::Request& req) {
  return Presentation{base::trimSpace(req.header(kViewerCodeHeader)), req.cookie(kViewerCookie).value_or(""),
                      req.remoteHost()};
}

// sitOut is the guess penalty's waiter: it waits d, or until the client
// goes; true when it went. A replaced clock (tests) takes the wait itself.
viewer::Waiter sitOut(App& app, httpd::Response& res) {
  return [&app, &res](base::Duration d) {
    if (d <= base::Duration(0)) return false;
    if (&app.clock != &base::systemClock()) {
      app.clock.sleepFor(d);
      return false;
    }
    return res.clientGone(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  };
}

void refuse(httpd::Response& res, std::string_view sentence) {
  res.headers().set("Cache-Control", "no-store");
  httpError(res, 403, sentence);
}

// PenaltyTimer runs each task at its time on one thread of its own: it
// sends the answers of guesses whose penalty is over, so that no thread
// waits for any one of them.
class PenaltyTimer {
 public:
  static PenaltyTimer& instance() {
    static PenaltyTimer t;
    return t;
  }
  void at(base::MonoTime when, std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    bool first = tasks_.empty() || when < tasks_.begin()->first;
    tasks_.emplace(when, std::move(task));
    if (first) cv_.notify_one();
  }
  ~PenaltyTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  PenaltyTimer() = default;
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (tasks_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = tasks_.begin()->first;
      if (base::MonoClock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto task = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<base::MonoTime, std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

using Resolved = std::function<void(httpd::Response&, const viewer::Resolution&)>;

// resolveThen resolves a typed code with the request's device cookie and
// address, and hands the resolution to done once the guess penalty is sat
// out. Where the answer can wait without a thread, it does: the guess
// takes its turn now, the answer is left for later, and at the turn the
// penalty timer sends it; the code is compared, and done runs, on the
// connection's loop then. A client that has left by its turn is dropped:
// nothing is compared and done never runs. The request keeps its body
// meanwhile.
httpd::Later resolveThen(App& app, httpd::Request& req, httpd::Response& res, const std::string& code, Resolved done) {
  auto p = presentationOf(req);
  auto& policy = *app.viewerPolicy;
  if (code.empty() || &app.clock != &base::systemClock() || !res.canFlush()) {
    auto r = policy.Resolve(code, p.deviceId, p.client, sitOut(app, res));
    if (!r.left) done(res, r);
    return {};
  }
  auto turn = policy.TakeTurn(p.client);
  if (turn.wait <= base::Duration(0)) {
    done(res, policy.Redeem(turn, code, p.deviceId));
    return {};
  }
  auto fill = [&app, turn, code, device = std::move(p.deviceId), done = std::move(done)](httpd::Response& res) {
    done(res, app.viewerPolicy->Redeem(turn, code, device));
  };
  return httpd::Later([turn, fill = std::move(fill)](httpd::Reply reply) {
    // The timer's tasks must be copyable: the task holds the one Reply
    // through a shared pointer.
    auto held = std::make_shared<httpd::Reply>(std::move(reply));
    PenaltyTimer::instance().at(base::MonoClock::now() + turn.wait, [held, fill] {
      if (held->clientGone()) return;
      std::move(*held).send(fill);
    });
  });
}

bool validAccent(std::string_view a) {
  if (a.size() != 4 && a.size() != 7) return false;
  if (a[0] != '#') return false;
  for (char c : a.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Revoking answers 404 when the id is unknown and 500 (507 on a full
// drive) when the change could not be saved.
void answerRevoke(App& app, httpd::Response& res, const base::Result<void>& r, int notFoundCode) {
  if (r) {
    writeJSON(res, buildAccessModel(app));
    return;
  }
  httpError(res, r.error().code() == notFoundCode ? 404 : base::saveFailureStatus(r.error()), r.error().message());
}

}  // namespace

void loadViewerPolicy(App& app) {
  app.viewerPolicy = viewer::Load(app.cfg.viewerAccessPath(), app.logf, app.clock);
  // New guests and sightings are written by the policy's own thread, never
  // by whoever asked for a grant.
  app.viewerPolicy->StartWriter();
  if (app.viewerPolicy->ResumePending())
    app.logf("viewer access: an event was still set up when this Vevaruri restarted — codes stay inactive until the "
             "pilot chooses in Console → Viewer");
}

void setViewerCookie(httpd::Response& res, const std::string& deviceId) {
  httpd::Cookie c;
  c.name = kViewerCookie;
  c.value = deviceId;
  c.path = "/";
  c.maxAge = kViewerCookieMaxAge;
  c.httpOnly = true;
  c.sameSite = "Lax";
  res.setCookie(c);
}

viewer::Grant viewerGrant(App& app, httpd::Request& req, httpd::Response& res) {
  if (authorized(app, req)) return viewer::Grant::owner();
  if (!app.viewerPolicy) return {};
  auto p = presentationOf(req);
  auto r = app.viewerPolicy->Resolve(p.code, p.deviceId, p.client, sitOut(app, res));
  if (!r.deviceId.empty()) setViewerCookie(res, r.deviceId);
  return r.grant;
}

viewer::Grant viewerGrantOf(App& app, const httpd::Request& req) {
  if (authorized(app, req)) return viewer::Grant::owner();
  if (!app.viewerPolicy) return {};
  auto p = presentationOf(req);
  return app.viewerPolicy->Resolve("", p.deviceId, p.client).grant;
}

// codeCanGrant: some code the pilot handed out carries the capability and
// the capability is set to Invited, so a typed code may open it.
bool codeCanGrant(App& app, std::string_view capability) {
  auto settings = app.viewerPolicy->Settings();
  auto it = settings.find(std::string(capability));
  if (it == settings.end() || it->second != viewer::kInvited) return false;
  for (const auto& c : app.viewerPolicy->Codes())
    if (std::find(c.capabilities.begin(), c.capabilities.end(), capability) != c.capabilities.end()) return true;
  return false;
}

namespace {

// capabilityGate decides on the header what can be: without a code the
// grant is known already, and a refusal leaves at once. With one that may
// open the capability, nothing is decided yet: resolving a code counts a
// guess and records a guest, which happens once, with the handler. A code
// for what no code opens is refused on the header, its body unread.
httpd::Gate capabilityGate(App& app, const std::string& capability, const std::string& refusal) {
  return [&app, capability, refusal](httpd::Request& req, httpd::Response& res) {
    bool typed = !base::trimSpace(req.header(kViewerCodeHeader)).empty();
    if (typed && app.viewerPolicy && codeCanGrant(app, capability)) return true;
    if (viewerGrantOf(app, req).Has(capability)) return true;
    refuse(res, refusal);
    return false;
  };
}

}  // namespace

httpd::Route requireCapability(App& app, std::string capability, std::string refusal, httpd::Route next) {
  next.gatedBy(capabilityGate(app, capability, refusal));
  return next.around([&app, capability = std::move(capability), refusal = std::move(refusal)](
                         httpd::Request& req, httpd::Response& res, const httpd::Handler& inner) -> httpd::Later {
    if (authorized(app, req)) {
      inner(req, res);
      return {};
    }
    if (!app.viewerPolicy) {
      refuse(res, refusal);
      return {};
    }
    // The handler may run after a wait: the body stays with the request
    // meanwhile, unread.
    return resolveThen(app, req, res, base::trimSpace(req.header(kViewerCodeHeader)),
                       [&req, capability, refusal, inner](httpd::Response& res, const viewer::Resolution& r) {
                         if (!r.deviceId.empty()) setViewerCookie(res, r.deviceId);
                         if (!r.grant.Has(capability)) return refuse(res, refusal);
                         inner(req, res);
                       });
  });
}

httpd::Route requireWatch(App& app, httpd::Route next) {
  return requireCapability(app, "watch", kNotSharingLive, std::move(next));
}

httpd::Route requireWatchLater(App& app, httpd::Route route, TakeRequest take) {
  const std::string capability = "watch";
  const std::string refusal = kNotSharingLive;
  route.gatedBy(capabilityGate(app, capability, refusal));
  auto answerLater = [](Answerer a) {
    return httpd::Later([a = std::move(a)](httpd::Reply reply) { a(std::move(reply), nullptr); });
  };
  // Decided on the loop: the grant is set on res, the answer left for later.
  auto decided = [&app, capability, refusal, take, answerLater](httpd::Request& req, httpd::Response& res,
                                                                 const viewer::Resolution& r) -> httpd::Later {
    if (!r.deviceId.empty()) setViewerCookie(res, r.deviceId);
    if (!r.grant.Has(capability)) {
      refuse(res, refusal);
      return {};
    }
    return answerLater(take(req, false));
  };
  route.later = [&app, capability, refusal, take, answerLater, decided](httpd::Request& req,
                                                                        httpd::Response& res) -> httpd::Later {
    if (authorized(app, req)) return answerLater(take(req, true));
    if (!app.viewerPolicy) {
      refuse(res, refusal);
      return {};
    }
    auto p = presentationOf(req);
    auto& policy = *app.viewerPolicy;
    if (p.code.empty() || &app.clock != &base::systemClock() || !res.canFlush()) {
      auto r = policy.Resolve(p.code, p.deviceId, p.client, sitOut(app, res));
      if (r.left) return {};
      return decided(req, res, r);
    }
    auto turn = policy.TakeTurn(p.client);
    if (turn.wait <= base::Duration(0)) return decided(req, res, policy.Redeem(turn, p.code, p.deviceId));
    // The guess sits out its penalty as data. At its turn the code is
    // redeemed on the timer's thread (the handler's answer cannot be left
    // for later a second time from a fill on the loop), and the handler's
    // answer follows from there through the same Reply.
    auto answer = take(req, false);
    return httpd::Later([&app, turn, code = p.code, device = p.deviceId, capability, refusal,
                         answer = std::move(answer)](httpd::Reply reply) {
      auto held = std::make_shared<httpd::Reply>(std::move(reply));
      PenaltyTimer::instance().at(base::MonoClock::now() + turn.wait, [&app, held, turn, code, device, capability,
                                                                        refusal, answer] {
        if (held->clientGone()) return;
        auto r = app.viewerPolicy->Redeem(turn, code, device);
        Decorate cookie = [id = r.deviceId](httpd::Response& res) {
          if (!id.empty()) setViewerCookie(res, id);
        };
        if (!r.grant.Has(capability)) {
          std::move(*held).send([cookie, refusal](httpd::Response& res) {
            cookie(res);
            refuse(res, refusal);
          });
          return;
        }
        answer(std::move(*held), cookie);
      });
    });
  };
  route.handler = httpd::Handler();
  return route;
}

json buildAccessModel(App& app) {
  auto& policy = *app.viewerPolicy;
  std::map<std::string, int> guestsPerCode;
  auto devices = policy.Devices();
  for (const auto& d : devices) guestsPerCode[d.codeId]++;
  json codes = json::array();
  for (const auto& c : policy.Codes()) {
    codes.push_back(json{{"id", c.id},
                         {"label", c.label},
                         {"code", c.secret},
                         {"capabilities", c.capabilities},
                         {"created", c.created},
                         {"guests", guestsPerCode[c.id]}});
  }
  json guests = json::array();
  for (const auto& d : devices) guests.push_back(viewer::toJSON(d));
  json settings = json::object();
  for (const auto& [k, v] : policy.Settings()) settings[k] = v;
  json controls = json::array();
  for (const auto& c : viewer::Controls()) controls.push_back(viewer::toJSON(c));

  json m;
  m["controls"] = std::move(controls);
  m["settings"] = std::move(settings);
  m["codes"] = std::move(codes);
  m["guests"] = std::move(guests);
  if (policy.ResumePending()) {
    m["resume"] = json{
        {"prompt",
         "This Vevaruri restarted with an event still set up — codes you handed out, and the things you had opened "
         "to them. Nothing has been given back to anyone yet."},
        {"carryOn",
         "Carry on where we left off — the codes you handed out work again, and everything you had opened to them "
         "re-opens."},
        {"startFresh",
         "Start fresh — every code is thrown away and everything you had opened to code-holders closes. Anything you "
         "had left open to everyone stays open."},
    };
  }
  if (size_t n = policy.UnsavedGuests(); n > 0) {
    // The drive is named only when it is why the save failed; a card turned
    // read-only or failing is as likely.
    std::string text;
    if (policy.SavesFailForLackOfSpace())
      text = n == 1 ? "The drive is full, so the last guest let in is not saved yet. If the Vevaruri restarts before "
                      "there is room, that guest is forgotten and has to type their code again."
                    : "The drive is full, so the last " + std::to_string(n) +
                          " guests let in are not saved yet. If the Vevaruri restarts before there is room, they are "
                          "forgotten and have to type their code again.";
    else
      text = n == 1 ? "The last guest let in could not be saved. If the Vevaruri restarts before a save works, that "
                      "guest is forgotten and has to type their code again."
                    : "The last " + std::to_string(n) +
                          " guests let in could not be saved. If the Vevaruri restarts before a save works, they are "
                          "forgotten and have to type their code again.";
    m["unsaved"] = json{{"guests", n}, {"text", text}};
  }
  m["text"] = json{
      {"codesWhat",
       "A code is how you let particular people do something the crowd cannot. You hand it out, they type it once, "
       "and it keeps working until you take it away."},
      {"codesWhen",
       "Codes only matter for the things you have set to Invited. Anything set to Open is open to everyone with or "
       "without a code."},
      {"guestsWhat",
       "The devices that have used one of your codes. Each one is a phone or a laptop, not a person, and the "
       "Vevaruri knows nothing else about them — no name, no email, no phone number."},
      {"guestsRevoke",
       "Removing a guest takes this device's code away from it. It does not stop that person typing the code in "
       "again — to shut a group out, take the code away instead."},
  };
  return m;
}

httpd::Route unlockRoute(httpd::Route next) {
  next.gatedBy([](httpd::Request& req, httpd::Response& res) {
    if (req.method != "POST") {
      httpError(res, 405, kMethodNotAllowed);
      return false;
    }
    if (!hostAllowed(req) || !originAllowed(req)) {
      httpError(res, 403, "bad request origin");
      return false;
    }
    return true;
  });
  return next.takesBody(kUnlockBodyLimit);
}

// The route's own checks are its gate (see unlockRoute).
httpd::Later hViewerUnlock(App& app, httpd::Request& req, httpd::Response& res) {
  auto body = decodeJSONBody(req, kUnlockBodyLimit, true, {"code"});
  std::string code;
  if (!body || !optText(*body, "code", code)) {
    httpError(res, 400, kInvalidJSON);
    return {};
  }
  return resolveThen(app, req, res, code, [](httpd::Response& res, const viewer::Resolution& r) {
    res.headers().set("Cache-Control", "no-store");
    if (!r.codeInForce) return httpError(res, 403, "That code was not recognised.");
    if (!r.deviceId.empty()) setViewerCookie(res, r.deviceId);
    writeJSON(res, json{{"ok", true}});
  });
}

void hViewerAccess(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method == "GET") {
    writeJSON(res, buildAccessModel(app));
    return;
  }
  if (req.method != "POST" && req.method != "PUT") {
    httpError(res, 405, kMethodNotAllowed);
    return;
  }
  auto body = decodeJSONBody(req, 8192, true, {"capability", "state"});
  std::string capability, state;
  if (!body || !optText(*body, "capability", capability) || !optText(*body, "state", state)) {
    httpError(res, 400, kInvalidJSON);
    return;
  }
  auto name = viewer::ParseCapability(capability);
  if (!name) {
    httpError(res, 400, viewer::kNotCapabilityText);
    return;
  }
  if (auto s = app.viewerPolicy->Set(*name, viewer::ParseState(state)); !s) {
    httpError(res, base::saveFailed(s.error()) ? base::saveFailureStatus(s.error()) : 400, s.error().message());
    return;
  }
  writeJSON(res, buildAccessModel(app));
}

void hViewerCodes(App& app, httpd::Request& req, httpd::Response& res) {
  static const std::string prefix = "/api/viewer/codes/";
  std::string id = req.path.size() > prefix.size() && req.path.compare(0, prefix.size(), prefix) == 0
                       ? req.path.substr(prefix.size())
                       : "";
  if (!id.empty()) {
    if (req.method != "DELETE") {
      httpError(res, 405, kMethodNotAllowed);
      return;
    }
    answerRevoke(app, res, app.viewerPolicy->RevokeCode(id), viewer::kErrNoSuchCode);
    return;
  }
  if (req.method != "POST") {
    httpError(res, 405, kMethodNotAllowed);
    return;
  }
  auto body = decodeJSONBody(req, 8192, true, {"label", "capabilities"});
  std::string label;
  std::vector<std::string> capabilities;
  bool ok = body && optText(*body, "label", label);
  if (ok) {
    auto it = body->find("capabilities");
    if (it != body->end() && !it->is_null()) {
      if (!it->is_array()) ok = false;
      else
        for (const auto& v : *it) {
          if (v.is_null()) capabilities.emplace_back();
          else if (v.is_string()) capabilities.push_back(v.get<std::string>());
          else ok = false;
        }
    }
  }
  if (!ok) {
    httpError(res, 400, kInvalidJSON);
    return;
  }
  std::vector<std::string> names;
  for (const auto& c : capabilities) {
    auto n = viewer::ParseCapability(c);
    if (!n) {
      httpError(res, 400, viewer::kNotCapabilityText);
      return;
    }
    names.push_back(*n);
  }
  if (auto c = app.viewerPolicy->MintCode(label, names); !c) {
    httpError(res, base::saveFailed(c.error()) ? base::saveFailureStatus(c.error()) : 400, c.error().message());
    return;
  }
  writeJSON(res, buildAccessModel(app));
}

void hViewerGuests(App& app, httpd::Request& req, httpd::Response& res) {
  static const std::string prefix = "/api/viewer/guests/";
  if (req.method != "DELETE") {
    httpError(res, 405, kMethodNotAllowed);
    return;
  }
  std::string id = req.path.size() > prefix.size() ? req.path.substr(prefix.size()) : "";
  if (id.empty()) {
    httpError(res, 400, "which guest?");
    return;
  }
  answerRevoke(app, res, app.viewerPolicy->RevokeDevice(id), viewer::kErrNoSuchGuest);
}

void hViewerResume(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "POST") {
    httpError(res, 405, kMethodNotAllowed);
    return;
  }
  auto body = decodeJSONBody(req, 8192, true, {"carryOn"});
  bool carryOn = false;
  if (body) {
    auto it = body->find("carryOn");
    if (it != body->end() && !it->is_null()) {
      if (!it->is_boolean()) body = base::Error("json: carryOn is not a flag");
      else carryOn = it->get<bool>();
    }
  }
  if (!body) {
    httpError(res, 400, kInvalidJSON);
    return;
  }
  // The choice holds at once; the file follows with the next save that
  // works, so a full drive never keeps guests out.
  app.viewerPolicy->Resume(carryOn);
  writeJSON(res, buildAccessModel(app));
}

void registerViewerRoutes(App& app) {
  auto h = [&app](auto fn) { return [&app, fn](httpd::Request& q, httpd::Response& s) { return fn(app, q, s); }; };
  app.routes.handle("/api/viewer/unlock", unlockRoute(h(hViewerUnlock)));
  app.routes.handle("/api/viewer/access", guardConfigured(app, h(hViewerAccess)));
  app.routes.handle("/api/viewer/codes", guardConfigured(app, h(hViewerCodes)));
  app.routes.handle("/api/viewer/codes/", guardConfigured(app, h(hViewerCodes)));
  app.routes.handle("/api/viewer/guests/", guardConfigured(app, h(hViewerGuests)));
  app.routes.handle("/api/viewer/resume", guardConfigured(app, h(hViewerResume)));
}

// ---- Visitor state

std::string formatLocalRFC3339(base::WallTime t) { return base::rfc3339Local(t); }

namespace {

// settingText answers section.key of "config.json" when it is text.
std::optional<std::string> settingText(const App& app, const std::string& section, const char* key) {
  auto sec = configSection(app.cfg, section);
  if (!sec) return std::nullopt;
  auto it = sec->find(key);
  if (it == sec->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string loadVisitorMessage(const App& app) {
  auto m = settingText(app, "visitor", "message");
  std::string t = m ? base::trimSpace(*m) : "";
  return t.empty() ? kDefaultVisitorMessage : t;
}

std::string loadAccent(const App& app) {
  auto a = settingText(app, "branding", "accent");
  std::string t = a ? base::trimSpace(*a) : "";
  return validAccent(t) ? t : "";
}

base::Result<void> mqttSetVisitorMessage(App& app, std::string_view text) {
  return patchConfigValue(app, "visitor", "message", json(std::string(text)));
}

Visitor visitorState(App& app, bool online, base::WallTime now, std::optional<base::WallTime> lastLive) {
  Visitor v;
  v.message = loadVisitorMessage(app);
  if (lastLive) {
    v.lastLiveAt = formatLocalRFC3339(*lastLive);
    if (!online) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *lastLive).count();
      if (secs > 0) v.offlineSec = secs;
    }
  }
  v.standby = loadStandby(app);
  v.picture = loadPicture(app);
  return v;
}

json toJSON(const Visitor& v) {
  return json{{"message", v.message},
              {"lastLiveAt", v.lastLiveAt},
              {"offlineSec", v.offlineSec},
              {"standby", {{"mediaType", v.standby.mediaType}, {"textPosition", v.standby.textPosition}}},
              {"picture",
               {{"brightness", v.picture.brightness},
                {"contrast", v.picture.contrast},
                {"saturation", v.picture.saturation}}}};
}

void hookViewerStatus(App& app) {
  auto& hub = app.status;
  hub.viewerGrant = [&app](httpd::Request& req, httpd::Response& res,
                           std::function<void(httpd::Response&, unsigned)> done) -> httpd::Later {
    if (authorized(app, req)) {
      done(res, viewer::Grant::owner().bits);
      return {};
    }
    if (!app.viewerPolicy) {
      done(res, 0);
      return {};
    }
    return resolveThen(app, req, res, base::trimSpace(req.header(kViewerCodeHeader)),
                       [done = std::move(done)](httpd::Response& res, const viewer::Resolution& r) {
                         if (!r.deviceId.empty()) setViewerCookie(res, r.deviceId);
                         done(res, r.grant.bits);
                       });
  };
  hub.viewerGrantOf = [&app](const httpd::Request& req) -> unsigned { return viewerGrantOf(app, req).bits; };
  hub.accent = [&app] { return loadAccent(app); };
  hub.visitorEmpty = toJSON(Visitor{});
  // While the feed is online this pass is the last time it was live; the
  // last-live note of the feed watcher supplies the time once it is gone.
  hub.visitor = [&app](bool online, base::WallTime now) {
    return toJSON(visitorState(app, online, now, online ? std::optional(now) : lastLiveAt(app)));
  };
}

}  // namespace control
