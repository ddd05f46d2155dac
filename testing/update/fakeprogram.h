// Program files for the installer tests: small scripts that stand in for
// dravel-control as the stand-in systemctl starts it.
#pragma once

#include <string>

namespace updatesign {

// statusServer answers GET "/api/status" on 127.0.0.1:port with a status
// document that carries a time (what the installer's health probe wants);
// marker makes two such programs differ.
inline std::string statusServer(int port, const std::string& marker) {
  return "#!/bin/sh\n# " + marker +
         "\nexec python3 -c '\n"
         "import http.server, json, time\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "    def do_GET(self):\n"
         "        b = json.dumps({\"time\": time.strftime(\"%H:%M:%S\")}).encode()\n"
         "        self.send_response(200)\n"
         "        self.send_header(\"Content-Length\", str(len(b)))\n"
         "        self.end_headers()\n"
         "        self.wfile.write(b)\n"
         "    def log_message(self, *a):\n"
         "        pass\n"
         "http.server.HTTPServer((\"127.0.0.1\", " +
         std::to_string(port) + "), H).serve_forever()\n'\n";
}

// brokenProgram exits at once: it starts but never answers.
inline std::string brokenProgram() { return "#!/bin/sh\necho broken >&2\nexit 1\n"; }

}  // namespace updatesign
