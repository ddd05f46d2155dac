/*
 * Reads the brand name from a KEY=VALUE config file into the App, and serves the current name as a
 * small JSON object.
 */
#include "app.h"
#include "base/files.h"
#include "httpbody.h"

namespace control {

// Scans every line and lets the last BRAND_NAME line win; without one, the passed-in brand comes
// back unchanged. For example, `BRAND_NAME = "Sky"` gives Sky once spaces and the outer quote
// characters are stripped, while a value made only of quotes clears the brand.
std::string parseBrandFile(const std::string& text, std::string brand) {
  if (text.empty()) return brand;
  size_t pos = 0;
  // Using `<=` lets a last line without a newline be read; after that line pos becomes size + 1,
  // which ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (base::trimSpace(line.substr(0, eq)) != "BRAND_NAME") continue;
    std::string v = base::trimSpace(line.substr(eq + 1));
    size_t b = v.find_first_not_of("\"'");
    if (b == std::string::npos) {
      brand.clear();
      continue;
    }
    size_t e = v.find_last_not_of("\"'");
    brand = v.substr(b, e - b + 1);
  }
  return brand;
}

// If nothing is read, the current brandName is kept, because an empty text returns the brand it
// was given.
void loadBrand(App& app) { app.brandName = parseBrandFile(base::readTrim(app.cfg.brandConfPath()), app.brandName); }

void hBrand(App& app, httpd::Request&, httpd::Response& res) { writeJSON(res, json{{"brand", app.brandName}}); }

}  // namespace control
