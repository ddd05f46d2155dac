// The card tools' stand-in for tests: lsblk, mount and umount from this
// folder first on PATH, a state folder with the listing and the cards'
// contents, and the stand-in's mount table behind /proc/self/mountinfo of
// the service's root.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing.h"

#ifndef CARD_STANDIN_DIR
#error "CARD_STANDIN_DIR names the folder of the built card stand-in (testing/cards)"
#endif

namespace cardstandin {

namespace fs = std::filesystem;

struct Standin {
  base::testing::TempDir state;

  // procRoot is the service's /proc: its self/mountinfo becomes the
  // stand-in's mount table.
  explicit Standin(const fs::path& procRoot) {
    static const bool onPath = [] {
      const char* old = getenv("PATH");
      setenv("PATH", (std::string(CARD_STANDIN_DIR) + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
      return true;
    }();
    (void)onPath;
    setenv("DRAVEL_CARD_STANDIN", state.path.c_str(), 1);
    fs::create_directories(state.path / "cards");
    fs::create_directories(state.path / "drops-writes");
    std::ofstream(state.path / "mountinfo").flush();
    fs::create_directories(procRoot / "self");
    fs::remove(procRoot / "self" / "mountinfo");
    fs::create_symlink(state.path / "mountinfo", procRoot / "self" / "mountinfo");
    listing(nlohmann::json::parse(R"({"blockdevices":[]})"));
  }

  void listing(const nlohmann::json& v) { std::ofstream(state.path / "lsblk.json", std::ios::trunc) << v.dump(2); }
  // rawListing: the listing's exact bytes, which the stand-in lsblk passes
  // on unchanged (a label may hold bytes that are not UTF-8).
  void rawListing(const std::string& text) { std::ofstream(state.path / "lsblk.json", std::ios::trunc) << text; }
  // card is the folder that holds the contents of /dev/<name>.
  fs::path card(const std::string& name) {
    fs::create_directories(state.path / "cards" / name);
    return state.path / "cards" / name;
  }
  // set or clear a switch: "fail-lsblk", "fail-mount", "fail-umount",
  // "drops-writes/<name>".
  void set(const std::string& sw, bool on = true) {
    if (on) std::ofstream(state.path / sw).flush();
    else fs::remove(state.path / sw);
  }
  // mounts is the stand-in's mount table (mount point -> entry).
  nlohmann::json mounts() const {
    std::ifstream in(state.path / "mounts.json");
    if (!in) return nlohmann::json::object();
    return nlohmann::json::parse(in);
  }
  std::string calls() const {
    std::ifstream in(state.path / "calls");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

// readAll is a whole file's bytes ("" when it cannot be read).
inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// partitionCard is a removable disk with one partition, as lsblk shows it.
inline nlohmann::json partitionCard(const std::string& disk, const std::string& fstype, const std::string& label,
                                    const std::string& uuid, int64_t size) {
  nlohmann::json part = {{"name", disk + "1"}, {"size", size}, {"rm", false}, {"type", "part"},
                         {"fstype", fstype}, {"label", label}, {"uuid", uuid}, {"mountpoint", nullptr}};
  return {{"name", disk}, {"size", size}, {"rm", true}, {"type", "disk"}, {"fstype", nullptr},
          {"label", nullptr}, {"uuid", nullptr}, {"mountpoint", nullptr}, {"children", {part}}};
}

}  // namespace cardstandin
