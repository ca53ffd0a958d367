"""The quorvex command-line tool against simulated units, through the real
binary: output (text and JSON), exit status and the error line."""

import json
import os
import pty
import re
import select
import signal
import subprocess
import time
import unittest

from clitest import CLI, ENGLISH, ORIGINAL, CliTest, require_private_namespace


def setUpModule():
    require_private_namespace()


TIME = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}"


class SearchAndSelectTest(CliTest):
    """search, and every way of naming a unit, shown with info."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Unit 1 is identified during search (data port 10003), unit 2 is not.
        cls.sim = cls.start_sim("--router", "127.0.0.250:40000", base="127.0.0.10", settings=(
            "units 2\nport 10003\n"
            "unit 2\nid 9\nfirmware 1.4\nport 10001\n"))

    def test_search_table_and_json(self):
        r = self.ok("search", "--wait", "200")
        rows = [line.split() for line in r.out.splitlines()]
        self.assertEqual(rows, [
            ["#", "IP", "MAC", "FIRMWARE", "TYPE", "ID", "MODEL", "DATA", "PORT"],
            ["0", "127.0.0.10", "02:51:56:00:00:0a", "6.1", "X6", "0", "0", "10003"],
            ["1", "127.0.0.11", "02:51:56:00:00:0b", "1.4", "X6", "-", "-", "10001"],
        ])
        doc = self.json("search", "--wait", "200")
        self.assertEqual(doc, {"count": 2, "units": [
            {"index": 0, "ip": "127.0.0.10", "mac": "02:51:56:00:00:0a", "firmwareVersion": "6.1",
             "firmwareType": "X6", "id": 0, "model": 0, "dataPort": 10003},
            {"index": 1, "ip": "127.0.0.11", "mac": "02:51:56:00:00:0b", "firmwareVersion": "1.4",
             "firmwareType": "X6", "id": None, "model": None, "dataPort": 10001},
        ]})

    def test_every_selector_reaches_its_unit(self):
        wait = ["--wait", "200"]
        cases = [
            (["--unit", "1", *wait], "127.0.0.11"),
            (["--ip", "127.0.0.11", *wait], "127.0.0.11"),
            (["--mac", "02-51-56-00-00-0B", *wait], "127.0.0.11"),
            # Not identified by the search: the tool asks the units first.
            (["--id", "9", "--model", "0", *wait], "127.0.0.11"),
            (["--host", "127.0.0.11"], "127.0.0.11"),
            # Through the router: the table holds the router's address.
            (["--via", "127.0.0.250", "--config-port", "40000"], "127.0.0.250"),
        ]
        for selector, ip in cases:
            with self.subTest(selector=selector):
                doc = self.json("info", *selector)
                self.assertEqual(doc["ip"], ip)
                expected_mac = "02:51:56:00:00:0a" if ip == "127.0.0.250" else "02:51:56:00:00:0b"
                self.assertEqual(doc["mac"], expected_mac)
                self.assertEqual(doc["model"], 0)
                self.assertIn("serial", doc)
                # Connecting needs the tunnel: the same selectors work for in.
                self.assertIn("bits", self.json("in", *selector))

    def test_info_text(self):
        r = self.ok("info", "--unit", "0", "--wait", "200")
        info = dict(re.split(r"\s{2,}", line, maxsplit=1) for line in r.out.splitlines())
        self.assertEqual(info["ip"], "127.0.0.10")
        self.assertEqual(info["firmware"], "6.1 (type X6)")
        self.assertEqual(info["id"], "0")
        self.assertEqual(info["data port"], "10003")
        self.assertEqual(info["serial"],
                         "9600 bit/s, 8 data bits, parity none, 1 stop bit, flow control 0")
        self.assertEqual(info["pin functions"], "0 2 1, flag 0")


class IoTest(CliTest):
    """in, out, outs and watch on a unit reached directly."""

    HOST = ["--host", "127.0.0.20"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_sim("--inputs", "0x05", base="127.0.0.20")

    def test_inputs(self):
        self.assertEqual(self.json("in", *self.HOST), {"bits": 5, "channels": [1, 0, 1, 0, 0]})
        self.assertEqual(self.ok("in", *self.HOST).out, "inputs 0x05: 0=1 1=0 2=1 3=0 4=0\n")
        self.assertEqual(self.ok("in", "2", *self.HOST).out, "input 2: 1\n")
        self.assertEqual(self.json("in", "1", *self.HOST), {"channel": 1, "value": 0})

    def test_outputs_are_read_back(self):
        self.ok("out", "--all", "0", *self.HOST)
        self.assertEqual(self.ok("out", "3", "1", *self.HOST).out, "output 3 set to 1\n")
        self.ok("out", "1", "on", *self.HOST)
        self.assertEqual(self.json("outs", *self.HOST), {"bits": 0x0A, "channels": [0, 1, 0, 1, 0]})
        self.ok("out", "3", "0", *self.HOST)
        self.assertEqual(self.json("outs", "3", *self.HOST), {"channel": 3, "value": 0})
        self.ok("out", "--all", "0b10001", *self.HOST)
        self.assertEqual(self.ok("outs", *self.HOST).out, "outputs 0x11: 0=1 1=0 2=0 3=0 4=1\n")


class WatchTest(CliTest):
    """watch prints the change of an input with its time."""

    HOST = ["--host", "127.0.0.25"]

    def start_changing_unit(self):
        # The unit's inputs are 0x05, but its first three identity replies say
        # 0x00 (identifier 0, model 0): the connect's identification and two
        # polls see no input, the later polls see inputs 0 and 2 come on.
        sim = self.start_sim("--inputs", "0x05", "--id", "0", "--fault",
                             "data:0x55:replace:0f00:times=3", base="127.0.0.25")
        return sim

    def tearDown(self):
        for s in self.sims:
            s.stop()
        self.sims.clear()

    def test_watch_text(self):
        self.start_changing_unit()
        r = self.ok("watch", "--interval", "30", "--count", "1", *self.HOST, timeout=30)
        lines = r.out.splitlines()
        self.assertEqual(len(lines), 2, r)
        self.assertRegex(lines[0], "^" + TIME + r"  inputs 0x00: 0=0 1=0 2=0 3=0 4=0$")
        self.assertRegex(lines[1], "^" + TIME +
                         r"  inputs 0x05: 0=1 1=0 2=1 3=0 4=0  \(0: 0->1, 2: 0->1\)$")

    def test_watch_json(self):
        self.start_changing_unit()
        doc = self.json("watch", "--interval", "30", "--count", "1", *self.HOST, timeout=30)
        self.assertEqual(doc["intervalMs"], 30)
        self.assertEqual(doc["initial"]["bits"], 0)
        self.assertEqual(len(doc["changes"]), 1)
        self.assertEqual(doc["changes"][0]["bits"], 5)
        self.assertEqual(doc["changes"][0]["changed"], 5)
        self.assertRegex(doc["changes"][0]["time"], "^" + TIME + "$")

    def test_ctrl_c_ends_watch_with_its_document(self):
        self.start_changing_unit()
        proc = subprocess.Popen([CLI, "--json", "watch", "--interval", "30", *self.HOST],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                cwd=self.cwd)
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        doc = json.loads(out)
        self.assertEqual([c["bits"] for c in doc["changes"]], [5])


class FeaturesTest(CliTest):
    """param, autoswitch and pulse: set, then read back through a new run."""

    NEW = ["--host", "127.0.0.30"]   # type _Q, model 0: every feature
    OLD = ["--host", "127.0.0.31"]   # marked class 0x40, model 7

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_sim(base="127.0.0.30", settings=(
            "units 2\nunit 1\ntype _Q\nunit 2\nmarked 0x40\n"))

    def test_parameters(self):
        self.assertEqual(self.ok("param", "set", "notice-time", "3", *self.NEW).out,
                         "notice-time set to 3\n")
        self.assertEqual(self.ok("param", "get", "notice-time", *self.NEW).out, "notice-time 3\n")
        self.ok("param", "set", "di-detect-time", "12", *self.NEW)
        self.assertEqual(self.json("param", "get", *self.NEW), {
            "disconnection-time": 15, "notice-time": 3, "resend-wait-time": 3,
            "di-detect-time": 12, "di-mail-logic": 0, "di-mail-enable": 0})
        # Model 7 has only the notice and detect times.
        doc = self.json("param", "get", *self.OLD)
        self.assertIsNone(doc["disconnection-time"])
        self.assertIsNotNone(doc["notice-time"])
        self.assertIn("disconnection-time  - (not on this model)",
                      self.ok("param", "get", *self.OLD).out)

    def test_parameter_refused_by_the_library(self):
        r = self.fails("param", "set", "notice-time", "5", *self.NEW)
        self.assertEqual(r.err, "quorvex: QuorvexSetNoticeTime: error 6: %s\n" % ENGLISH[6])
        r = self.fails("param", "get", "resend-wait-time", *self.OLD)
        self.assertEqual(r.err, "quorvex: QuorvexGetResendWaitTime: error 6: %s\n" % ENGLISH[6])

    def test_autoswitch(self):
        self.ok("autoswitch", "on", *self.NEW)
        self.assertEqual(self.ok("autoswitch", "time", "250", *self.NEW).out,
                         "automatic switching time set to 300 (asked for 250)\n")
        self.ok("autoswitch", "pio", "0x3f", *self.NEW)
        self.assertEqual(self.json("autoswitch", *self.NEW),
                         {"active": True, "time": 300, "outputs": 0x1F})
        self.ok("autoswitch", "off", *self.NEW)
        self.assertEqual(self.json("autoswitch", "get", *self.NEW)["active"], False)

    def test_pulse_settings_round_trip(self):
        cases = [
            (["on"], ["state"], {"pulseMode": True}),
            (["off"], ["state"], {"pulseMode": False}),
            (["continuous", "on"], ["continuous", "state"], {"continuousMode": True}),
            (["config", "set", "2", "down", "1", "10"], ["config"],
             {"channel": 2, "edge": "down", "mode": 1, "detectTime": 10}),
            (["config2", "set", "2", "4"], ["config2", "get"], {"mode": 2, "detectTime": 4}),
            (["channel", "set", "3", "on", "up"], ["channel", "get", "3"],
             {"channel": 3, "enabled": True, "edge": "up"}),
            (["alert", "set", "2", "1", "1000000"], ["alert"],
             {"channel": 2, "mode": 1, "value": 1000000}),
            (["alert", "set", "4", "3", "4294967295"], ["alert", "get"],
             {"channel": 4, "mode": 3, "value": 4294967295}),
        ]
        for setter, getter, expected in cases:
            with self.subTest(setter=setter):
                self.ok("pulse", *setter, *self.NEW)
                self.assertEqual(self.json("pulse", *getter, *self.NEW), expected)
        self.assertEqual(self.json("pulse", "count", *self.NEW), {"count": 0})
        self.assertEqual(self.json("pulse", "count2", "1", *self.NEW), {"channel": 1, "count": 0})
        # The newer set needs a unit of the newer generation.
        r = self.fails("pulse", "config2", *self.OLD)
        self.assertIn("QuorvexPulseModeGetConfig2: error 6", r.err)


class ModuleTest(CliTest):
    """serial, cp, reset, performance, factory-defaults and set-ip."""

    HOST = ["--host", "127.0.0.40"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sim = cls.start_sim(base="127.0.0.40")

    def test_serial_settings(self):
        before = {"baudRate": 9600, "dataBits": 8, "parity": 0, "stopBits": 1,
                  "flowControl": 0, "dataPort": 10001}
        self.assertEqual(self.json("serial", "get", *self.HOST), before)
        self.ok("serial", "set", "--baud", "115200", "--parity", "2", *self.HOST)
        # A new run reads the module's record afresh.
        self.assertEqual(self.json("serial", "get", *self.HOST),
                         dict(before, baudRate=115200, parity=2))
        self.ok("serial", "set", "--baud", "9600", "--parity", "0", *self.HOST)

    def test_pins(self):
        self.ok("cp", "set", "5", "7", "9", "0", *self.HOST)
        self.assertEqual(self.json("cp", "get", *self.HOST), {"functions": [5, 7, 9], "flag": 0})
        self.assertEqual(self.ok("cp", "out", "1", "0", "on", *self.HOST).out,
                         "set pin 1=1 pin 2=0 pin 3=1\n")
        self.assertEqual(self.json("cp", "in", *self.HOST), {"pins": [1, 0, 1]})

    def test_restart_performance_and_defaults(self):
        mark = self.sim.mark()
        self.assertEqual(self.ok("reset", *self.HOST).out, "restart sent to unit 0\n")
        self.assertTrue(self.wait_for(lambda: any(
            "00 00 03 58 36" in l for l in self.sim.since(mark))), self.sim.since(mark))
        self.assertEqual(self.json("performance", "on", *self.HOST), {"performance": True},)
        self.ok("performance", "off", *self.HOST)
        self.assertEqual(self.ok("factory-defaults", *self.HOST).out,
                         "factory defaults restored and stored\n")

    def test_set_ip_by_broadcast(self):
        mark = self.sim.mark()
        self.ok("set-ip", "00:28", "127.0.0.99")
        setup = "00 00 00 fc 49 50 2d 53 45 54 55 50 00 00 00 28 7f 00 00 63"
        self.assertTrue(self.wait_for(lambda: any(
            "broadcast" in l and setup in l for l in self.sim.since(mark))), self.sim.since(mark))
        mark = self.sim.mark()
        self.assertEqual(self.json("set-ip", "--first", "127.0.0.98", "--wait", "200"),
                         {"ip": "127.0.0.98", "first": True})
        setup = "00 00 00 fc 49 50 2d 53 45 54 55 50 00 00 00 28 7f 00 00 62"
        self.assertTrue(self.wait_for(lambda: any(
            setup in l for l in self.sim.since(mark))), self.sim.since(mark))


HEX = (":10000000000102030405060708090A0B0C0D0E0F78\r\n"
       ":10001000101112131415161718191A1B1C1D1E1F68\r\n"
       ":00000001FF\r\n")


class FirmwareTest(CliTest):
    HOST = ["--host", "127.0.0.45"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sim = cls.start_sim(base="127.0.0.45")
        cls.hex = os.path.join(cls.cwd, "image.hex")
        with open(cls.hex, "w", newline="") as f:
            f.write(HEX)

    def test_progress_lines(self):
        mark = self.sim.mark()
        r = self.ok("firmware", self.hex, *self.HOST)
        lines = r.out.splitlines()
        self.assertEqual(lines[0], "loading %s into unit 0" % self.hex)
        # 32 bytes in one block: 16 steps, then the empty block of the end record.
        progress = [l for l in lines if l.startswith("firmware: ")]
        self.assertEqual(progress[0], "firmware: 0% (0/16 steps)")
        self.assertEqual(progress[-1], "firmware: 100% (16/16 steps)")
        percents = [int(re.match(r"firmware: (\d+)%", l).group(1)) for l in progress]
        self.assertEqual(percents, list(range(0, 101, 10)))
        self.assertEqual(lines[-1], "firmware loaded: 16 steps")
        # The loader saw the greeting and the image's bytes as data steps.
        data = " ".join(l for l in self.sim.since(mark) if " <- " in l)
        self.assertIn("40 56 4f 52", data)
        self.assertEqual(self.json("firmware", self.hex, *self.HOST),
                         {"file": self.hex, "steps": 16, "loaded": True})

    def test_progress_bar_on_a_terminal(self):
        master, slave = pty.openpty()
        proc = subprocess.Popen([CLI, "firmware", self.hex, *self.HOST], stdout=slave,
                                stderr=subprocess.DEVNULL, cwd=self.cwd)
        os.close(slave)
        output = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            elif proc.poll() is not None:
                break
        proc.wait(10)
        os.close(master)
        self.assertEqual(proc.returncode, 0, output)
        text = output.decode()
        self.assertIn("\r[" + "#" * 40 + "] 100%  16/16 steps", text)
        self.assertIn("\r[" + "." * 40 + "]   0%  0/16 steps", text)
        self.assertNotIn("firmware: ", text)

    def test_bad_image_fails_in_the_library(self):
        bad = os.path.join(self.cwd, "bad.hex")
        with open(bad, "w") as f:
            f.write(":10000000000102030405060708090A0B0C0D0E0F00\r\n:00000001FF\r\n")
        r = self.fails("firmware", bad, *self.HOST)
        self.assertEqual(r.err,
                         "quorvex: QuorvexPicFirmwareUpdateIntelHex: error 6: %s\n" % ENGLISH[6])


class ErrorTest(CliTest):
    """Usage errors stay off the network; library failures give one line."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sim = cls.start_sim(base="127.0.0.50")

    def test_bad_arguments_are_usage_errors_without_network(self):
        host = ["--host", "127.0.0.50"]
        cases = [
            ["in", "x", *host],
            ["out", "1", "2", *host],
            ["out", "--all", "0x40", *host],
            ["param", "set", "bogus-time", "1", *host],
            ["param", "set", "notice-time", "three", *host],
            ["watch", "--interval", "0", *host],
            ["pulse", "config", "set", "1", "sideways", "0", "0", *host],
            ["pulse", "frobnicate", *host],
            ["serial", "set", *host],
            ["cp", "out", "1", "0", *host],
            ["firmware", os.path.join(self.cwd, "missing.hex"), *host],
            ["frobnicate", *host],
            ["in", "--frob", *host],
            ["--timeout", "-5", "in", *host],
            ["--unit", "0", "--host", "127.0.0.50", "in"],
            ["--via", "127.0.0.50", "in"],
            ["--data-port", "10001", "in", *host],
            ["--id", "3", "in"],
            ["--mac", "02:51:56", "info"],
            ["in"],
            ["search", *host],
            ["set-ip", "zz:zz", "127.0.0.99"],
            ["set-ip", "00:28", "127.0.0.256"],
            ["demo", *host],
            [],
        ]
        mark = self.sim.mark()
        for args in cases:
            with self.subTest(args=args):
                r = self.fails("--log", "15", *args, code=2)
                self.assertEqual(r.out, "")
                self.assertRegex(r.err, r"\(see 'quorvex( [a-z-]+)? -h'\)\n$")
        # One good run afterwards: its discovery is the only one the unit got.
        self.ok("in", *host)
        discoveries = lambda: [l for l in self.sim.traffic(mark) if "00 00 00 f6" in l]
        self.assertTrue(self.wait_for(lambda: discoveries()), self.sim.since(mark)[-20:])
        self.assertEqual(len(discoveries()), 1, "\n".join(discoveries()[:5]))
        # The library was not started: not even its trace log was written.
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "QuorvexLog.csv")))

    def test_help_for_every_command(self):
        mark = self.sim.mark()
        r = self.ok("-h")
        commands = ["search", "info", "in", "out", "outs", "watch", "param", "autoswitch", "pulse",
                    "serial", "cp", "set-ip", "reset", "performance", "factory-defaults",
                    "firmware", "demo"]
        for c in commands:
            with self.subTest(command=c):
                self.assertIn("\n  " + c, r.out)
                h = self.ok(c, "-h", "--host", "127.0.0.50")
                self.assertTrue(h.out.startswith("usage: quorvex [OPTIONS] " + c), h)
        self.assertEqual(self.sim.traffic(mark), [])

    def test_library_errors(self):
        cases = [
            (["info", "--host", "127.0.0.59", "--timeout", "300"],
             "QuorvexConnectDirect: error 4: " + ENGLISH[4]),
            (["in", "7", "--host", "127.0.0.50"], "QuorvexInPio: error 6: " + ENGLISH[6]),
            (["in", "--via", "127.0.0.50", "--config-port", "30718", "--data-port", "1"],
             "QuorvexConnectOverIPMasquerade: error 10061: Connection refused."),
            (["info", "--unit", "1", "--wait", "150"], "QuorvexGetModel: error 3: " + ENGLISH[3]),
            (["in", "--unit", "1", "--wait", "150", "--timeout", "500"],
             "QuorvexSetTimeOut: error 3: " + ENGLISH[3]),
            (["in", "--ip", "127.0.0.59", "--wait", "150"],
             "QuorvexConnectByIpAddress: error 4: " + ENGLISH[4]),
            (["reset", "--ip", "127.0.0.59", "--wait", "150"],
             "no unit with IP address 127.0.0.59 among the 1 found"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.fails(*args)
                self.assertEqual(r.err, "quorvex: " + message + "\n")
                self.assertEqual(r.out, "")

    def test_messages_in_english_and_the_original(self):
        """English by default; the library's text after it with
        --original-messages; in a Japanese locale the library's text first.
        Socket errors keep the system's text; the exit status stays 1."""
        direct = ["info", "--host", "127.0.0.59", "--timeout", "300"]
        refused = ["in", "--via", "127.0.0.50", "--config-port", "30718", "--data-port", "1"]
        e4, o4 = ENGLISH[4], ORIGINAL[4]
        cases = [
            ("C.UTF-8", [], direct, "QuorvexConnectDirect: error 4: " + e4),
            ("C.UTF-8", ["--original-messages"], direct,
             "QuorvexConnectDirect: error 4: %s (%s)" % (e4, o4)),
            ("en_US.UTF-8", ["--original-messages"], ["in", "7", "--host", "127.0.0.50"],
             "QuorvexInPio: error 6: %s (%s)" % (ENGLISH[6], ORIGINAL[6])),
            ("ja_JP.UTF-8", [], direct, "QuorvexConnectDirect: error 4: %s (%s)" % (o4, e4)),
            ("ja_JP.UTF-8", ["--original-messages"], direct,
             "QuorvexConnectDirect: error 4: %s (%s)" % (o4, e4)),
            ("ja", [], ["info", "--unit", "1", "--wait", "150"],
             "QuorvexGetModel: error 3: %s (%s)" % (ORIGINAL[3], ENGLISH[3])),
            ("japanese", [], direct, "QuorvexConnectDirect: error 4: " + e4),
            ("ja_JP.UTF-8", [], refused,
             "QuorvexConnectOverIPMasquerade: error 10061: Connection refused."),
        ]
        for locale, options, args, message in cases:
            with self.subTest(locale=locale, options=options, args=args):
                r = self.fails(*options, *args, locale=locale)
                self.assertEqual(r.err, "quorvex: " + message + "\n")
        # LC_ALL decides before LANG.
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="ja_JP.UTF-8")
        proc = subprocess.run([CLI, *direct], capture_output=True, env=env, cwd=self.cwd,
                              timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertTrue(proc.stderr.decode("utf-8").endswith("(%s)\n" % e4), proc.stderr)
        # A usage error is found before anything else, in any locale.
        self.assertEqual(self.run_cli("in", "four", "--host", "127.0.0.50",
                                      locale="ja_JP.UTF-8").code, 2)

    def test_trace_log_on_request(self):
        log = os.path.join(self.cwd, "QuorvexLog.csv")
        self.ok("in", "--host", "127.0.0.50", "--log", "6")
        with open(log, "rb") as f:
            lines = f.read().decode("ascii").split("\r\n")
        os.unlink(log)
        texts = [l.split(",", 2)[2] for l in lines if l]
        self.assertIn("QuorvexInPioAll:0:0", texts)
        self.assertTrue(any(t.startswith("getpio 5555 -> 0 -> ") for t in texts), texts)


class NoUnitTest(CliTest):
    def test_search_finds_nothing(self):
        self.assertEqual(self.ok("search", "--wait", "150").out, "no unit found\n")
        self.assertEqual(self.json("search", "--wait", "150"), {"count": 0, "units": []})
        r = self.fails("info", "--unit", "0", "--wait", "150")
        self.assertEqual(r.err, "quorvex: QuorvexSearch: error 2: %s\n" % ENGLISH[2])


class DemoTest(CliTest):
    def test_demo_searches_in_the_namespace(self):
        r = self.ok("demo", timeout=120)
        self.assertIn("network: already in a private network namespace (only lo)", r.out)
        self.assertIn("QuorvexSearch(300) -> 2 units", r.out)
        self.assertIn("QuorvexGetOutAll -> 0x09", r.out)
        self.assertIn("QuorvexPulseModeGetCount -> 12", r.out)
        self.assertRegex(r.out, r",QuorvexPulseModeGetCount:0:12\n")
        self.assertTrue(r.out.endswith("demo finished: all 9 steps succeeded\n"), r.out)

    def test_demo_direct(self):
        r = self.ok("demo", "--direct", timeout=120)
        self.assertIn('QuorvexConnectDirect("127.0.0.70", 1000) -> slot 0', r.out)
        self.assertNotIn("QuorvexSearch", r.out)
        self.assertTrue(r.out.endswith("demo finished: all 9 steps succeeded\n"), r.out)


if __name__ == "__main__":
    unittest.main()
