// The client against the stand-in update service (HTTPS on loopback with a
// test CA made at test time).
#include <gtest/gtest.h>

#include "update/update.h"

TEST(UpdateClient, BaseAndPayloadAddresses) {
  struct Case {
    const char* base;
    const char* want;
  } bases[] = {
      {"https://updates.example/dravel/", "https://updates.example/dravel"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"http://localhost", "http://localhost"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://updates.example", "update: refusing to fetch updates over http — the address must be https"},
      {"ftp://10.0.0.1", "update: refusing to fetch updates over ftp — the address must be https"},
      {"updates.example", "update: the update address for this build is not a usable URL"},
      {"https://", "update: the update address for this build is not a usable URL"},
      {"", update::kNoSourceText},
  };
  for (const auto& c : bases) {
    update::Client cl;
    cl.BaseURL = c.base;
    auto b = cl.base();
    EXPECT_EQ(b.ok() ? *b : b.error().message(), c.want) << c.base;
  }
  update::Client fallback;
  fallback.DefaultBase = " https://d.example/ ";
  EXPECT_EQ(*fallback.base(), "https://d.example");

  struct PCase {
    const char* path;
    const char* want;
  } paths[] = {
      {"pkg/dravel-control-1.0.18", "https://u.example/r/pkg/dravel-control-1.0.18"},
      {"../../../etc/passwd", "https://u.example/r/etc/passwd"},
      {"./a/../b?x=1#f", "https://u.example/r/b"},
      {"a b", "https://u.example/r/a%20b"},
      {"https://evil.example/p", "update: the update service offered a package from somewhere else; refusing it"},
      {"//evil.example/p", "update: the update service offered a package from somewhere else; refusing it"},
      {"javascript:x", "update: the update service offered a package from somewhere else; refusing it"},
      {"%zz", "update: the update service offered a package from somewhere else; refusing it"},
      {"  ", "update: the update service did not say where the package is"},
  };
  for (const auto& c : paths) {
    auto u = update::payloadURL("https://u.example/r", c.path);
    EXPECT_EQ(u.ok() ? *u : u.error().message(), c.want) << c.path;
  }
}
