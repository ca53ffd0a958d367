"""The HTTP side under hostile and careless clients, with raw sockets against
the test bed and the real quorvex-gateway: slow clients beside normal ones,
the per-address cap, the request deadline, bodiless changes as curl sends
them, made-up methods in the metrics, client text in the log, reloads and a
stop with slow clients connected. Runs inside a private network namespace
(clients bind to addresses of 127.0.0.0/8 of their own)."""
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from harness import OUT, TOKEN, EventStream, Lines, Testbed, request, wait_until

PRESS = "demo-press"
PER_CLIENT = 8
REQUEST_TIMEOUT_S = 3


def connect(port, source="127.0.0.1", timeout=5):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0))


_leftover = {}


def answer(sock, timeout=5, head_only=False):
    """Reads one answer (head and Content-Length body, or the head alone):
    (status, head, body). Bytes of a later answer stay for the next call."""
    sock.settimeout(timeout)
    data = _leftover.pop(sock.fileno(), b"")
    while b"\r\n\r\n" not in data:
        more = sock.recv(65536)
        if not more:
            raise EOFError("closed before an answer: %r" % data)
        data += more
    head, body = data.split(b"\r\n\r\n", 1)
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    length = 0 if head_only or not m else int(m.group(1))
    while len(body) < length:
        more = sock.recv(65536)
        if not more:
            break
        body += more
    if body[length:]:
        _leftover[sock.fileno()] = body[length:]
    return int(head.split(b" ")[1]), head.decode("latin-1"), body[:length]


def raw(port, text, timeout=5):
    """Sends text as it is and reads the answer: (status, head, body, seconds)."""
    s = connect(port)
    try:
        t = time.monotonic()
        s.sendall(text if isinstance(text, bytes) else text.encode("latin-1"))
        status, head, body = answer(s, timeout)
        return status, head, body, time.monotonic() - t
    finally:
        s.close()


def closed_within(sock, seconds):
    """True when the peer closes (or resets) the socket within seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        r, _, _ = select.select([sock], [], [], 0.1)
        if r:
            try:
                if not sock.recv(65536):
                    return True
            except OSError:
                return True
    return False


class SlowClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = Testbed("127.0.0.70", 18110, extra=["--request-timeout", str(REQUEST_TIMEOUT_S),
                                                      "--per-client", str(PER_CLIENT)])
        cls.port = cls.bed.port

    @classmethod
    def tearDownClass(cls):
        cls.bed.stop()

    def slow_clients(self, count, first_address=2):
        """count connections, PER_CLIENT per address, each with a request line
        and one header sent and the rest held back."""
        socks = []
        for i in range(count):
            s = connect(self.port, "127.0.%d.%d" % (first_address, 1 + i // PER_CLIENT))
            s.sendall(b"GET /api/units HTTP/1.1\r\nHost: x\r\n")
            socks.append(s)
        self.addCleanup(lambda: [s.close() for s in socks])
        return socks

    def test_requests_are_answered_while_200_slow_clients_hold_connections(self):
        threads = self.bed.command("threads")
        slow = self.slow_clients(200)
        pages = [EventStream(self.bed, source="127.0.5.%d" % (1 + i // PER_CLIENT))
                 for i in range(20)]
        self.addCleanup(lambda: [p.close() for p in pages])
        for p in pages:
            self.assertEqual(p.next()[1], "snapshot")
        # Neither the slow clients nor the pages hold a thread.
        self.assertEqual(self.bed.command("threads"), threads)
        for _ in range(20):
            status, _, _, took = raw(self.port, "GET /api/units HTTP/1.1\r\nHost: x\r\n\r\n", 2)
            self.assertEqual(status, 200)
            self.assertLess(took, 1.0)
        self.bed.command("inputs 0 3")
        for p in pages:
            p.until(lambda kind, data: kind == "unit" and data["name"] == PRESS
                    and data["inputs"] == [1, 1, 0], 5)
        # The deadline of the whole request: each slow client gets 408 and is closed.
        for s in slow:
            status, head, body = answer(s, REQUEST_TIMEOUT_S + 3)
            self.assertEqual(status, 408, head)
            self.assertIn("Connection: close", head)
            self.assertTrue(closed_within(s, 3))

    def test_one_address_gets_at_most_its_share_of_connections(self):
        held = [connect(self.port, "127.0.9.1") for _ in range(PER_CLIENT)]
        self.addCleanup(lambda: [s.close() for s in held])
        for s in held:  # each one served, and kept open
            s.sendall(b"GET /api/units/demo-press HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(answer(s)[0], 200)
        extra = connect(self.port, "127.0.9.1")
        self.addCleanup(extra.close)
        extra.sendall(b"GET /api/units HTTP/1.1\r\nHost: x\r\n\r\n")
        status, head, body = answer(extra)
        self.assertEqual(status, 503, head)
        self.assertIn(b"too many connections from 127.0.9.1", body)
        self.assertTrue(closed_within(extra, 3))
        # Another address is served, and so is this one when it has room again.
        self.assertEqual(raw(self.port, "GET /api/units HTTP/1.1\r\nHost: x\r\n\r\n")[0], 200)
        held.pop().close()
        again = wait_until(lambda: self.try_from("127.0.9.1") == 200, 3, 0.05)
        self.assertTrue(again)
        text = request(self.bed, "GET", "/metrics")[1]
        self.assertRegex(text, r'quorvex_http_refused_total\{reason="per_client"\} [1-9]')

    def try_from(self, address):
        s = connect(self.port, address)
        try:
            s.sendall(b"GET /api/units HTTP/1.1\r\nHost: x\r\n\r\n")
            return answer(s)[0]
        finally:
            s.close()

    def test_keep_alive_and_pipelined_requests(self):
        s = connect(self.port)
        self.addCleanup(s.close)
        s.sendall(b"GET /api/units/demo-press HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"HEAD /api/units HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(answer(s)[0], 200)
        self.assertEqual(answer(s)[0], 404)
        # HEAD: the length of GET's body, without the body.
        status, head, _ = answer(s, head_only=True)
        self.assertEqual(status, 200)
        self.assertGreater(int(re.search(r"Content-Length: (\d+)", head).group(1)), 100)
        self.assertNotIn(s.fileno(), _leftover)
        s.sendall(b"GET /api/units/demo-press HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        status, head, _ = answer(s)
        self.assertEqual(status, 200)
        self.assertIn("Connection: close", head)
        self.assertTrue(closed_within(s, 3))


class BodilessChangesTest(unittest.TestCase):
    """What curl -X POST URL sends (no body, no Content-Length), an empty body,
    and JSON, on every changing route: answered at once, the token first."""

    @classmethod
    def setUpClass(cls):
        cls.bed = Testbed("127.0.0.72", 18111)

    @classmethod
    def tearDownClass(cls):
        cls.bed.stop()

    def test_every_changing_route(self):
        unit = "/api/units/" + PRESS
        cases = [
            # method, path, JSON body, status without body, status with JSON
            ("POST", unit + "/reset", None, 200, None),
            ("POST", "/api/search", None, 200, None),
            ("POST", unit + "/firmware", None, 400, None),
            ("PUT", unit + "/outputs/1", '{"value": 1}', 400, 200),
            ("PUT", unit + "/outputs", '{"outputs": [0, 1]}', 400, 200),
            ("PUT", unit + "/parameters", '{"resend_wait_time": 3}', 400, 200),
            ("PUT", unit + "/serial", '{"data_bits": 9}', 400, 400),
            ("PUT", unit + "/ip", '{"ip": "nonsense"}', 400, 400),
        ]
        auth = "Authorization: Bearer %s\r\n" % TOKEN
        for method, path, body, bare, with_json in cases:
            forms = [("no body", "", "", bare), ("Content-Length: 0", "Content-Length: 0\r\n", "", bare)]
            if body is not None:
                forms.append(("JSON", "Content-Type: application/json\r\nContent-Length: %d\r\n"
                              % len(body), body, with_json))
            for name, fields, data, status in forms:
                with self.subTest(method=method, path=path, form=name):
                    text = "%s %s HTTP/1.1\r\nHost: x\r\n%s" % (method, path, fields)
                    got, head, reply, took = raw(self.bed.port, text + "\r\n" + data, 10)
                    self.assertEqual(got, 401, reply)  # without the token: before any body check
                    self.assertIn("WWW-Authenticate: Bearer", head)
                    self.assertLess(took, 1.0)
                    got, head, reply, took = raw(self.bed.port, text + auth + "\r\n" + data, 10)
                    self.assertEqual(got, status, reply)
                    self.assertLess(took, 3.0 if "search" in path else 1.5)
                    # A restart or a search reconnects the unit.
                    self.assertTrue(wait_until(lambda: self.bed.unit(PRESS)["online"], 10, 0.05))

    def test_many_answers_from_the_engine_while_events_flow(self):
        # Answers that the engine's threads hand to the server's loop, side by
        # side with the events of a restarting unit: none is lost (a lost
        # wake-up would leave the loop asleep and the request to its 504).
        statuses = []

        def client():
            for _ in range(75):
                statuses.append(request(self.bed, "GET", "/api/units/%s/parameters" % PRESS)[0])
        workers = [threading.Thread(target=client) for _ in range(4)]
        for w in workers:
            w.start()
        for _ in range(3):
            request(self.bed, "POST", "/api/units/demo-light/reset", token=TOKEN)
            wait_until(lambda: self.bed.unit("demo-light")["online"], 10, 0.05)
        for w in workers:
            w.join(60)
        self.assertEqual(statuses, [200] * 300)

    def test_bodies_the_server_does_not_take(self):
        head = "PUT /api/units/%s/outputs/1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n" % (
            PRESS, TOKEN)
        cases = [
            (head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411, "Content-Length"),
            (head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, "Content-Length"),
            (head + "Content-Length: -1\r\n\r\n", 400, "Content-Length"),
            (head + "Content-Length: 99999999\r\n\r\n", 413, "larger than 65536"),
            (head + " folded\r\n\r\n", 400, "folded"),
            ("GET /api/units HTTP/2.0\r\n\r\n", 505, "HTTP/1"),
            ("GET /" + "a" * 9000 + " HTTP/1.1\r\n\r\n", 414, "request line"),
            ("GET /api/units HTTP/1.1\r\n" + "X-A: b\r\n" * 200 + "\r\n", 431, "header"),
            ("GET /api/units/%zz HTTP/1.1\r\n\r\n", 400, "escape"),
        ]
        for text, status, words in cases:
            with self.subTest(request=text[:50]):
                got, _, body, _ = raw(self.bed.port, text)
                self.assertEqual(got, status, body)
                self.assertIn(words.encode(), body)
        self.assertEqual(self.bed.outputs(0) & 0x2, 0)  # none of them switched the output


class MetricsLabelsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = Testbed("127.0.0.74", 18112, units=1, extra=["--log-level", "debug"])

    @classmethod
    def tearDownClass(cls):
        cls.bed.stop()

    def series(self):
        status, text = request(self.bed, "GET", "/metrics")
        self.assertEqual(status, 200)
        families = {f.name: f for f in text_string_to_metric_families(text)}
        return text, families["quorvex_http_requests"].samples

    def test_methods_from_clients_do_not_make_series(self):
        cases = [  # request line, status
            ("FROBNICATE /api/units HTTP/1.1", 501),
            ('GE"T /api/units HTTP/1.1', 400),
            ("GET{x} /api/units HTTP/1.1", 400),
            ("A" * 10000 + " /api/units HTTP/1.1", 414),
            ("GET\\n /api/units HTTP/1.1", 400),
        ]
        for line, status in cases:
            with self.subTest(line=line[:30]):
                self.assertEqual(raw(self.bed.port, line + "\r\nHost: x\r\n\r\n")[0], status)
        before, samples = self.series()
        labels = {s.labels["method"] for s in samples}
        self.assertIn("other", labels)
        self.assertLessEqual(labels, {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS",
                                      "other"})
        for i in range(300):
            raw(self.bed.port, "M%d /api/units HTTP/1.1\r\nHost: x\r\n\r\n" % i)
        after, samples2 = self.series()
        self.assertEqual(len(samples2), len(samples))
        self.assertLess(len(after), len(before) + 200)
        other = sum(s.value for s in samples2 if s.labels["method"] == "other")
        self.assertGreaterEqual(other, 300 + len(cases))

    def test_client_text_in_the_log_is_escaped(self):
        raw(self.bed.port, "GET /api/%1b[31mred%7f%0a HTTP/1.1\r\nHost: x\r\n\r\n")
        log = os.path.join(OUT, "testbed-%d.log" % self.bed.port)
        self.assertTrue(wait_until(lambda: "red" in open(log, encoding="latin-1").read(), 3))
        with open(log, "rb") as f:
            text = f.read()
        line = [l for l in text.split(b"\n") if b"red" in l][-1]
        self.assertIn(b"\\x1b[31mred\\x7f\\n", line)
        self.assertNotIn(b"\x1b", text)
        self.assertNotIn(b"\x7f", text)


GATEWAY = os.environ.get("QUORVEX_GATEWAY", "")


class ReloadWithSlowClientsTest(unittest.TestCase):
    """The real program: a reload never waits on clients, [scan] changes leave
    the HTTP side running, and SIGTERM ends it within 2 s during a reload."""

    def test_reload_and_stop_with_slow_clients(self):
        d = os.path.join(OUT, "reload")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "gateway.toml")

        def write(period, token):
            with open(conf, "w") as f:
                f.write('[scan]\nperiod_ms = %d\ntimeout_ms = 200\n[modbus]\nenabled = false\n'
                        '[http]\nport = 18113\ntoken = "%s"\n'
                        '[[unit]]\nhost = "127.0.0.250"\nname = "absent"\n' % (period, token))
        write(50, "one")
        p = subprocess.Popen([GATEWAY, "--config", conf], stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        out = Lines(p.stderr)
        lines = out.lines

        def until(pattern, timeout=10):
            return out.next(pattern, timeout) is not None
        self.assertTrue(until(r"http: dashboard and API on"))
        slow = []
        for i in range(20):
            s = connect(18113)
            s.sendall(b"GET /api/units HTTP/1.1\r\nHost: x\r\n")
            slow.append(s)
        self.addCleanup(lambda: [s.close() for s in slow])
        get = "GET /api/units HTTP/1.1\r\nHost: x\r\n\r\n"
        # [scan] changed: applied in place, the API answers throughout.
        write(80, "one")
        p.send_signal(signal.SIGHUP)
        self.assertTrue(until(r"configuration applied: .* period 80 ms"))
        self.assertEqual(raw(18113, get, 1)[0], 200)
        self.assertFalse([l for l in lines if "http: restarting" in l], lines)
        # [http] changed: the side restarts at once, the slow clients left behind.
        write(80, "two")
        p.send_signal(signal.SIGHUP)
        self.assertTrue(until(r"http: dashboard and API on", 3))
        status, _, _, _ = raw(18113, "POST /api/units/absent/reset HTTP/1.1\r\nHost: x\r\n"
                              "Authorization: Bearer two\r\n\r\n", 2)
        self.assertEqual(status, 409)  # offline, but the new token is taken
        # SIGTERM just after a SIGHUP, the slow clients still connected.
        for s in slow[:10]:
            s.close()
        slow[:10] = [connect(18113) for _ in range(10)]
        for s in slow[:10]:
            s.sendall(b"GET /api/units HTTP/1.1\r\n")
        write(90, "three")
        p.send_signal(signal.SIGHUP)
        t = time.monotonic()
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)
        self.assertLess(time.monotonic() - t, 2.0)


if __name__ == "__main__":
    unittest.main()
