"""quorvex-gateway as a program: configuration errors and --check-config,
signals (SIGHUP reload, SIGTERM with clients connected), the log's form, the
demo, and offline units and exceptions as a Modbus client sees them against
the metrics page, with a real Modbus client (pymodbus) and quorvex-sim as a
separate process. Everything stays on 127.0.0.x."""

import os
import pathlib
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

ROOT = pathlib.Path(__file__).resolve().parents[2]
_BIN = pathlib.Path(os.environ.get("QUORVEX_OUT", ROOT / "build")) / "native" / "bin"
GATEWAY = os.environ.get("QUORVEX_GATEWAY", str(_BIN / "quorvex-gateway"))
SIM = os.environ.get("QUORVEX_SIM", str(_BIN / "quorvex-sim"))

LOG_LINE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z (error|warn |info |debug) \S+: ")


def wait_for(pred, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


class Process:
    """A child process whose standard error is collected line by line."""

    def __init__(self, args, cwd=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, cwd=cwd)
        self.lines = []
        self.out = []
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._read, args=(self.proc.stderr, self.lines)),
                         threading.Thread(target=self._read, args=(self.proc.stdout, self.out))]
        for t in self._threads:
            t.start()

    def _read(self, stream, into):
        for line in stream:
            with self._lock:
                into.append(line.rstrip("\n"))

    def has(self, text, where=None):
        with self._lock:
            return any(text in l for l in (where if where is not None else self.lines))

    def wait_line(self, text, timeout=5.0, where=None):
        return wait_for(lambda: self.has(text, where), timeout)

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        if self.proc.returncode is not None:
            return self.proc.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        for t in self._threads:
            t.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc


class GatewayTest(unittest.TestCase):
    sim = None

    @classmethod
    def setUpClass(cls):
        cls.sim = Process([SIM, "--units", "3", "--base", "127.0.0.30", "--no-broadcast",
                           "--inputs", "0x05", "--outputs", "0x02"])
        if not cls.sim.wait_line("ready: 3 units", where=cls.sim.out):
            cls.sim.stop()
            raise RuntimeError("quorvex-sim did not start: %s" % cls.sim.lines)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.file = os.path.join(self.dir.name, "gateway.toml")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, text):
        with open(self.file, "w") as f:
            f.write(text)

    def config(self, port, units):
        text = "[scan]\nperiod_ms = 50\ntimeout_ms = 300\nbackoff_first_ms = 100\n\n"
        text += "[modbus]\nport = %d\n\n" % port
        for ip, name in units:
            text += '[[unit]]\nhost = "%s"\nname = "%s"\n\n' % (ip, name)
        return text

    def start(self, port):
        g = Process([GATEWAY, "--config", self.file])
        self.assertTrue(wait_for(lambda: port_open(port)), g.lines)
        return g

    def read_ir(self, client, unit, address=0, count=15):
        r = client.read_input_registers(address, count, slave=unit)
        return None if r.isError() else list(r.registers)

    def test_bad_configuration_files(self):
        cases = [
            ("[scan]\nperiod_ms = 1\n", ":2: scan.period_ms: must be between 10 and 3600000 (got 1)"),
            ("[modbus]\nport = 1503\nmystery = 1\n", ":3: modbus.mystery: unknown key"),
            ('[[unit]]\nhost = "a"\nmodbus_unit = 3\n[[unit]]\nhost = "b"\nmodbus_unit = 3\n',
             ":6: unit.modbus_unit: modbus_unit 3 is already used by the unit at line 1"),
            ('[[unit]]\nhost = "a"\nname = "no spaces"\n',
             ':3: unit.name: "no spaces" is not a unit name'),
            ("[scan\n", ":1: "),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                self.write(text + "[modbus]\nport = 1503\n" if "port" not in text else text)
                for extra in ([], ["--check-config"]):
                    p = subprocess.run([GATEWAY, "--config", self.file] + extra, capture_output=True,
                                       text=True, timeout=10)
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertIn(self.file + message, p.stderr)
                    self.assertIn("nothing started", p.stderr)
                    self.assertFalse(port_open(1503))
        p = subprocess.run([GATEWAY, "--config", os.path.join(self.dir.name, "none.toml")],
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(p.returncode, 2)
        self.assertIn("none.toml: cannot read the file", p.stderr)
        p = subprocess.run([GATEWAY, "--bogus"], capture_output=True, text=True, timeout=10)
        self.assertEqual(p.returncode, 2)
        self.assertIn("usage:", p.stderr)

    def test_check_config_accepts_a_valid_file(self):
        self.write(self.config(1504, [("127.0.0.30", "a"), ("127.0.0.31", "b")]))
        p = subprocess.run([GATEWAY, "--config", self.file, "--check-config"], capture_output=True,
                           text=True, timeout=10)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("configuration OK: 2 units; modbus 127.0.0.1:1504", p.stdout)
        self.assertFalse(port_open(1504))

    def test_reload_adds_and_removes_units_and_sigterm_stops_with_clients(self):
        port = 1505
        self.write(self.config(port, [("127.0.0.30", "a"), ("127.0.0.31", "b")]))
        g = self.start(port)
        try:
            client = ModbusTcpClient("127.0.0.1", port=port)
            self.assertTrue(client.connect())
            self.assertTrue(wait_for(lambda: (self.read_ir(client, 2) or [0])[0] == 1))
            regs = self.read_ir(client, 1)
            self.assertEqual(regs[0], 1)
            self.assertEqual(regs[2], 0x05)
            self.assertEqual(regs[3], 0x02)
            self.assertIsNone(self.read_ir(client, 3))  # no third unit yet: 0x0A
            # SIGHUP: unit b leaves, unit c comes as number 2, a keeps running.
            self.write(self.config(port, [("127.0.0.30", "a"), ("127.0.0.32", "c")]))
            g.proc.send_signal(signal.SIGHUP)
            self.assertTrue(g.wait_line("c: online"), g.lines)
            self.assertTrue(g.has("b: removed from the configuration"))
            self.assertTrue(wait_for(lambda: (self.read_ir(client, 2) or [0])[0] == 1))
            self.assertEqual([l for l in g.lines if "a: online" in l].__len__(), 1)
            # A file with an error leaves everything as it is.
            self.write("[scan]\nperiod_ms = 0\n")
            g.proc.send_signal(signal.SIGHUP)
            self.assertTrue(g.wait_line("the gateway keeps its configuration"), g.lines)
            self.assertEqual(self.read_ir(client, 1)[0], 1)
            # SIGTERM with clients connected: exit 0 within 2 s.
            others = [ModbusTcpClient("127.0.0.1", port=port) for _ in range(5)]
            for o in others:
                self.assertTrue(o.connect())
                self.assertIsNotNone(self.read_ir(o, 1))
            t0 = time.monotonic()
            rc = g.stop(signal.SIGTERM)
            self.assertEqual(rc, 0, g.lines)
            self.assertLess(time.monotonic() - t0, 2.0)
            self.assertTrue(g.has("stopped: 2 units closed"), g.lines)
            for o in others:
                o.close()
            client.close()
        finally:
            g.stop()
        # Every line has the time, a level and a unit (or "-").
        self.assertTrue(g.lines)
        for line in g.lines:
            self.assertRegex(line, LOG_LINE)

    def test_reload_option_asks_the_gateway_of_the_same_file_only(self):
        # This gateway names its file relative to its working directory; the
        # other one runs another file. --reload names the first by a link.
        self.write(self.config(1506, [("127.0.0.30", "a")]))
        other = os.path.join(self.dir.name, "other.toml")
        with open(other, "w") as f:
            f.write(self.config(1507, [("127.0.0.31", "b")]))
        link = os.path.join(self.dir.name, "link.toml")
        os.symlink(self.file, link)
        g = Process([GATEWAY, "--config", "gateway.toml"], cwd=self.dir.name)
        h = Process([GATEWAY, "--config", other])
        try:
            self.assertTrue(wait_for(lambda: port_open(1506) and port_open(1507)), g.lines + h.lines)
            p = subprocess.run([GATEWAY, "--reload", "--config", link], capture_output=True,
                               text=True, timeout=10, cwd="/")
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("asked 1 gateway of " + link, p.stdout)
            self.assertTrue(g.wait_line("reload: reading"), g.lines)
            self.assertFalse(h.has("reload:"), h.lines)
            # No gateway of that file, and no file: exit 1 with the reason.
            unused = os.path.join(self.dir.name, "unused.toml")
            with open(unused, "w") as f:
                f.write("")
            for path, reason in ((unused, "no running quorvex-gateway was started with --config"),
                                 (os.path.join(self.dir.name, "none.toml"), "cannot find")):
                p = subprocess.run([GATEWAY, "--reload", "--config", path], capture_output=True,
                                   text=True, timeout=10)
                self.assertEqual(p.returncode, 1, p.stdout)
                self.assertIn(reason, p.stderr)
            self.assertEqual(g.stop(), 0, g.lines)
            self.assertEqual(h.stop(), 0, h.lines)
        finally:
            g.stop()
            h.stop()

    def test_modbus_clients_see_offline_units_and_every_exception_is_counted(self):
        port, http = 1506, 18086
        self.write(self.config(port, [("127.0.0.30", "a"), ("127.0.0.39", "absent")]) +
                   "[http]\nport = %d\n" % http)
        g = self.start(port)
        try:
            client = ModbusTcpClient("127.0.0.1", port=port)
            self.assertTrue(client.connect())
            self.assertTrue(wait_for(lambda: (self.read_ir(client, 1) or [0])[0] == 1), g.lines)
            # Unit 2 has never been read: its block answers, with why once
            # its first connect has failed.
            self.assertTrue(wait_for(lambda: (self.read_ir(client, 2) or [0, 0])[1] != 0), g.lines)
            regs = self.read_ir(client, 2)
            self.assertEqual(regs[0], 0)
            self.assertEqual(regs[2:14], [0] * 12)
            self.assertEqual(regs[14], 65535)
            cases = [
                ("coils of an offline unit", lambda: client.read_coils(0, 1, slave=2), 0x0B),
                ("holding registers of an offline unit",
                 lambda: client.read_holding_registers(0, 1, slave=2), 0x0B),
                ("a write to an offline unit", lambda: client.write_coil(0, True, slave=2), 0x0B),
                ("no input registers", lambda: client.read_input_registers(0, 0, slave=1), 3),
                ("126 input registers", lambda: client.read_input_registers(0, 126, slave=1), 3),
                ("2001 coils", lambda: client.read_coils(0, 2001, slave=1), 3),
                ("input registers beyond the map",
                 lambda: client.read_input_registers(35, 5, slave=1), 2),
                ("coils beyond the map", lambda: client.read_coils(6, 3, slave=1), 2),
                ("a unit that does not exist", lambda: client.read_input_registers(0, 1, slave=9),
                 0x0A),
                ("mask write", lambda: client.mask_write_register(0, 0xFF, 0, slave=1), 1),
                ("read/write registers",
                 lambda: client.readwrite_registers(read_address=0, read_count=1, write_address=0,
                                                    write_registers=[1], slave=1), 1),
                ("a read served", lambda: client.read_input_registers(0, 15, slave=1), None),
            ]
            seen = {}
            for what, call, code in cases:
                with self.subTest(what):
                    r = call()
                    if code is None:
                        self.assertFalse(r.isError(), r)
                        continue
                    self.assertIsInstance(r, ExceptionResponse, r)
                    self.assertEqual(r.exception_code, code)
                    seen[str(r.exception_code)] = seen.get(str(r.exception_code), 0) + 1
            client.close()
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % http, timeout=5) as f:
                metrics = f.read().decode()
            counted = dict(re.findall(r'^quorvex_modbus_exceptions_total\{code="(\d+)"\} (\d+)$',
                                      metrics, re.M))
            self.assertEqual({k: int(v) for k, v in counted.items()}, seen)
        finally:
            g.stop()

    def test_demo_serves_simulated_units_on_1502(self):
        g = Process([GATEWAY, "--demo"])
        try:
            self.assertTrue(wait_for(lambda: port_open(1502), 5), g.lines)
            client = ModbusTcpClient("127.0.0.1", port=1502)
            self.assertTrue(client.connect())
            units = (1, 2, 3, 4)
            self.assertTrue(wait_for(lambda: all((self.read_ir(client, u) or [0])[0] == 1
                                                 for u in units)), g.lines)
            # The demo's inputs change now and then.
            first = [self.read_ir(client, u, 2, 1)[0] for u in units]
            self.assertTrue(wait_for(lambda: [self.read_ir(client, u, 2, 1)[0] for u in units]
                                     != first, 10))
            r = client.write_coil(0, True, slave=1)
            self.assertFalse(r.isError())
            self.assertTrue(client.read_coils(0, 1, slave=1).bits[0])
            client.close()
            rc = g.stop(signal.SIGINT)
            self.assertEqual(rc, 0)
        finally:
            g.stop()
        self.assertTrue(any("mbpoll" in l for l in g.lines))


class SilentNameServerTest(unittest.TestCase):
    """A broker named by a host name whose name server never answers: the
    gateway runs in a mount namespace of its own whose resolv.conf names a
    name server of this test on 127.0.0.53 that takes the queries and stays
    silent. Neither a reload that restarts the MQTT side nor SIGTERM waits
    for the lookup (the system gives up on it only after 10 s)."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.dns.bind(("127.0.0.53", 53))
        self.addCleanup(self.dns.close)
        self.queries = []
        self.dns.settimeout(0.1)
        self.listening = True
        t = threading.Thread(target=self._listen)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(setattr, self, "listening", False)

    def _listen(self):
        while self.listening:
            try:
                self.queries.append(self.dns.recv(2048))
            except OSError:
                pass

    def asked(self, name):
        return any(name.encode() in q for q in list(self.queries))

    def write(self, conf, host):
        with open(conf, "w") as f:
            f.write('[scan]\nperiod_ms = 100\n[modbus]\nport = 1508\n'
                    '[history]\nenabled = false\n'
                    '[mqtt]\nhost = "%s.plant.example"\nport = 1883\n' % host)

    def test_reload_and_stop_do_not_wait_for_the_lookup(self):
        resolv = os.path.join(self.dir.name, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.53\noptions timeout:5 attempts:2\n")
        conf = os.path.join(self.dir.name, "gateway.toml")
        self.write(conf, "broker")
        g = Process(["unshare", "-m", "sh", "-c",
                     'mount --bind "$1" /etc/resolv.conf && exec "$2" --config "$3"',
                     "sh", resolv, GATEWAY, conf])
        try:
            self.assertTrue(wait_for(lambda: port_open(1508)), g.lines)
            self.assertTrue(wait_for(lambda: self.asked("broker")), g.lines)
            # [mqtt] changed: the side restarts while its lookup goes on.
            self.write(conf, "second")
            t0 = time.monotonic()
            g.proc.send_signal(signal.SIGHUP)
            self.assertTrue(wait_for(lambda: self.asked("second"), 5), g.lines)
            self.assertLess(time.monotonic() - t0, 2.0)
            self.assertTrue(g.wait_line("mqtt: restarting with the new configuration"), g.lines)
            t0 = time.monotonic()
            rc = g.stop(signal.SIGTERM, timeout=15)
            self.assertEqual(rc, 0, g.lines)
            self.assertLess(time.monotonic() - t0, 2.0)
            self.assertTrue(g.has("stopped: 0 units closed"), g.lines)
        finally:
            g.stop()


if __name__ == "__main__":
    unittest.main()
