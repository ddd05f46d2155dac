/*
 * Serves a single-page web app from an in-memory file list and builds its Content-Security-Policy.
 * FileTree keeps the files sorted by path, so file and isDir can binary-search; entries and sub
 * scan the whole list. Handler reads index.html once and captures a shared copy of the tree in a
 * closure. The root, and any path that is neither a file nor a directory, get that page.
 * Everything else goes to fileServer, which redirects, lists a directory, or sends bytes with a
 * type taken from the name or sniffed from the content. InlineScriptHashes hashes the bodies of
 * inline script elements, so contentSecurityPolicy can allow those scripts by hash.
 */
#include "spa/spa.h"

#include "httpd/file.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

namespace spa {

// Handler returns this text as its error, and the tests compare it character for character,
// including the start-up message of the serving program.
const char* const kIndexMissing = "index.html is missing from the embedded build — build the web app before compiling";

namespace {

// A prefix longer than s still works: substr clamps to the end of s, and the shorter result
// compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Each byte goes through unsigned char before tolower, because negative values other than EOF
  // are undefined for it.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// relativeName is the tree path of a URL path: cleaned lexically (".",
// ".." and repeated "/" resolved, a final "/" dropped), without the
// leading "/". It never climbs above the root.
std::string relativeName(std::string_view urlPath) {
  std::string p(urlPath);
  // cleanPath is given a rooted path, so a leading ".." is dropped instead of climbing;
  // "/a//b/../c/" ends as "a/c".
  if (!startsWith(p, "/")) p.insert(p.begin(), '/');
  std::string clean = httpd::cleanPath(p);
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  // The loop above keeps a lone "/", so the root is recognised here and answered as the empty
  // name.
  return clean == "/" ? std::string() : clean.substr(1);
}

// baseName answers the last segment of a URL path with trailing slashes ignored: "/_app/" gives
// "_app", while "/" gives the empty string.
std::string_view baseName(std::string_view urlPath) {
  while (urlPath.size() > 1 && urlPath.back() == '/') urlPath.remove_suffix(1);
  size_t slash = urlPath.rfind('/');
  return slash == std::string_view::npos ? urlPath : urlPath.substr(slash + 1);
}

// localRedirect answers 301 with a Location relative to the request, the
// query kept.
void localRedirect(httpd::Request& req, httpd::Response& res, std::string location) {
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  // A relative Location resolves against the request URL, so "_app/" sent from "/_app" leads to
  // "/_app/".
  res.headers().set("Location", location);
  res.status(301);
}

// htmlEscape replaces the five characters that could close an attribute value or start markup, so
// an entry name can sit both inside the quoted href and in the link text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// pathEscape percent-encodes every byte outside letters, digits, "-_.~" and "/", in upper-case
// hex; a space becomes "%20", and each byte of a multi-byte character is encoded separately.
std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, then the low nibble: byte 0x3F gives "%3F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// sniff looks only at the first 512 bytes. It checks two image signatures, then an HTML start
// after leading whitespace (compared in lower case). Then any control byte other than tab,
// newline, carriage return, form feed or escape makes the data binary; otherwise it is plain text.
std::string sniff(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  if (startsWith(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(head, "\xff\xd8\xff")) return "image/jpeg";
  size_t i = 0;
  while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
  // Fourteen characters is the length of "<!doctype html", the longer of the two prefixes tested.
  std::string start = lower(head.substr(i, 14));
  if (startsWith(start, "<!doctype html") || startsWith(start, "<html")) return "text/html; charset=utf-8";
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// serveBytes answers a file of the tree. The embedded files carry no
// modification time, so no Last-Modified is sent and If-Range never holds.
void serveBytes(httpd::Request& req, httpd::Response& res, std::string_view name, std::string_view data) {
  std::string type = contentTypeFor(name);
  // contentTypeFor answers "" only for a missing or unknown extension, and only then are the bytes
  // sniffed: "robots.txt" is found in the table, while a name such as "LICENSE" would be sniffed.
  if (type.empty()) type = sniff(data);
  httpd::serveBytes(req, res, data, std::nullopt, type);
}

// Entries arrive sorted, with "/" on subdirectories, and fileServer has already made the directory
// URL end in "/", so each relative href resolves inside this directory.
void dirList(const FileTree& tree, std::string_view dir, httpd::Response& res) {
  res.headers().set("Content-Type", "text/html; charset=utf-8");
  res.status(200);
  res.write("<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n");
  for (const auto& name : tree.entries(dir)) {
    res.write("<a href=\"" + pathEscape(name) + "\">" + htmlEscape(name) + "</a>\n");
  }
  res.write("</pre>\n");
}

void bootPage(httpd::Response& res, const std::shared_ptr<const std::string>& page) {
  res.headers().set("Content-Type", "text/html; charset=utf-8");
  // no-store makes the browser fetch the boot page fresh each time; files of the tree get no
  // Cache-Control at all.
  res.headers().set("Cache-Control", "no-store");
  res.status(200);
  res.write(*page);
}

}  // namespace

// ---- FileTree

FileTree::FileTree(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  // Every lookup binary-searches files_, so the path order must hold from construction on;
  // "_app/..." sorts before "index.html" because '_' is below the lower-case letters.
  std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

std::optional<std::string_view> FileTree::file(std::string_view path) const {
  // lower_bound lands on the first path not less than the one asked for; only an exact match is a
  // file, so a directory name or a bare prefix gives nullopt.
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it != files_.end() && it->path == path) return it->data;
  return std::nullopt;
}

bool FileTree::isDir(std::string_view path) const {
  // The root exists exactly when the tree holds at least one file.
  if (path.empty()) return !files_.empty();
  // Searching for "path/" rather than "path" keeps "_ap" from matching: the first path at or after
  // "_ap/" is "_app/immutable/...", which does not start with "_ap/".
  std::string prefix = std::string(path) + "/";
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // Because paths are sorted, if any path begins with the prefix, the first path not below the
  // prefix does.
  return it != files_.end() && startsWith(it->path, prefix);
}

std::vector<std::string> FileTree::entries(std::string_view dir) const {
  // The root has no prefix, so every path is considered.
  std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  // The set drops the repeats that several files in one subdirectory produce, and it yields the
  // names in sorted order.
  std::set<std::string> names;
  for (const auto& f : files_) {
    if (!startsWith(f.path, prefix)) continue;
    std::string_view rest = f.path.substr(prefix.size());
    size_t slash = rest.find('/');
    // Keeping the slash in the cut makes subdirectories end in "/": under "_app",
    // "immutable/entry/app.Ab12.js" yields "immutable/".
    names.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
  }
  return {names.begin(), names.end()};
}

base::Result<FileTree> FileTree::sub(std::string_view dir) const {
  // A name that is a file rather than a directory is refused as well.
  if (!isDir(dir)) return base::Error(fmt::format("open {}: file does not exist", dir));
  std::string prefix = std::string(dir) + "/";
  FileTree out;
  for (const auto& f : files_)
    if (startsWith(f.path, prefix)) out.files_.push_back({f.path.substr(prefix.size()), f.data});
  return out;
}

// Each call builds a fresh tree, copied and sorted.
FileTree embeddedTree() { return FileTree(embeddedFiles()); }

// ---- serving

std::string contentTypeFor(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // Only a dot in the last segment counts: "a.d/file" has its dot before the slash and gives "",
  // as does a name with no dot.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  // The extension keeps its dot and is lowered, so "APP.JS" finds ".js"; only the text after the
  // last dot counts, so "x.tar.gz" looks up ".gz".
  std::string ext = lower(name.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  // A linear scan of a short table; the first equal extension wins.
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "";
}

void fileServer(const FileTree& tree, httpd::Request& req, httpd::Response& res) {
  // An empty path becomes the root and a relative one is rooted, so endsWith and baseName below
  // always see a leading "/".
  std::string url = req.path.empty() ? "/" : req.path;
  if (!startsWith(url, "/")) url.insert(url.begin(), '/');
  // This check runs on the raw URL before cleaning, so "/_app/../index.html" redirects too.
  if (endsWith(url, "/index.html")) {
    localRedirect(req, res, "./");
    return;
  }
  std::string name = relativeName(url);
  if (tree.isDir(name)) {
    // A directory URL must end in "/" so relative links in its page resolve inside it; "/_app?x=1"
    // is sent to "_app/?x=1".
    if (!endsWith(url, "/")) {
      localRedirect(req, res, std::string(baseName(url)) + "/");
      return;
    }
    // The root's index is "index.html", and any other directory's is "name/index.html"; when that
    // file is present it is served, otherwise the listing is.
    std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (auto data = tree.file(index)) {
      serveBytes(req, res, index, *data);
      return;
    }
    dirList(tree, name, res);
    return;
  }
  auto data = tree.file(name);
  if (!data) {
    httpd::httpError(res, 404, "404 page not found");
    return;
  }
  // A file requested with a trailing "/" is sent one level up to its bare name: "/reader.js/"
  // becomes "../reader.js".
  if (endsWith(url, "/")) {
    localRedirect(req, res, "../" + std::string(baseName(url)));
    return;
  }
  serveBytes(req, res, name, *data);
}

base::Result<httpd::Handler> Handler(const FileTree& tree) {
  // The boot page is read once here, so a tree without it fails at construction rather than on
  // each request.
  auto index = tree.file("index.html");
  if (!index) return base::Error(kIndexMissing);
  auto page = std::make_shared<const std::string>(*index);
  // Shared ownership lets the closure be copied cheaply and outlive the FileTree passed in.
  auto files = std::make_shared<const FileTree>(tree);
  return httpd::Handler([files, page](httpd::Request& req, httpd::Response& res) {
    std::string name = relativeName(req.path);
    // relativeName answers "" for "/", "//" or "/../", so each of these gets the boot page.
    if (name.empty() || name == ".") {
      bootPage(res, page);
      return;
    }
    // A name that is neither a file nor a directory is taken as an app route, such as
    // "/console/flight/", and gets the boot page with 200 rather than 404.
    if (!files->file(name) && !files->isDir(name)) {
      bootPage(res, page);
      return;
    }
    // fileServer works out the name from req.path again and applies its own redirects, so
    // "/index.html" still redirects.
    fileServer(*files, req, res);
  });
}

base::Result<httpd::Handler> spaHandler() { return Handler(embeddedTree()); }

// ---- Content-Security-Policy

std::vector<std::string> InlineScriptHashes(std::string_view page) {
  // The function-local static runs sodium_init once, on the first call.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    // The opening tag is searched for exactly as the lower-case "<script".
    size_t open = page.find("<script", pos);
    if (open == std::string_view::npos) break;
    size_t gt = page.find('>', open);
    if (gt == std::string_view::npos) break;
    size_t close = page.find("</script>", gt + 1);
    if (close == std::string_view::npos) break;
    std::string_view tag = page.substr(open, gt + 1 - open);
    std::string_view body = page.substr(gt + 1, close - gt - 1);
    // Nine is the length of "</script>", so the next search starts after this element.
    pos = close + 9;
    // An element whose opening tag holds "src=" in any letter case is skipped, so its body gets no
    // hash.
    if (lower(tag).find("src=") != std::string::npos) continue;
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The hash covers the body byte for byte, whitespace included; one changed byte changes the
    // hash.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // The encoded-length macro counts the terminating NUL, so b64 is a C string after the call; 32
    // digest bytes give 44 characters of padded standard base64.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    out.push_back(std::string("'sha256-") + b64 + "'");
  }
  return out;
}

std::string contentSecurityPolicy(const FileTree& tree) {
  // 'self' is always allowed; each inline script of index.html adds its hash, and a tree without
  // index.html adds none.
  std::string scripts = "'self'";
  if (auto page = tree.file("index.html")) {
    for (const auto& h : InlineScriptHashes(*page)) scripts += " " + h;
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; "
         "connect-src 'self' ws: wss:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
         "form-action 'self'";
}

// Builds a new embedded tree on each call.
std::string contentSecurityPolicy() { return contentSecurityPolicy(embeddedTree()); }

}  // namespace spa
