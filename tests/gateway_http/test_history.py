"""The history's routes through real HTTP clients (http.client and curl)
against the test bed with its history in a real SQLite file: a unit's
events newest first, its count plot, the audit of the commands and its row
committed before the answer (read from another connection to the file), CSV
by ?format=csv and by Accept, and the routes' errors as a table. Runs inside
a private network namespace."""
import csv
import io
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from harness import TOKEN, Testbed, intel_hex, request, wait_until

PRESS = "demo-press"


def now_ms():
    return int(time.time() * 1000)


def metrics(bed):
    """{(name, labels as a sorted tuple): value} of /metrics, parsed as Prometheus does."""
    status, text = request(bed, "GET", "/metrics")
    assert status == 200, text
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


class HistoryRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quorvex-history-routes-")
        cls.path = os.path.join(cls.dir, "history.db")
        cls.bed = Testbed("127.0.3.10", 18310, extra=["--history", cls.path])
        cls.t0 = now_ms() - 60000

    @classmethod
    def tearDownClass(cls):
        cls.bed.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def events(self, query=""):
        return request(self.bed, "GET", "/api/units/%s/events?from=%d%s" % (PRESS, self.t0, query))

    def test_events_come_newest_first_with_their_read_times(self):
        before = now_ms()
        self.assertTrue(self.bed.command("change 0 1").startswith("changed"))
        self.assertTrue(self.bed.command("change 0 0").startswith("changed"))
        after = now_ms()

        def changes():
            status, body = self.events("&channel=0")
            self.assertEqual(status, 200, body)
            return [e for e in body["events"] if e["kind"] == "input" and not e["initial"]
                    and e["t_ms"] >= before]
        rows = wait_until(lambda: len(changes()) >= 2 and changes(), 5)
        self.assertTrue(rows, "no input events")
        self.assertEqual([e["value"] for e in rows[:2]], [0, 1])  # newest first
        for e in rows:
            self.assertEqual(e["channel"], 0)
            self.assertLessEqual(before, e["t_ms"])
            self.assertLessEqual(e["t_ms"], after + 1)
            self.assertTrue(e["time"].endswith("Z"))
        status, body = self.events("&channel=0")
        self.assertEqual(body["unit"], PRESS)
        self.assertEqual(len(body["key"]), 12)
        self.assertEqual(body["from_ms"], self.t0)
        # The first read of the run: every input, marked initial; and online.
        kinds = [(e["kind"], e.get("initial"), e.get("state")) for e in
                 self.events()[1]["events"]]
        self.assertIn(("input", True, None), kinds)
        self.assertIn(("state", None, "online"), kinds)

        # A limit: the newest events, and "more" says the range holds more.
        status, body = self.events("&limit=1")
        self.assertEqual(status, 200)
        self.assertEqual(len(body["events"]), 1)
        self.assertTrue(body["more"])
        # ISO 8601 and epoch milliseconds name the same range.
        iso = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(self.t0 // 1000)) + \
            ".%03dZ" % (self.t0 % 1000)
        status, by_iso = request(self.bed, "GET", "/api/units/%s/events?from=%s&to=%d" %
                                 (PRESS, iso, after + 1))
        status2, by_ms = request(self.bed, "GET", "/api/units/%s/events?from=%d&to=%d" %
                                 (PRESS, self.t0, after + 1))
        self.assertEqual((status, status2), (200, 200))
        self.assertEqual(by_iso["events"], by_ms["events"])

    def test_counts_give_the_total_and_rate_per_step(self):
        start = now_ms()
        for value in (5, 9):
            self.assertEqual(self.bed.command("count 0 %d" % value), "ok")
            self.assertTrue(wait_until(
                lambda: self.bed.unit(PRESS)["pulse_count"] == value, 5))
        self.assertTrue(wait_until(lambda: self.bed.unit(PRESS)["pulse_total"] == 9, 5))

        def points():
            status, body = request(self.bed, "GET", "/api/units/%s/counts?from=%d&step=1s" %
                                   (PRESS, start - 2000))
            self.assertEqual(status, 200, body)
            return body
        body = wait_until(lambda: (lambda b: b if b["points"] and
                                   b["points"][-1]["total"] == 9 else None)(points()), 5)
        self.assertTrue(body, points())
        self.assertEqual(body["counter"], "pulse")
        self.assertEqual(body["step_ms"], 1000)
        known = [p for p in body["points"] if p["total"] is not None]
        totals = [p["total"] for p in known]
        self.assertEqual(totals, sorted(totals))  # never backwards
        self.assertAlmostEqual(sum(p["rate"] for p in known), 9 - totals[0] + known[0]["rate"],
                               places=6)
        for a, b in zip(body["points"], body["points"][1:]):
            self.assertEqual(b["t_ms"] - a["t_ms"], 1000)

    def test_the_audit_row_is_in_the_file_when_the_answer_arrives(self):
        asked = now_ms()
        status, body = request(self.bed, "PUT", "/api/units/%s/outputs/2" % PRESS,
                               body={"value": 1}, token=TOKEN)
        self.assertEqual(status, 200, body)
        # Read at once, through a connection of this process to the file.
        with sqlite3.connect("file:%s?mode=ro" % self.path, uri=True) as db:
            rows = db.execute("SELECT command, outcome, client FROM audit WHERE asked >= ?",
                              (asked,)).fetchall()
        self.assertEqual(rows, [("output 2 on", 1, "127.0.0.1")])

        status, body = request(self.bed, "GET", "/api/audit?from=%d&unit=%s" % (asked, PRESS))
        self.assertEqual(status, 200, body)
        self.assertEqual(body["unit"], PRESS)
        c = body["commands"][0]
        self.assertEqual((c["side"], c["client"], c["unit"], c["command"], c["outcome"]),
                         ("http", "127.0.0.1", PRESS, "output 2 on", "done"))
        self.assertLessEqual(c["asked_ms"], c["finished_ms"])
        # Another unit's commands are not in its list; every unit's are without one.
        status, other = request(self.bed, "GET", "/api/audit?from=%d&unit=demo-pump" % asked)
        self.assertEqual((status, other["commands"]), (200, []))
        status, every = request(self.bed, "GET", "/api/audit?from=%d" % asked)
        self.assertIsNone(every["unit"])
        self.assertEqual(len(every["commands"]), 1)

    def test_a_refused_command_is_answered_once_its_row_is_in_the_file(self):
        self.bed.command("silent 0")
        try:
            self.assertTrue(wait_until(lambda: not self.bed.unit(PRESS)["connected"], 10, 0.02))
            cases = [
                # method, path, what is sent, the row's command begins with
                ("PUT", "/api/units/%s/outputs/1" % PRESS, {"body": {"value": 1}}, "output 1 on"),
                ("POST", "/api/units/%s/firmware" % PRESS, {"raw": intel_hex(32)}, "firmware ("),
            ]
            for method, path, sent, command in cases:
                with self.subTest(path=path):
                    asked = now_ms()
                    status, answer = request(self.bed, method, path, token=TOKEN, **sent)
                    self.assertEqual((status, answer["status"]), (409, "offline"), answer)
                    with sqlite3.connect("file:%s?mode=ro" % self.path, uri=True) as db:
                        rows = db.execute("SELECT command, outcome FROM audit WHERE asked >= ?",
                                          (asked,)).fetchall()
                    self.assertEqual(len(rows), 1, rows)
                    self.assertTrue(rows[0][0].startswith(command), rows)
                    self.assertNotEqual(rows[0][1], 1)  # not done
        finally:
            self.bed.command("back 0")
        self.assertTrue(wait_until(lambda: self.bed.unit(PRESS)["online"], 10, 0.05))

    def test_csv_by_format_and_by_accept_as_curl_gets_it(self):
        self.assertTrue(self.bed.command("change 0 2").startswith("changed"))
        url = "%s/api/units/%s/events?from=%d" % (self.bed.url, PRESS, self.t0)
        for args in ([url + "&format=csv"], ["-H", "Accept: text/csv", url]):
            out = subprocess.run(["curl", "-s", "-i", "--max-time", "10"] + args,
                                 capture_output=True, timeout=20)
            head, _, body = out.stdout.partition(b"\r\n\r\n")
            self.assertIn(b"200", head.split(b"\r\n")[0])
            self.assertIn(b"content-type: text/csv; charset=utf-8", head.lower())
            self.assertIn(b'filename="demo-press-events.csv"', head)
            lines = body.split(b"\r\n")
            self.assertEqual(lines[-1], b"")  # every line ends in CRLF
            table = list(csv.reader(io.StringIO(body.decode())))
            self.assertIn("t_ms", table[0])
            self.assertGreater(len(table), 2)
            col = table[0].index("t_ms")
            times = [int(r[col]) for r in table[1:]]
            self.assertEqual(times, sorted(times, reverse=True))
        # ?format=json wins over Accept.
        status, body = request(self.bed, "GET", "/api/units/%s/events?format=json" % PRESS,
                               headers={"Accept": "text/csv"})
        self.assertEqual(status, 200)
        self.assertIn("events", body)
        for path in ("/api/units/%s/counts?format=csv" % PRESS, "/api/audit?format=csv"):
            status, text = request(self.bed, "GET", path)
            self.assertEqual(status, 200, text)
            self.assertTrue(text.endswith("\r\n"))

    def test_metrics_and_the_unit_list_carry_totals_values_and_the_stores_health(self):
        self.assertTrue(self.bed.command("change 0 5").startswith("changed"))
        press = self.bed.unit(PRESS)
        m = metrics(self.bed)
        self.assertEqual(m[("quorvex_unit_pulse_total", (("unit", PRESS),))], press["pulse_total"])
        for ch, v in enumerate(press["inputs"]):
            self.assertEqual(m[("quorvex_unit_input", (("channel", str(ch)), ("unit", PRESS)))], v)
        for ch, v in enumerate(press["outputs"]):
            self.assertEqual(m[("quorvex_unit_output", (("channel", str(ch)), ("unit", PRESS)))], v)
        # The pump does not count: no total, and no sample that reads as 0.
        self.assertNotIn(("quorvex_unit_pulse_total", (("unit", "demo-pump"),)), m)
        self.assertEqual(m[("quorvex_history_enabled", ())], 1)
        self.assertEqual(m[("quorvex_history_up", ())], 1)
        self.assertEqual(m[("quorvex_history_state", (("state", "ok"),))], 1)
        self.assertEqual(m[("quorvex_history_state", (("state", "failing"),))], 0)
        self.assertGreater(m[("quorvex_history_written_total", ())], 0)
        self.assertEqual(m[("quorvex_history_dropped_total", (("kind", "records"),))], 0)
        self.assertGreater(m[("quorvex_history_last_commit_timestamp_seconds", ())],
                           time.time() - 60)
        status, body = request(self.bed, "GET", "/api/units")
        h = body["history"]
        self.assertEqual((h["enabled"], h["state"], h["error"], h["path"]),
                         (True, "ok", "", self.path))
        self.assertGreater(h["written"], 0)
        self.assertIsNone(h["since_ms"])

    def test_errors(self):
        u = "/api/units/%s" % PRESS
        cases = [
            ("/api/units/nobody/events", 404, 'no unit named "nobody"'),
            ("/api/units/nobody/counts", 404, 'no unit named "nobody"'),
            ("/api/audit?unit=nobody", 404, 'no unit named "nobody"'),
            ("/api/audit?unit=", 400, "unit:"),
            (u + "/events?from=yesterday", 400, "from:"),
            (u + "/events?to=2026-13-01", 400, "to:"),
            (u + "/events?from=2026-12-25&to=2026-12-24", 400, "from"),
            (u + "/events?limit=0", 400, "limit"),
            (u + "/events?limit=100001", 400, "limit"),
            (u + "/events?limit=ten", 400, "limit"),
            (u + "/events?channel=x", 400, "channel"),
            (u + "/events?format=xml", 400, "format must be json or csv"),
            (u + "/events?limit=1&limit=2", 400, "twice"),
            (u + "/events?from=%zz", 400, "%-escape"),
            (u + "/events?step=1s", 400, 'unknown parameter "step"'),
            (u + "/counts?step=10ms", 400, "step"),
            (u + "/counts?from=2020-01-01&step=1s", 400, "step"),
            (u + "/counts?counter=7", 400, "counter"),
            ("/api/audit?limit=100001", 400, "limit"),
        ]
        for path, want, text in cases:
            with self.subTest(path=path):
                status, body = request(self.bed, "GET", path)
                self.assertEqual(status, want, body)
                self.assertIsInstance(body, dict, body)
                self.assertIn(text, body["error"])


class SlowQuery(unittest.TestCase):
    """A query that reads much of the file runs beside the server's loop: the
    unit list keeps being answered while it runs."""

    def test_the_unit_list_is_answered_while_a_big_query_runs(self):
        d = tempfile.mkdtemp(prefix="quorvex-history-slow-")
        path = os.path.join(d, "history.db")
        try:
            bed = Testbed("127.0.3.40", 18340, extra=["--history", path])
            try:
                self.assertTrue(wait_until(lambda: request(
                    bed, "GET", "/api/units/%s/events" % PRESS)[1].get("events"), 10))
            finally:
                bed.stop()
            # 300 000 input changes of the last 24 hours, written while the
            # gateway is stopped.
            with sqlite3.connect(path) as db:
                unit = db.execute("SELECT id FROM units WHERE name = ?", (PRESS,)).fetchone()[0]
                t = now_ms() - 86000000
                db.executemany(
                    "INSERT INTO events(t, unit, kind, ch, value, initial, code, text) "
                    "VALUES (?, ?, 1, ?, ?, 0, 0, NULL)",
                    ((t + i * 250, unit, i % 3, i & 1) for i in range(300000)))
            bed = Testbed("127.0.3.40", 18340, extra=["--history", path])
            try:
                big = {}

                def query():
                    big["sent"] = time.monotonic()
                    big["status"], body = request(
                        bed, "GET", "/api/units/%s/events?limit=100000" % PRESS)
                    big["events"] = len(body["events"]) if isinstance(body, dict) else 0
                    big["done"] = time.monotonic()

                worker = threading.Thread(target=query)
                started = time.monotonic()
                worker.start()
                answered = []
                while "done" not in big and time.monotonic() - started < 30:
                    status, body = request(bed, "GET", "/api/units")
                    self.assertEqual(status, 200, body)
                    answered.append(time.monotonic())
                worker.join(30)
                self.assertEqual((big.get("status"), big.get("events")), (200, 100000), big)
                # Answered after the query had surely reached the server, and
                # before its answer.
                during = [a for a in answered if big["sent"] + 0.05 < a < big["done"]]
                self.assertGreaterEqual(len(during), 3, "unit lists answered while the query ran "
                                        "(%.0f ms)" % (1000 * (big["done"] - big["sent"])))
            finally:
                bed.stop()
        finally:
            shutil.rmtree(d, ignore_errors=True)


class HistoryOff(unittest.TestCase):
    def test_routes_answer_503_and_documents_have_no_totals(self):
        bed = Testbed("127.0.3.20", 18311)
        try:
            for path in ("/api/units/%s/events" % PRESS, "/api/units/%s/counts" % PRESS,
                         "/api/audit"):
                status, body = request(bed, "GET", path)
                self.assertEqual(status, 503, body)
                self.assertIn("enabled = false", body["error"])
            self.assertIsNone(bed.unit(PRESS)["pulse_total"])
            status, body = request(bed, "GET", "/api/units")
            self.assertEqual((body["history"]["enabled"], body["history"]["state"]),
                             (False, "off"))
            m = metrics(bed)
            self.assertEqual(m[("quorvex_history_enabled", ())], 0)
            self.assertFalse([k for k in m if k[0] == "quorvex_unit_pulse_total"])
        finally:
            bed.stop()


if __name__ == "__main__":
    unittest.main()
