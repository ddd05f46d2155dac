// Stand-in for lsblk, mount and umount on a machine without a card reader:
// one small program, called by the name of the tool it plays (the build puts
// links "lsblk", "mount" and "umount" to it beside it). It starts in a few
// milliseconds even on a busy machine, so it is never what a check waits for.
//
// The state lives in the folder named by DRAVEL_CARD_STANDIN:
//   lsblk.json        the listing lsblk prints (mount points filled in from
//                     the table); its bytes pass through unchanged, so a label
//                     may carry any byte
//   cards/<name>/     the contents of the card in /dev/<name>
//   mounts.json       the mount table: mount point -> {device, target, mode, fstype}
//   mountinfo         the same table in /proc/self/mountinfo form
//   calls             one line per call: the program and its arguments
//   drops-writes/<name>  while present, the card keeps none of the writes made
//                        through a read-write mount (later mounts serve the old bytes)
//   fail-lsblk, fail-mount, fail-umount   while present, that tool fails
// A mount makes the mount point a symbolic link to the card folder (or, for a
// card that drops writes, to a scratch copy that the unmount throws away);
// the unmount puts the empty folder back.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path gState;

fs::path at(const std::string& a, const std::string& b = "") { return b.empty() ? gState / a : gState / a / b; }

[[noreturn]] void fail(const std::string& msg, int code = 32) {
  std::cerr << msg << "\n";
  std::cerr.flush();
  std::exit(code);
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::string readAll(const fs::path& p, bool* ok = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeReplacing(const fs::path& p, const std::string& text) {
  auto tmp = p;
  tmp += ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  fs::rename(tmp, p);
}

// Mount is one entry of the table.
struct Mount {
  std::string device, target, mode, fstype;
};
using Table = std::map<std::string, Mount>;  // mount point -> entry, in name order

Table loadMounts() {
  bool ok = false;
  auto text = readAll(at("mounts.json"), &ok);
  Table t;
  if (!ok) return t;
  auto doc = json::parse(text);
  for (auto& [mp, e] : doc.items())
    t[mp] = {e.at("device").get<std::string>(), e.at("target").get<std::string>(), e.at("mode").get<std::string>(),
             e.at("fstype").get<std::string>()};
  return t;
}

void saveMounts(const Table& t) {
  json doc = json::object();
  for (const auto& [mp, e] : t)
    doc[mp] = {{"device", e.device}, {"target", e.target}, {"mode", e.mode}, {"fstype", e.fstype}};
  writeReplacing(at("mounts.json"), doc.dump(-1, ' ', false, json::error_handler_t::replace));
  std::string lines;
  int i = 0;
  for (const auto& [mp, e] : t) {
    std::string esc;
    for (char c : mp) {
      if (c == '\\') esc += "\\134";
      else if (c == ' ') esc += "\\040";
      else esc += c;
    }
    lines += std::to_string(100 + i++) + " 1 8:1 / " + esc + " " + e.mode + ",nosuid,nodev,noexec - " + e.fstype + " " +
             e.device + " " + e.mode + "\n";
  }
  writeReplacing(at("mountinfo"), lines);
}

// A JSON string literal of s (bytes above 0x7f pass as they are).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// MountpointFiller walks the listing's text and notes, for each object whose
// "name" is a mounted device, where its "mountpoint" value goes. It reads
// the text as bytes and changes nothing else, so bytes that are not UTF-8
// reach the service as they are in the fixture.
class MountpointFiller {
 public:
  MountpointFiller(const std::string& text, const std::map<std::string, std::string>& mounted)
      : t_(text), mounted_(mounted) {}

  // fill answers the listing with the mount points filled in, or nothing
  // when the text is no JSON this walk understands.
  std::optional<std::string> fill() {
    if (!value() || (ws(), i_ != t_.size())) return std::nullopt;
    std::string out = t_;
    for (auto it = edits_.rbegin(); it != edits_.rend(); ++it) out.replace(it->from, it->to - it->from, it->text);
    return out;
  }

 private:
  struct Edit {
    size_t from, to;
    std::string text;
  };

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  // string reads a string literal and answers its raw content.
  std::optional<std::string> string() {
    if (i_ >= t_.size() || t_[i_] != '"') return std::nullopt;
    size_t start = ++i_;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    if (i_ >= t_.size()) return std::nullopt;
    return t_.substr(start, i_++ - start);
  }
  bool value() {
    ws();
    if (i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == '{') return object();
    if (c == '[') {
      ++i_;
      ws();
      if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
      for (;;) {
        if (!value()) return false;
        ws();
        if (i_ >= t_.size()) return false;
        if (t_[i_] == ']') return ++i_, true;
        if (t_[i_++] != ',') return false;
      }
    }
    if (c == '"') return string().has_value();
    size_t start = i_;
    while (i_ < t_.size() && std::string_view(",]} \n\r\t").find(t_[i_]) == std::string_view::npos) ++i_;
    return i_ > start;
  }
  bool object() {
    ++i_;
    std::optional<std::string> name;
    std::optional<std::pair<size_t, size_t>> mp;
    bool any = false;
    ws();
    if (i_ < t_.size() && t_[i_] == '}') return close(name, mp, any);
    for (;;) {
      ws();
      auto key = string();
      if (!key) return false;
      ws();
      if (i_ >= t_.size() || t_[i_++] != ':') return false;
      ws();
      size_t from = i_;
      bool isString = i_ < t_.size() && t_[i_] == '"';
      if (!value()) return false;
      any = true;
      if (*key == "name" && isString) name = t_.substr(from + 1, i_ - from - 2);
      if (*key == "mountpoint") mp = std::make_pair(from, i_);
      ws();
      if (i_ >= t_.size()) return false;
      if (t_[i_] == '}') return close(name, mp, any);
      if (t_[i_++] != ',') return false;
    }
  }
  bool close(const std::optional<std::string>& name, const std::optional<std::pair<size_t, size_t>>& mp, bool any) {
    if (name) {
      if (auto m = mounted_.find("/dev/" + *name); m != mounted_.end()) {
        if (mp) edits_.push_back({mp->first, mp->second, quoted(m->second)});
        else edits_.push_back({i_, i_, std::string(any ? "," : "") + "\"mountpoint\":" + quoted(m->second)});
      }
    }
    ++i_;
    return true;
  }

  const std::string& t_;
  const std::map<std::string, std::string>& mounted_;
  size_t i_ = 0;
  std::vector<Edit> edits_;
};

int lsblk(const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-J", "-b", "-o", "NAME,SIZE,RM,TYPE,FSTYPE,LABEL,UUID,MOUNTPOINT"})
    fail("lsblk: unexpected arguments " + join(args), 1);
  if (fs::exists(at("fail-lsblk"))) fail("lsblk: failed to access sysfs directory: /sys/dev/block", 1);
  bool ok = false;
  auto text = readAll(at("lsblk.json"), &ok);
  if (!ok) fail("lsblk: " + at("lsblk.json").string() + ": cannot be read", 1);
  std::map<std::string, std::string> mounted;
  for (const auto& [mp, e] : loadMounts()) mounted[e.device] = mp;
  auto filled = MountpointFiller(text, mounted).fill();
  if (!filled) {
    std::cout << text;  // a broken listing is passed on as it is
    return 0;
  }
  std::cout << *filled;
  if (filled->empty() || filled->back() != '\n') std::cout << "\n";
  return 0;
}

int mount(const std::vector<std::string>& args) {
  if (args.size() != 6 || args[0] != "-t" || args[2] != "-o") fail("mount: unexpected arguments " + join(args), 1);
  const std::string &fstype = args[1], &opts = args[3], &device = args[4], &mp = args[5];
  std::string mode = opts.substr(0, opts.find(','));
  if (opts != "ro,nosuid,nodev,noexec" && opts != "rw,nosuid,nodev,noexec") fail("mount: unexpected options " + opts, 1);
  if (fs::exists(at("fail-mount")))
    fail("mount: " + mp + ": wrong fs type, bad option, bad superblock on " + device +
         ", missing codepage or helper program, or other error.");
  std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : "";
  auto card = at("cards", name);
  std::error_code ec;
  if (name.empty() || !fs::is_directory(card, ec)) fail("mount: " + mp + ": special device " + device + " does not exist.");
  auto mounts = loadMounts();
  if (mounts.count(mp)) fail("mount: " + mp + ": " + device + " already mounted on " + mp + ".");
  if (fs::is_symlink(fs::symlink_status(mp, ec)) || !fs::is_directory(mp, ec) || !fs::is_empty(mp, ec))
    fail("mount: " + mp + ": mount point does not exist.");
  fs::path target = card;
  if (mode == "rw" && fs::exists(at("drops-writes", name))) {
    target = at("scratch", name);
    fs::remove_all(target, ec);
    fs::create_directories(target.parent_path());
    fs::copy(card, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  if (::rmdir(mp.c_str()) != 0 || ::symlink(target.c_str(), mp.c_str()) != 0) fail("mount: " + mp + ": cannot mount");
  mounts[mp] = {device, target.string(), mode, fstype};
  saveMounts(mounts);
  return 0;
}

int umount(const std::vector<std::string>& args) {
  if (args.size() != 1) fail("umount: unexpected arguments " + join(args), 1);
  const std::string& mp = args[0];
  auto mounts = loadMounts();
  auto it = mounts.find(mp);
  if (it == mounts.end()) fail("umount: " + mp + ": not mounted.");
  if (fs::exists(at("fail-umount"))) fail("umount: " + mp + ": target is busy.");
  Mount e = it->second;
  mounts.erase(it);
  ::unlink(mp.c_str());
  ::mkdir(mp.c_str(), 0700);
  if (e.target.rfind(at("scratch").string() + "/", 0) == 0) {
    std::error_code ec;
    fs::remove_all(e.target, ec);
  }
  saveMounts(mounts);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* state = getenv("DRAVEL_CARD_STANDIN");
  if (!state || !*state) fail("card stand-in: DRAVEL_CARD_STANDIN is not set", 2);
  gState = state;
  std::string prog = fs::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream calls(at("calls"), std::ios::binary | std::ios::app);
    calls << prog << (args.empty() ? "" : " ") << join(args) << "\n";
  }
  try {
    if (prog == "lsblk") return lsblk(args);
    if (prog == "mount") return mount(args);
    if (prog == "umount") return umount(args);
  } catch (const std::exception& e) {
    fail(prog + ": card stand-in: " + e.what(), 1);
  }
  fail("card stand-in: called as an unknown tool " + prog, 1);
}
