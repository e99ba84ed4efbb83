#!/usr/bin/env python3
"""A scripted HTTPS server for tests, on the loopback interface only.

Usage: https_server.py DIR

At start it makes a test certificate authority and a server certificate for 127.0.0.1 and
localhost in DIR (ca.pem, server.pem, server.key) with openssl, listens on a free loopback port
and writes that port to DIR/port once it accepts connections.

Replies come from DIR/script.json, read again at every request: an object mapping a path (without
the query) to a reply, or to a list of replies used in turn (the last one repeats). A reply:
  {"status": 200, "body": "text", "body_b64": "...", "headers": {"Name": "value"},
   "delay": 0.0, "action": "reply"}
action "reply" (default) answers after `delay` seconds; "silent" reads the request and never
answers; "close" closes the connection without a reply; "raw" sends body/body_b64 as the whole
raw reply and closes. A path without a reply gets 404 with an empty body.

Every request is recorded before it is answered, one JSON object per line appended to
DIR/requests.jsonl: {"method", "path" (with query), "headers": [[name, value], ...],
"body": text (invalid UTF-8 replaced), "body_b64"}. Nothing is printed about requests.
"""
import base64
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

LOCK = threading.Lock()
COUNTS = {}


def make_certificates(d):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca_pem = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, pem = os.path.join(d, "server.key"), os.path.join(d, "server.csr"), os.path.join(d, "server.pem")
    ext = os.path.join(d, "server.ext")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


def load_script(d):
    try:
        with open(os.path.join(d, "script.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def pick_reply(d, path):
    entry = load_script(d).get(path)
    if isinstance(entry, list):
        with LOCK:
            n = COUNTS.get(path, 0)
            COUNTS[path] = n + 1
        entry = entry[min(n, len(entry) - 1)] if entry else None
    return entry


def body_bytes(reply):
    if "body_b64" in reply:
        return base64.b64decode(reply["body_b64"])
    return reply.get("body", "").encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestServer"
    sys_version = ""

    def log_message(self, *args):
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(body).decode("ascii"),
        }
        with LOCK:
            with open(os.path.join(self.server.dir, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        reply = pick_reply(self.server.dir, self.path.split("?", 1)[0]) or {"status": 404}
        action = reply.get("action", "reply")
        if action == "silent":
            while not self.server.stopping:
                time.sleep(0.1)
            return
        if action == "close":
            self.close_connection = True
            return
        time.sleep(float(reply.get("delay", 0)))
        data = body_bytes(reply)
        if action == "raw":
            self.wfile.write(data)
            self.close_connection = True
            return
        self.send_response(int(reply.get("status", 200)))
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        self.handle_one()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    stopping = False

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stalled client blocks nobody.
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


def main():
    d = sys.argv[1]
    pem, key = make_certificates(d)
    server = Server(("127.0.0.1", 0), Handler)
    server.dir = d
    server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.context.load_cert_chain(pem, key)
    port_file = os.path.join(d, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping = True


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *a: (_ for _ in ()).throw(KeyboardInterrupt()))
    main()
