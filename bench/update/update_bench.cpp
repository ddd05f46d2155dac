// Figures of signed updates, each beside a reference taken in the same run:
//   verify  update::Manifest::CheckPayload of a package file, beside
//           sha256sum of the same file;
//   view    GET "/api/update" with that package staged: the answer as the
//           page polls it (verification cached) beside the answer after the
//           staged files changed (verified again).
//
//   update_bench [megabytes=200] [rounds=3]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "app.h"
#include "base/process.h"
#include "httpd/testclient.h"
#include "sign.h"
#include "update.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Runs f once per round, timing each call on the steady clock, then sorts the times and returns
// the middle one; with an even count it takes the upper middle, so 4 rounds return index 2.
template <class F>
double medianSeconds(int rounds, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = steady_clock::now();
    f();
    t.push_back(duration<double>(steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int mb = argc > 1 ? std::atoi(argv[1]) : 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/update_bench.XXXXXX";
  fs::path root = mkdtemp(tmpl);
  auto key = updatesign::generate();

  // Builds mb << 20 bytes (200 gives 209715200). Each byte comes from a multiply and shift of its
  // index, so the content is not one repeated value.
  std::string payload(static_cast<size_t>(mb) << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto s = updatesign::signPayload(key, payload, updatesign::ManifestFields::of("1.0.18"));
  update::Keys keys{{key.publicBase64(), ""}};

  // Port 0 on both addresses lets the system choose free ports; app.port() reads the chosen one
  // back.
  auto cfg = base::Config::underRoot(root);
  cfg.listenAddr = "127.0.0.1:0";
  cfg.telemetryAddr = "127.0.0.1:0";
  cfg.build.updateKeys = keys.slot;
  cfg.build.updateBase = "https://updates.invalid";
  auto p = update::stagedPaths(cfg.updatesDir());
  fs::create_directories(cfg.updatesDir());
  // Writes the package, its signature and its manifest where stagedPaths puts them, so the view
  // reports a staged update.
  std::ofstream(p.pkg, std::ios::binary) << payload;
  std::ofstream(p.sig, std::ios::binary) << s.signature;
  std::ofstream(p.manifest, std::ios::binary) << s.manifest;
  // Releases the payload's memory before timing, so the large string does not stay resident during
  // the runs.
  payload.clear();
  payload.shrink_to_fit();

  // verify
  auto m = update::VerifyManifest(keys, s.manifest, s.signature, "1.0.17");
  // The manifest is checked against an older running version; on failure the message is printed
  // and the program exits with 1.
  if (!m) return std::fprintf(stderr, "%s\n", m.error().message().c_str()), 1;
  // Each round opens the package again. A failed check is printed, but its time still counts.
  double ours = medianSeconds(rounds, [&] {
    int fd = ::open(p.pkg.c_str(), O_RDONLY);
    release::FdReader r(fd);
    if (auto c = m->CheckPayload(r); !c) std::fprintf(stderr, "%s\n", c.error().message().c_str());
    ::close(fd);
  });
  base::RunSpec sum;
  sum.argv = {"sha256sum", p.pkg.string()};
  // The reference hashes the same file; its result is ignored.
  double ref = medianSeconds(rounds, [&] { (void)base::runProgram(sum); });
  // MB/s is mb over the median seconds; a ratio above 1 means CheckPayload took longer than
  // sha256sum.
  std::printf("verify %d MB: CheckPayload %.3f s (%.0f MB/s); sha256sum %.3f s (%.0f MB/s); ratio %.2f\n", mb, ours,
              mb / ours, ref, mb / ref, ours / ref);

  // view
  control::App app(cfg, base::Logger([](std::string_view) {}));
  if (auto st = app.startBackground(); !st) return std::fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
  std::ofstream(cfg.apConfigPath()) << "AP_SSID=Bench\nAP_PSK=12345678\n";
  auto setup = httpd::testing::request(app.port(), "POST", "/api/auth/setup", "Content-Type: application/json\r\n",
                                       "{\"name\":\"pilot\",\"password\":\"correct horse\"}");
  std::string cookie = setup ? setup->header("set-cookie") : "";
  // Keeps only the name=value before the first ';' and turns it into a request header line;
  // without a setup answer it is an empty Cookie header.
  cookie = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
  auto get = [&] {
    auto a = httpd::testing::request(app.port(), "GET", "/api/update", cookie, "");
    if (!a || a->status != 200 || a->body.find("\"staged\":true") == std::string::npos)
      std::fprintf(stderr, "unexpected answer: %s\n", a ? a->body.c_str() : "none");
  };
  get();  // fills the cache
  const int polls = 200;
  double cached = medianSeconds(polls, get);
  // Null times set the manifest's access and change times to now.
  double fresh = medianSeconds(rounds, [&] {
    // A new time on "staged.json" makes the next answer verify again.
    ::utimensat(AT_FDCWD, p.manifest.c_str(), nullptr, 0);
    get();
  });
  std::printf("GET /api/update with %d MB staged: cached %.3f ms; verified again %.1f ms; ratio %.0f\n", mb,
              cached * 1e3, fresh * 1e3, fresh / cached);
  fs::remove_all(root);
  return 0;
}
