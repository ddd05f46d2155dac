// The stand-in update service (standin.py) for C++ tests: started on a
// temporary folder, HTTPS on a loopback port, trusted through its test CA.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process.h"
#include "base/testing.h"
#include "sign.h"

namespace updatesign {

class StandinService {
 public:
  explicit StandinService(const std::string& script) {
    // The update client takes its proxy from the environment; the stand-in
    // on loopback is reached directly.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    auto c = base::Child::start({"python3", script, dir.path.string()});
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    if (c.ok()) child = std::move(*c);
    bool up = base::testing::eventually([&] { return std::filesystem::exists(dir.path / "port"); });
    EXPECT_TRUE(up) << "the stand-in update service did not write its port in " << dir.path;
    std::ifstream(dir.path / "port") >> port;
  }
  ~StandinService() { child.stop(); }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::string caFile() const { return (dir.path / "ca.pem").string(); }
  std::filesystem::path site() const { return dir.path / "site"; }
  void setMode(const std::string& m) { std::ofstream(dir.path / "mode") << m; }

  // publish puts a signed release on the service: the payload under name
  // and a "latest.json" that points at it.
  Signed publish(const KeyPair& k, const std::string& payload, const ManifestFields& m,
                 const std::string& name = "pkg/dravel-control") {
    auto s = signPayload(k, payload, m);
    std::filesystem::create_directories((site() / name).parent_path());
    std::ofstream(site() / name, std::ios::binary) << payload;
    std::ofstream(site() / "latest.json", std::ios::binary) << envelope(s, name);
    return s;
  }
  // requests: the paths asked for so far, one a line.
  std::string requests() const {
    std::ifstream in(dir.path / "requests");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  base::testing::TempDir dir;
  base::Child child;
  int port = 0;
};

}  // namespace updatesign
