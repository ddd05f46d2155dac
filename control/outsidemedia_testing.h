// Test helpers for files that come from outside the device: a manifest that
// points at another file, a watch that tells whether a file was opened, and
// real small pictures.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/process.h"

namespace control::testing {

// manifestPointingAt is a DASH manifest whose only segment is target. With
// disguise "ts" its leading XML comment puts 0x47 at offsets 4, 196 and 388,
// the marks of a transport stream with 192-byte packets; with "" it is a
// plain manifest.
inline std::string manifestPointingAt(const std::filesystem::path& target, const std::string& disguise) {
  std::string comment = "<!--" + std::string(400, 'x') + "-->\n";
  if (disguise == "ts")
    for (size_t at : {4, 196, 388}) comment[at] = 0x47;
  return (disguise.empty() ? std::string() : comment) +
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" "
         "type=\"static\" mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\"><Period>"
         "<AdaptationSet mimeType=\"video/mp4\"><Representation id=\"1\" bandwidth=\"100000\">"
         "<BaseURL>file://" +
         target.string() + "</BaseURL><SegmentBase/></Representation></AdaptationSet></Period></MPD>\n";
}

// OpenWatch notes every open of one file (inotify); opened() answers
// whether it was opened since the watch began or since the last call.
// The kernel queues the event when the open happens, so once the program
// that might have opened it has ended, the answer is complete.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& file) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0) << "inotify: " << errno;
    if (fd_ >= 0) {
      EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_OPEN), 0) << file << ": " << errno;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool opened() {
    bool any = false;
    alignas(inotify_event) char buf[4096];
    while (fd_ >= 0 && ::read(fd_, buf, sizeof buf) > 0) any = true;
    return any;
  }

 private:
  int fd_ = -1;
};

// plainProbeFollows runs ffprobe the way it runs by default (the format
// guessed from the content) on file and answers whether it found a video
// stream and opened target to do so: the proof that a fixture would leak
// target to a tool left to guess.
inline bool plainProbeFollows(const std::filesystem::path& file, const std::filesystem::path& target) {
  OpenWatch watch(target);
  base::RunSpec run;
  run.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_type", "-of",
              "csv=p=0", file.string()};
  run.timeout = std::chrono::seconds(60);
  auto r = base::runProgram(run);
  return r && r->success() && r->out.find("video") != std::string::npos && watch.opened();
}

// madePicture is one real still picture that ffmpeg makes from a lavfi
// source (e.g. "testsrc2=s=64x48"), encoded with codec ("png", "mjpeg").
inline std::string madePicture(const std::string& source, const std::string& codec) {
  base::RunSpec run;
  run.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source,
              "-frames:v", "1", "-c:v", codec, "-f", "image2pipe", "pipe:1"};
  run.timeout = std::chrono::seconds(120);
  auto r = base::runProgram(run);
  EXPECT_TRUE(r && r->success() && !r->out.empty()) << source << ": " << (r ? r->err : r.error().message());
  return r && r->success() ? r->out : "";
}

}  // namespace control::testing
