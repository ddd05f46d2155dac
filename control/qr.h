// QR codes of the viewer address: a small encoder of our own (byte mode,
// error-correction level M, versions 1 to 10), its SVG form and the route
// "/api/qr".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "httpd/httpd.h"

namespace control {

class App;

// matrix is one symbol: n × n modules, row-major; used marks the modules of
// function patterns and reserved areas.
struct matrix {
  int n = 0;
  std::vector<bool> mod;
  std::vector<bool> used;
  bool dark(int row, int col) const { return mod[static_cast<size_t>(row * n + col)]; }
  bool function(int row, int col) const { return used[static_cast<size_t>(row * n + col)]; }
  void set(int row, int col, bool d) { mod[static_cast<size_t>(row * n + col)] = d; }
  void reserve(int row, int col, bool d) {
    set(row, col, d);
    used[static_cast<size_t>(row * n + col)] = true;
  }
  void placeData(const std::vector<uint8_t>& codewords);
  void writeFormat(int mask);
  void writeVersion(int version);
  int penalty() const;
};

// pickVersion answers the smallest version (1 to 10) that holds len bytes,
// or the too-long error.
base::Result<int> pickVersion(size_t len);
// qrEncodeMask builds the symbol with one mask (tests); qrEncode tries all
// eight and keeps the lowest penalty (ties keep the lower mask).
base::Result<matrix> qrEncodeMask(std::string_view data, int mask);
base::Result<matrix> qrEncode(std::string_view data);
// qrMaskOf reads the mask number back from a symbol's format information.
int qrMaskOf(const matrix& m);
// qrSVG draws the symbol of text with a quiet zone of four modules.
base::Result<std::string> qrSVG(std::string_view text);

// shareableAddress: only addresses shaped like the device's own viewer
// addresses are drawn.
bool shareableAddress(std::string_view s);
inline constexpr const char* kNotShareable = "not an address this device shares";

void hQR(App& app, httpd::Request& req, httpd::Response& res);

}  // namespace control
