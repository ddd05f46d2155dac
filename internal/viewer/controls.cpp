// The pilot-facing wording of the five capabilities, shown on the console's
// viewer-access page.
#include "viewer/viewer.h"

namespace viewer {

namespace {

// Shared title for the "invited" state of every control below, so the wording is the same for all
// five capabilities.
const char* const kCodeOnlyTitle = "Invited — people you give a code to";
// Set as the not-yet note on the library, photo and request controls. toJSON sends it only when it
// is non-empty, so watch and telemetry carry no such note.
const char* const kNotYet =
    "Not built yet. It is listed here so you can see what is coming — until it works, nothing is shared and the "
    "switch stays off.";

}  // namespace

// Builds the page's controls anew on each call, always in the order watch, telemetry, library,
// photo, request. Each control is filled by position: capability name, title, what it does, why it
// matters, the live flag, the not-yet note, the invariant note, then its states. Every control
// lists the same three states, off, open and invited, in that order.
std::vector<Control> Controls() {
  std::vector<Control> out;
  // Both notes are empty strings here, so toJSON leaves them out of this control's JSON.
  out.push_back(Control{
      "watch",
      "Watch the flight",
      "Whether the people around you can see the live picture on their own phones.",
      "Some jobs are private even to the people standing there.",
      true,
      "",
      "",
      {
          {"off", "Off — just you",
           "Anyone who opens the link sees your waiting message instead of the flight. Your goggles, your recording "
           "and your streaming destinations are untouched — this only changes the link."},
          {"open", "Open — anyone here",
           "Anyone who can reach the Vevaruri can watch. Nothing to type, no code to hand out. This is the usual "
           "choice at an event."},
          {"invited", kCodeOnlyTitle,
           "Only someone who enters a code you handed out can watch. Everyone else sees your waiting message."},
      },
  });
  out.push_back(Control{
      "telemetry",
      "Flight data beside the picture",
      "Speed, height, battery and signal, shown to the people watching.",
      "A client may be happy for people to watch the flight and not happy for them to read the flight data.",
      true,
      "",
      "",
      {
          {"off", "Off — picture only",
           "Viewers see the flight and nothing else. You still see everything on Flight View."},
          {"open", "Open — anyone watching", "Everyone watching sees the flight data alongside the picture."},
          {"invited", kCodeOnlyTitle,
           "Only someone who enters a code sees the flight data. Everyone else still sees the picture."},
      },
  });
  // This control fills both notes: it is listed before it works, and its invariant text is shown
  // whatever state the pilot picks.
  out.push_back(Control{
      "library",
      "Look back through your footage",
      "Letting viewers scroll through flights you have already recorded and mark the moments they want.",
      "It is how a client picks their own shots instead of describing them to you afterwards.",
      true,
      kNotYet,
      "Nobody watching can ever download a video. That is built into the Vevaruri, it is not a setting, and nothing "
      "you choose here changes it.",
      {
          {"off", "Off — your footage is yours", "Nobody but you can see what you have recorded."},
          {"open", "Open — anyone here", "Anyone watching can look back through your recordings and mark clips they want."},
          {"invited", kCodeOnlyTitle,
           "Only someone who enters a code can look back through your recordings. This is the one to use when a "
           "paying client should see the footage and the crowd should not."},
      },
  });
  out.push_back(Control{
      "photo",
      "Save a photo of the picture",
      "A button that keeps the frame on screen as a photo, live or while looking back through your footage.",
      "Someone sees themselves, or their aircraft, or their family, and wants that one moment — without asking you "
      "for the whole clip.",
      true,
      kNotYet,
      "This saves a photo, never a video. Nobody watching can download a recording, whatever you choose here.",
      {
          {"off", "Off — no photos", "Nobody watching can save a picture. You can still take them yourself."},
          {"open", "Open — anyone here", "Anyone watching can save the moment they are looking at."},
          {"invited", kCodeOnlyTitle,
           "Only someone who enters a code can save photos. Use this when a paying client should be able to keep "
           "stills and the crowd should not."},
      },
  });
  out.push_back(Control{
      "request",
      "Ask for a clip while watching",
      "Start and stop buttons a viewer presses live, to mark a moment they would like a copy of.",
      "It catches the shot at the moment it happens, instead of someone trying to describe it to you later.",
      true,
      kNotYet,
      "",
      {
          {"off", "Off — nobody can ask",
           "Viewers watch and nothing else. Requests still reach you the way they do now — you enter them yourself."},
          {"open", "Open — anyone here",
           "Anyone watching can mark a moment. You see every request on Media Library and decide what to do with it."},
          {"invited", kCodeOnlyTitle, "Only someone who enters a code can mark a moment."},
      },
  });
  // The caller owns the returned vector. Nothing here is kept between calls.
  return out;
}

// Turns one control into JSON for the viewer-access page. An empty notYet or invariant is left out
// rather than sent as an empty string, so a reader can test for the key. The states array keeps
// the order Controls gave them, each as state, title and consequence.
json toJSON(const Control& c) {
  json j;
  j["capability"] = c.capability;
  j["title"] = c.title;
  j["what"] = c.what;
  j["why"] = c.why;
  j["live"] = c.live;
  if (!c.notYet.empty()) j["notYet"] = c.notYet;
  if (!c.invariant.empty()) j["invariant"] = c.invariant;
  json states = json::array();
  for (const auto& s : c.states) states.push_back(json{{"state", s.state}, {"title", s.title}, {"consequence", s.consequence}});
  j["states"] = std::move(states);
  return j;
}

}  // namespace viewer
