/*
 * Finds removable cards, mounts them through system tools and samples their footage. parseLsblk
 * turns the lsblk JSON listing into a device tree, and cardCandidates picks unmounted exFAT or FAT
 * filesystems on removable devices. groupOneDevicePerEntry then collapses several filesystems
 * behind the same USB device into one entry. CardTools bundles the external commands and sysfs
 * lookups as replaceable functions, and systemCardTools supplies the real ones. walkDCIM and
 * footageSample read a mounted card's DCIM tree through directory descriptors without following
 * symbolic links.
 */
#include "post/cards.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace post {

namespace {

using json = nlohmann::ordered_json;

// A missing or non-string value reads as empty text.
std::string textOf(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// depth counts nesting from the top-level device. Beyond 32 levels the listing is refused rather
// than recursing further.
base::Result<lsblkDev> devFromJSON(const json& v, int depth) {
  if (!v.is_object()) return base::Error("block device is not an object");
  if (depth > 32) return base::Error("block device tree too deep");
  lsblkDev d;
  d.name = textOf(v, "name");
  // size may be an integer or a decimal string. A string with anything after the digits is an
  // error.
  if (auto it = v.find("size"); it != v.end() && !it->is_null()) {
    if (it->is_number_integer() || it->is_number_unsigned()) {
      d.size = it->get<int64_t>();
    } else if (it->is_string()) {
      auto s = it->get<std::string>();
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d.size);
      if (ec != std::errc() || p != s.data() + s.size()) return base::Error("block device size is not a number");
    } else {
      return base::Error("block device size is not a number");
    }
  }
  // rm accepts a boolean, a string where only "1" means true, or an integer where only 1 means
  // true. Any other non-null type fails.
  if (auto it = v.find("rm"); it != v.end() && !it->is_null()) {
    if (it->is_boolean()) {
      d.rm = it->get<bool>();
    } else if (it->is_string()) {
      d.rm = it->get<std::string>() == "1";
    } else if (it->is_number_integer()) {
      d.rm = it->get<int64_t>() == 1;
    } else {
      return base::Error("block device rm is not a flag");
    }
  }
  d.type = textOf(v, "type");
  d.fstype = textOf(v, "fstype");
  d.label = textOf(v, "label");
  d.uuid = textOf(v, "uuid");
  d.mountpoint = textOf(v, "mountpoint");
  if (auto it = v.find("children"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Error("block device children are not a list");
    for (const auto& c : *it) {
      auto child = devFromJSON(c, depth + 1);
      // One bad child fails the whole device.
      if (!child) return child.error();
      d.children.push_back(std::move(*child));
    }
  }
  return d;
}

void visitCandidates(const lsblkDev& d, bool removableAbove, std::vector<removableCard>& out) {
  // Removability is inherited, so a partition under a removable disk counts even when its own rm
  // flag is false.
  bool removable = d.rm || removableAbove;
  bool fat = d.fstype == "exfat" || d.fstype == "vfat";
  // A partition qualifies. So does a whole disk formatted without a partition table, recognised as
  // a disk with a filesystem and no children.
  bool shape = d.type == "part" || (d.type == "disk" && d.children.empty() && !d.fstype.empty());
  if (removable && d.mountpoint.empty() && fat && shape) {
    removableCard c;
    c.id = d.name;
    c.device = "/dev/" + d.name;
    c.fstype = d.fstype;
    c.label = d.label;
    c.uuid = d.uuid;
    // Converts bytes to GiB: 34,359,738,368 bytes gives 32.0.
    c.sizeGB = static_cast<double>(d.size) / static_cast<double>(1LL << 30);
    out.push_back(std::move(c));
  }
  // Children are searched even when the parent itself matched.
  for (const auto& ch : d.children) visitCandidates(ch, removable, out);
}

base::RunSpec runSpec(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  base::RunSpec r;
  r.argv = std::move(argv);
  r.timeout = limit;
  return r;
}

// toolError is a failed tool's combined output, trimmed.
base::Error toolError(const base::Result<base::RunResult>& r, std::string_view tool) {
  // A failed launch returns its own error, and a timeout gets a fixed message. Otherwise stdout
  // and stderr are joined and trimmed, falling back to the tool name and exit code when both are
  // empty.
  if (!r) return r.error();
  if (r->timedOut) return base::errorf("{} did not finish in time", tool);
  std::string text = base::trimSpace(r->out + r->err);
  if (text.empty()) text = fmt::format("{} failed ({})", tool, r->exitCode);
  return base::Error(text);
}

}  // namespace

base::Result<std::vector<lsblkDev>> parseLsblk(std::string_view text) {
  // Labels come from filesystems written by other systems: one odd byte
  // must not make the whole listing unreadable.
  json v = json::parse(base::toValidUTF8(text), nullptr, false);
  // Parsing runs without exceptions, so any syntax error shows up as a discarded value.
  if (v.is_discarded() || !v.is_object()) return base::Error("the listing is not a JSON object");
  std::vector<lsblkDev> out;
  auto it = v.find("blockdevices");
  // A missing or null blockdevices list means no devices, not an error.
  if (it == v.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Error("blockdevices is not a list");
  for (const auto& d : *it) {
    auto dev = devFromJSON(d, 0);
    if (!dev) return dev.error();
    out.push_back(std::move(*dev));
  }
  return out;
}

// number writes whole values without a fraction, as JSON numbers read
// elsewhere in the system.
json number(double v) {
  // 32.0 is written as 32, and 29.7 stays as it is. Whole values beyond about 9e15 stay
  // floating-point.
  if (v == static_cast<double>(static_cast<long long>(v)) && v > -9e15 && v < 9e15) return static_cast<long long>(v);
  return v;
}

json toJSON(const removableCard& c) {
  json v = json::object();
  v["id"] = c.id;
  v["device"] = c.device;
  v["fstype"] = c.fstype;
  v["label"] = c.label;
  v["uuid"] = c.uuid;
  v["sizeGB"] = number(c.sizeGB);
  v["freeGB"] = number(c.freeGB);
  // An empty sample is written as null.
  v["sample"] = c.sample.empty() ? json(nullptr) : json(c.sample);
  return v;
}

std::vector<removableCard> cardCandidates(const std::vector<lsblkDev>& devs) {
  std::vector<removableCard> out;
  for (const auto& d : devs) visitCandidates(d, false, out);
  // Sorting by kernel name makes the order independent of the order lsblk lists devices in.
  std::stable_sort(out.begin(), out.end(), [](const removableCard& a, const removableCard& b) { return a.id < b.id; });
  return out;
}

// Finds the USB directory above a block device in sysfs. Trailing digits are stripped first, so a
// partition name such as sda1 looks up sda. Walking up the canonical path, the first component
// whose name starts with host and whose parent path contains usb marks the answer, which is that
// parent. The result is empty when no disk name remains, the path cannot be resolved or no such
// ancestor exists.
std::string usbDevicePathIn(const fs::path& sysRoot, const std::string& kernelName) {
  std::string disk = kernelName;
  while (!disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()))) disk.pop_back();
  if (disk.empty()) return "";
  std::error_code ec;
  fs::path p = fs::canonical(sysRoot / "block" / disk, ec);
  if (ec) return "";
  while (p.has_relative_path()) {
    fs::path above = p.parent_path();
    if (p.filename().string().rfind("host", 0) == 0 && above.string().find("usb") != std::string::npos)
      return above.string();
    if (above == p) break;
    p = above;
  }
  return "";
}

std::string usbProductNameAt(const std::string& usbPath) {
  if (usbPath.empty()) return "";
  // product is read one level above the directory that usbDevicePathIn returns.
  return base::readTrim(fs::path(usbPath).parent_path() / "product");
}

// Splits the output on whitespace and takes the last word as the figure. At least two words are
// needed, a header and a number: "Avail\n5368709120\n" gives 5368709120.
base::Result<int64_t> parseDfAvail(std::string_view out) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) i++;
    size_t j = i;
    while (j < out.size() && !std::isspace(static_cast<unsigned char>(out[j]))) j++;
    if (j > i) fields.push_back(out.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 2) return base::Error("df gave no figure");
  auto last = fields.back();
  int64_t n = 0;
  auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  if (ec != std::errc() || p != last.data() + last.size())
    return base::errorf("df: {} is not a number", std::string(last));
  return n;
}

CardTools systemCardTools(const fs::path& sysRoot) {
  CardTools t;
  t.listBlockDevices = []() -> base::Result<std::string> {
    // -J asks for the JSON form that parseLsblk reads, and -b gives sizes in bytes.
    auto r = base::runProgram(runSpec({"lsblk", "-J", "-b", "-o", "NAME,SIZE,RM,TYPE,FSTYPE,LABEL,UUID,MOUNTPOINT"}, kListTimeout));
    if (!r || !r->success()) return toolError(r, "lsblk");
    return r->out;
  };
  t.mountCard = [](const std::string& device, const fs::path& mountPoint, const std::string& fstype,
                   bool readOnly) -> base::Result<void> {
    // Cards are always mounted nosuid, nodev and noexec; only read-only versus read-write varies.
    std::string opts = std::string(readOnly ? "ro" : "rw") + ",nosuid,nodev,noexec";
    auto r = base::runProgram(runSpec({"mount", "-t", fstype, "-o", opts, device, mountPoint.string()}, kMountTimeout));
    if (!r || !r->success()) return toolError(r, "mount");
    return base::ok();
  };
  t.unmountCard = [](const fs::path& mountPoint) -> base::Result<void> {
    auto r = base::runProgram(runSpec({"umount", mountPoint.string()}, kUnmountTimeout));
    if (!r || !r->success()) return toolError(r, "umount");
    return base::ok();
  };
  t.freeBytes = [](const fs::path& mountPoint) -> base::Result<int64_t> {
    // -B1 makes df report bytes, with avail as the only column.
    auto r = base::runProgram(runSpec({"df", "--output=avail", "-B1", mountPoint.string()}, kDfTimeout));
    if (!r) return r.error();
    if (!r->success()) return toolError(r, "df");
    return parseDfAvail(r->out);
  };
  // sysRoot is captured by value, so the function stays valid after the caller's path is gone.
  t.usbDevicePath = [sysRoot](const std::string& name) { return usbDevicePathIn(sysRoot, name); };
  t.usbProductName = [](const std::string& path) { return usbProductNameAt(path); };
  return t;
}

// Drops a trailing dash part with at least six characters after the dash and keeps shorter ones.
// "Reader-0123456789" becomes "Reader", while "Reader-ABC" stays; a leading dash is never cut.
std::string productLabel(std::string_view product) {
  std::string p(product);
  auto dash = p.rfind('-');
  if (dash != std::string::npos && dash != 0 && p.size() - dash > 6) p = p.substr(0, dash);
  return base::trimSpace(p);
}

// Cards that share a USB device path become one entry, and each card without a path stays alone
// under its own solo key. Groups keep the order in which their first member appeared.
std::vector<removableCard> groupOneDevicePerEntry(const std::vector<removableCard>& cards,
                                                  const std::function<std::string(const std::string&)>& usbDevicePath,
                                                  const std::function<std::string(const std::string&)>& usbProductName) {
  std::vector<std::pair<std::string, std::vector<size_t>>> groups;
  for (size_t i = 0; i < cards.size(); i++) {
    std::string key = usbDevicePath ? usbDevicePath(cards[i].id) : "";
    if (key.empty()) key = "solo:" + cards[i].id;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({key, {i}});
    } else {
      it->second.push_back(i);
    }
  }
  std::vector<removableCard> out;
  for (const auto& [key, members] : groups) {
    // The largest card represents the group, and the first one wins a tie.
    size_t best = members.front();
    for (size_t m : members)
      if (cards[m].sizeGB > cards[best].sizeGB) best = m;
    removableCard rep = cards[best];
    // Only groups of two or more take the USB product name as their label. When the representative
    // has no sample, such a group also borrows the sample of the first other member that has one.
    if (members.size() >= 2) {
      std::string product = usbProductName && usbDevicePath ? usbProductName(usbDevicePath(rep.id)) : "";
      if (!product.empty()) rep.label = productLabel(product);
      if (rep.sample.empty()) {
        for (size_t m : members) {
          if (m != best && !cards[m].sample.empty()) {
            rep.sample = cards[m].sample;
            break;
          }
        }
      }
    }
    out.push_back(std::move(rep));
  }
  return out;
}

// Checks the suffix without regard to case: CLIP.MP4 and a.mov match, and a name shorter than four
// characters never does.
bool isCardVideo(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".mp4" || tail == ".mov";
}

namespace {

// walkDir lists the open directory dirFd (at path dir) and answers false
// once visit asked to stop. Every level is opened from its parent without
// following a symbolic link, so the walk never leaves the card; it takes
// over dirFd and closes it.
bool walkDir(int dirFd, const fs::path& dir, int depth, std::set<std::pair<dev_t, ino_t>>& seen,
             const std::function<bool(const fs::path&)>& visit) {
  struct stat st {};
  // A descriptor that is not a directory, or a directory already seen by device and inode, is
  // closed and skipped while the walk goes on. The seen set stops any loop back into a directory.
  if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode) || !seen.insert({st.st_dev, st.st_ino}).second) {
    ::close(dirFd);
    return true;
  }
  // Once fdopendir succeeds it owns dirFd, and the closedir below closes it.
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return true;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // Names are sorted so that visit sees files in the same order on every walk.
  std::sort(names.begin(), names.end());
  bool more = true;
  for (const auto& n : names) {
    struct stat est {};
    // Entries are examined without following links, so symbolic links are neither visited nor
    // descended into. Entries that vanish are skipped.
    if (::fstatat(::dirfd(d), n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(est.st_mode)) {
      // Directories deeper than kMaxDCIMDepth below DCIM are skipped without an error.
      if (depth + 1 > kMaxDCIMDepth) continue;
      int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      // A stop from any depth ends the whole walk.
      if (!walkDir(sub, dir / n, depth + 1, seen, visit)) {
        more = false;
        break;
      }
    } else if (S_ISREG(est.st_mode)) {
      if (!visit(dir / n)) {
        more = false;
        break;
      }
    }
  }
  ::closedir(d);
  return more;
}

}  // namespace

void walkDCIM(const fs::path& mountPoint, const std::function<bool(const fs::path&)>& visit) {
  // The mount point itself may be reached through links; only DCIM and everything under it are
  // opened with O_NOFOLLOW.
  int root = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  int dcim = ::openat(root, "DCIM", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(root);
  if (dcim < 0) return;
  std::set<std::pair<dev_t, ino_t>> seen;
  walkDir(dcim, mountPoint / "DCIM", 0, seen, visit);
}

// Collects the names, not the paths, of up to four videos in walk order. The walk stops as soon as
// the fourth one is found.
std::vector<std::string> footageSample(const fs::path& mountPoint) {
  std::vector<std::string> out;
  walkDCIM(mountPoint, [&](const fs::path& p) {
    std::string name = p.filename().string();
    if (isCardVideo(name)) out.push_back(name);
    return out.size() < 4;
  });
  return out;
}

}  // namespace post
