// The broadcast and restream managers as the service builds them and as
// the status document shows them.
#include <thread>

#include "base/testing.h"
#include "testsupport.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

TEST(VideoOutputs, StatusSectionsOfTheManagers) {
  Service svc;
  ASSERT_NO_FATAL_FAILURE(svc.start());
  auto cookie = svc.owner();
  auto status = [&] {
    auto a = svc.req("GET", "/api/status", cookie);
    return a && a->status == 200 ? json::parse(a->body) : json();
  };
  // After the video stack's start-up reconcile with no settings: switched
  // off, the canvas of the default settings and no destinations.
  json j;
  EXPECT_TRUE(base::testing::eventually([&] { return (j = status())["broadcast"]["state"] == "idle"; })) << j.dump();
  EXPECT_EQ(j["broadcast"]["enabled"], false);
  EXPECT_EQ(j["restream"], json::array());

  restream::Target t;
  t.ID = "x";
  t.Name = "Wrong";
  t.Kind = "srt";
  t.URL = "rtmp://127.0.0.1/live";
  t.Enabled = true;
  svc.app->broadcastManager->Reconcile(broadcast::Settings{});
  svc.app->restreamManager->Reconcile({t}, false, "");
  bool seen = base::testing::eventually([&] {
    j = status();
    return j["restream"].is_array() && j["restream"].size() == 1 && j["broadcast"]["state"] == "idle";
  });
  ASSERT_TRUE(seen) << j.dump();
  ASSERT_EQ(j["restream"].size(), 1u);
  EXPECT_EQ(j["restream"][0]["state"], "error");
  EXPECT_EQ(j["restream"][0]["lastErr"], "SRT destination cannot use \"rtmp\"");
}
