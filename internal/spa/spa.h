// Serving the web app: the build tree carried inside the program, a handler
// that answers files of the tree and the boot page for every other address,
// and the Content-Security-Policy computed from the boot page.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "httpd/httpd.h"
#include "web/embedded.h"

namespace spa {

extern const char* const kIndexMissing;  // "index.html is missing from the embedded build — ..."

// FileTree is a read-only tree of files held in memory (the embedded build,
// or a list made by a test). Paths are relative, "/"-separated, without a
// leading "/"; directories exist implicitly through the files below them.
class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(std::span<const EmbeddedFile> files);

  // file answers the bytes of a file; nullopt for a directory or nothing.
  std::optional<std::string_view> file(std::string_view path) const;
  // isDir answers whether a directory of that name holds any file ("" is
  // the root of a tree that holds any file).
  bool isDir(std::string_view path) const;
  // entries lists the names directly inside a directory, sorted, with a
  // final "/" on subdirectories.
  std::vector<std::string> entries(std::string_view dir) const;
  // sub is the tree below a directory; an error when there is none.
  base::Result<FileTree> sub(std::string_view dir) const;

  size_t size() const { return files_.size(); }

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path
};

// embeddedTree is the web app's build tree compiled into the program.
FileTree embeddedTree();

// Handler answers every request: a file of the tree through the static file
// server, anything else with the boot page ("index.html", held in memory).
// The error reads kIndexMissing when the tree has no "index.html".
base::Result<httpd::Handler> Handler(const FileTree& tree);

// spaHandler is the handler for "/" over the embedded build.
base::Result<httpd::Handler> spaHandler();

// fileServer answers a request for a path of the tree as a standard static
// file server: content type from the name, single ranges, a directory's
// listing, "/index.html" redirected to "./", 404 for what is not there.
void fileServer(const FileTree& tree, httpd::Request& req, httpd::Response& res);

// InlineScriptHashes answers the CSP sources "'sha256-...'" of the page's
// inline scripts, in document order.
std::vector<std::string> InlineScriptHashes(std::string_view page);

// contentSecurityPolicy builds the policy from the tree's boot page; a tree
// without one gives "'self'" alone for scripts.
std::string contentSecurityPolicy(const FileTree& tree);
// The policy of the embedded build.
std::string contentSecurityPolicy();

// contentTypeFor answers the Content-Type of a file by its name ("" when
// the name says nothing).
std::string contentTypeFor(std::string_view name);

}  // namespace spa
