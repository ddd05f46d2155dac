// The JSON body decoder: one value of a request body, read as the settings
// route and the record routes read it, then copied, compared and written
// out as they do.
#include <cstddef>
#include <cstdint>
#include <string>

#include "httpbody.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto v = control::parseOneJSON(text)) {
    control::json copy = *v;
    if (copy != *v) __builtin_trap();
    (void)control::encodeJSON(copy);
    (void)copy.dump(2);
  }
  httpd::Request req;
  req.setBodyString(text);
  if (auto r = control::decodeJSONBody(req, 1 << 20, true, {"name", "password"})) (void)control::encodeJSON(*r);
  return 0;
}
