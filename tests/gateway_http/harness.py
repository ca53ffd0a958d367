"""Shared parts of the HTTP side's tests: the test bed (simulated units and
the gateway in one process, tests/gateway_http/testbed.cpp), an HTTP client
on loopback, a Server-Sent Events reader, and Intel HEX text.

Environment: QUORVEX_HTTP_TESTBED (the test bed binary), QUORVEX_TEST_OUT
(where screenshots and logs go)."""
import http.client
import json
import os
import re
import select
import socket
import ssl
import subprocess
import tempfile
import threading
import time

TESTBED = os.environ.get("QUORVEX_HTTP_TESTBED", "")
OUT = os.environ.get("QUORVEX_TEST_OUT") or tempfile.mkdtemp(prefix="quorvex-http-")
os.makedirs(OUT, exist_ok=True)
TOKEN = "t0ken-for-tests"


class Lines:
    """The lines of a child's text stream, read by a thread of their own as
    they come (a select() on the stream would miss lines that one read took
    in at once and that wait in the stream's buffer)."""

    def __init__(self, stream):
        self.lines = []
        self._seen = 0  # lines looked at by next()
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()

    def next(self, pattern, timeout=10):
        """The match of the next line, after the last one matched, that
        matches pattern, within timeout seconds; None when none comes."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                while self._seen < len(self.lines):
                    m = re.search(pattern, self.lines[self._seen])
                    self._seen += 1
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0 or not self._thread.is_alive():
                    return None
                self._cond.wait(min(left, 0.5))


def wait_until(pred, timeout, step=0.01):
    """Polls pred until it is true or timeout seconds pass; returns its last value."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


class Testbed:
    """The test bed process: started here, stopped by its pid."""

    def __init__(self, base, port, units=4, token=TOKEN, tls=None, period=100, extra=None):
        args = [TESTBED, "--base", base, "--units", str(units), "--port", str(port),
                "--period", str(period)] + list(extra or [])
        args += ["--token", token] if token else ["--no-token"]
        if tls:
            args += ["--tls", tls[0], tls[1]]
        self.port = port
        self.tls = tls is not None
        self.log = open(os.path.join(OUT, "testbed-%d.log" % port), "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, bufsize=1)
        line = self._readline(20)
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError("test bed did not start: %r" % line)
        self.url = line.split()[1]
        # Waited for by connecting, then for every unit online.
        if not wait_until(self._connects, 10):
            raise RuntimeError("the HTTP side does not accept connections")
        if not wait_until(lambda: all(u["online"] for u in self.units()), 15, 0.05):
            raise RuntimeError("units did not come online: %r" % self.units())

    def _readline(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().strip() if r else ""

    def _connects(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self._readline(10)

    def outputs(self, unit):
        return int(self.command("outputs %d" % unit).split()[1])

    def units(self):
        status, body = request(self, "GET", "/api/units")
        return body["units"] if status == 200 else []

    def unit(self, name):
        return request(self, "GET", "/api/units/" + name)[1]

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def connection(bed, timeout=10, context=None):
    if bed.tls:
        ctx = context or ssl._create_unverified_context()
        return http.client.HTTPSConnection("127.0.0.1", bed.port, timeout=timeout, context=ctx)
    return http.client.HTTPConnection("127.0.0.1", bed.port, timeout=timeout)


def request(bed, method, path, body=None, token=None, raw=None, headers=None):
    """One request; (status, parsed JSON or text)."""
    h = dict(headers or {})
    if token:
        h["Authorization"] = "Bearer " + token
    data = None
    if raw is not None:
        data = raw if isinstance(raw, bytes) else raw.encode()
    elif body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    c = connection(bed)
    try:
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        text = r.read().decode("utf-8")
        ctype = r.getheader("Content-Type", "")
    finally:
        c.close()
    if ctype.startswith("application/json"):
        return r.status, json.loads(text)
    return r.status, text


class EventStream:
    """A reader of /api/events: yields (id, event, data) as they arrive."""

    def __init__(self, bed, last_id=None, source=None):
        self.sock = socket.create_connection(("127.0.0.1", bed.port), timeout=10,
                                             source_address=(source, 0) if source else None)
        if bed.tls:
            self.sock = ssl._create_unverified_context().wrap_socket(self.sock)
        extra = "Last-Event-ID: %s\r\n" % last_id if last_id is not None else ""
        self.sock.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Accept: text/event-stream\r\n%s\r\n" % extra).encode())
        self.buf = b""
        head = self._until(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1])
        self.chunked = b"chunked" in head.lower()
        self.text = ""

    def _until(self, mark):
        while mark not in self.buf:
            more = self.sock.recv(65536)
            if not more:
                raise EOFError("stream closed")
            self.buf += more
        i = self.buf.index(mark) + len(mark)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _chunk(self):
        size = int(self._until(b"\r\n").strip(), 16)
        if size == 0:
            raise EOFError("stream ended")
        while len(self.buf) < size + 2:
            more = self.sock.recv(65536)
            if not more:
                raise EOFError("stream closed")
            self.buf += more
        data, self.buf = self.buf[:size], self.buf[size + 2:]
        return data.decode("utf-8")

    def next(self, timeout=10):
        """The next event (id, type, data as JSON); comments and retry lines skipped.
        Raises TimeoutError when none comes within timeout seconds."""
        self.sock.settimeout(timeout)
        end = time.monotonic() + timeout
        while True:
            if time.monotonic() > end:
                raise TimeoutError("no event within %s s" % timeout)
            while "\n\n" not in self.text:
                self.text += self._chunk()
            block, self.text = self.text.split("\n\n", 1)
            ev = {"id": None, "event": "message", "data": ""}
            for line in block.split("\n"):
                if line.startswith(":") or not line:
                    continue
                k, _, v = line.partition(": ")
                if k in ev:
                    ev[k] = v
            if ev["data"]:
                return int(ev["id"]), ev["event"], json.loads(ev["data"])

    def until(self, pred, timeout=10):
        """The first event (id, type, data) for which pred(type, data) holds."""
        end = time.monotonic() + timeout
        while True:
            ev = self.next(max(0.1, end - time.monotonic()))
            if pred(ev[1], ev[2]):
                return ev

    def close(self):
        self.sock.close()


def intel_hex(size, start=0):
    """Intel HEX text of size bytes (0, 1, 2, ...) from start, with an end record."""
    lines = []
    data = bytes(i & 0xFF for i in range(size))
    for off in range(0, size, 16):
        chunk = data[off:off + 16]
        addr = start + off
        rec = bytes([len(chunk), (addr >> 8) & 0xFF, addr & 0xFF, 0]) + chunk
        lines.append(":" + rec.hex().upper() + "%02X" % ((-sum(rec)) & 0xFF))
    lines.append(":00000001FF")
    return "\r\n".join(lines) + "\r\n"
