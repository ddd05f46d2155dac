/*
 * Encodes text as a QR code in byte mode at error-correction level M, versions 1 to 10, and serves
 * it as SVG. pickVersion chooses the smallest version that fits. encodeData builds the codewords,
 * interleave adds Reed-Solomon codewords from rsEncode and mixes the blocks, buildMatrix lays out
 * the function patterns, and symbol places the data, applies a mask and writes the format and
 * version bits. qrEncode tries all eight masks and keeps the lowest penalty, and qrMaskOf reads
 * the mask back out of a finished symbol. hQR only encodes addresses that shareableAddress
 * accepts.
 */
#include "qr.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "app.h"
#include "httpbody.h"

namespace control {

namespace {

// ecBlocks: the error-correction characteristics of level M, versions 1 to 10.
struct ecBlocks {
  // For each version, totalData equals g1Blocks·g1Data + g2Blocks·g2Data, and each block gets
  // ecPerBlk codewords; for version 8 that is 2·38 + 2·39 = 154.
  int totalData, ecPerBlk, g1Blocks, g1Data, g2Blocks, g2Data;
};

// Indexed by version; entry 0 is an unused placeholder so that kBlocks[v] needs no offset.
constexpr std::array<ecBlocks, 11> kBlocks = {{
    {0, 0, 0, 0, 0, 0},
    {16, 10, 1, 16, 0, 0},
    {28, 16, 1, 28, 0, 0},
    {44, 26, 1, 44, 0, 0},
    {64, 18, 2, 32, 0, 0},
    {86, 24, 2, 43, 0, 0},
    {108, 16, 4, 27, 0, 0},
    {124, 18, 4, 31, 0, 0},
    {154, 22, 2, 38, 2, 39},
    {182, 22, 3, 36, 2, 37},
    {216, 26, 4, 43, 1, 44},
}};

// Centre coordinates of the alignment patterns.
const std::array<std::vector<int>, 11> kAlign = {{
    {},
    {},
    {6, 18},
    {6, 22},
    {6, 26},
    {6, 30},
    {6, 34},
    {6, 22, 38},
    {6, 24, 42},
    {6, 26, 46},
    {6, 28, 50},
}};

constexpr int kMaxVersion = 10;

// GF(256) with x^8 + x^4 + x^3 + x^2 + 1 and generator 2.
struct galois {
  // exp is filled twice over, so mul can index log[a] + log[b] (at most 254 + 254 = 508) without
  // reducing modulo 255.
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  galois() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[static_cast<size_t>(i)] = static_cast<uint8_t>(x);
      log[static_cast<size_t>(x)] = i;
      x <<= 1;
      // When the shift carries into bit 8, XOR with the field polynomial brings x back below 256.
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[static_cast<size_t>(i)] = exp[static_cast<size_t>(i - 255)];
  }
  uint8_t mul(uint8_t a, uint8_t b) const {
    // Zero has no logarithm (log[0] is never written), so it is answered before the table lookup.
    if (a == 0 || b == 0) return 0;
    return exp[static_cast<size_t>(log[a] + log[b])];
  }
};

const galois kGF;

// rsEncode answers the e error-correction codewords of one block: the
// remainder of data(x)·x^e divided by (x − α^0)…(x − α^(e−1)).
std::vector<uint8_t> rsEncode(const std::vector<uint8_t>& data, int e) {
  // Generator coefficients, highest degree first (the leading 1 left out).
  std::vector<uint8_t> gen(static_cast<size_t>(e), 0);
  // gen starts as the constant polynomial 1. Each of the e passes multiplies it by (x − α^i),
  // where subtraction is XOR in this field and root holds α^i.
  gen[static_cast<size_t>(e - 1)] = 1;
  uint8_t root = 1;
  for (int i = 0; i < e; ++i) {
    for (int j = 0; j < e; ++j) {
      gen[static_cast<size_t>(j)] = kGF.mul(gen[static_cast<size_t>(j)], root);
      if (j + 1 < e) gen[static_cast<size_t>(j)] ^= gen[static_cast<size_t>(j + 1)];
    }
    root = kGF.mul(root, 2);
  }
  std::vector<uint8_t> rem(static_cast<size_t>(e), 0);
  for (uint8_t b : data) {
    // Long division: the leading coefficient of data plus remainder becomes the factor, the
    // remainder shifts one place, and the generator scaled by the factor is XORed in. Version 1
    // has e = 10, so ten codewords come back.
    uint8_t factor = b ^ rem[0];
    rem.erase(rem.begin());
    rem.push_back(0);
    for (int j = 0; j < e; ++j) rem[static_cast<size_t>(j)] ^= kGF.mul(gen[static_cast<size_t>(j)], factor);
  }
  return rem;
}

// encodeData: byte mode, the count, the bytes, terminator, padding.
std::vector<uint8_t> encodeData(std::string_view data, int version) {
  const auto& b = kBlocks[static_cast<size_t>(version)];
  std::vector<bool> bits;
  auto put = [&](unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(((v >> i) & 1u) != 0);
  };
  // The count field is 8 bits up to version 9 and 16 bits at version 10, matching the bits
  // pickVersion counts.
  put(0b0100, 4);
  put(static_cast<unsigned>(data.size()), version <= 9 ? 8 : 16);
  for (unsigned char c : data) put(c, 8);
  size_t capacity = static_cast<size_t>(b.totalData) * 8;
  // Up to four zero terminator bits are added, fewer when capacity is nearly reached, then zeros
  // to the next byte. For "hi" at version 1: 4+8+16 = 28 bits, and 4 terminator bits make 32,
  // which is 4 bytes; 12 pad codewords then reach 16.
  for (int i = 0; i < 4 && bits.size() < capacity; ++i) bits.push_back(false);
  while (bits.size() % 8 != 0) bits.push_back(false);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t v = 0;
    for (size_t j = 0; j < 8; ++j) v = static_cast<uint8_t>((v << 1) | (bits[i + j] ? 1 : 0));
    out.push_back(v);
  }
  // Pad codewords alternate, starting with 0xEC.
  for (bool odd = false; out.size() < static_cast<size_t>(b.totalData); odd = !odd) out.push_back(odd ? 0x11 : 0xEC);
  return out;
}

// interleave splits the data into blocks, adds each block's codewords and
// reads both column by column across the blocks.
std::vector<uint8_t> interleave(const std::vector<uint8_t>& data, int version) {
  const auto& b = kBlocks[static_cast<size_t>(version)];
  std::vector<std::vector<uint8_t>> blocks, ecc;
  size_t at = 0;
  auto take = [&](int count, int size) {
    for (int i = 0; i < count; ++i) {
      // Blocks are cut one after another, group 1 then group 2; pickVersion's bound means
      // encodeData yields exactly totalData codewords, so the cuts stay inside data.
      std::vector<uint8_t> blk(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + size));
      at += static_cast<size_t>(size);
      ecc.push_back(rsEncode(blk, b.ecPerBlk));
      blocks.push_back(std::move(blk));
    }
  };
  take(b.g1Blocks, b.g1Data);
  take(b.g2Blocks, b.g2Data);
  std::vector<uint8_t> out;
  size_t longest = static_cast<size_t>(std::max(b.g1Data, b.g2Data));
  // Data is read column by column across all blocks. Group 2 blocks are one codeword longer, so
  // the last column comes only from them. Version 8 gives 154 data codewords followed by 4·22 = 88
  // error-correction codewords, 242 in all.
  for (size_t i = 0; i < longest; ++i)
    for (const auto& blk : blocks)
      if (i < blk.size()) out.push_back(blk[i]);
  for (size_t i = 0; i < static_cast<size_t>(b.ecPerBlk); ++i)
    for (const auto& e : ecc) out.push_back(e[i]);
  return out;
}

// Draws a 7×7 finder at (top, left) together with its light separator at offsets −1 and 7. Cells
// outside the symbol are skipped, so each corner finder keeps only its inner separator. The outer
// square ring and the 3×3 centre are dark.
void finder(matrix& m, int top, int left) {
  for (int dr = -1; dr <= 7; ++dr)
    for (int dc = -1; dc <= 7; ++dc) {
      int r = top + dr, c = left + dc;
      if (r < 0 || c < 0 || r >= m.n || c >= m.n) continue;
      bool inRing = dr >= 0 && dr <= 6 && dc >= 0 && dc <= 6 &&
                    (dr == 0 || dr == 6 || dc == 0 || dc == 6 || (dr >= 2 && dr <= 4 && dc >= 2 && dc <= 4));
      m.reserve(r, c, inRing);
    }
}

// buildMatrix lays out the function patterns and reserved areas.
matrix buildMatrix(int version) {
  matrix m;
  // Side length in modules: version 1 gives 21, version 10 gives 57.
  m.n = 4 * version + 17;
  m.mod.assign(static_cast<size_t>(m.n * m.n), false);
  m.used.assign(static_cast<size_t>(m.n * m.n), false);
  const int n = m.n;
  finder(m, 0, 0);
  finder(m, 0, n - 7);
  finder(m, n - 7, 0);
  // Timing patterns run along row 6 and column 6 between the finders, dark on even indices.
  for (int i = 8; i < n - 8; ++i) {
    m.reserve(6, i, i % 2 == 0);
    m.reserve(i, 6, i % 2 == 0);
  }
  const auto& centres = kAlign[static_cast<size_t>(version)];
  const int last = centres.empty() ? 0 : centres.back();
  for (int r : centres)
    for (int c : centres) {
      // Centres that would overlap a finder are skipped. Version 2 has centres {6, 18}: (6,6),
      // (6,18) and (18,6) are skipped, leaving one pattern at (18,18). Version 1 has none.
      if ((r == 6 && c == 6) || (r == 6 && c == last) || (r == last && c == 6)) continue;
      // Each alignment pattern is 5×5, with a dark border and centre and a light ring one module
      // in.
      for (int dr = -2; dr <= 2; ++dr)
        for (int dc = -2; dc <= 2; ++dc)
          m.reserve(r + dr, c + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
    }
  // Format information areas and the dark module.
  for (int i = 0; i <= 8; ++i) {
    if (i == 6) continue;  // the timing patterns cross here
    m.reserve(8, i, false);
    m.reserve(i, 8, false);
  }
  for (int i = 0; i < 8; ++i) {
    m.reserve(8, n - 1 - i, false);
    m.reserve(n - 1 - i, 8, false);
  }
  // The single dark module beside the lower-left format area.
  m.reserve(n - 8, 8, true);
  // Versions 7 and up carry two transposed 6×3 version blocks, beside the top-right and lower-left
  // finders.
  if (version >= 7)
    for (int i = 0; i < 18; ++i) {
      m.reserve(i / 3, n - 11 + i % 3, false);
      m.reserve(n - 11 + i % 3, i / 3, false);
    }
  return m;
}

// Eight masking conditions on row i and column j; any mask value above 6 falls to the last one.
bool maskFn(int mask, int i, int j) {
  switch (mask) {
    case 0: return (i + j) % 2 == 0;
    case 1: return i % 2 == 0;
    case 2: return j % 3 == 0;
    case 3: return (i + j) % 3 == 0;
    case 4: return (i / 2 + j / 3) % 2 == 0;
    case 5: return (i * j) % 2 + (i * j) % 3 == 0;
    case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    default: return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
  }
}

// formatBits: level M (00) and the mask, BCH(15,5), XOR 0x5412.
int formatBits(int mask) {
  // Level M contributes 00, so the five data bits are just the mask number; the loop then appends
  // the 10-bit BCH remainder.
  int data = (0b00 << 3) | mask;
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  return ((data << 10) | rem) ^ 0x5412;
}

}  // namespace

void matrix::placeData(const std::vector<uint8_t>& codewords) {
  size_t bit = 0;
  const size_t total = codewords.size() * 8;
  // Data fills two-column strips from the right edge, alternating up and down. Column 6 holds the
  // timing pattern, so the strip that would start there shifts to 5. For n = 21 the strips start
  // at 20 (up), 18 (down), 16 (up) … 8 (up), 5 (down), 3 (up), 1 (down).
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < n; ++vert) {
      int row = upward ? n - 1 - vert : vert;
      for (int k = 0; k < 2; ++k) {
        int col = right - k;
        // At each row the right column is filled before the left; function cells are skipped
        // without using a bit.
        if (function(row, col)) continue;
        bool d = false;
        // Cells left after the last codeword bit stay light.
        if (bit < total) {
          d = ((codewords[bit / 8] >> (7 - bit % 8)) & 1) != 0;
          ++bit;
        }
        set(row, col, d);
      }
    }
  }
}

void matrix::writeFormat(int mask) {
  int bits = formatBits(mask);
  auto b = [&](int i) { return ((bits >> i) & 1) != 0; };
  // The first copy wraps the top-left finder and skips row and column 6. The second copy is split,
  // with bits 0–7 along row 8 at the right edge and bits 8–14 down column 8 at the bottom.
  for (int i = 0; i <= 5; ++i) set(i, 8, b(i));
  set(7, 8, b(6));
  set(8, 8, b(7));
  set(8, 7, b(8));
  for (int i = 9; i < 15; ++i) set(8, 14 - i, b(i));
  for (int i = 0; i < 8; ++i) set(8, n - 1 - i, b(i));
  for (int i = 8; i < 15; ++i) set(n - 15 + i, 8, b(i));
  set(n - 8, 8, true);
}

void matrix::writeVersion(int version) {
  int rem = version;
  // A 12-bit BCH remainder is appended to the 6-bit version, and the 18 bits go into both blocks
  // that buildMatrix reserved.
  for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  int bits = (version << 12) | rem;
  for (int i = 0; i < 18; ++i) {
    bool d = ((bits >> i) & 1) != 0;
    set(i / 3, n - 11 + i % 3, d);
    set(n - 11 + i % 3, i / 3, d);
  }
}

int matrix::penalty() const {
  int score = 0;
  // N1 and N3, along rows (pass 0) and columns (pass 1).
  static constexpr std::array<bool, 11> kPattern = {true, false, true, true, true, false, true, false, false, false, false};
  // N1: each run of five or more modules of one colour scores 3 plus one for each extra module, so
  // a run of 7 scores 5. b runs up to n so that the last run in a line is counted.
  for (int pass = 0; pass < 2; ++pass)
    for (int a = 0; a < n; ++a) {
      auto at = [&](int b) { return pass == 0 ? dark(a, b) : dark(b, a); };
      int run = 1;
      for (int b = 1; b <= n; ++b) {
        if (b < n && at(b) == at(b - 1)) {
          ++run;
          continue;
        }
        if (run >= 5) score += 3 + (run - 5);
        run = 1;
      }
      // N3: each 11-module window that matches the pattern, read forward or reversed, adds 40.
      for (int b = 0; b + 11 <= n; ++b) {
        bool fwd = true, rev = true;
        for (int k = 0; k < 11; ++k) {
          bool v = at(b + k);
          fwd = fwd && v == kPattern[static_cast<size_t>(k)];
          rev = rev && v == kPattern[static_cast<size_t>(10 - k)];
        }
        if (fwd) score += 40;
        if (rev) score += 40;
      }
    }
  // N2.
  for (int r = 0; r + 1 < n; ++r)
    for (int c = 0; c + 1 < n; ++c) {
      bool v = dark(r, c);
      // N2: every 2×2 block of one colour adds 3, and overlapping blocks each count.
      if (dark(r, c + 1) == v && dark(r + 1, c) == v && dark(r + 1, c + 1) == v) score += 3;
    }
  // N4.
  int darkCount = 0;
  for (bool d : mod) darkCount += d ? 1 : 0;
  // N4: the dark share in whole percent scores 10 per full 5 points away from half; 38% gives
  // |38−50|/5 = 2, adding 20, while 47% adds nothing.
  int pct = 100 * darkCount / (n * n);
  score += 10 * (std::abs(pct - 50) / 5);
  return score;
}

base::Result<int> pickVersion(size_t len) {
  for (int v = 1; v <= kMaxVersion; ++v) {
    // Needed bits are the mode, the count field and the data. Version 1 holds 128 bits, so at most
    // 14 bytes; version 10 holds 1728, so at most 213 bytes, and longer input gets the error.
    size_t need = 4 + (v <= 9 ? 8 : 16) + 8 * len;
    if (need <= static_cast<size_t>(kBlocks[static_cast<size_t>(v)].totalData) * 8) return v;
  }
  return base::errorf("qr: {} bytes is too long for version {} at level M", len, kMaxVersion);
}

namespace {

// symbol is the layout with the codewords placed, one mask applied and the
// format (and version) information written.
matrix symbol(const matrix& layout, const std::vector<uint8_t>& codewords, int version, int mask) {
  // Works on a copy, so one layout serves all eight masks in qrEncode.
  matrix m = layout;
  m.placeData(codewords);
  for (int i = 0; i < m.n; ++i)
    for (int j = 0; j < m.n; ++j)
      if (!m.function(i, j) && maskFn(mask, i, j)) m.set(i, j, !m.dark(i, j));
  m.writeFormat(mask);
  if (version >= 7) m.writeVersion(version);
  return m;
}

}  // namespace

base::Result<matrix> qrEncodeMask(std::string_view data, int mask) {
  auto version = pickVersion(data.size());
  if (!version) return version.error();
  // Same pipeline as qrEncode, but with the caller's mask and no penalty scoring.
  return symbol(buildMatrix(*version), interleave(encodeData(data, *version), *version), *version, mask);
}

base::Result<matrix> qrEncode(std::string_view data) {
  auto version = pickVersion(data.size());
  if (!version) return version.error();
  const std::vector<uint8_t> codewords = interleave(encodeData(data, *version), *version);
  const matrix layout = buildMatrix(*version);
  matrix best;
  int bestScore = 0;
  for (int mask = 0; mask < 8; ++mask) {
    matrix m = symbol(layout, codewords, *version, mask);
    int score = m.penalty();
    // A later mask wins only with a strictly lower score.
    if (mask == 0 || score < bestScore) {
      best = std::move(m);
      bestScore = score;
    }
  }
  return best;
}

// Reads the first format copy back in the order writeFormat wrote it, undoes the XOR, and keeps
// the three mask bits above the ten BCH bits; the level bits are dropped.
int qrMaskOf(const matrix& m) {
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= (m.dark(i, 8) ? 1 : 0) << i;
  bits |= (m.dark(7, 8) ? 1 : 0) << 6;
  bits |= (m.dark(8, 8) ? 1 : 0) << 7;
  bits |= (m.dark(8, 7) ? 1 : 0) << 8;
  for (int i = 9; i < 15; ++i) bits |= (m.dark(8, 14 - i) ? 1 : 0) << i;
  return ((bits ^ 0x5412) >> 10) & 7;
}

base::Result<std::string> qrSVG(std::string_view text) {
  auto m = qrEncode(text);
  if (!m) return m.error();
  // A four-module light border on every side: version 1, with 21 modules, gives a 29-unit square.
  const int s = m->n + 8;
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\" role=\"img\" "
      "aria-label=\"QR code\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
      s);
  // Reserves roughly ten characters per module for the path data.
  out.reserve(out.size() + static_cast<size_t>(m->n * m->n) * 10);
  for (int r = 0; r < m->n; ++r)
    for (int c = 0; c < m->n; ++c)
      if (m->dark(r, c)) fmt::format_to(std::back_inserter(out), "M{} {}h1v1h-1z", c + 4, r + 4);
  out += "\"/></svg>";
  return out;
}

bool shareableAddress(std::string_view s) {
  // Only http or https addresses of at most 128 bytes get past this point.
  if (s.empty() || s.size() > 128) return false;
  std::string_view rest;
  if (s.substr(0, 7) == "http://")
    rest = s.substr(7);
  else if (s.substr(0, 8) == "https://")
    rest = s.substr(8);
  else
    return false;
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The path may not contain ?, #, % or a backslash, which rules out queries, fragments and
  // escapes.
  if (path.find_first_of("?#%\\") != std::string_view::npos) return false;
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    // A port, when present, must be 1 to 5 ASCII digits.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void hQR(App&, httpd::Request& req, httpd::Response& res) {
  std::string url = req.query("url");
  if (!shareableAddress(url)) {
    httpError(res, 400, kNotShareable);
    return;
  }
  // The 128-byte cap is below the 213 bytes that version 10 holds; an encoding failure gets the
  // same answer as a rejected address.
  auto svg = qrSVG(url);
  if (!svg) {
    httpError(res, 400, kNotShareable);
    return;
  }
  res.headers().set("Content-Type", "image/svg+xml");
  res.headers().set("X-Content-Type-Options", "nosniff");
  res.headers().set("Cache-Control", "no-store");
  res.write(*svg);
}

}  // namespace control
