// GyroFlow project files (format version 3).
#include <charconv>
#include <cmath>

#include "base/files.h"
#include "base/text.h"
#include "clips/clips.h"

namespace clips {

namespace {

// Floats are held in the tree as JSON floats and integers as JSON
// integers; write() tells them apart.
json f(double v) { return json(static_cast<double>(v)); }

// Starts a new line, indented two spaces per depth level.
void indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// write emits the tree indented with two spaces, every array and object
// element on its own line, floats through gfFloat.
void write(std::string& out, const json& v, int depth) {
  switch (v.type()) {
    case json::value_t::object: {
      // Empty containers stay on one line as {} or [].
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        indent(out, depth + 1);
        // Keys are dumped as JSON strings (invalid UTF-8 replaced) and then passed through the
        // same escaping as string values.
        out += base::escapeJSONHTML(json(k).dump(-1, ' ', false, json::error_handler_t::replace));
        out += ": ";
        write(out, e, depth + 1);
      }
      indent(out, depth);
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        indent(out, depth + 1);
        write(out, e, depth + 1);
      }
      indent(out, depth);
      out.push_back(']');
      return;
    }
    // Floats go through gfFloat, so f(1) prints as 1.0 while values stored as integers print
    // without a fraction.
    case json::value_t::number_float:
      out += gfFloat(v.get<double>());
      return;
    case json::value_t::string:
      out += base::escapeJSONHTML(v.dump(-1, ' ', false, json::error_handler_t::replace));
      return;
    // Integers, booleans and null use the library's own dump.
    default:
      out += v.dump();
  }
}

// Negative times clamp to 0, and the rest round to the nearest millisecond, so 2.5 s gives 2500.
int64_t roundMs(double sec) {
  if (sec < 0) sec = 0;
  return static_cast<int64_t>(std::llround(sec * 1000));
}

}  // namespace

std::string gfFloat(double v) {
  // 400 chars hold the longest fixed form of a finite double, with about 309 integer digits.
  char buf[400];
  // Shortest form that reads back as the same value, never with an
  // exponent (a shortest form such as 1e-05 is not followed by ".0").
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // On a conversion error, s is left empty and falls to "0.0".
  std::string s(buf, r.ec == std::errc() ? r.ptr : buf);
  if (s.empty() || !std::isfinite(v)) return "0.0";
  // Whole values gain ".0": 1 becomes "1.0", while 0.5 stays "0.5".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string fileURL(std::string_view path) {
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  size_t lead = p.find_first_not_of('/');
  p = lead == std::string::npos ? "" : p.substr(lead);
  static const std::string_view keep = "-_.~$&+,/:;=@";
  std::string out = "file:///";
  for (unsigned char c : p) {
    if (std::isalnum(c) && c < 0x80) out.push_back(static_cast<char>(c));
    else if (keep.find(static_cast<char>(c)) != std::string_view::npos) out.push_back(static_cast<char>(c));
    else {
      static const char* hex = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

base::Result<std::string> Project(const std::string& videoPath, double inSec, double outSec,
                                  const std::optional<VideoInfo>& info) {
  if (base::trimSpace(videoPath).empty()) return base::Error("no video path for the project");
  // The negated comparison also rejects NaN points.
  if (!(inSec < outSec)) return base::Error(kOutAfterIn);
  json p = json::object();
  p["title"] = "Gyroflow data file";
  p["version"] = 3;
  p["videofile"] = videoPath;
  // One trim range, an [in, out] pair in whole milliseconds.
  p["trim_ranges_ms"] = json::array({json::array({roundMs(inSec), roundMs(outSec)})});
  json stab = json::object();
  stab["fov"] = f(1);
  stab["method"] = "Default";
  stab["smoothing_params"] = json::array({json{{"name", "smoothness"}, {"value", f(0.5)}},
                                          json{{"name", "max_smoothness"}, {"value", f(1)}}});
  stab["adaptive_zoom_window"] = f(4);
  stab["adaptive_zoom_center_offset"] = json::array({f(0), f(0)});
  stab["adaptive_zoom_method"] = 1;
  stab["additional_rotation"] = json::array({f(0), f(0), f(0)});
  stab["additional_translation"] = json::array({f(0), f(0), f(0)});
  stab["lens_correction_amount"] = f(1);
  stab["horizon_lock_amount"] = f(0);
  stab["horizon_lock_roll"] = f(0);
  stab["use_gravity_vectors"] = false;
  stab["video_speed"] = f(1);
  stab["video_speed_affects_smoothing"] = true;
  stab["video_speed_affects_zooming"] = true;
  stab["video_speed_affects_zooming_limit"] = true;
  stab["max_zoom"] = f(130);
  stab["max_zoom_iterations"] = 5;
  p["stabilization"] = std::move(stab);
  p["background_color"] = json::array({f(0), f(0), f(0), f(0)});
  p["background_mode"] = 0;
  p["background_margin"] = f(0);
  p["background_margin_feather"] = f(0);
  p["light_refraction_coefficient"] = f(1);
  // Without video info, gyro_source and video_info are omitted entirely.
  if (info) {
    p["gyro_source"] = json{{"filepath", fileURL(videoPath)}};
    // The rotation, fps and duration are forced to floats through f; the other values keep the
    // types they have in VideoInfo.
    p["video_info"] = json{{"width", info->Width},         {"height", info->Height},
                           {"rotation", f(0)},             {"num_frames", info->NumFrames},
                           {"fps", f(info->FPS)},          {"duration_ms", f(info->DurationMs)}};
  }
  json out = json::object();
  out["codec"] = "H.264/AVC";
  out["codec_options"] = "";
  out["bitrate"] = f(100);
  out["use_gpu"] = true;
  out["audio"] = true;
  out["pixel_format"] = "";
  out["encoder_options"] = "";
  out["keyframe_distance"] = f(1);
  out["preserve_other_tracks"] = false;
  out["pad_with_black"] = false;
  out["export_trims_separately"] = false;
  out["audio_codec"] = "AAC";
  out["interpolation"] = "Lanczos4";
  p["output"] = std::move(out);
  std::string text;
  // Uses write rather than dump so floats get gfFloat's form and every element sits on its own
  // line.
  write(text, p, 0);
  return text;
}

}  // namespace clips
