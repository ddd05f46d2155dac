#!/usr/bin/env python3
"""Stand-in update service for tests: HTTPS on loopback.

usage: standin.py DIR

At start it makes a test CA and a server certificate for 127.0.0.1 with
openssl (DIR/ca.pem is what a test trusts), then serves the files under
DIR/site ("latest.json" and the payloads the signing tool wrote) and writes
the port it listens on to DIR/port.

Switches, read from DIR/mode on every request (one word, maybe a number):
  slow N     wait N seconds before answering
  nocontent  answer "latest.json" with 204
  error      answer everything with 500
  badsig     serve "latest.json" with one byte of the signature changed
  redirect   answer with a redirect to the same path over plain http
Each request is logged to DIR/requests, one path a line.
"""
import base64
import http.server
import json
import os
import ssl
import subprocess
import sys
import time

DIR = sys.argv[1]
SITE = os.path.join(DIR, "site")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs():
    ca_key, ca = os.path.join(DIR, "ca.key"), os.path.join(DIR, "ca.pem")
    key, csr, cert = (os.path.join(DIR, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(DIR, "server.ext")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", ca + ".tmp", "-days", "2", "-subj", "/CN=Dravel test CA")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca + ".tmp", "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    os.rename(ca + ".tmp", ca)
    return cert, key


def mode():
    try:
        with open(os.path.join(DIR, "mode")) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", ctype="application/octet-stream", extra=()):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def do_GET(self):
        with open(os.path.join(DIR, "requests"), "a") as f:
            f.write(self.path + "\n")
        m = mode()
        if m and m[0] == "slow":
            time.sleep(float(m[1]) if len(m) > 1 else 30)
        if m and m[0] == "error":
            return self.answer(500, b"broken\n", "text/plain")
        if m and m[0] == "redirect":
            return self.answer(302, extra=[("Location", "http://127.0.0.1:%d%s" % (self.server.server_port, self.path))])
        path = self.path.split("?")[0].lstrip("/")
        if path == "latest.json" and m and m[0] == "nocontent":
            return self.answer(204)
        full = os.path.realpath(os.path.join(SITE, path))
        if not full.startswith(os.path.realpath(SITE) + os.sep) or not os.path.isfile(full):
            return self.answer(404, b"not found\n", "text/plain")
        with open(full, "rb") as f:
            body = f.read()
        if path == "latest.json" and m and m[0] == "badsig":
            env = json.loads(body)
            sig = bytearray(base64.b64decode(env["signature"]))
            sig[0] ^= 1
            env["signature"] = base64.b64encode(bytes(sig)).decode()
            body = json.dumps(env).encode()
        self.answer(200, body, "application/json" if path.endswith(".json") else "application/octet-stream")


def main():
    os.makedirs(SITE, exist_ok=True)
    cert, key = make_certs()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(DIR, "port.tmp"), "w") as f:
        f.write(str(server.server_port))
    os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
