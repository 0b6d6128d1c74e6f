"""A proxy on loopback in front of the dev service that can hold a request's answer back.

Every request is passed on to the service as it came and its answer handed back, except one that
the test has armed for: that one is passed on too (so the relay acts on it), and then nothing of
the answer is sent for the given number of seconds, after which the connection is closed. So the
test sees what an account does while the network says nothing and the relay has acted.

    proxy = StallingProxy("http://127.0.0.1:PORT")
    proxy.stall_next("/relay/poll/", seconds=60)
    ... proxy.url ...
    proxy.close()
"""
import http.client
import http.server
import threading
import time
import urllib.parse

# Headers of one hop that are not passed on.
HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
       "proxy-connection", "content-length", "host"}


class StallingProxy:
    def __init__(self, upstream):
        parsed = urllib.parse.urlsplit(upstream)
        self.upstream = (parsed.hostname, parsed.port)
        self.lock = threading.Lock()
        self.armed = []  # [path prefix, seconds, requests to let through first]
        self.stalled = []  # (path, time the request came)
        self.done = threading.Event()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                proxy._pass_on(self)

            def do_POST(self):
                proxy._pass_on(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stall_next(self, prefix, seconds, skip=0):
        """The next request whose path begins with `prefix`, after `skip` such requests let
        through, gets no byte of its answer for `seconds`, then a closed connection."""
        with self.lock:
            self.armed.append([prefix, seconds, skip])

    def close(self):
        self.done.set()
        self.server.shutdown()
        self.server.server_close()

    def _take_stall(self, path):
        with self.lock:
            for i, (prefix, seconds, skip) in enumerate(self.armed):
                if path.startswith(prefix):
                    if skip > 0:
                        self.armed[i][2] -= 1
                        return None
                    del self.armed[i]
                    self.stalled.append((path, time.monotonic()))
                    return seconds
        return None

    def _pass_on(self, handler):
        length = int(handler.headers.get("content-length") or 0)
        body = handler.rfile.read(length) if length else None
        headers = {k: v for k, v in handler.headers.items() if k.lower() not in HOP}
        stall = self._take_stall(handler.path)
        try:
            conn = http.client.HTTPConnection(*self.upstream, timeout=120)
            conn.request(handler.command, handler.path, body=body, headers=headers)
            res = conn.getresponse()
            answer = res.read()
            conn.close()
        except OSError:
            handler.close_connection = True
            return
        if stall is not None:
            # The relay has acted; its answer never comes back.
            self.done.wait(stall)
            handler.close_connection = True
            return
        handler.send_response(res.status)
        for k, v in res.getheaders():
            if k.lower() not in HOP:
                handler.send_header(k, v)
        handler.send_header("content-length", str(len(answer)))
        handler.end_headers()
        handler.wfile.write(answer)
