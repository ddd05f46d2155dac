/*
 * Reads an update file as a plain TAR stream through libarchive, pulling bytes from a Reader only
 * as libarchive asks for them. readFrom takes entries strictly in order (marker, manifest,
 * signature, payload), checks each name and header size before reading its content, and stops with
 * the archive positioned at the payload's data. The returned PayloadReader shares ownership of the
 * Archive, which owns the Source, which in the bytes and fd overloads also holds the Reader, so
 * the payload stays readable after readFrom returns for as long as the underlying bytes or
 * descriptor do.
 */
#include "release/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace release {

const char* const kNotUpdateFileText = "release: this is not a Dravel update file";

namespace {

// Compared with the marker's content once trailing whitespace is trimmed.
constexpr const char* kFormatVersion = "1";
// The marker is a few bytes; an entry claiming more is not a marker.
constexpr int64_t kMarkerEntryLimit = 4096;
// Size of each pull from the Reader into Source's buffer.
constexpr size_t kBlock = 64 * 1024;

// Carries kErrNotUpdateFile, unlike the formatted messages below.
base::Error notUpdateFile() { return base::Error(kNotUpdateFileText, kErrNotUpdateFile); }

// Source feeds libarchive from a Reader.
struct Source {
  Reader* in = nullptr;
  // Type-erased owner of the Reader; null when the caller's Reader is only borrowed.
  std::shared_ptr<void> keep;  // what in lives in, when Read owns it
  // Reused on every callback, so the bytes handed to libarchive are valid only until the next
  // read.
  std::vector<char> buf = std::vector<char>(kBlock);
  std::string lastError;
};

// libarchive's read callback: the Reader's count, 0 at end of stream, or -1 with the Reader's
// message set as the archive error.
la_ssize_t onRead(struct archive* a, void* user, const void** out) {
  auto* s = static_cast<Source*>(user);
  auto r = s->in->read(s->buf.data(), s->buf.size());
  if (!r) {
    s->lastError = r.error().message();
    archive_set_error(a, EIO, "%s", s->lastError.c_str());
    return -1;
  }
  *out = s->buf.data();
  return static_cast<la_ssize_t>(*r);
}

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Archive owns the libarchive handle and the source it reads from.
struct Archive {
  std::unique_ptr<struct archive, ArchiveDeleter> a;
  std::unique_ptr<Source> src;
  // Falls back to a fixed text when libarchive has no message.
  std::string error() const {
    const char* e = archive_error_string(a.get());
    return e ? e : "unreadable archive";
  }
};

// PayloadReader streams the payload entry.
class PayloadReader : public Reader {
 public:
  // Sharing the Archive keeps the handle and its Source alive after readFrom returns.
  explicit PayloadReader(std::shared_ptr<Archive> ar) : ar_(std::move(ar)) {}
  // Reads the current entry, which readFrom leaves at the payload; 0 at the entry's end.
  base::Result<size_t> read(char* buf, size_t n) override {
    la_ssize_t got = archive_read_data(ar_->a.get(), buf, n);
    if (got < 0) return base::Error(ar_->error());
    return static_cast<size_t>(got);
  }

 private:
  std::shared_ptr<Archive> ar_;
};

enum class Next { Ok, End, Failed };

Next nextEntry(Archive& ar, struct archive_entry** e) {
  int rc = archive_read_next_header(ar.a.get(), e);
  if (rc == ARCHIVE_EOF) return Next::End;
  // Warnings and retries count as success; only FAILED and FATAL fail.
  if (rc < ARCHIVE_WARN) return Next::Failed;
  return Next::Ok;
}

// nextFailure is why the next entry could not be read.
std::string nextFailure(Archive& ar, Next n) { return n == Next::End ? "EOF" : ar.error(); }

// A missing pathname becomes "", so the name checks fail instead of touching null.
std::string entryName(struct archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  return p ? p : "";
}

// readContent reads up to limit bytes of the current entry.
base::Result<std::string> readContent(Archive& ar, int64_t limit) {
  std::string out;
  char buf[4096];
  // Never reads past limit: with limit 16, a 100-byte entry yields its first 16 bytes; a shorter
  // entry stops at its end.
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size()));
    la_ssize_t got = archive_read_data(ar.a.get(), buf, want);
    if (got < 0) return base::Error(ar.error());
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Drops trailing newlines, carriage returns and spaces, so "1\r\n" becomes "1"; leading whitespace
// is kept.
std::string trimRightMarker(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// readNamed reads the next entry, which must be called name and be at
// most limit bytes long.
base::Result<std::string> readNamed(Archive& ar, const char* name, int64_t limit) {
  struct archive_entry* e = nullptr;
  if (Next n = nextEntry(ar, &e); n != Next::Ok)
    return base::errorf("release: this file is missing {}: {}", name, nextFailure(ar, n));
  std::string found = entryName(e);
  if (found != name)
    return base::errorf("release: expected \"{}\", found \"{}\" — the file is not in the order a Dravel update file uses",
                        name, found);
  // A header size is checked before any content is read; readContent still caps the read at limit.
  int64_t size = archive_entry_size(e);
  if (size > limit)
    return base::errorf("release: {} is {} bytes, which is far larger than any real one; refusing to read it", name,
                        size);
  return readContent(ar, limit);
}

}  // namespace

base::Result<size_t> BufferReader::read(char* buf, size_t n) {
  // off_ never passes data_.size(), so k is 0 at the end and the reader answers 0.
  size_t k = std::min(n, data_.size() - off_);
  std::memcpy(buf, data_.data() + off_, k);
  off_ += k;
  return k;
}

base::Result<size_t> FdReader::read(char* buf, size_t n) {
  for (;;) {
    // Retries on EINTR; 0 means end of file.
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::Error(std::strerror(errno));
  }
}

namespace {

base::Result<Container> readFrom(Reader& in, std::shared_ptr<void> keep) {
  // Shared so the PayloadReader can co-own it past this function.
  auto ar = std::make_shared<Archive>();
  ar->a.reset(archive_read_new());
  if (!ar->a) return base::Error("release: out of memory");
  ar->src = std::make_unique<Source>();
  ar->src->in = &in;
  ar->src->keep = std::move(keep);
  // Plain TAR only (ustar, PAX, GNU); no compression.
  archive_read_support_format_tar(ar->a.get());
  archive_read_support_format_gnutar(ar->a.get());
  archive_read_support_filter_none(ar->a.get());
  // Any failure to open reports the file as not an update file.
  if (archive_read_open(ar->a.get(), ar->src.get(), nullptr, onRead, nullptr) != ARCHIVE_OK) return notUpdateFile();

  // 1. The format marker.
  struct archive_entry* e = nullptr;
  // A missing first entry, a wrong name or a header above 4096 bytes all give the same
  // not-an-update-file error.
  if (nextEntry(*ar, &e) != Next::Ok || entryName(e) != "dravel-update" || archive_entry_size(e) > kMarkerEntryLimit)
    return notUpdateFile();
  auto marker = readContent(*ar, 16);
  if (!marker) return notUpdateFile();
  std::string version = trimRightMarker(*marker);
  if (version != kFormatVersion)
    return base::errorf(
        "release: this update file is format version \"{}\"; this program understands \"{}\". Use a matching version "
        "of the tools",
        version, kFormatVersion);

  // 2. Manifest and signature.
  Container c;
  auto m = readNamed(*ar, "manifest.json", kManifestLimit);
  if (!m) return m.error();
  c.Manifest = std::move(*m);
  auto s = readNamed(*ar, "manifest.sig", kSignatureLimit);
  if (!s) return s.error();
  c.Signature = std::move(*s);
  // 3.
  if (c.Signature.size() != kSignatureSize)
    return base::errorf("release: the signature in this file is {} bytes, want {} — the file is damaged",
                        c.Signature.size(), kSignatureSize);
  // 4. The payload, left to be streamed.
  if (Next n = nextEntry(*ar, &e); n != Next::Ok)
    return base::errorf("release: this file has no payload: {}", nextFailure(*ar, n));
  if (std::string name = entryName(e); name != "payload")
    return base::errorf("release: expected \"payload\" after the signature, found \"{}\"", name);
  c.PayloadSize = archive_entry_size(e);
  // readFrom's own Archive pointer goes at return, leaving the PayloadReader as its owner.
  c.Payload = std::make_unique<PayloadReader>(ar);
  return c;
}

}  // namespace

// The caller's Reader is only borrowed, so nothing is kept alive for it.
base::Result<Container> Read(Reader& in) { return readFrom(in, nullptr); }

base::Result<Container> Read(std::string_view bytes) {
  auto r = std::make_shared<BufferReader>(bytes);
  // The Reader reference is taken first; r itself goes in as the owner, so the BufferReader lives
  // as long as the archive.
  Reader& ref = *r;
  return readFrom(ref, r);
}

// The descriptor is not closed here and must stay open while the payload is read.
base::Result<Container> ReadFd(int fd) {
  auto r = std::make_shared<FdReader>(fd);
  Reader& ref = *r;
  return readFrom(ref, r);
}

}  // namespace release
