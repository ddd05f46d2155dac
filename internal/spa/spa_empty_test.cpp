// A program built without the web app refuses to serve.
#include <gtest/gtest.h>

#include "base/process.h"
#include "spa/spa.h"

TEST(SpaEmptyBuild, HandlerAndPolicyWithoutTheWebApp) {
  // This test is built against an empty embedded list, so there is no index.html.
  EXPECT_TRUE(spa::embeddedFiles().empty());
  auto h = spa::spaHandler();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), spa::kIndexMissing);
  EXPECT_NE(spa::contentSecurityPolicy().find("script-src 'self'; style-src"), std::string::npos);
}

TEST(SpaEmptyBuild, StartUpEndsWithStatusOne) {
  base::RunSpec runSpec;
  // The serving program, built without the web app, must stop at start-up with status 1 and
  // exactly this message.
  runSpec.argv = {SPA_SERVE_EMPTY};
  runSpec.timeout = std::chrono::seconds(30);
  auto r = base::runProgram(runSpec);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->err, "embed: build the web app first: index.html is missing from the embedded build — build the web app "
                    "before compiling\n");
}
