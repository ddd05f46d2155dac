#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include "base/files.h"
#include "config.h"
#include "testsupport.h"

using namespace control;
using namespace control::testing;

namespace {

// A settings request straight to the handler, and what it re-applied.
struct Settings {
  Service s;
  std::vector<std::string> calls;
  Settings() {
    auto& r = s.app->reapply;
    r.videoOutputs = [this] { calls.push_back("video"); };
    r.display = [this] { calls.push_back("display"); };
    r.mqtt = [this] { calls.push_back("mqtt"); };
    r.rollBuffer = [this] { calls.push_back("buffer"); };
    r.recordingAutoStart = [this](const std::string&, const std::string&) { calls.push_back("autostart"); };
    std::filesystem::create_directories(s.app->cfg.dataDir);
  }
  int send(const std::string& method, const std::string& body) {
    calls.clear();
    httpd::Request q;
    q.method = method;
    q.path = "/api/config";
    q.setBodyString(body);
    httpd::Response r;
    hConfig(*s.app, q, r);
    EXPECT_EQ(r.body(), r.statusCode() == 200 ? "{\"ok\":true}\n" : r.body());
    return r.statusCode();
  }
  ino_t inode() const {
    struct stat st {};
    return ::stat(s.app->cfg.configPath().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string file() const { return base::readFile(s.app->cfg.configPath()).valueOr(""); }
};

const std::vector<std::string> kAll = {"video", "display", "mqtt", "buffer", "autostart"};

}  // namespace

// A save of the values already in force (the file holds them and the
// running system followed them) writes nothing and re-applies nothing;
// every other save writes and re-applies, also one that differs only in how
// the file writes a value, or one after the file was changed by another
// hand.
TEST(Config, ValuesInForceAreNeitherWrittenNorReapplied) {
  Settings t;
  const std::string saved = R"({"visitor":{"message":"x","n":1,"list":[1,"a",{"b":-0.5}]},"output":{"w":1}})";
  ASSERT_EQ(t.send("POST", saved), 200);
  EXPECT_EQ(t.calls, kAll);
  ino_t inode = t.inode();

  struct Case {
    std::string name, method, body;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"the same again", "POST", saved, false},
      {"one section of it, its members in another order", "POST", R"({"visitor":{"list":[1,"a",{"b":-0.5}],"n":1,"message":"x"}})", false},
      {"the whole by PUT", "PUT", saved, false},
      {"a whole number as a fraction", "POST", R"({"visitor":{"message":"x","n":1.0,"list":[1,"a",{"b":-0.5}]}})", true},
      {"back again", "POST", saved, true},
      {"a member more", "POST", R"({"visitor":{"message":"x","n":1,"list":[1,"a",{"b":-0.5}],"z":null}})", true},
      {"back again", "POST", saved, true},
      {"a new section", "POST", R"({"buffer":{}})", true},
      {"the new section again", "POST", R"({"buffer":{}})", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(t.send(c.method, c.body), 200) << c.name;
    EXPECT_EQ(t.calls, c.writes ? kAll : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(t.inode() != inode, c.writes) << c.name;
    inode = t.inode();
  }

  // Changed by another hand, even to the very text a save writes: the save
  // writes and re-applies.
  const std::string byHand = "{\n  \"output\": {\n    \"w\": 2\n  }\n}";
  writeText(t.s.app->cfg.configPath(), byHand);
  ASSERT_EQ(t.send("POST", R"({"output":{"w":2}})"), 200);
  EXPECT_EQ(t.calls, kAll);
  EXPECT_EQ(t.file(), byHand);
  ASSERT_TRUE(patchConfigValue(*t.s.app, "output", "w", 3));
  ASSERT_EQ(t.send("POST", R"({"output":{"w":3}})"), 200);
  EXPECT_EQ(t.calls, kAll) << "after a patch that re-applied only its own part";
  ASSERT_EQ(t.send("POST", R"({"output":{"w":3}})"), 200);
  EXPECT_EQ(t.calls, std::vector<std::string>{});
  writeText(t.s.app->cfg.configPath(), "{corrupt");
  ASSERT_EQ(t.send("POST", R"({"output":{"w":3}})"), 200);
  EXPECT_EQ(t.calls, kAll);
  EXPECT_EQ(t.file(), "{\n  \"output\": {\n    \"w\": 3\n  }\n}");
}

// A named pipe at the settings path is refused at once: the settings route
// answers, reading and saving, instead of waiting for a writer that never
// comes (with the settings lock held).
TEST(Config, ANamedPipeAtTheSettingsPathIsRefusedAtOnce) {
  Settings t;
  ASSERT_EQ(::mkfifo(t.s.app->cfg.configPath().c_str(), 0600), 0);
  for (const char* method : {"GET", "POST"}) {
    auto answered = std::async(std::launch::async, [&] {
      httpd::Request q;
      q.method = method;
      q.path = "/api/config";
      q.setBodyString(R"({"output":{"w":1}})");
      httpd::Response r;
      hConfig(*t.s.app, q, r);
      return r.statusCode();
    });
    if (answered.wait_for(base::testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << method << ": the settings route waited on the named pipe";
      // A writer lets the waiting open go on, so the case ends.
      int fd = ::open(t.s.app->cfg.configPath().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    int status = answered.get();
    EXPECT_EQ(status, std::string(method) == "GET" ? 200 : 500) << method;
  }
  struct stat st {};
  ASSERT_EQ(::stat(t.s.app->cfg.configPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the save wrote over what it could not read";
}
