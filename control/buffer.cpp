/*
 * Answers GET with the rolling-buffer choices as JSON, and any other method with 405.
 */
#include "app.h"
#include "httpbody.h"

namespace control {

void hBuffer(App&, httpd::Request& req, httpd::Response& res) {
  if (req.method != "GET") {
    httpError(res, 405, "method not allowed");
    return;
  }
  writeJSON(res, rollbuffer::ChoicesAnswer());
}

}  // namespace control
