// The parsers over captured tool output, the names, the intent's form and
// the status words.
#include <gtest/gtest.h>

#include "netmgr/netmgr.h"

namespace netmgr {
namespace {

// A block as "iw dev wlan0 scan" prints it.
std::string block(const std::string& ssid, int freq, const std::string& signal, bool privacy = false,
                  const std::string& extra = "") {
  // Builds one block as "iw dev wlan0 scan" prints it, always with the same BSS address: `privacy`
  // adds the word "Privacy" to the capability line, and `extra` adds indented lines such as "RSN:"
  // after the SSID line.
  return "BSS 02:00:00:00:01:01(on wlan0)\n\tTSF: 0 usec\n\tfreq: " + std::to_string(freq) +
         "\n\tbeacon interval: 100 TUs\n\tcapability: ESS" + (privacy ? " Privacy" : "") +
         " ShortSlotTime (0x0411)\n\tsignal: " + signal + " dBm\n\tSSID: " + ssid + "\n" + extra;
}

// The edges of the 2.4 GHz range map to channels 1 and 14, one MHz outside either edge gives 0,
// and 5 GHz and 6 GHz frequencies give 0 as well.
TEST(Parse, FrequencyToChannel) {
  struct {
    int mhz, ch;
  } cases[] = {{2412, 1}, {2437, 6}, {2462, 11}, {2472, 13}, {2484, 14}, {2411, 0}, {2485, 0}, {5180, 0}, {5955, 0}};
  for (auto c : cases) EXPECT_EQ(freqToChannel(c.mhz), c.ch) << c.mhz;
}

// Each printed name is decoded first, and the result is then judged for joinability. "\xZZ" stays
// literal because ZZ is not hex. Three NUL bytes decode to three NULs, which fail as control
// characters. A 33-byte name is one byte past the 32-byte limit.
TEST(Parse, SSIDEscapesAndNames) {
  struct {
    std::string printed, decoded;
    bool joinable;
  } cases[] = {
      {"Home", "Home", true},
      {"\\x20Cafe\\x20", " Cafe ", true},
      {"Caf\\xc3\\xa9", "Caf\xc3\xa9", true},
      {"back\\x5cslash", "back\\slash", true},
      {"bad\\xff", "bad\xff", false},         // not UTF-8
      {"\\x00\\x00\\x00", std::string(3, '\0'), false},  // hidden
      {"line\\x0abreak", "line\nbreak", false},
      {"c1\\xc2\\x85", "c1\xc2\x85", false},  // U+0085
      {"\\xZZ", "\\xZZ", true},               // not an escape
      {std::string(33, 'a'), std::string(33, 'a'), false},
  };
  // Both checks run on every case, and the printed form tags any failure.
  for (const auto& c : cases) {
    EXPECT_EQ(decodeSSID(c.printed), c.decoded) << c.printed;
    EXPECT_EQ(joinableName(c.decoded), c.joinable) << c.printed;
  }
}

TEST(Parse, QuoteEscapesWhatALogLineMustNotCarry) {
  EXPECT_EQ(quote("Home"), "\"Home\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("x\ny\x1b"), "\"x\\ny\\x1b\"");
  EXPECT_EQ(quote("Caf\xc3\xa9"), "\"Caf\xc3\xa9\"");
  EXPECT_EQ(quote("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(quote("c1\xc2\x85"), "\"c1\\u0085\"");
  EXPECT_EQ(shown("Caf\xc3\xa9"), "Caf\xc3\xa9");
  EXPECT_EQ(shown("bad\xff"), "bad\\xff");
}

// Covers deduplication by name, the 5 GHz and channel-13 refusals, escaped and unreadable names,
// and the filtering of hidden names, the backpack, the own access point and a block with no SSID
// line.
TEST(Parse, ScanListsNetworksOnceSortedAndExplained) {
  std::string text = block("Home", 2437, "-70.00", true, "\tRSN:\t * Version: 1\n") +
                     block("Home", 5180, "-40.00", true) +           // same name on 5 GHz: channel 6 wins
                     block("Office 5G", 5500, "-60.00", true) +      // 5 GHz only
                     block("Zed", 2412, "-55.00") +                  // equal signal: by name
                     block("Alpha", 2462, "-55.00") +
                     block("Far", 2472, "-80.00") +                  // channel 13
                     block("Caf\\xc3\\xa9", 2422, "-65.00") +        // escaped name
                     block("raw\\xff", 2422, "-66.00") +             // unreadable name
                     block("\\x00\\x00", 2422, "-30.00") +           // hidden
                     block("ExpressLRS TX Backpack 1A2B", 2412, "-20.00") +
                     block("Test Field", 2437, "-10.00") +           // the Vevaruri's own
                     "BSS 02:00:00:00:01:09(on wlan0)\n\tfreq: 2437\n\tsignal: -50.00 dBm\n";  // no name
  // The own access point is "Test Field" on channel 6, so it is filtered out and other channels
  // count as needing a move.
  auto nets = parseScan(text, "Test Field", 6);
  std::vector<std::string> names;
  for (auto& n : nets) names.push_back(n.ssid);
  // The order is by signal, strongest first. Alpha and Zed tie at -55 and fall back to byte order,
  // then come -60, -65, -66, -70 and -80. The unreadable name keeps its printed form "raw\xff".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zed", "Office 5G", "Caf\xc3\xa9", "raw\\xff", "Home", "Far"}));
  auto find = [&](const std::string& s) { return *std::find_if(nets.begin(), nets.end(), [&](auto& n) { return n.ssid == s; }); };
  // Home is seen at -70 on channel 6 and at -40 on 5180 MHz. That frequency has no 2.4 GHz
  // channel, so the entry with a known channel wins despite its weaker signal.
  auto home = find("Home");
  EXPECT_EQ(home.channel, 6);
  EXPECT_TRUE(home.joinable && home.secured && !home.needsMove);
  EXPECT_EQ(home.signal, -70);
  // Alpha is on channel 11 while the access point is on 6, so joining would move the access point.
  // A joinable network carries no `why`.
  auto alpha = find("Alpha");
  EXPECT_TRUE(alpha.joinable && alpha.needsMove && !alpha.secured);
  EXPECT_TRUE(alpha.why.empty());
  // 5500 MHz maps to channel 0, so the 5 GHz sentence is chosen and `joinable` keeps its default,
  // false.
  auto fiveG = find("Office 5G");
  EXPECT_FALSE(fiveG.joinable);
  EXPECT_EQ(fiveG.why.rfind("This network is on the 5 GHz band.", 0), 0u);
  // Channel 13 lies outside 1 to 11.
  EXPECT_FALSE(find("Far").joinable);
  EXPECT_NE(find("Far").why.find("channels 1 to 11"), std::string::npos);
  // The unreadable name is listed but cannot be joined.
  EXPECT_FALSE(find("raw\\xff").joinable);
  EXPECT_TRUE(find("Caf\xc3\xa9").joinable);
  // The list is valid JSON text (names that are not UTF-8 stay escaped).
  EXPECT_NO_THROW(json(Scan{nets, 6, ""}).dump());
}

// The own access point and every name starting with the backpack prefix are left out, so nothing
// remains. The count of zero picks a different sentence from a count of three.
TEST(Parse, ScanOfOnlyOwnAccessPointAndBackpackIsEmpty) {
  auto nets = parseScan(block("Test Field", 2437, "-30.00") + block("ExpressLRS TX Backpack", 2412, "-40.00"),
                        "Test Field", 6);
  EXPECT_TRUE(nets.empty());
  EXPECT_EQ(scanWords(0, 6),
            "The Vevaruri could not see any Wi-Fi networks from where it is. Move it closer to your router and look "
            "again.");
  EXPECT_EQ(scanWords(3, 0), "The Vevaruri can see 3 Wi-Fi networks.");
}

// The strongest backpack wins, and an equal signal keeps the earlier block. A 5 GHz frequency
// gives channel 0 and is skipped, while channel 14 is accepted. The prefix match is
// case-sensitive. A signal of "-.." does not parse as a whole number and reads as 0. A line of
// 70000 bytes stops the reading, so block B after it is never seen.
TEST(Parse, Backpack) {
  struct Case {
    std::string name, text;
    std::optional<backpack> want;
  } cases[] = {
      {"none", block("Home", 2437, "-40.00"), std::nullopt},
      {"strongest", block("ExpressLRS TX Backpack A", 2412, "-60.00") + block("ExpressLRS TX Backpack B", 2437, "-45.50"),
       backpack{"ExpressLRS TX Backpack B", 6, -45.5}},
      {"equal signal: first", block("ExpressLRS TX Backpack A", 2412, "-40.00") + block("ExpressLRS TX Backpack B", 2437, "-40.00"),
       backpack{"ExpressLRS TX Backpack A", 1, -40}},
      {"5 GHz is no candidate", block("ExpressLRS TX Backpack", 5180, "-20.00"), std::nullopt},
      {"channel 14", block("ExpressLRS TX Backpack", 2484, "-50.00"), backpack{"ExpressLRS TX Backpack", 14, -50}},
      {"case matters", block("expresslrs tx backpack", 2412, "-50.00"), std::nullopt},
      {"unreadable signal", block("ExpressLRS TX Backpack", 2412, "-.."), backpack{"ExpressLRS TX Backpack", 1, 0}},
      {"line over 64 KiB ends the reading",
       block("ExpressLRS TX Backpack A", 2412, "-60.00") + "\t" + std::string(70000, 'x') + "\n" +
           block("ExpressLRS TX Backpack B", 2412, "-10.00"),
       backpack{"ExpressLRS TX Backpack A", 1, -60}},
  };
  // A mismatch in presence stops the case before its fields are compared.
  for (const auto& c : cases) {
    auto got = parseScanForBackpack(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->SSID, c.want->SSID) << c.name;
    EXPECT_EQ(got->Channel, c.want->Channel) << c.name;
    EXPECT_EQ(got->Signal, c.want->Signal) << c.name;
  }
}

// Builds a RunResult that ran, with the given exit code and timeout flag.
TEST(Parse, ScanFailureSentences) {
  auto ran = [](int code, bool timedOut = false) {
    base::RunResult r;
    r.exitCode = code;
    r.timedOut = timedOut;
    return base::Result<base::RunResult>(r);
  };
  // A timeout is reported whatever the exit code is, here -1.
  EXPECT_EQ(scanFailureReason(ran(-1, true)),
            "it did not finish within 8s — the radio is busy serving the Vevaruri's own Wi-Fi");
  EXPECT_EQ(scanFailureReason(ran(156)),
            "the Wi-Fi interface was down when we looked. The Vevaruri brings it up and looks again");
  EXPECT_EQ(scanFailureReason(ran(240)).rfind("the radio was busy with another scan", 0), 0u);
  EXPECT_EQ(scanFailureReason(ran(255)),
            "the scan was refused (code 255). This one does not clear by itself and needs looking at");
  // An unlisted code is turned into an errno by subtracting it from 256: 256 - 161 = 95.
  EXPECT_EQ(scanFailureReason(ran(161)),
            "the scan failed with an unrecognised code 161. `iw` reports the negated errno, so this is errno 95");
  // When the program did not run, the error's own message is the sentence.
  EXPECT_EQ(scanFailureReason(base::Result<base::RunResult>(base::Error("exec: not found"))), "exec: not found");
}

// The ssid is decoded after trimming, so the escaped trailing space survives. "channel 11 (2462
// MHz)" reads its first field, 11.
TEST(Parse, APInfoLinkAndInterfaces) {
  std::string info =
      "Interface ap0\n\tifindex 4\n\twdev 0x2\n\taddr 02:00:00:00:00:aa\n\tssid Dravel\\x20Vevaruri\\x20\n"
      "\ttype AP\n\twiphy 0\n\tchannel 11 (2462 MHz), width: 20 MHz, center1: 2462 MHz\n";
  auto ai = parseAPInfo(info);
  EXPECT_EQ(ai.ssid, "Dravel Vevaruri ");
  EXPECT_EQ(ai.channel, 11);
  // Text without "type AP" yields an empty info, even though it has an ssid line.
  EXPECT_EQ(parseAPInfo("Interface ap0\n\tssid X\n\ttype managed\n").ssid, "");
  // "x6" is not a whole number, so the channel stays 0.
  EXPECT_EQ(parseAPInfo("\tssid X\n\ttype AP\n\tchannel x6\n").channel, 0);

  // "Not connected" anywhere wins over a later SSID line. "Connected" without any SSID line does
  // not count as linked.
  struct {
    std::string text;
    bool linked;
    std::string ssid;
  } links[] = {
      {"Not connected.\n", false, ""},
      {"Not connected.\n\tSSID: Home\n", false, ""},
      {"Connected to 02:00:00:00:01:01 (on wlan0)\n\tSSID: Home\n\tfreq: 2437\n", true, "Home"},
      {"Connected to x (on wlan0)\n\tSSID: Caf\\xc3\\xa9\n", true, "Caf\xc3\xa9"},
      {"Connected to x (on wlan0)\n\tfreq: 2437\n", false, ""},
  };
  for (const auto& l : links) {
    auto [linked, ssid] = parseLink(l.text);
    EXPECT_EQ(linked, l.linked) << l.text;
    EXPECT_EQ(ssid, l.ssid) << l.text;
  }

  // ap0 is never a candidate. Of several interfaces the lowest in byte order wins, so "wlan0"
  // beats "wlx00". A line with a third field is not counted.
  EXPECT_EQ(parseInterfaces("phy#0\n\tInterface ap0\n\tInterface wlan0\n"), "wlan0");
  EXPECT_EQ(parseInterfaces("phy#0\n\tInterface ap0\n"), std::nullopt);
  EXPECT_EQ(parseInterfaces("\tInterface wlx00\n\tInterface wlan0\n\tInterface ap0\n"), "wlan0");
  EXPECT_EQ(parseInterfaces("\tInterface wlan0 extra\n"), std::nullopt);
}

// The encoding is compact with ssid first. A missing channel stays 0 and fails the 1-to-11 rule,
// extra keys are ignored, and 6.5 is not an integer.
TEST(Parse, IntentForm) {
  EXPECT_EQ(encodeIntent({"Home", 6}), "{\"ssid\":\"Home\",\"channel\":6}");
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"ssid\":\"Home\",\"channel\":6}", true},
      {"{\"channel\":6,\"ssid\":\"Home\",\"extra\":1}", true},
      {"{\"ssid\":\"Home\"}", false},              // channel 0
      {"{\"ssid\":\"Home\",\"channel\":13}", false},
      {"{\"ssid\":\"\",\"channel\":6}", false},
      {"{\"ssid\":\"a\\nb\",\"channel\":6}", false},
      {"{\"ssid\":6,\"channel\":6}", false},
      {"{\"ssid\":\"Home\",\"channel\":6.5}", false},
      {"[1]", false},
      {"{\"ssid\":", false},
  };
  // Only success or failure is checked here, not the error sentence.
  for (const auto& c : cases) EXPECT_EQ(parseIntent(c.text).ok(), c.ok) << c.text;
}

TEST(Parse, BackpackNetwork) {
  EXPECT_TRUE(backpackNetwork().contains("10.0.0.200"));
  EXPECT_TRUE(backpackNetwork().contains("10.0.0.1"));
  EXPECT_FALSE(backpackNetwork().contains("10.0.1.1"));
  EXPECT_FALSE(backpackNetwork().contains("192.168.4.1"));
  EXPECT_FALSE(backpackNetwork().contains("nonsense"));
}

// With no wanted network the result is an all-empty Join. In the table, `detailStart` must begin
// the detail and `adviceHas` must occur in the advice; an empty `adviceHas` always matches.
TEST(Words, Join) {
  EXPECT_EQ(joinWords("", "", true, 6, 6, 0, true, ""), Join{});
  struct {
    std::string name, station;
    bool apUp;
    int apCh, wantCh, clients;
    bool known;
    std::string err, state, detailStart, adviceHas;
  } cases[] = {
      {"connected", "Home", true, 6, 6, 0, true, "", "connected", "The Vevaruri is on \"Home\".", ""},
      {"ap down", "", false, 0, 6, 0, false, "", "waiting", "The Vevaruri is not on \"Home\" yet.", "has to start first"},
      {"unknown clients", "", true, 1, 6, 0, false, "", "waiting", "The Vevaruri is waiting to join \"Home\".",
       "from channel 1 to channel 6"},
      {"one client", "", true, 1, 6, 1, true, "", "waiting", "The Vevaruri is waiting to join", "one device is connected"},
      {"two clients", "", true, 1, 6, 2, true, "", "waiting", "The Vevaruri is waiting to join", "2 devices are connected"},
      {"failed", "", true, 6, 6, 0, true, "exit status 4", "failed", "The Vevaruri could not join \"Home\".",
       "wrong password"},
      {"connecting", "", true, 1, 6, 0, true, "", "waiting", "Connecting to \"Home\"…", ""},
  };
  for (const auto& c : cases) {
    Join j = joinWords("Home", c.station, c.apUp, c.apCh, c.wantCh, c.clients, c.known, c.err);
    EXPECT_EQ(j.name, "Home") << c.name;
    EXPECT_EQ(j.trade, kTrade) << c.name;
    EXPECT_EQ(j.state, c.state) << c.name;
    EXPECT_EQ(j.detail.rfind(c.detailStart, 0), 0u) << c.name << ": " << j.detail;
    EXPECT_NE(j.advice.find(c.adviceHas), std::string::npos) << c.name << ": " << j.advice;
  }
  // The followable case promises that the access point will move, while channel 13 is reported as
  // a channel it cannot follow.
  auto c = radioConflictWords(6, 1, true);
  EXPECT_EQ(c.detail,
            "Your radio is on Wi-Fi channel 1 and the Vevaruri's Wi-Fi is on channel 6, so flight data cannot reach "
            "the Vevaruri.");
  EXPECT_NE(c.advice.find("it moves to channel 1 on its own"), std::string::npos);
  EXPECT_NE(radioConflictWords(6, 13, false).advice.find("cannot follow your radio to channel 13"), std::string::npos);
}

// With ordered_json, the keys come out in the order `to_json` inserts them, and the test pins that
// order. A default Join appears as five empty strings.
TEST(Words, StatusKeysInOrder) {
  json j = Status{};
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "apUp", "apName", "apChannel", "clients", "radioLinked",
                                            "radioName", "detail", "radioConflict", "diagnostic", "radioAdvice",
                                            "join"}));
  EXPECT_EQ(j["join"].dump(), "{\"name\":\"\",\"state\":\"\",\"detail\":\"\",\"advice\":\"\",\"trade\":\"\"}");
}

}  // namespace
}  // namespace netmgr
