/*
 * Tests the card pipeline on fixed inputs. Block-device JSON goes through parseLsblk and then
 * cardCandidates, and each case checks the offered ids, one card's JSON form and the replacement
 * of bad label bytes. groupOneDevicePerEntry runs against stub path and product lookups, and the
 * sysfs readers run against a fake sysfs tree in a temporary directory. walkDCIM and footageSample
 * run over temporary card trees that hold depth, loop and symbolic-link traps. Each test builds
 * its own temporary directories, so nothing is shared between tests.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing.h"
#include "post/cards.h"

namespace post {
namespace {

namespace fs = std::filesystem;

// Parent directories are created first, so one call can write a deep path such as
// DCIM/100MEDIA/x.MP4. The stream is a temporary, so it flushes and closes at the end of the
// statement.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Reduces cards to their ids in order, so each expectation checks both which cards were offered
// and their sorted order.
std::vector<std::string> ids(const std::vector<removableCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.id);
  return out;
}

TEST(CardCandidates, OffersOnlyUnmountedRemovableFat) {
  struct Case {
    std::string name, listing;
    // want lists the ids that cardCandidates must offer for the listing, in sorted order.
    std::vector<std::string> want;
  } cases[] = {
      {"partition under a removable disk, its own rm false",
       R"({"blockdevices":[{"name":"sda","size":31914983424,"rm":true,"type":"disk","fstype":null,"label":null,"uuid":null,"mountpoint":null,
          "children":[{"name":"sda1","size":31913934848,"rm":false,"type":"part","fstype":"exfat","label":"DJI","uuid":"1A2B-3C4D","mountpoint":null}]}]})",
       {"sda1"}},
      {"partition of a non-removable disk",
       R"({"blockdevices":[{"name":"mmcblk0","size":1,"rm":false,"type":"disk","children":[
          {"name":"mmcblk0p1","size":1,"rm":false,"type":"part","fstype":"vfat","mountpoint":null}]}]})",
       {}},
      {"mounted, ntfs and ext4 partitions",
       R"({"blockdevices":[{"name":"sdb","size":1,"rm":true,"type":"disk","children":[
          {"name":"sdb1","size":1,"rm":true,"type":"part","fstype":"vfat","mountpoint":"/media/x"},
          {"name":"sdb2","size":1,"rm":true,"type":"part","fstype":"ntfs","mountpoint":null},
          {"name":"sdb3","size":1,"rm":true,"type":"part","fstype":"ext4","mountpoint":""}]}]})",
       {}},
      {"whole disk formatted without partitions",
       R"({"blockdevices":[{"name":"sdc","size":1,"rm":true,"type":"disk","fstype":"vfat","label":"NO NAME","mountpoint":null}]})",
       {"sdc"}},
      {"whole disk with a FAT signature that holds partitions",
       R"({"blockdevices":[{"name":"sdd","size":1,"rm":true,"type":"disk","fstype":"vfat","children":[
          {"name":"sdd2","size":1,"rm":false,"type":"part","fstype":"vfat"},
          {"name":"sdd1","size":1,"rm":false,"type":"part","fstype":"exfat"}]}]})",
       {"sdd1", "sdd2"}},
      {"older string forms of size and rm",
       R"({"blockdevices":[{"name":"sde","size":"1073741824","rm":"1","type":"disk","children":[
          {"name":"sde1","size":"1073741824","rm":"0","type":"part","fstype":"vfat"}]}]})",
       {"sde1"}},
      {"no devices", R"({"blockdevices":[]})", {}},
      {"a label that is not UTF-8 beside a clean card",
       "{\"blockdevices\":[{\"name\":\"sdf\",\"size\":1,\"rm\":true,\"type\":\"disk\",\"fstype\":\"vfat\","
       "\"label\":\"CAM\xc9RA\xff\",\"mountpoint\":null},"
       "{\"name\":\"sdg\",\"size\":1,\"rm\":true,\"type\":\"disk\",\"fstype\":\"exfat\",\"label\":\"DJI\"}]}",
       {"sdf", "sdg"}},
  };
  // Every listing must parse; a failure stops the test and reports the case name and the parser's
  // message.
  for (const auto& c : cases) {
    auto devs = parseLsblk(c.listing);
    ASSERT_TRUE(devs.ok()) << c.name << ": " << devs.error().message();
    EXPECT_EQ(ids(cardCandidates(*devs)), c.want) << c.name;
  }
  // The first case's single card is serialised: sizeGB is the partition's 31913934848 bytes
  // divided by 2^30, which is 29.72216796875. freeGB stays 0 because nothing was measured, the
  // empty sample is written as null, and the keys follow the struct's order.
  auto first = cardCandidates(*parseLsblk(cases[0].listing));
  EXPECT_EQ(toJSON(first[0]).dump(),
            R"({"id":"sda1","device":"/dev/sda1","fstype":"exfat","label":"DJI","uuid":"1A2B-3C4D","sizeGB":29.72216796875,"freeGB":0,"sample":null})");
  // The odd bytes are replaced; the rest of the label and the listing stay.
  auto odd = cardCandidates(*parseLsblk(cases[std::size(cases) - 1].listing));
  EXPECT_EQ(odd[0].label, "CAM\uFFFDRA\uFFFD");
  EXPECT_EQ(odd[1].label, "DJI");
  // These are refused: empty text, a top-level array, a "blockdevices" member that is not an
  // array, and a size of the wrong JSON type.
  for (std::string bad : {"", "[]", "{\"blockdevices\":{}}", "{\"blockdevices\":[{\"size\":true}]}"})
    EXPECT_FALSE(parseLsblk(bad).ok()) << bad;
}

// Each card's label is "LABEL-" plus its id, so the test can tell whether a label came from the
// product name or from the card itself.
TEST(CardGrouping, TwoSlotReaderShowsOnceWithProductName) {
  auto card = [](std::string id, double gb, std::vector<std::string> sample) {
    removableCard c;
    c.id = id;
    c.label = "LABEL-" + id;
    c.sizeGB = gb;
    c.sample = std::move(sample);
    return c;
  };
  std::vector<removableCard> cards = {card("sda1", 29.7, {"DJI_0001.MP4"}), card("sdb1", 59.5, {}),
                                      card("sdc1", 7.5, {})};
  // sda1 and sdb1 report the same USB interface path, making them the two slots of one reader;
  // sdc1 reports no USB path.
  auto path = [](const std::string& id) -> std::string {
    if (id == "sda1" || id == "sdb1") return "/sys/devices/usb1/1-1/1-1:1.0";
    return "";
  };
  std::string product;
  // The stub captures product by reference, so each case sets product before calling
  // groupOneDevicePerEntry.
  auto name = [&](const std::string& p) { return p == "/sys/devices/usb1/1-1/1-1:1.0" ? product : ""; };
  struct Case {
    std::string product, label;
  } cases[] = {
      {"Dual Card Reader-0123456789", "Dual Card Reader"},
      {"Card Reader-12345", "Card Reader-12345"},
      {"Card Reader-123456", "Card Reader"},
      {"-SerialOnly", "-SerialOnly"},
      {"", "LABEL-sdb1"},
  };
  for (const auto& c : cases) {
    product = c.product;
    auto got = groupOneDevicePerEntry(cards, path, name);
    // The two slots collapse into one entry kept under sdb1, and sda1's non-empty sample is
    // carried over to it. The product labels show the cut: a ten- or six-character tail after "-"
    // is dropped, a five-character tail is kept, and a name that is only a dash-tail stays whole.
    // An empty product falls back to the card's own label.
    ASSERT_EQ(ids(got), (std::vector<std::string>{"sdb1", "sdc1"})) << c.product;
    EXPECT_EQ(got[0].label, c.label) << c.product;
    EXPECT_EQ(got[0].sample, std::vector<std::string>{"DJI_0001.MP4"});
    EXPECT_EQ(got[1].label, "LABEL-sdc1");
  }
}

// The fake sysfs has block/sda as a relative directory link into a USB chain, with the product
// file two levels above the interface directory. The partition name sda1 is expected to resolve
// through its disk to that interface directory.
TEST(CardTools, UsbPathAndProductFromSysfs) {
  base::testing::TempDir root;
  fs::path dev = root.path / "devices/platform/soc/usb2/2-1/2-1:1.0/host3/target3:0:0/3:0:0:0/block/sda";
  fs::create_directories(dev);
  touch(root.path / "devices/platform/soc/usb2/2-1/product", "  Multi-Reader-A1B2C3D4E5\n");
  fs::create_directories(root.path / "block");
  fs::create_directory_symlink("../devices/platform/soc/usb2/2-1/2-1:1.0/host3/target3:0:0/3:0:0:0/block/sda",
                               root.path / "block/sda");
  fs::path mmc = root.path / "devices/platform/soc/mmc0/mmc_host/host0/mmcblk0";
  fs::create_directories(mmc);
  fs::create_directory_symlink("../devices/platform/soc/mmc0/mmc_host/host0/mmcblk0", root.path / "block/mmcblk");
  std::string usb = usbDevicePathIn(root.path, "sda1");
  EXPECT_EQ(usb, (root.path / "devices/platform/soc/usb2/2-1/2-1:1.0").string());
  // The product text is read with its surrounding spaces and newline trimmed.
  EXPECT_EQ(usbProductNameAt(usb), "Multi-Reader-A1B2C3D4E5");
  EXPECT_EQ(usbDevicePathIn(root.path, "mmcblk0"), "");  // not on USB
  EXPECT_EQ(usbDevicePathIn(root.path, "sdz1"), "");     // no such device
  // An empty USB path gives an empty product name rather than a read of some file.
  EXPECT_EQ(usbProductNameAt(""), "");
}

// The figure is the last field after df's header. A header with no figure gets this exact message,
// and a figure with a trailing letter is refused.
TEST(CardTools, DfFigure) {
  EXPECT_EQ(*parseDfAvail("    Avail\n41943040\n"), 41943040);
  EXPECT_EQ(parseDfAvail("Avail\n").error().message(), "df gave no figure");
  EXPECT_FALSE(parseDfAvail("Avail\n12x\n").ok());
}

// The ten MP4s are written in descending order to show that the walk sorts. .SRT and .txt files
// are not videos, 099MEDIA sorts before 100MEDIA so a.mov comes first, and the sample stops at
// four.
TEST(CardWalk, SampleStopsAtFourAndStaysBounded) {
  base::testing::TempDir card;
  EXPECT_TRUE(footageSample(card.path).empty());  // no DCIM
  for (int i = 9; i >= 0; i--) touch(card.path / "DCIM/100MEDIA" / ("DJI_000" + std::to_string(i) + ".MP4"));
  touch(card.path / "DCIM/100MEDIA/DJI_0000.SRT");
  touch(card.path / "DCIM/099MEDIA/a.mov");
  touch(card.path / "DCIM/0.txt");
  EXPECT_EQ(footageSample(card.path),
            (std::vector<std::string>{"a.mov", "DJI_0000.MP4", "DJI_0001.MP4", "DJI_0002.MP4"}));

  // A tree deeper than the bound is not entered, and a link back to the
  // top is not followed.
  base::testing::TempDir deep;
  fs::path p = deep.path / "DCIM";
  // kMaxDCIMDepth + 2 nested "d" directories put lost.mp4 beyond the depth bound. The "loop" link
  // points back at DCIM itself.
  for (int i = 0; i < kMaxDCIMDepth + 2; i++) p /= "d";
  touch(p / "lost.mp4");
  touch(deep.path / "DCIM/top.mp4");
  fs::create_directory_symlink(deep.path / "DCIM", deep.path / "DCIM/loop");
  std::vector<std::string> seen;
  walkDCIM(deep.path, [&](const fs::path& f) {
    seen.push_back(f.filename().string());
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"top.mp4"});

  // A "DCIM" that is a link leads off the card: it is not walked.
  base::testing::TempDir linked, elsewhere;
  touch(elsewhere.path / "100MEDIA/DJI_0001.MP4");
  // Here DCIM itself is a link to another temporary directory; the footage there must not be
  // reached.
  fs::create_directory_symlink(elsewhere.path, linked.path / "DCIM");
  EXPECT_TRUE(footageSample(linked.path).empty());
  // A link to a folder further down is not followed either.
  base::testing::TempDir nested;
  touch(nested.path / "DCIM/100MEDIA/DJI_0002.MP4");
  // 101MEDIA is a link to a real folder holding DJI_0001.MP4, yet only the file stored inside the
  // card's own tree is sampled.
  fs::create_directory_symlink(elsewhere.path / "100MEDIA", nested.path / "DCIM/101MEDIA");
  EXPECT_EQ(footageSample(nested.path), std::vector<std::string>{"DJI_0002.MP4"});
}

}  // namespace
}  // namespace post
