// POST "/api/update/upload": the owner's update file, read as it arrives,
// staged when genuine and handed to the installer.
#include "app.h"
#include "httpbody.h"
#include "update.h"

namespace control {

namespace {

// BodyReader reads the request body as the update file.
class BodyReader : public release::Reader {
 public:
  // The reader holds a reference to the request, so it must not outlive req.
  explicit BodyReader(httpd::Request& req) : req_(req) {}
  base::Result<size_t> read(char* buf, size_t n) override { return req_.readBody(buf, n); }

 private:
  httpd::Request& req_;
};

}  // namespace

void hUpdateUpload(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "POST" && req.method != "PUT") {
    res.headers().set("Allow", "POST, PUT");
    return httpError(res, 405, "method not allowed");
  }
  // The upload gets the same refusals as the install route, before any of the body is read.
  if (auto why = installRefusal(app); !why.empty()) return httpError(res, 409, why);
  auto& u = *app.softwareUpdates;
  // beginUpload claims the updater, and every path after it calls u.finish.
  if (!u.beginUpload()) return httpError(res, 409, kAlreadyWorking);
  std::string installed = u.installed();
  req.limitBody(kUpdateUploadLimit);
  BodyReader body(req);
  auto refuse = [&](const base::Error& e) {
    std::string sentence = uploadRefusal(e);
    u.finish(sentence, false);
    httpError(res, 400, sentence);
  };
  auto c = release::Read(body);
  if (!c) return refuse(c.error());
  // Stage checks the package against the keys and the installed version and writes it into the
  // updater's directory.
  auto m = update::Stage(u.keys(), u.options().dir, *c, installed);
  if (!m) {
    app.logf("update upload: refused: {}", m.error().message());
    return refuse(m.error());
  }
  // Activity is checked again after the whole body has arrived, because the device may have become
  // busy during a long upload.
  if (auto [ok, why] = update::CanInstall(u.activity()); !ok) {
    std::string sentence = "That package is signed and correct, but this Vevaruri became busy before it could install: " +
                           why + " Nothing has changed - send it again when nobody is flying.";
    u.finish(sentence, false);
    return httpError(res, 409, sentence);
  }
  if (auto s = u.handOver(); !s) {
    app.logf("update upload: could not start {}: {}", kInstallerUnit, s.error().message());
    std::string sentence = "This Vevaruri accepted the update but could not start the installer, so nothing has changed.";
    u.finish(sentence, false);
    return httpError(res, 500, sentence);
  }
  app.logf("update upload: {} handed to {} by an admin upload", m->Describe(), kInstallerUnit);
  std::string sentence = "Version " + m->version +
                         " is installing now - about half a minute, and your Wi-Fi stays up the whole time. This page "
                         "will reconnect on its own when it is done.";
  u.finish(sentence, false);
  // Cache-Control: no-store keeps this one-off result from being cached.
  res.headers().set("Cache-Control", "no-store");
  writeJSON(res, json{{"ok", true}, {"version", m->version}, {"message", sentence}});
}

}  // namespace control
