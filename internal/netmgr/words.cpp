// The sentences the console shows about the Wi-Fi, and the JSON forms.
#include <fmt/format.h>

#include "netmgr/netmgr.h"

namespace netmgr {

// Every Join that names a network gets this as its trade text, whatever its state, so the cost of
// joining always appears beside it.
const char* const kTrade =
    "While the Vevaruri is on your Wi-Fi it cannot receive flight data from your radio. It has one Wi-Fi radio, and "
    "that radio can be on your Wi-Fi or on your ExpressLRS radio — not both at once. Everything else keeps working: "
    "the live picture, recording, and the Vevaruri's own Wi-Fi. Leave the network before you fly and flight data "
    "comes back on its own.";

// Every field is written, empty ones included, so readers see the same keys in every state.
void to_json(json& j, const Join& v) {
  j = json::object();
  j["name"] = v.name;
  j["state"] = v.state;
  j["detail"] = v.detail;
  j["advice"] = v.advice;
  j["trade"] = v.trade;
}

void to_json(json& j, const Status& v) {
  j = json::object();
  j["mode"] = v.mode;
  j["apUp"] = v.apUp;
  j["apName"] = v.apName;
  j["apChannel"] = v.apChannel;
  j["clients"] = v.clients;
  j["radioLinked"] = v.radioLinked;
  j["radioName"] = v.radioName;
  j["detail"] = v.detail;
  j["radioConflict"] = v.radioConflict;
  j["diagnostic"] = v.diagnostic;
  j["radioAdvice"] = v.radioAdvice;
  // The nested join object is written through the Join overload above.
  j["join"] = v.join;
}

void to_json(json& j, const Network& v) {
  j = json::object();
  j["ssid"] = v.ssid;
  j["channel"] = v.channel;
  // A whole-number signal is written as a JSON integer and any other value as a floating-point
  // number: -62.0 becomes -62, while -61.5 stays -61.5.
  if (v.signal == static_cast<double>(static_cast<long long>(v.signal)))
    j["signal"] = static_cast<long long>(v.signal);
  else
    j["signal"] = v.signal;
  j["secured"] = v.secured;
  j["joinable"] = v.joinable;
  j["why"] = v.why;
  j["needsMove"] = v.needsMove;
}

void to_json(json& j, const Scan& v) {
  j = json::object();
  // networks starts as an empty array, so a scan with no results still writes a list rather than
  // null.
  j["networks"] = json::array();
  for (const auto& n : v.networks) j["networks"].push_back(n);
  j["apChannel"] = v.apChannel;
  j["detail"] = v.detail;
}

// Builds state, detail and advice for the requested network. The branches are checked in order:
// being on the network wins, a stopped access point comes next, and a blocked channel move is
// reported as waiting even when joinError is set. Only after those checks does a join error show
// as failed.
Join joinWords(const std::string& want, const std::string& station, bool apUp, int apChannel, int wantChannel,
               int clients, bool clientsKnown, const std::string& joinError) {
  Join j;
  // With no requested network the Join stays at its defaults, so name, trade and state are empty.
  if (want.empty()) return j;
  j.name = want;
  j.trade = kTrade;
  std::string q = quote(want);
  // This is a variable rather than a literal, so it goes through fmt::runtime. The first
  // placeholder takes apChannel and the second wantChannel.
  const char* moveIntro =
      "Joining it means moving the Vevaruri's own Wi-Fi from channel {} to channel {}, because the Vevaruri has one "
      "radio and both have to be on the same channel. ";
  // Zero means an unknown channel, so a move counts only when both channels are known and differ:
  // an access point on 6 and a network on 11 differ, but an access point on 0 does not.
  bool channelsDiffer = apChannel != 0 && wantChannel != 0 && apChannel != wantChannel;
  if (station == want) {
    j.state = "connected";
    j.detail = fmt::format("The Vevaruri is on {}.", q);
  } else if (!apUp) {
    j.state = "waiting";
    j.detail = fmt::format("The Vevaruri is not on {} yet.", q);
    j.advice =
        "Its own Wi-Fi is not running, and that has to start first. The Vevaruri keeps trying; see System → Power if "
        "it will not start at all.";
  } else if (channelsDiffer && !clientsKnown) {
    j.state = "waiting";
    j.detail = fmt::format("The Vevaruri is waiting to join {}.", q);
    j.advice = fmt::format(fmt::runtime(moveIntro), apChannel, wantChannel) +
               "Right now the Vevaruri cannot tell whether anyone is connected to its own Wi-Fi, so it is waiting "
               "rather than risk cutting somebody off.";
  } else if (channelsDiffer && clients > 0) {
    j.state = "waiting";
    j.detail = fmt::format("The Vevaruri is waiting to join {}.", q);
    // One client reads "one device is"; three read "3 devices are".
    std::string who = clients == 1 ? std::string("one device is") : fmt::format("{} devices are", clients);
    j.advice = fmt::format(fmt::runtime(moveIntro), apChannel, wantChannel) +
               fmt::format(
                   "Moving it disconnects whoever is on it, and {} connected right now, so the Vevaruri will not do "
                   "it. Disconnect them — including this phone or tablet, if you are on the Vevaruri's Wi-Fi — and it "
                   "joins within about half a minute. Its own Wi-Fi comes straight back with the same name and "
                   "password, so everything reconnects by itself.",
                   who);
  } else if (!joinError.empty()) {
    j.state = "failed";
    j.detail = fmt::format("The Vevaruri could not join {}.", q);
    j.advice =
        "The usual reason is the wrong password — type it again. If the network has been switched off or renamed, "
        "look for it again and pick it from the list.";
  } else {
    j.state = "waiting";
    j.detail = fmt::format("Connecting to {}…", q);
  }
  return j;
}

ConflictWords radioConflictWords(int apChannel, int radioChannel, bool followable) {
  ConflictWords w;
  w.detail = fmt::format(
      "Your radio is on Wi-Fi channel {} and the Vevaruri's Wi-Fi is on channel {}, so flight data cannot reach the "
      "Vevaruri.",
      radioChannel, apChannel);
  // followable selects advice that lets the access point move to the radio's channel once nobody
  // is connected. Otherwise the radio itself has to be moved into channels 1 to 11.
  if (followable) {
    w.advice = fmt::format(
        "The Vevaruri has one Wi-Fi radio, so it cannot be on channel {} and on your radio's channel at the same "
        "time. It will not switch by itself while anyone is connected to its Wi-Fi, because that would cut off "
        "whoever is watching. Disconnect the phones and tablets from the Vevaruri's Wi-Fi and wait about half a "
        "minute: it moves to channel {} on its own, and everyone can join again. If your radio lets you choose its "
        "Wi-Fi channel, setting that to {} works too and nobody has to disconnect.",
        apChannel, radioChannel, apChannel);
  } else {
    w.advice = fmt::format(
        "The Vevaruri only uses Wi-Fi channels 1 to 11, because those work everywhere in the world, so it cannot "
        "follow your radio to channel {}. Put your radio's Wi-Fi on a channel between 1 and 11 and the Vevaruri will "
        "pick it up.",
        radioChannel);
  }
  return w;
}

std::string scanWords(size_t count, int apChannel) {
  // An empty scan gets its own sentence, whatever apChannel is.
  if (count == 0)
    return "The Vevaruri could not see any Wi-Fi networks from where it is. Move it closer to your router and look "
           "again.";
  // An apChannel of zero means no known access point channel, so the sentence about channels is
  // left out.
  if (apChannel == 0) return fmt::format("The Vevaruri can see {} Wi-Fi networks.", count);
  return fmt::format(
      "The Vevaruri can see {} Wi-Fi networks. It has one Wi-Fi radio, so joining a network that is not on channel "
      "{} — the channel its own Wi-Fi is using — means moving its own Wi-Fi to match, and it will only do that when "
      "nobody is connected to it.",
      count, apChannel);
}

}  // namespace netmgr
