"""The HTTP API through a real HTTP client against the test bed (simulated
units and the gateway): every route's errors, the token, TLS, the event
stream and its reconnection, metrics. Runs inside a private network
namespace (a search broadcasts)."""
import json
import os
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

from harness import (OUT, TOKEN, EventStream, Lines, Testbed, connection, intel_hex,
                     request, wait_until)

PRESS, PUMP, DOOR, LIGHT = "demo-press", "demo-pump", "demo-door", "demo-light"


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = Testbed("127.0.0.60", 18081)

    @classmethod
    def tearDownClass(cls):
        cls.bed.stop()

    def call(self, method, path, body=None, token=TOKEN, raw=None):
        return request(self.bed, method, path, body=body, token=token, raw=raw)

    def test_units_carry_the_state_document(self):
        status, body = self.call("GET", "/api/units", token=None)
        self.assertEqual(status, 200)
        self.assertEqual([u["name"] for u in body["units"]], [PRESS, PUMP, DOOR, LIGHT])
        press = body["units"][0]
        for key in ("inputs", "outputs", "pulse_count", "online", "error", "firmware", "model",
                    "id", "ip", "mac", "last_read"):
            self.assertIn(key, press)
        self.assertEqual(press["ip"], "127.0.0.60")
        self.assertEqual(press["mac"], "02:51:56:00:00:3c")
        self.assertEqual((press["model"], press["firmware"], press["online"]), (0, "6.1", True))
        self.assertEqual(len(press["inputs"]), 3)
        self.assertEqual(len(press["outputs"]), 5)
        self.assertRegex(press["last_read"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(self.bed.unit(DOOR)["channel_counts"], [0, 0, 0, 0, 0])

    def test_errors(self):
        big_json = json.dumps({"value": 1, "pad": "x" * 70000})
        hex_text = intel_hex(32)
        cases = [
            # method, path, body (dict or raw text), token, status, words in "error"
            ("PUT", "/api/units/%s/outputs/1" % PRESS, {"value": 1}, None, 401, "needs the token"),
            ("PUT", "/api/units/%s/outputs/1" % PRESS, {"value": 1}, "wrong", 401, "token is wrong"),
            ("PUT", "/api/units/%s/outputs/1" % PRESS, {"value": 1}, TOKEN[:-1] + "X", 401, "token is wrong"),
            ("POST", "/api/search", None, None, 401, "token"),
            ("POST", "/api/units/%s/firmware" % PRESS, hex_text, None, 401, "token"),
            ("GET", "/api/units/nobody", None, None, 404, 'no unit named "nobody"'),
            ("PUT", "/api/units/nobody/outputs/1", {"value": 1}, TOKEN, 404, "no unit"),
            ("GET", "/api/units/nobody/parameters", None, None, 404, "no unit"),
            ("GET", "/api/nothing", None, None, 404, "no such route"),
            ("DELETE", "/api/units/%s" % PRESS, None, TOKEN, 404, "no such route"),
            ("GET", "/api/jobs/987654", None, None, 404, "no job"),
            ("PUT", "/api/units/%s/outputs/1" % PRESS, "{value: 1", TOKEN, 400, "not valid JSON"),
            ("PUT", "/api/units/%s/outputs/1" % PRESS, "[1]", TOKEN, 400, "JSON object"),
            ("PUT", "/api/units/%s/outputs/1" % PRESS, {"value": 2}, TOKEN, 400, "0 or 1"),
            ("PUT", "/api/units/%s/outputs/1" % PRESS, {}, TOKEN, 400, "missing"),
            ("PUT", "/api/units/%s/outputs/7" % PRESS, {"value": 1}, TOKEN, 400, "no output 7"),
            ("PUT", "/api/units/%s/outputs/0" % DOOR, {"value": 1}, TOKEN, 400, "0 outputs"),
            ("PUT", "/api/units/%s/outputs" % PRESS, {"outputs": [1, 2]}, TOKEN, 400, "0 or 1"),
            ("PUT", "/api/units/%s/outputs" % PRESS, {"nothing": 1}, TOKEN, 400, "give"),
            ("PUT", "/api/units/%s/parameters" % PRESS, {"speed": 1}, TOKEN, 400, "unknown parameter"),
            ("PUT", "/api/units/%s/parameters" % PRESS, {"notice_time": "3"}, TOKEN, 400, "integer"),
            ("PUT", "/api/units/%s/parameters" % PRESS, {}, TOKEN, 400, "no parameters"),
            ("PUT", "/api/units/%s/parameters" % DOOR, {"notice_time": 1}, TOKEN, 400, "has no notice_time"),
            ("PUT", "/api/units/%s/serial" % PRESS, {"data_bits": 9}, TOKEN, 400, "7..8"),
            ("PUT", "/api/units/%s/serial" % PRESS, {"speed": 9600}, TOKEN, 400, "unknown serial"),
            ("PUT", "/api/units/%s/ip" % PRESS, {"ip": "300.1.2.3"}, TOKEN, 400, "IPv4"),
            ("PUT", "/api/units/%s/ip" % PRESS, {"ip": 5}, TOKEN, 400, "IPv4"),
            ("POST", "/api/units/%s/firmware" % PRESS, "hello", TOKEN, 400, "Intel HEX"),
            ("POST", "/api/units/%s/firmware" % PRESS, "", TOKEN, 400, "no Intel HEX"),
            ("POST", "/api/units/%s/firmware" % DOOR, hex_text, TOKEN, 400, "no firmware update"),
            ("POST", "/api/units/%s/firmware" % PRESS, ":" + "0" * (5 << 20), TOKEN, 413, "larger"),
            ("PUT", "/api/units/%s/outputs/1" % PRESS, big_json, TOKEN, 413, "larger"),
        ]
        for method, path, body, token, status, words in cases:
            with self.subTest(method=method, path=path, body=str(body)[:40], token=token):
                raw = body if isinstance(body, str) else None
                got, reply = self.call(method, path, body=None if raw is not None else body,
                                       token=token, raw=raw)
                self.assertEqual(got, status, reply)
                self.assertIn(words, reply["error"])
        self.assertTrue(self.bed.unit(PRESS)["online"])

    def test_library_refusal_carries_code_and_text(self):
        status, body = self.call("PUT", "/api/units/%s/parameters" % PRESS,
                                 {"disconnection_time": 16})
        self.assertEqual(status, 400, body)
        # Refused before the library is called: the gateway's number 104, and
        # a text that says what the parameter takes.
        self.assertEqual((body["code"], body["status"], body["call"]), (104, "refused", ""))
        self.assertEqual(body["text"], "disconnection_time takes 0..15, not 16")
        self.assertEqual(body["text_en"], "the unit does not take this value; nothing was sent")
        self.assertIn(body["text_en"], body["error"])
        self.assertIn("refused", body["error"])
        status, body = self.call("PUT", "/api/units/%s/serial" % PRESS, {"baud_rate": 1234})
        self.assertEqual((status, body["code"]), (400, 104), body)
        self.assertIn("baud rate 1234", body["text"])

    def test_outputs_switch_the_unit(self):
        status, body = self.call("PUT", "/api/units/%s/outputs/2" % PUMP, {"value": 1})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.bed.outputs(1) & 0x04, 0x04)
        status, body = self.call("PUT", "/api/units/%s/outputs" % PUMP, {"outputs": [1, 0, 1, 0, 1]})
        self.assertEqual((status, body["outputs"]), (200, [1, 0, 1, 0, 1]), body)
        self.assertEqual(self.bed.outputs(1), 0b10101)
        status, body = self.call("PUT", "/api/units/%s/outputs" % PUMP, {"bits": 2, "mask": 3})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.bed.outputs(1), 0b10110)
        self.assertTrue(wait_until(lambda: self.bed.unit(PUMP)["outputs"] == [0, 1, 1, 0, 1], 2))

    def test_parameters_and_serial_round_trip(self):
        self.assertEqual(self.call("PUT", "/api/units/%s/parameters" % PRESS,
                                   {"disconnection_time": 7, "resend_wait_time": 4})[0], 200)
        status, body = self.call("GET", "/api/units/%s/parameters" % PRESS, token=None)
        self.assertEqual(status, 200)
        self.assertEqual((body["disconnection_time"], body["resend_wait_time"]), (7, 4))
        self.assertEqual(set(body), {"disconnection_time", "notice_time", "resend_wait_time",
                                     "input_detect_time", "pulse_mode"})
        self.assertEqual(self.call("GET", "/api/units/%s/parameters" % DOOR)[1], {})
        status, body = self.call("PUT", "/api/units/%s/serial" % LIGHT, {"baud_rate": 19200})
        self.assertEqual((status, body.get("baud_rate")), (200, 19200), body)
        # The module restarts its serial link: the unit comes back.
        self.assertTrue(wait_until(lambda: self.bed.unit(LIGHT)["online"], 10, 0.05))
        status, body = self.call("GET", "/api/units/%s/serial" % LIGHT, token=None)
        self.assertEqual((status, body["baud_rate"]), (200, 19200), body)

    def test_firmware_job_reports_progress_to_the_end(self):
        events = EventStream(self.bed)
        events.next()  # the snapshot
        status, body = self.call("POST", "/api/units/%s/firmware" % PRESS, raw=intel_hex(512))
        self.assertEqual(status, 202, body)
        job = body["job"]
        percents = []
        end = time.monotonic() + 30
        while time.monotonic() < end:
            _, kind, data = events.next()
            if kind == "job" and data["id"] == job:
                percents.append(data["percent"])
                if data["state"] in ("done", "failed"):
                    break
        events.close()
        self.assertEqual(data["state"], "done", data)
        self.assertEqual(percents, sorted(percents))
        self.assertEqual(percents[-1], 100)
        self.assertGreater(len(percents), 3)
        status, body = self.call("GET", "/api/jobs/%d" % job, token=None)
        self.assertEqual((status, body["state"], body["percent"], body["done"], body["total"]),
                         (200, "done", 100, 256, 256), body)
        self.assertEqual(self.bed.command("image 0").split()[:3], ["image", "512", "1"])
        self.assertIn(job, [j["id"] for j in self.call("GET", "/api/jobs")[1]["jobs"]])

    def test_offline_unit_refuses_writes_with_its_reason(self):
        self.bed.command("silent 2")
        try:
            self.assertTrue(wait_until(lambda: not self.bed.unit(DOOR)["online"], 5, 0.02))
            u = self.bed.unit(DOOR)
            self.assertNotEqual(u["error"]["code"], 0, u)
            status, body = self.call("PUT", "/api/units/%s/parameters" % DOOR,
                                     {"input_detect_time": 1})
            self.assertIn(status, (400, 409), body)
            status, body = self.call("POST", "/api/units/%s/reset" % DOOR)
            self.assertEqual(status, 409, body)
            self.assertIn("offline", body["error"])
            self.assertEqual(body["status"], "offline")
            self.assertEqual(self.call("GET", "/api/units/%s/serial" % DOOR)[0], 409)
        finally:
            self.bed.command("back 2")
        self.assertTrue(wait_until(lambda: self.bed.unit(DOOR)["online"], 10, 0.05))

    def test_search_pauses_writes(self):
        result = {}
        t = threading.Thread(target=lambda: result.update(
            r=self.call("POST", "/api/search")))
        t.start()
        try:
            self.assertTrue(wait_until(
                lambda: request(self.bed, "GET", "/api/units")[1]["searching"], 5))
            status, body = self.call("PUT", "/api/units/%s/outputs/0" % PRESS, {"value": 1})
            self.assertEqual(status, 409, body)
            self.assertIn("search", body["error"])
            status, body = self.call("POST", "/api/units/%s/firmware" % PRESS, raw=intel_hex(32))
            self.assertEqual(status, 409, body)
            self.assertIn("search", body["error"])
            status, body = self.call("POST", "/api/search")
            self.assertEqual(status, 409, body)
        finally:
            t.join(30)
        status, body = result["r"]
        self.assertEqual(status, 200, body)
        self.assertIsInstance(body["found"], list)
        self.assertTrue(wait_until(lambda: all(u["online"] for u in self.bed.units()), 10, 0.05))

    def test_reset_and_address(self):
        status, body = self.call("POST", "/api/units/%s/reset" % PUMP)
        self.assertEqual(status, 200, body)
        self.assertTrue(wait_until(lambda: self.bed.unit(PUMP)["online"], 10, 0.05))
        status, body = self.call("PUT", "/api/units/%s/ip" % PUMP, {"ip": "127.0.0.99"})
        self.assertEqual((status, body.get("mac")), (200, "02:51:56:00:00:3d"), body)

    def test_event_stream_reconnects_without_losing_events(self):
        first = EventStream(self.bed)
        self.assertEqual(first.status, 200)
        snap_id, kind, snap = first.next()
        self.assertEqual(kind, "snapshot")
        self.assertEqual(len(snap["units"]), 4)
        self.bed.command("inputs 0 1")
        last, _, _ = first.until(lambda kind, data: kind == "unit" and data["name"] == PRESS
                                 and data["inputs"] == [1, 0, 0])
        first.close()
        # Changes while the page is away.
        self.bed.command("inputs 0 2")
        self.assertTrue(wait_until(lambda: self.bed.unit(PRESS)["inputs"] == [0, 1, 0], 3))
        self.bed.command("inputs 0 4")
        self.assertTrue(wait_until(lambda: self.bed.unit(PRESS)["inputs"] == [0, 0, 1], 3))
        again = EventStream(self.bed, last_id=last)
        seen = []
        end = time.monotonic() + 10
        while len(seen) < 2 and time.monotonic() < end:
            i, kind, data = again.next()
            self.assertNotEqual(kind, "snapshot")
            if seen or i == last + 1:
                self.assertEqual(i, last + 1 + len(seen))
            if kind == "unit" and data["name"] == PRESS:
                seen.append(data["inputs"])
        again.close()
        self.assertEqual(seen, [[0, 1, 0], [0, 0, 1]])
        # An id the gateway does not have (a restarted gateway): a fresh snapshot.
        stale = EventStream(self.bed, last_id=10 ** 12)
        self.assertEqual(stale.next()[1], "snapshot")
        stale.close()

    def test_input_change_arrives_as_an_event(self):
        events = EventStream(self.bed)
        events.next()
        self.bed.command("inputs 3 5")
        events.until(lambda kind, data: kind == "unit" and data["name"] == LIGHT
                     and data["inputs"] == [1, 0, 1], 5)
        events.close()

    def test_metrics(self):
        self.assertTrue(wait_until(lambda: self.bed.unit(PRESS)["online"], 10, 0.05))
        self.call("PUT", "/api/units/%s/outputs/1" % PRESS, {"value": 1}, token=None)
        status, text = self.call("GET", "/metrics", token=None)
        self.assertEqual(status, 200)
        for line in ['quorvex_unit_online{unit="demo-press"} 1',
                     "# TYPE quorvex_scan_sweep_seconds histogram",
                     'quorvex_scan_sweep_seconds_bucket{le="+Inf"}',
                     "quorvex_scan_sweep_seconds_count",
                     'quorvex_http_requests_total{method="PUT",code="401"}',
                     "# TYPE quorvex_unit_exchanges_total counter"]:
            self.assertIn(line, text)
        for line in text.splitlines():
            if not line.startswith("#"):
                self.assertRegex(line, r'^[a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? '
                                       r'[-+0-9.eInf]+$')

    def test_dashboard_files_are_served(self):
        for path, ctype, words in [("/", "text/html", "Quorvex gateway"),
                                   ("/app.js", "text/javascript", "EventSource"),
                                   ("/style.css", "text/css", ".card"),
                                   ("/uplot.js", "text/javascript", "uPlot")]:
            with self.subTest(path=path):
                c = connection(self.bed)
                c.request("GET", path)
                r = c.getresponse()
                text = r.read().decode()
                c.close()
                self.assertEqual(r.status, 200)
                self.assertTrue(r.getheader("Content-Type").startswith(ctype))
                self.assertIn(words, text)

    def test_clients_that_hold_connections_do_not_hold_up_the_scan(self):
        # More half-sent requests than the server has threads, and pages that
        # never read: the scan still reads the units into the image.
        socks = []
        try:
            for i in range(240):
                s = socket.create_connection(("127.0.0.1", self.bed.port), timeout=5)
                s.sendall(b"GET /api/units HTTP/1.1\r\nHost: x\r\n" if i % 2 else
                          b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
                socks.append(s)
            for bits in (3, 4, 1):
                _, t0, t1 = self.bed.command("change 1 %d" % bits).split()
                self.assertNotEqual(t1, "-1", "the image did not take the change")
        finally:
            for s in socks:
                s.close()
        # Once they are gone the API answers again.
        self.assertTrue(wait_until(lambda: self.bed.unit(PUMP).get("inputs") == [1, 0, 0], 15, 0.1))

    def test_many_event_streams_and_a_stop(self):
        streams = [EventStream(self.bed) for _ in range(20)]
        for s in streams:
            self.assertEqual(s.next()[1], "snapshot")
        status, text = self.call("GET", "/metrics", token=None)
        self.assertIn("quorvex_http_event_streams 2", text)
        for s in streams:
            s.close()


class NoTokenTest(unittest.TestCase):
    def test_changes_are_refused_reads_served(self):
        bed = Testbed("127.0.0.64", 18082, units=1, token=None)
        try:
            status, body = request(bed, "PUT", "/api/units/demo-press/outputs/0", {"value": 1},
                                   token="anything")
            self.assertEqual(status, 401)
            self.assertIn("no token configured", body["error"])
            self.assertEqual(request(bed, "GET", "/api/units/demo-press")[0], 200)
        finally:
            bed.stop()


class TlsTest(unittest.TestCase):
    def test_https_with_the_token(self):
        cert = os.path.join(OUT, "cert.pem")
        key = os.path.join(OUT, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        bed = Testbed("127.0.0.66", 18083, units=1, tls=(cert, key))
        try:
            ctx = ssl.create_default_context(cafile=cert)
            with urllib.request.urlopen("https://127.0.0.1:18083/api/units/demo-press",
                                        context=ctx, timeout=10) as r:
                self.assertEqual(json.loads(r.read())["name"], "demo-press")
            req = urllib.request.Request("https://127.0.0.1:18083/api/units/demo-press/outputs/4",
                                         data=b'{"value":1}', method="PUT",
                                         headers={"Authorization": "Bearer " + TOKEN})
            with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
                self.assertEqual(r.status, 200)
            self.assertEqual(bed.outputs(0) & 0x10, 0x10)
            # Plain HTTP to the TLS port gets no API answer.
            with self.assertRaises((urllib.error.URLError, ConnectionError, OSError)):
                urllib.request.urlopen("http://127.0.0.1:18083/api/units", timeout=5).read()
            events = EventStream(bed)
            self.assertEqual(events.next()[1], "snapshot")
            events.close()
        finally:
            bed.stop()

    def test_bad_certificate_stops_the_start(self):
        bad = os.path.join(OUT, "bad.pem")
        with open(bad, "w") as f:
            f.write("not a certificate\n")
        with self.assertRaisesRegex(RuntimeError, "did not start"):
            Testbed("127.0.0.67", 18084, units=1, tls=(bad, bad))
        with open(os.path.join(OUT, "testbed-18084.log")) as f:
            self.assertIn("cannot use tls_cert_file", f.read())


GATEWAY = os.environ.get("QUORVEX_GATEWAY", "")


class Port:
    """Stand-in for a test bed where only the port is known."""

    def __init__(self, port):
        self.port = port
        self.tls = False


class ProgramTest(unittest.TestCase):
    """The real quorvex-gateway program: the demo and a configuration file."""

    def start(self, *args):
        p = subprocess.Popen([GATEWAY, *args], stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        p.lines = Lines(p.stderr)
        return p

    def read_until(self, p, pattern, timeout=20):
        m = p.lines.next(pattern, timeout)
        if not m:
            self.fail("no line matching %r in:\n%s" % (pattern, "".join(p.lines.lines)))
        return m

    def test_demo_prints_the_dashboard_address_and_serves_it(self):
        p = self.start("--demo")
        m = self.read_until(p, r"Dashboard: (http://127\.0\.0\.1:(\d+)/)#token=([0-9a-f]{32})")
        port, token = int(m.group(2)), m.group(3)
        self.read_until(p, r"running \(pid")
        bed = Port(port)
        self.assertTrue(wait_until(lambda: request(bed, "GET", "/")[0] == 200, 10))
        self.assertTrue(wait_until(lambda: all(
            u["online"] for u in request(bed, "GET", "/api/units")[1]["units"]), 10, 0.05))
        status, body = request(bed, "PUT", "/api/units/demo-pump/outputs/0", {"value": 1},
                               token=token)
        self.assertEqual(status, 200, body)
        status, body = request(bed, "POST", "/api/search", token=token)
        self.assertEqual(status, 409, body)
        self.assertIn("allow_broadcast", body["error"])
        # SIGTERM with a page connected: the stream ends, the program exits 0.
        events = EventStream(bed)
        events.next()
        t = time.monotonic()
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)
        self.assertLess(time.monotonic() - t, 3)
        events.close()

    def test_configuration_file_offline_unit_and_reload(self):
        d = os.path.join(OUT, "program")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "token"), "w") as f:
            f.write("file-token\n")
        conf = os.path.join(d, "gateway.toml")

        def write(port):
            with open(conf, "w") as f:
                f.write('[scan]\nperiod_ms = 50\ntimeout_ms = 200\nbackoff_first_ms = 100\n'
                        '[modbus]\nenabled = false\n'
                        '[http]\nport = %d\ntoken_file = "token"\n'
                        '[[unit]]\nhost = "127.0.0.250"\nname = "absent"\n' % port)
        write(18096)
        p = self.start("--config", conf)
        self.read_until(p, r"http: dashboard and API on http://127\.0\.0\.1:18096/")
        bed = Port(18096)
        self.assertTrue(wait_until(
            lambda: request(bed, "GET", "/api/units/absent")[1]["error"]["code"] != 0, 10, 0.05))
        u = request(bed, "GET", "/api/units/absent")[1]
        self.assertFalse(u["online"])
        status, body = request(bed, "PUT", "/api/units/absent/outputs/0", {"value": 1},
                               token="file-token")
        self.assertEqual((status, body["status"]), (409, "offline"), body)
        self.assertNotEqual(body["code"], 0, body)
        # A new [http] port on SIGHUP: the HTTP side starts again there.
        write(18097)
        p.send_signal(signal.SIGHUP)
        self.read_until(p, r"http: dashboard and API on http://127\.0\.0\.1:18097/")
        self.assertEqual(request(Port(18097), "GET", "/api/units")[0], 200)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
