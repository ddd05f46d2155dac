// Card discovery, correlation and card writing against the card tools'
// stand-in (lsblk, mount, umount first on PATH; the real df and ffprobe).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "base/process.h"
#include "base/text.h"
#include "cards/cardstandin.h"
#include "cardwrite.h"
#include "correlate.h"
#include "testsupport.h"

namespace control {
namespace {

using cardstandin::partitionCard;
using cardstandin::readAll;
using nlohmann::json;
using testing::Service;
using testing::writeText;
namespace fs = std::filesystem;

// Fixture: a service root with the stand-in, a fake sysfs and one card
// (sdb1, exFAT) in a USB reader.
struct CardsTest : ::testing::Test {
  Service svc;
  // Built on the service's procRoot, so the tool calls it records and the mounts it reports belong
  // to this test's tree.
  cardstandin::Standin standin{svc.cfg().procRoot};

  // Runs before each test so that svc.app->cards exists. Tests that replace cards->tools or
  // pathState depend on this, because they do so before svc.start().
  void SetUp() override { initCards(*svc.app); }

  // Each card id has its own directory under the mount root; for example "sdb1" maps to
  // cardMountRoot(cfg)/sdb1, and the mount calls and permission checks are compared against this
  // path.
  fs::path mountPoint(const std::string& id) { return cardMountRoot(svc.cfg()) / id; }

  // usbReader puts the given disks behind one USB device with a product
  // name in the fake sysfs.
  void usbReader(const std::vector<std::string>& disks, const std::string& product) {
    fs::path sys = svc.cfg().sysRoot;
    fs::path dev = sys / "devices/platform/soc/usb1/1-1";
    writeText(dev / "product", product + "\n");
    fs::create_directories(sys / "block");
    int lun = 0;
    for (const auto& d : disks) {
      // Each disk gets its own LUN under one USB interface, numbered 0:0:0:0, 0:0:0:1 and so on,
      // and /sys/block/<disk> links to it. Both disks therefore resolve to the one device whose
      // product file names the reader.
      fs::path node = dev / "1-1:1.0/host0/target0:0:0" / ("0:0:0:" + std::to_string(lun++)) / "block" / d;
      fs::create_directories(node);
      fs::create_directory_symlink(node, sys / "block" / d);
    }
  }

  void oneCard() {
    // A removable disk sdb holding one exFAT partition sdb1; 64LL << 30 is 68719476736 bytes.
    standin.listing({{"blockdevices", {partitionCard("sdb", "exfat", "DJI", "1A2B-3C4D", 64LL << 30)}}});
    standin.card("sdb1");
  }
};

TEST_F(CardsTest, ListingOffersOneEntryPerReaderWithSampleAndFreeSpace) {
  svc.start();
  auto cookie = svc.owner();
  // Nothing removable: null.
  auto a = svc.req("GET", "/api/cards", cookie);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // With no removable disk the body is JSON null followed by a newline, not an empty array.
  EXPECT_EQ(a->body, "null\n");

  json sda = partitionCard("sda", "vfat", "NO NAME", "", 31914983424);
  json sdb = partitionCard("sdb", "exfat", "DJI", "1A2B-3C4D", 63887933440);
  json internal = partitionCard("mmcblk0", "vfat", "boot", "", 1 << 30);
  // Marked not removable, so the internal disk must not show up in the listing.
  internal["rm"] = false;
  internal["children"][0]["name"] = "mmcblk0p1";
  standin.listing({{"blockdevices", {sda, sdb, internal}}});
  usbReader({"sda", "sdb"}, "Dual-Slot Reader-00000000A1B2");
  // Six files go on the smaller slot, yet the sample expected below holds only the first four in
  // name order.
  for (int i = 1; i <= 6; i++) writeText(standin.card("sda1") / "DCIM/100MEDIA" / fmt::format("DJI_{:04d}.MP4", i), "x");
  standin.card("sdb1");  // the larger slot holds no footage

  a = svc.req("GET", "/api/cards", cookie);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  auto list = json::parse(a->body);
  ASSERT_EQ(list.size(), 1u) << a->body;
  // The two slots of one reader collapse into a single entry. The larger slot, sdb1, supplies the
  // id, and the trailing serial is cut from the product name to give the label.
  EXPECT_EQ(list[0]["id"], "sdb1");
  EXPECT_EQ(list[0]["device"], "/dev/sdb1");
  EXPECT_EQ(list[0]["label"], "Dual-Slot Reader");
  EXPECT_EQ(list[0]["sample"], json({"DJI_0001.MP4", "DJI_0002.MP4", "DJI_0003.MP4", "DJI_0004.MP4"}));
  // The real df measures the directory that was mounted for the listing.
  EXPECT_GT(list[0]["freeGB"].get<double>(), 0) << "df measured nothing";
  // Both slots were mounted read-only and are unmounted again.
  auto calls = standin.calls();
  // The listing mounts read-only with nosuid, nodev and noexec, and takes -t from the fstype that
  // lsblk reported.
  EXPECT_NE(calls.find("mount -t vfat -o ro,nosuid,nodev,noexec /dev/sda1 " + mountPoint("sda1").string()),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("umount " + mountPoint("sdb1").string()), std::string::npos) << calls;
  EXPECT_TRUE(standin.mounts().empty()) << standin.mounts().dump();
  // The mount point is left owner-only (rwx for the owner, nothing for anyone else).
  EXPECT_EQ(fs::status(mountPoint("sdb1")).permissions() & fs::perms::all, fs::perms::owner_all);

  // A card that cannot be mounted is still offered, unmeasured.
  standin.set("fail-mount");
  a = svc.req("GET", "/api/cards", cookie);
  list = json::parse(a->body);
  EXPECT_EQ(list[0]["freeGB"], 0);
  EXPECT_TRUE(list[0]["sample"].is_null());
  standin.set("fail-mount", false);

  struct Case {
    std::function<void()> arrange;
    int status;
    std::string body;
  } cases[] = {
      {[&] { standin.set("fail-lsblk"); }, 500, "could not look for removable cards on this Vevaruri\n"},
      {[&] {
         standin.set("fail-lsblk", false);
         standin.rawListing("{\"blockdevices\": [");
       },
       500, "could not read the card listing\n"},
  };
  for (const auto& c : cases) {
    c.arrange();
    a = svc.req("GET", "/api/cards", cookie);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, c.body);
  }
  // Only GET is served on this route.
  a = svc.req("POST", "/api/cards", cookie);
  EXPECT_EQ(a->status, 405);
}

TEST_F(CardsTest, StaleMountIsUnmountedSoTheCardIsOfferedAgain) {
  oneCard();
  // A crash left the card mounted under the mount root.
  fs::create_directories(mountPoint("sdb1"));
  base::RunSpec run;
  // Mounts read-write straight through the mount tool on PATH, outside the service, so the mount
  // table holds an entry the service did not make.
  run.argv = {"mount", "-t", "exfat", "-o", "rw,nosuid,nodev,noexec", "/dev/sdb1", mountPoint("sdb1").string()};
  auto m = base::runProgram(run);
  ASSERT_TRUE(m && m->success()) << (m ? m->err : m.error().message());
  ASSERT_EQ(standin.mounts().size(), 1u);

  svc.start();  // start-up unmounts it
  EXPECT_TRUE(standin.mounts().empty()) << standin.mounts().dump();
  // Mounting again succeeds, which shows start-up released the mount point; the listing then has
  // to release this second mount too.
  auto m2 = base::runProgram(run);
  ASSERT_TRUE(m2 && m2->success());
  // So does the listing.
  auto a = svc.req("GET", "/api/cards", svc.owner());
  ASSERT_TRUE(a);
  auto list = json::parse(a->body);
  ASSERT_TRUE(list.is_array()) << a->body;
  EXPECT_EQ(list[0]["id"], "sdb1");
  EXPECT_TRUE(standin.mounts().empty());
}

// A fixed delivery for the write tests.
CardDelivery smallDelivery() {
  CardDelivery d;
  d.folder = "dravel-cutlist-20260701-1030";
  d.entries[d.folder + "/dravel-cutlist.csv"] = "recording,in_tc\nr.mp4,00:00:01.000\n";
  d.entries[d.folder + "/README.txt"] = "Dravel Vevaruri cut list\n";
  return d;
}

CardDeliveryBuilder fixed(CardDelivery d) {
  // Captures d by value, so each call returns its own copy and the builder outlives the argument.
  return [d] { return std::variant<CardDelivery, CardRefusal>(d); };
}

// The listing is written by hand so that a label byte which is not valid UTF-8 reaches the parser
// as is.
TEST_F(CardsTest, OddLabelOnOneCardLeavesTheOthersUsable) {
  // One card's FAT label was written by another system in a single-byte
  // code page: lsblk passes the byte on as it is.
  const std::string listing =
      "{\"blockdevices\":["
      "{\"name\":\"sdb\",\"size\":68719476736,\"rm\":true,\"type\":\"disk\",\"fstype\":null,\"label\":null,"
      "\"uuid\":null,\"mountpoint\":null,\"children\":[{\"name\":\"sdb1\",\"size\":68719476736,\"rm\":false,"
      "\"type\":\"part\",\"fstype\":\"exfat\",\"label\":\"DJI\",\"uuid\":\"1A2B-3C4D\",\"mountpoint\":null}]},"
      "{\"name\":\"sdc\",\"size\":1073741824,\"rm\":true,\"type\":\"disk\",\"fstype\":\"vfat\","
      "\"label\":\"CAM\xc9RA\",\"uuid\":\"0000-0001\",\"mountpoint\":null}]}";
  // Replaces the listing tool itself, bypassing lsblk. sdb1 is listed even though its own rm is
  // false, because its disk is removable; sdc has no children and is listed as a whole disk.
  svc.app->cards->tools.listBlockDevices = [listing]() -> base::Result<std::string> { return listing; };
  standin.card("sdb1");
  standin.card("sdc");
  svc.start();
  auto a = svc.req("GET", "/api/cards", svc.owner());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  auto list = json::parse(a->body);
  ASSERT_EQ(list.size(), 2u) << a->body;
  EXPECT_EQ(list[0]["id"], "sdb1");
  EXPECT_EQ(list[0]["label"], "DJI");
  EXPECT_EQ(list[1]["id"], "sdc");
  // The bad byte becomes U+FFFD rather than failing the whole listing, and the card's other fields
  // stay intact.
  EXPECT_EQ(list[1]["label"], "CAM\uFFFDRA");
  EXPECT_EQ(list[1]["uuid"], "0000-0001");
  // A write to the clean card goes ahead.
  auto out = writeDeliveryToCard(*svc.app, {"sdb1", "", "", false}, {}, fixed(smallDelivery()));
  ASSERT_FALSE(out.refusal) << out.refusal->message;
  EXPECT_EQ(out.files, 2);
}

TEST_F(CardsTest, WriteLandsUnderDravelReadsBackAndUnmounts) {
  oneCard();
  fs::path card = standin.card("sdb1");
  // An interrupted earlier write left a temporary file behind.
  writeText(card / "DRAVEL/dravel-cutlist-20260701-1030/.dravel-tmp-README.txt", "half");
  writeText(card / "DRAVEL/older/keep.txt", "earlier delivery");

  auto out = writeDeliveryToCard(*svc.app, {"sdb1", "", "", false}, {}, fixed(smallDelivery()));
  ASSERT_FALSE(out.refusal) << out.refusal->message;
  EXPECT_EQ(out.files, 2);
  EXPECT_EQ(out.folder, "DRAVEL/dravel-cutlist-20260701-1030");
  for (const auto& [path, bytes] : smallDelivery().entries) EXPECT_EQ(readAll(card / "DRAVEL" / path), bytes) << path;
  EXPECT_FALSE(fs::exists(card / "DRAVEL/dravel-cutlist-20260701-1030/.dravel-tmp-README.txt"));
  EXPECT_EQ(readAll(card / "DRAVEL/older/keep.txt"), "earlier delivery");
  // Written read-write, checked after a read-only mount, unmounted.
  auto calls = standin.calls();
  auto rw = calls.find("-o rw,nosuid,nodev,noexec /dev/sdb1");
  // The read-only search starts where the read-write mount was found, so the test passes only if
  // the write mount comes before the checking mount.
  auto ro = calls.find("-o ro,nosuid,nodev,noexec /dev/sdb1", rw);
  EXPECT_TRUE(rw != std::string::npos && ro != std::string::npos) << calls;
  EXPECT_TRUE(standin.mounts().empty());
}

TEST_F(CardsTest, WriteRefusals) {
  oneCard();
  // Mutable state read through the injected getters. The cases run in order and each arrange
  // builds on what earlier cases left: flag stays true through case three, and path stays offline
  // in case four.
  std::optional<bool> flag;
  std::optional<mtxPath> path;
  svc.app->recordFlag.get = [&] { return flag; };
  svc.app->cards->pathState = [&] { return path; };
  // ready true stands for a live feed, and a default mtxPath for an offline one.
  mtxPath live;
  live.ready = true;
  mtxPath offline;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string card;
    int status;  // 0: written
    std::string message;
  } cases[] = {
      {"recording on and the feed live", [&] { flag = true; path = live; }, "sdb1", 409,
       "The picture is live and recording is switched on. Stop recording (or land and power down) before writing to "
       "a card — the card write never runs during a shoot."},
      {"recording on, path state unreadable", [&] { path.reset(); }, "sdb1", 409,
       "Could not confirm whether a recording is running — not writing to the card while unsure. Try again in a "
       "moment."},
      {"recording on, feed offline", [&] { path = offline; }, "sdb1", 0, ""},
      {"flag unreadable", [&] { flag.reset(); }, "sdb1", 0, ""},
      {"card gone", [] {}, "sdc1", 409,
       "That card is no longer there. Plug it in, refresh the list, and choose it again."},
      {"card cannot be mounted", [&] { standin.set("fail-mount"); }, "sdb1", 409,
       "The card could not be opened for writing: wrong fs type, bad option, bad superblock on the card, missing "
       "codepage or helper program, or other error. Nothing was written."},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto out = writeDeliveryToCard(*svc.app, {c.card, "", "", false}, {}, fixed(smallDelivery()));
    if (c.status == 0) {
      EXPECT_FALSE(out.refusal) << c.name << ": " << out.refusal->message;
    } else {
      ASSERT_TRUE(out.refusal) << c.name;
      EXPECT_EQ(out.refusal->status, c.status) << c.name;
      EXPECT_EQ(out.refusal->message, c.message) << c.name;
    }
    // Every case, refused or written, must leave nothing mounted.
    EXPECT_TRUE(standin.mounts().empty()) << c.name;
  }
  standin.set("fail-mount", false);

  // A second write while one holds the card, and a listing meanwhile.
  svc.start();
  auto cookie = svc.owner();
  std::optional<CardWriteOutcome> second;
  std::optional<testing::Answer> listing;
  // The builder runs while the first write holds the card, so the nested write and the listing
  // made inside it both meet the busy state; the listing answers 409 with kCardBusy plus a
  // newline.
  auto out = writeDeliveryToCard(*svc.app, {"sdb1", "", "", false}, {}, [&] {
    second = writeDeliveryToCard(*svc.app, {"sdb1", "", "", false}, {}, fixed(smallDelivery()));
    listing = svc.req("GET", "/api/cards", cookie);
    return std::variant<CardDelivery, CardRefusal>(smallDelivery());
  });
  EXPECT_FALSE(out.refusal);
  ASSERT_TRUE(second && second->refusal);
  EXPECT_EQ(second->refusal->status, 409);
  EXPECT_EQ(second->refusal->message, kCardBusy);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 409);
  EXPECT_EQ(listing->body, std::string(kCardBusy) + "\n");
}

TEST_F(CardsTest, WriteFailuresAfterMountingUnmountAndSayWhy) {
  oneCard();
  fs::path card = standin.card("sdb1");
  // A card that drops writes serves the old bytes once remounted.
  writeText(card / "DRAVEL/dravel-cutlist-20260701-1030/README.txt", "old bytes\n");
  // With writes dropped, the read-back finds the old bytes, so the write is reported as failed
  // with 500 and the card is still unmounted.
  standin.set("drops-writes/sdb1");
  auto out = writeDeliveryToCard(*svc.app, {"sdb1", "", "", false}, {}, fixed(smallDelivery()));
  ASSERT_TRUE(out.refusal);
  EXPECT_EQ(out.refusal->status, 500);
  EXPECT_EQ(out.refusal->message.rfind("the write finished but re-reading it back failed: ", 0), 0u)
      << out.refusal->message;
  EXPECT_NE(out.refusal->message.find("— do not trust this card's DRAVEL folder"), std::string::npos);
  EXPECT_TRUE(standin.mounts().empty());
  standin.set("drops-writes/sdb1", false);

  // The unmount fails after a good write; the next listing cleans up.
  standin.set("fail-umount");
  out = writeDeliveryToCard(*svc.app, {"sdb1", "", "", false}, {}, fixed(smallDelivery()));
  ASSERT_TRUE(out.refusal);
  EXPECT_EQ(out.refusal->status, 500);
  EXPECT_EQ(out.refusal->message,
            "written, but the card did not unmount cleanly (target is busy) — do NOT remove it yet; unplug the reader "
            "only after the Vevaruri is powered down");
  standin.set("fail-umount", false);
  ASSERT_EQ(standin.mounts().size(), 1u);
  out = writeDeliveryToCard(*svc.app, {"sdb1", "", "", false}, {}, fixed(smallDelivery()));
  EXPECT_FALSE(out.refusal) << out.refusal->message;
  EXPECT_TRUE(standin.mounts().empty());

  // The builder's refusal is answered after unmounting.
  out = writeDeliveryToCard(*svc.app, {"sdb1", "", "", false}, {}, [] {
    return std::variant<CardDelivery, CardRefusal>(CardRefusal{409, "There are no outstanding clip requests to write."});
  });
  ASSERT_TRUE(out.refusal);
  EXPECT_EQ(out.refusal->message, "There are no outstanding clip requests to write.");
  EXPECT_TRUE(standin.mounts().empty());
}

TEST(CardWriter, FreeSpaceEntryPathsAndStaleTemporaryFiles) {
  base::testing::TempDir mp;
  CardEntries entries = {{"f/big.bin", std::string(1 << 20, 'x')}};
  // A 1 MiB bundle against 40 MiB free is refused, and the message gives the need with the margin
  // included. Nothing is created, not even DRAVEL.
  auto r = writeBundleToCard(mp.path, entries, [](const fs::path&) -> base::Result<int64_t> { return 40LL << 20; });
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "Not enough free space on the card (40 MB free, the bundle plus safety margin needs 51 MB). Nothing was "
            "written.");
  EXPECT_FALSE(fs::exists(mp.path / "DRAVEL"));
  // A failing df skips the check.
  r = writeBundleToCard(mp.path, entries, [](const fs::path&) -> base::Result<int64_t> { return base::Error("df"); });
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.written, 1);

  // Parent escapes, absolute paths, doubled slashes and the empty path are each refused before any
  // file is written.
  for (std::string bad : {"../escape.txt", "/abs.txt", "f/../../x", "f//x", ""}) {
    auto e = writeBundleToCard(mp.path, {{bad, "x"}}, {});
    ASSERT_TRUE(e.error) << bad;
    EXPECT_EQ(e.written, 0);
  }
  EXPECT_FALSE(fs::exists(mp.path / "escape.txt"));
  EXPECT_FALSE(fs::exists(mp.path.parent_path() / "escape.txt"));

  // Different bytes on the card fail the check, naming the file.
  std::ofstream(mp.path / "DRAVEL/f/big.bin", std::ios::trunc) << "y";
  auto v = verifyWritten(mp.path, entries);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "DRAVEL/f/big.bin: the bytes on the card differ from what was written");
}

// A link on the card, whether "DRAVEL" itself or a folder in it, is not
// followed: the write fails there and nothing lands outside the card, and
// the read-back does not take bytes from elsewhere either.
TEST(CardWriter, LinksOnTheCardAreNotFollowed) {
  struct Case {
    const char* what;
    std::string link;  // under the mount point
  };
  for (const auto& c : {Case{"DRAVEL", "DRAVEL"}, Case{"a folder in DRAVEL", "DRAVEL/f"}}) {
    base::testing::TempDir mp, outside;
    fs::create_directories((mp.path / c.link).parent_path());
    fs::create_directory_symlink(outside.path, mp.path / c.link);
    CardEntries entries = {{"f/cut.csv", "a,b\n"}};
    auto r = writeBundleToCard(mp.path, entries, {});
    ASSERT_TRUE(r.error) << c.what;
    EXPECT_EQ(r.written, 0) << c.what;
    EXPECT_NE(r.error->message().find("could not create"), std::string::npos) << c.what << ": " << r.error->message();
    EXPECT_TRUE(fs::is_empty(outside.path)) << c.what << ": files were created outside the card";

    // The same bytes behind the link do not pass the check.
    fs::create_directories(outside.path / (c.link == std::string("DRAVEL") ? "f" : ""));
    writeText(outside.path / (c.link == std::string("DRAVEL") ? "f/cut.csv" : "cut.csv"), "a,b\n");
    auto v = verifyWritten(mp.path, entries);
    EXPECT_FALSE(v.ok()) << c.what << ": the check read through the link";
  }
}

// What stands where a folder should be is named: a link (to a folder, to
// a file, or dangling) as a link, anything else by the system's own word.
TEST(CardWriter, WhatStandsWhereAFolderShouldBeIsNamed) {
  const std::string link = "a symbolic link stands where a folder should be";
  struct Case {
    const char* what;
    std::string at;  // under the mount point
    std::function<void(const fs::path& at, const fs::path& outside)> make;
    std::string says;
  };
  for (const auto& c : std::vector<Case>{
           {"DRAVEL a link to a folder", "DRAVEL",
            [](const fs::path& at, const fs::path& out) { fs::create_directory_symlink(out, at); }, link},
           {"a folder in DRAVEL a link to a folder", "DRAVEL/f",
            [](const fs::path& at, const fs::path& out) { fs::create_directory_symlink(out, at); }, link},
           {"DRAVEL a link to a file", "DRAVEL",
            [](const fs::path& at, const fs::path& out) {
              writeText(out / "file", "x");
              fs::create_symlink(out / "file", at);
            },
            link},
           {"DRAVEL a dangling link", "DRAVEL",
            [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "gone", at); }, link},
           {"DRAVEL a file", "DRAVEL", [](const fs::path& at, const fs::path&) { writeText(at, "x"); },
            std::strerror(ENOTDIR)}}) {
    base::testing::TempDir mp, outside;
    fs::create_directories((mp.path / c.at).parent_path());
    c.make(mp.path / c.at, outside.path);
    CardEntries entries = {{"f/cut.csv", "a,b\n"}};
    auto r = writeBundleToCard(mp.path, entries, {});
    ASSERT_TRUE(r.error) << c.what;
    const std::string& m = r.error->message();
    // Compares only the end of the message; std::min keeps substr in range when the message is
    // shorter than the expected text.
    EXPECT_EQ(m.substr(m.size() - std::min(m.size(), c.says.size())), c.says) << c.what << ": " << m;
    auto v = verifyWritten(mp.path, entries);
    ASSERT_FALSE(v.ok()) << c.what;
    const std::string vm = v.error().message();
    EXPECT_EQ(vm.substr(vm.size() - std::min(vm.size(), c.says.size())), c.says) << c.what << ": " << vm;
  }
}

TEST(CardWriter, IdentityAndFlightLogsCovering) {
  post::removableCard c;
  c.label = "NO NAME";
  c.sizeGB = 29.7;
  // Without a uuid, the identity is the label plus the size in whole GB, with 29.7 giving 29; once
  // a uuid is set, the uuid alone is the identity.
  EXPECT_EQ(cardIdentity(c), "NO NAME-29GB");
  c.uuid = "1A2B-3C4D";
  EXPECT_EQ(cardIdentity(c), "1A2B-3C4D");

  base::testing::TempDir flights;
  auto log = [&](const std::string& name, const std::string& from, const std::string& to) {
    // Each log holds two records followed by a truncated line; reading it must not turn into an
    // error.
    std::ofstream(flights.path / name) << "{\"at\":\"" << from << "\",\"tMs\":0}\n{\"at\":\"" << to
                                       << "\",\"tMs\":1}\n{\"at\":\"2026-07-0\n";
  };
  // Local times, as the recording names are.
  auto local = [](int h, int m) {
    struct tm tm {};
    // tm_isdst -1 lets mktime decide whether daylight saving applies at that hour.
    tm.tm_year = 126, tm.tm_mon = 6, tm.tm_mday = 1, tm.tm_hour = h, tm.tm_min = m, tm.tm_isdst = -1;
    return base::rfc3339Local(base::WallClock::from_time_t(mktime(&tm)));
  };
  log("flight-20260701-123000.ndjson", local(12, 30), local(13, 10));
  log("flight-20260701-110000.ndjson", local(11, 0), local(12, 50));
  std::ofstream(flights.path / "notes.txt") << "{}";
  // A recording that starts at 14:00, after both logs end, still gets exactly one log, the one
  // that started later; notes.txt is never picked.
  auto got = flightLogsCovering(flights.path, {"dravel-20260701-140000-000001.mp4"});
  EXPECT_FALSE(got.error);
  ASSERT_EQ(got.logs.size(), 1u);
  EXPECT_EQ(got.logs.begin()->first, "flight-20260701-123000.ndjson");
  EXPECT_TRUE(flightLogsCovering(flights.path, {}).logs.empty());
  // With no start time readable from any name the result is an error, whereas an empty list simply
  // returns no logs.
  auto none = flightLogsCovering(flights.path, {"clip.mp4"});
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message(), "no recording start times could be read");
}

}  // namespace
}  // namespace control

TEST(CardToolReason, ReadsAsTheOwnerWouldSayIt) {
  const std::string mp = "/run/dravel/cards/sdb1";
  struct Case {
    std::string tool, want;
  } cases[] = {
      {"mount: " + mp + ": special device /dev/sdb1 does not exist.", "the card is no longer there"},
      {"mount: " + mp + ": wrong fs type, bad option, bad superblock on /dev/sdb1, missing codepage or helper "
       "program, or other error.",
       "wrong fs type, bad option, bad superblock on the card, missing codepage or helper program, or other error"},
      {"umount: " + mp + ": target is busy.", "target is busy"},
      {"mount: " + mp + ": mount point does not exist.", "mount point does not exist"},
      {"mount: /dev/sdb1 is write-protected, mounting read-only", "the card is write-protected, mounting read-only"},
  };
  // The tool's prefix and mount path are dropped, the device path becomes "the card", a missing
  // special device reads as the card being gone, and the final period is removed.
  for (const auto& c : cases) EXPECT_EQ(control::cardToolReason(c.tool, "/dev/sdb1", mp), c.want) << c.tool;
}
