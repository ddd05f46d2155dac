// The update file the owner uploads: a TAR archive whose first four entries
// are the format marker "dravel-update", "manifest.json", "manifest.sig"
// and "payload". Read checks the layout and the size of every entry before
// it reads the entry, and leaves the payload to be streamed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace release {

// Reader is a byte stream: read answers up to n bytes, 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
};

// BufferReader reads bytes held elsewhere (which must outlive it).
class BufferReader : public Reader {
 public:
  explicit BufferReader(std::string_view data) : data_(data) {}
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t off_ = 0;
};

// FdReader reads an open file descriptor from its current offset; it does
// not close it.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Error codes.
inline constexpr int kErrNotUpdateFile = 2601;
extern const char* const kNotUpdateFileText;  // "release: this is not a Dravel update file"

inline constexpr int64_t kManifestLimit = 65536;
inline constexpr int64_t kSignatureLimit = 64;
inline constexpr size_t kSignatureSize = 64;

struct Container {
  std::string Manifest;   // the manifest bytes as signed
  std::string Signature;  // 64 bytes
  // The payload entry, positioned at its start; valid while the source
  // the file is read from stays open.
  std::unique_ptr<Reader> Payload;
  int64_t PayloadSize = 0;  // the payload entry's header size
};

// Read reads an update file from in, which must outlive the container's
// payload reader.
base::Result<Container> Read(Reader& in);
base::Result<Container> Read(std::string_view bytes);  // bytes must outlive the payload reader
base::Result<Container> ReadFd(int fd);

}  // namespace release
