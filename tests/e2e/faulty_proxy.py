#!/usr/bin/env python3
"""A faulty network between a client and a service, on loopback, scripted by the test.

Every request that comes in is forwarded to the upstream base URL and its answer handed back,
unless a fault armed for it says otherwise. A fault matches on the method, the path's beginning
and (for POST /relay/submit) the route the envelope goes to; it applies to the next `times`
matching requests (-1: until cleared). Faults, and whether the upstream service acted first:

  reset_before    the connection is reset once the request is read; the upstream never sees it
  reset_after     the request is forwarded and answered upstream, then the connection is reset
  status_before   answered with `status` (500, 502, ...) without forwarding
  status_after    forwarded and answered upstream, then answered with `status` instead
  truncate        forwarded; the upstream answer goes back with its full length declared and
                  only half of its body, then the connection closes
  hang            forwarded when `forward` is true (the default), then no byte for `hang_seconds`
                  (60 unless set), then the connection is reset: what a client whose time limit
                  is that long sees

In-process use (Python tests):

    proxy = FaultyProxy("http://127.0.0.1:PORT")     # the upstream; listens on 127.0.0.1:0
    proxy.url                                         # the base URL clients are given
    proxy.arm("status_after", path="/relay/submit", route=hex_id, status=502)
    proxy.events()                                    # what happened to each request so far
    proxy.clear(); proxy.close()

As a program (other tests, other languages):

    faulty_proxy.py UPSTREAM_URL [--listen 127.0.0.1:0]

prints "listening on http://127.0.0.1:NNNNN" and serves, besides the proxied paths, a control
interface under /_proxy/ that the upstream never sees:

    POST   /_proxy/faults   a JSON object: {"fault": ..., "method": "POST", "path": "/relay/submit",
                            "route": "<64 hex>", "times": 1, "status": 502, "hang_seconds": 3,
                            "forward": true}; only "fault" is needed. Answers {"id": N}.
    DELETE /_proxy/faults   clears every fault.
    GET    /_proxy/events   [{"method", "path", "route", "fault", "upstream_status"}, ...]

Loopback only: it listens on 127.0.0.0/8 and forwards to the upstream it was given, nothing else.
"""
import argparse
import http.client
import http.server
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse

FAULTS = ("reset_before", "reset_after", "status_before", "status_after", "truncate", "hang")
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer", "upgrade",
              "expect", "host", "content-length"}


class Fault:
    def __init__(self, fault, method=None, path="/", route=None, times=1, status=502, hang_seconds=60.0,
                 forward=True):
        if fault not in FAULTS:
            raise ValueError("unknown fault %r" % (fault,))
        self.fault = fault
        self.method = method
        self.path = path
        self.route = route.lower() if route else None
        self.times = int(times)
        self.status = int(status)
        self.hang_seconds = float(hang_seconds)
        self.forward = bool(forward)

    def matches(self, method, path, route):
        if self.times == 0:
            return False
        if self.method and self.method != method:
            return False
        if not path.startswith(self.path):
            return False
        return self.route is None or self.route == route


def route_of(body):
    """The route a submit goes to, or None."""
    try:
        value = json.loads(body)
    except (ValueError, UnicodeDecodeError):
        return None
    route = value.get("route_id") if isinstance(value, dict) else None
    return route.lower() if isinstance(route, str) else None


class FaultyProxy:
    def __init__(self, upstream, listen=("127.0.0.1", 0)):
        parsed = urllib.parse.urlsplit(upstream)
        if parsed.scheme != "http" or not (parsed.hostname or "").startswith("127."):
            raise ValueError("the upstream must be http on loopback: %r" % (upstream,))
        if not listen[0].startswith("127."):
            raise ValueError("the proxy listens on loopback only")
        self.upstream = (parsed.hostname, parsed.port or 80)
        self._lock = threading.Lock()
        self._faults = []
        self._events = []
        self._closing = threading.Event()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self._serve()

            def do_POST(self):
                self._serve()

            def do_DELETE(self):
                self._serve()

            def do_HEAD(self):
                self._serve()

            def _serve(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                if self.path.startswith("/_proxy/"):
                    return proxy._control(self, body)
                proxy._proxy(self, body)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                # A client that gave up on a cut or hung answer is what the faults are for; only
                # what else goes wrong is worth a trace.
                if isinstance(sys.exc_info()[1], ConnectionError):
                    return
                super().handle_error(request, client_address)

        self._server = Server(listen, Handler)
        self.url = "http://%s:%d" % self._server.server_address[:2]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    # The test's side.
    def arm(self, fault, **how):
        f = Fault(fault, **how)
        with self._lock:
            self._faults.append(f)
            return len(self._faults) - 1

    def clear(self):
        with self._lock:
            self._faults = []

    def events(self):
        with self._lock:
            return list(self._events)

    def close(self):
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()

    # The network's side.
    def _take(self, method, path, route):
        with self._lock:
            for f in self._faults:
                if f.matches(method, path, route):
                    if f.times > 0:
                        f.times -= 1
                    return f
        return None

    def _note(self, event):
        with self._lock:
            self._events.append(event)

    def _upstream(self, handler, body):
        conn = http.client.HTTPConnection(*self.upstream, timeout=120)
        try:
            headers = {k: v for k, v in handler.headers.items() if k.lower() not in HOP_BY_HOP}
            conn.request(handler.command, handler.path, body=body if body or handler.command == "POST" else None,
                         headers=headers)
            res = conn.getresponse()
            data = res.read()
            return res.status, [(k, v) for k, v in res.getheaders() if k.lower() not in HOP_BY_HOP], data
        finally:
            conn.close()

    @staticmethod
    def _answer(handler, status, headers, data, cut=None):
        handler.send_response_only(status)
        for k, v in headers:
            handler.send_header(k, v)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data if cut is None else data[:cut])
        handler.wfile.flush()

    @staticmethod
    def _reset(handler):
        # A reset, not an orderly close: the client sees the connection torn down.
        try:
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        handler.close_connection = True
        try:
            handler.connection.close()
        except OSError:
            pass

    def _proxy(self, handler, body):
        path = handler.path
        route = route_of(body) if handler.command == "POST" and path.startswith("/relay/submit") else None
        fault = self._take(handler.command, path, route)
        event = {"method": handler.command, "path": path.split("?")[0][:80], "route": route,
                 "fault": fault.fault if fault else None, "upstream_status": None}
        self._note(event)
        kind = fault.fault if fault else None
        if kind == "reset_before":
            return self._reset(handler)
        if kind == "status_before":
            return self._answer(handler, fault.status, [("Content-Type", "text/plain")], b"proxy fault\n")
        if kind == "hang" and not fault.forward:
            self._closing.wait(fault.hang_seconds)
            return self._reset(handler)
        try:
            status, headers, data = self._upstream(handler, body)
        except OSError:
            return self._answer(handler, 502, [("Content-Type", "text/plain")], b"upstream unreachable\n")
        event["upstream_status"] = status
        if kind == "reset_after":
            return self._reset(handler)
        if kind == "status_after":
            return self._answer(handler, fault.status, [("Content-Type", "text/plain")], b"proxy fault\n")
        if kind == "truncate":
            self._answer(handler, status, headers, data, cut=len(data) // 2)
            return self._reset(handler)
        if kind == "hang":
            self._closing.wait(fault.hang_seconds)
            return self._reset(handler)
        self._answer(handler, status, headers, data)

    def _control(self, handler, body):
        try:
            if handler.path == "/_proxy/faults" and handler.command == "POST":
                how = json.loads(body or b"{}")
                fault = how.pop("fault")
                reply = {"id": self.arm(fault, **how)}
            elif handler.path == "/_proxy/faults" and handler.command == "DELETE":
                self.clear()
                reply = {}
            elif handler.path == "/_proxy/events" and handler.command == "GET":
                reply = self.events()
            else:
                return self._answer(handler, 404, [("Content-Type", "text/plain")], b"not found\n")
        except (ValueError, KeyError, TypeError) as e:
            return self._answer(handler, 400, [("Content-Type", "text/plain")], str(e).encode() + b"\n")
        self._answer(handler, 200, [("Content-Type", "application/json")], json.dumps(reply).encode())


def main():
    parser = argparse.ArgumentParser(description="A scripted faulty proxy on loopback.")
    parser.add_argument("upstream")
    parser.add_argument("--listen", default="127.0.0.1:0")
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    proxy = FaultyProxy(args.upstream, (host, int(port)))
    print("listening on %s" % proxy.url, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        proxy.close()


if __name__ == "__main__":
    sys.exit(main())
