/*
 * Tests connector detection and EDID parsing against folders and 128-byte blocks built by
 * writeConnector and makeEDID in temporary directories. The tests check card-prefix stripping,
 * sorting, mode filtering, maker letters, fingerprint stability and the reduction of names to
 * printable UTF-8.
 */
#include "display/display.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/testing.h"
#include "display/edidtesting.h"

namespace display {
namespace {

using testing::makeEDID;
using testing::writeConnector;

TEST(Display, DetectListsConnectorsSortedWithOnlyTheConnectedOneFilled) {
  base::testing::TempDir drm;
  writeConnector(drm.path, "card1-HDMI-A-2", "disconnected\n", "1280x720\n", makeEDID(0x10, 0xAC, "Other"));
  writeConnector(drm.path, "card1-HDMI-A-1", "connected\n", "1920x1080\n1280x720\n", makeEDID(0x10, 0xAC, "DELL U2419H"));
  // The DP connector does not match the HDMI pattern, so two outputs are expected.
  writeConnector(drm.path, "card1-DP-1", "connected\n", "1920x1080\n", "");
  auto out = Detect(drm.path);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].connector, "HDMI-A-1");
  EXPECT_TRUE(out[0].connected);
  EXPECT_EQ(out[0].name, "DELL U2419H");
  EXPECT_EQ(out[0].fingerprint.substr(0, 4), "DEL-");
  EXPECT_EQ(out[0].native, "1920x1080");
  EXPECT_EQ(out[0].modes, (std::vector<std::string>{"1920x1080", "1280x720"}));
  EXPECT_EQ(out[1].connector, "HDMI-A-2");
  // A disconnected connector's modes and EDID files are never read.
  EXPECT_FALSE(out[1].connected);
  EXPECT_EQ(out[1].name, "");
  EXPECT_EQ(out[1].fingerprint, "");
  EXPECT_TRUE(out[1].modes.empty());
  nlohmann::ordered_json j = out[1];
  // ordered_json keeps the key order that to_json writes.
  EXPECT_EQ(j.dump(), R"({"connector":"HDMI-A-2","connected":false,"name":"","fingerprint":"","native":"","modes":[]})");
}

TEST(Display, DetectWithoutConnectorsOrFolderIsEmpty) {
  base::testing::TempDir drm;
  EXPECT_TRUE(Detect(drm.path).empty());
  // A missing folder makes glob find nothing, just as an empty one does.
  EXPECT_TRUE(Detect(drm.path / "missing").empty());
}

TEST(Display, ShortEdidKeepsConnectionAndModes) {
  base::testing::TempDir drm;
  // 127 bytes is one short of a base block, so Detect skips the EDID; " connected " still counts
  // after trimming.
  writeConnector(drm.path, "card0-HDMI-A-1", " connected ", "1920x1080\n", makeEDID(0x10, 0xAC, "X").substr(0, 127));
  auto out = Detect(drm.path);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].connected);
  EXPECT_EQ(out[0].name, "");
  EXPECT_EQ(out[0].fingerprint, "");
  EXPECT_EQ(out[0].native, "1920x1080");
}

TEST(Display, ReadModesKeepsPlainDistinctModesLargestFirst) {
  base::testing::TempDir dir;
  // The repeat, the interlaced "1920x1080i" and "foo" are dropped, and " 3840x2160 " is trimmed.
  // native stays the first line even though 3840x2160 sorts first.
  std::ofstream(dir / "modes") << "1920x1080\n1920x1080\n1280x720\n1920x1080i\n 3840x2160 \nfoo\n";
  auto m = readModes(dir / "modes");
  EXPECT_EQ(m.native, "1920x1080");
  EXPECT_EQ(m.modes, (std::vector<std::string>{"3840x2160", "1920x1080", "1280x720"}));
  EXPECT_TRUE(readModes(dir / "missing").modes.empty());
  EXPECT_EQ(area("1280x720"), 921600);
  for (const char* bad : {"", "x", "12x", "x12", "1920x1080i", "axb"}) EXPECT_EQ(area(bad), 0) << bad;
}

TEST(Display, ParseEdidMakerFingerprintAndName) {
  std::string e = makeEDID(0x10, 0xAC, "DELL P2419H");
  auto p = parseEDID(e);
  EXPECT_EQ(p.name, "DELL P2419H");
  // The fingerprint is the maker and the first 6 bytes of the SHA-256 of
  // bytes 8 to 15, so it does not depend on the name or the connector.
  unsigned char d[32];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(e.data() + 8), 8);
  char hex[13];
  for (int i = 0; i < 6; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_EQ(p.fingerprint, std::string("DEL-") + hex);
  // A different name keeps the fingerprint; a different serial changes it.
  EXPECT_EQ(parseEDID(makeEDID(0x10, 0xAC, "Other")).fingerprint, p.fingerprint);
  EXPECT_NE(parseEDID(makeEDID(0x10, 0xAC, "DELL P2419H", 2)).fingerprint, p.fingerprint);

  struct Case {
    const char* what;
    std::string edid;
    std::string name, makerOrEmpty;
  };
  std::string badHeader = e;
  // Byte 3 lies in the 0xff run of the header, so zeroing it rejects the block.
  badHeader[3] = 0;
  std::string zeroMaker = makeEDID(0, 0, "");
  std::string noName = makeEDID(0x4c, 0x2d, "");
  // Maker bytes 0, 0 give field values of 64, outside A to Z, hence "UNK-".
  for (const auto& c : std::vector<Case>{{"bad header", badHeader, "", ""},
                                         {"127 bytes", e.substr(0, 127), "", ""},
                                         {"maker outside A-Z", zeroMaker, "", "UNK-"},
                                         {"no name descriptor", noName, "", "SAM-"}}) {
    auto r = parseEDID(c.edid);
    EXPECT_EQ(r.name, c.name) << c.what;
    EXPECT_EQ(r.fingerprint.substr(0, c.makerOrEmpty.size() ? 4 : 0), c.makerOrEmpty) << c.what;
    if (c.makerOrEmpty.empty()) {
      EXPECT_EQ(r.fingerprint, "") << c.what;
    }
  }
}

TEST(Display, EdidNameIsCutToPrintableUtf8) {
  std::string e = makeEDID(0x10, 0xAC, "");
  // The tag 0xfc at 75 marks the descriptor at 72 as the name; its text starts at 77.
  e[75] = '\xfc';
  e.replace(77, 13, std::string("AB\x80\xff\x01\xc3\xa9Z\t\xe2\x82\xac  ", 13));
  auto p = parseEDID(e);
  // Traced: "AB" is kept, 0x80 and 0xff are dropped as bad leads, and 0x01 and the tab are dropped
  // as controls. "\xc3\xa9", "Z" and the three-byte sequence are kept, and the trailing blanks are
  // trimmed.
  EXPECT_EQ(p.name, "AB\xc3\xa9Z\xe2\x82\xac");
  EXPECT_NO_THROW((void)nlohmann::json(p.name).dump());
  EXPECT_EQ(printableText("a\xed\xa0\x80" "b\xc0\xaf" "c\xf8"), "abc");  // surrogate, overlong, bad lead
}

}  // namespace
}  // namespace display
