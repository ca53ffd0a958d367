"""Figures of the gateway's HTTP side, each beside its floor from the same run:

  GET /api/units with 255 units, 50 clients (wrk): latency p50/p99, requests
    per second; floor: the same bytes from the same HTTP server with nothing
    behind it (the test bed's --floor mode).
  The same with 200 slow clients connected (each sends a header line every
    2 s and never ends its request, from 25 addresses of its own); floor: the
    same run without them.
  Event fan-out: 100 pages on /api/events, an input change on a simulated
    unit -> the event at every page: p50/p99; floor: the change -> the
    image's new state (the scan's part, the same changes).
  Memory (VmRSS) of the process with 255 units: the HTTP side off (floor), on
    and idle, and with 100 pages connected. The simulated units live in the
    same process, so the differences are what the HTTP side costs.
  SIGTERM to exit of quorvex-gateway during a reload that restarts its HTTP
    side, with 50 slow clients connected; floor: SIGTERM to exit with no
    reload and no client.

Run inside a private network namespace by scripts/bench-http:
  bench_http.py TESTBED OUTDIR [--quick]"""
import json
import os
import re
import selectors
import socket
import statistics
import signal
import subprocess
import sys
import threading
import time

TESTBED, OUTDIR = sys.argv[1], sys.argv[2]
GATEWAY = os.path.join(os.path.dirname(TESTBED), "quorvex-gateway")
QUICK = "--quick" in sys.argv
UNITS = 255
PAGES = 100
CHANGES = 40 if QUICK else 200
WRK_SECONDS = 3 if QUICK else 10
BASE = "127.0.1.1"


class Bed:
    def __init__(self, *args):
        self.proc = subprocess.Popen([TESTBED, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, bufsize=1)
        line = self.proc.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError("test bed did not start: %r" % line)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def rss(self):
        return int(self.command("rss")[1])

    def stop(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(30)


def get(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
    data = b""
    while True:
        more = s.recv(65536)
        if not more:
            break
        data += more
    s.close()
    return data.split(b"\r\n\r\n", 1)[1]


def wait_online(port):
    end = time.monotonic() + 60
    while time.monotonic() < end:
        try:
            units = json.loads(get(port, "/api/units"))["units"]
            if len(units) == UNITS and all(u["online"] for u in units):
                return
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    raise RuntimeError("units did not come online")


def wait_online_without_http(bed):
    # No HTTP side: the image's state through "change" is not needed; give
    # the scan time to connect every unit (bounded), then read the memory.
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if bed.command("change 0 1")[2] != "-1":
            return
    raise RuntimeError("unit 0 did not come online")


def wrk(port):
    out = subprocess.run(["wrk", "-t4", "-c50", "-d%ds" % WRK_SECONDS, "--latency",
                          "http://127.0.0.1:%d/api/units" % port],
                         capture_output=True, text=True, check=True).stdout

    def ms(label):
        m = re.search(r"^\s+%s\s+([\d.]+)(us|ms|s)\s*$" % label, out, re.M)
        v = float(m.group(1))
        return {"us": v / 1000, "ms": v, "s": v * 1000}[m.group(2)]
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"p50": ms("50%"), "p99": ms("99%"), "rps": rps,
            "errors": int(errors.group(1)) if errors else 0}


class Pages:
    """PAGES event streams read by one selector loop; arrival times per event."""

    def __init__(self, port):
        self.sel = selectors.DefaultSelector()
        self.bufs = {}
        self.snapshots = 0
        for i in range(PAGES):
            # 50 pages an address, under the per-address cap.
            s = socket.create_connection(("127.0.0.1", port), timeout=10,
                                         source_address=("127.0.4.%d" % (1 + i // 50), 0))
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)
            self.bufs[s] = b""

    def pump(self, want, timeout):
        """Reads until want(name, inputs, t) has seen enough; want returns True when done."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for key, _ in self.sel.select(0.05):
                s = key.fileobj
                chunk = s.recv(1 << 20)
                t = time.monotonic_ns()
                if not chunk:
                    raise RuntimeError("a page's stream closed")
                buf = self.bufs[s] + chunk
                *blocks, rest = buf.split(b"\n\n")
                self.bufs[s] = rest
                for b in blocks:
                    if b"event: snapshot" in b:
                        self.snapshots += 1
                    elif b"event: unit" in b:
                        data = b[b.index(b"data: ") + 6:]
                        u = json.loads(data)
                        if want(u["name"], u["inputs"], t):
                            return True
            if want(None, None, None):
                return True
        return False

    def close(self):
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


class SlowClients:
    """count connections that send a header line every 2 s and never end their
    request, from addresses of their own (8 each, under the per-address cap);
    a connection the server closes is opened again."""

    def __init__(self, port, count):
        self.port, self.stop_at = port, None
        self.socks = [self.open(i) for i in range(count)]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self, i):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                     source_address=("127.0.2.%d" % (1 + i // 8), 0))
        s.sendall(b"GET /api/units HTTP/1.1\r\nHost: x\r\n")
        return s

    def run(self):
        n = 0
        while not self.done.wait(2.0):
            n += 1
            for i, s in enumerate(self.socks):
                try:
                    s.sendall(b"X-Slow-%d: 1\r\n" % n)
                except OSError:
                    s.close()
                    self.socks[i] = self.open(i)

    def close(self):
        self.done.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def stop_during_reload(rounds):
    """SIGTERM to exit (ms) of the real program: just after a SIGHUP that
    changes [scan] and [http] with 50 slow clients connected, and (floor)
    with neither."""
    d = os.path.join(OUTDIR, "reload")
    os.makedirs(d, exist_ok=True)
    conf = os.path.join(d, "gateway.toml")

    def write(token):
        with open(conf, "w") as f:
            f.write('[scan]\nperiod_ms = %d\n[modbus]\nenabled = false\n[http]\nport = 18203\n'
                    'token = "%s"\n' % (50 + len(token), token)
                    + "".join('[[unit]]\nhost = "127.0.3.%d"\n' % (i + 1) for i in range(16)))
    out = {"reload": [], "floor": []}
    for k in range(rounds):
        for kind in ("reload", "floor"):
            write("a")
            p = subprocess.Popen([GATEWAY, "--config", conf], stderr=subprocess.PIPE, text=True)
            end = time.monotonic() + 20
            while "http: dashboard and API on" not in p.stderr.readline():
                if time.monotonic() > end or p.poll() is not None:
                    raise RuntimeError("quorvex-gateway did not start")
            threading.Thread(target=lambda: p.stderr.read(), daemon=True).start()
            clients = []
            if kind == "reload":
                for i in range(50):
                    s = socket.create_connection(("127.0.0.1", 18203), timeout=5)
                    s.sendall(b"GET /api/units HTTP/1.1\r\nHost: x\r\n")
                    clients.append(s)
                write("b" * (k + 2))
                p.send_signal(signal.SIGHUP)
                time.sleep(0.01)
            t = time.monotonic()
            p.send_signal(signal.SIGTERM)
            p.wait(30)
            out[kind].append((time.monotonic() - t) * 1000)
            for s in clients:
                s.close()
    return out


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def main():
    os.makedirs(OUTDIR, exist_ok=True)
    rows = []

    floor_bed = Bed("--base", BASE, "--units", str(UNITS), "--port", "18201", "--no-http")
    wait_online_without_http(floor_bed)
    rss_off = floor_bed.rss()
    floor_bed.stop()

    bed = Bed("--base", BASE, "--units", str(UNITS), "--port", "18200", "--period", "100")
    wait_online(18200)
    rss_idle = bed.rss()
    body = get(18200, "/api/units")
    path = os.path.join(OUTDIR, "units.json")
    with open(path, "wb") as f:
        f.write(body)
    gw = wrk(18200)

    slow = SlowClients(18200, 200)
    gw_slow = wrk(18200)
    slow.close()

    floor = Bed("--floor", path, "--port", "18202")
    bare = wrk(18202)
    floor.stop()

    pages = Pages(18200)
    if not pages.pump(lambda n, i, t: pages.snapshots >= PAGES, 60):
        raise RuntimeError("not every page got its snapshot")
    rss_pages = bed.rss()
    sse, image = [], []
    names = [u["name"] for u in json.loads(body)["units"]]
    for k in range(CHANGES):
        unit = (k * 37) % UNITS
        bits = 1 + k % 7
        got = []

        def want(name, inputs, t, name_=names[unit], bits_=bits):
            if name == name_ and inputs is not None:
                if sum(v << i for i, v in enumerate(inputs[:3])) == bits_:
                    got.append(t)
            return len(got) >= PAGES
        _, t0, t1 = bed.command("change %d %d" % (unit, bits))
        t0, t1 = int(t0), int(t1)
        if t1 < 0 or not pages.pump(want, 10):
            raise RuntimeError("change %d did not reach every page (%d)" % (k, len(got)))
        image.append((t1 - t0) / 1e6)
        sse.extend((t - t0) / 1e6 for t in got)
    rss_after = bed.rss()
    pages.close()
    bed.stop()
    stops = stop_during_reload(3 if QUICK else 10)

    rows = [
        ("GET /api/units, 255 units, 50 clients: p50", "%.2f ms" % gw["p50"], "%.2f ms" % bare["p50"],
         gw["p50"] / bare["p50"]),
        ("GET /api/units, 255 units, 50 clients: p99", "%.2f ms" % gw["p99"], "%.2f ms" % bare["p99"],
         gw["p99"] / bare["p99"]),
        ("GET /api/units, 255 units, 50 clients: requests/s", "%.0f" % gw["rps"], "%.0f" % bare["rps"],
         gw["rps"] / bare["rps"]),
        ("GET /api/units, 50 clients, 200 slow clients connected: p50", "%.2f ms" % gw_slow["p50"],
         "%.2f ms" % gw["p50"], gw_slow["p50"] / gw["p50"]),
        ("GET /api/units, 50 clients, 200 slow clients connected: p99", "%.2f ms" % gw_slow["p99"],
         "%.2f ms" % gw["p99"], gw_slow["p99"] / gw["p99"]),
        ("SIGTERM to exit during a reload, 50 slow clients: max of %d" % len(stops["reload"]),
         "%.0f ms" % max(stops["reload"]), "%.0f ms" % max(stops["floor"]),
         max(stops["reload"]) / max(stops["floor"])),
        ("change -> event at %d pages: p50" % PAGES, "%.1f ms" % pct(sse, 50),
         "%.1f ms" % pct(image, 50), pct(sse, 50) / pct(image, 50)),
        ("change -> event at %d pages: p99" % PAGES, "%.1f ms" % pct(sse, 99),
         "%.1f ms" % pct(image, 99), pct(sse, 99) / pct(image, 99)),
        ("change -> event: p99 beyond the image's (HTTP side's own part)",
         "%.1f ms" % pct([s - i for s, i in zip(sse, [x for x in image for _ in range(PAGES)])], 99),
         "-", None),
        ("memory, 255 units, HTTP on, no page", "%.1f MiB" % (rss_idle / 1024),
         "%.1f MiB" % (rss_off / 1024), rss_idle / rss_off),
        ("memory, 255 units, %d pages connected" % PAGES, "%.1f MiB" % (rss_pages / 1024),
         "%.1f MiB" % (rss_off / 1024), rss_pages / rss_off),
        ("memory, 255 units, %d pages, after %d changes" % (PAGES, CHANGES),
         "%.1f MiB" % (rss_after / 1024), "%.1f MiB" % (rss_off / 1024), rss_after / rss_off),
    ]
    lines = ["| Figure | Gateway | Floor | Ratio |", "|---|---|---|---|"]
    for name, v, f, r in rows:
        lines.append("| %s | %s | %s | %s |" % (name, v, f, "-" if r is None else "%.2f" % r))
    lines.append("")
    lines.append("Floors: the same HTTP server sending the same %d bytes with nothing behind it "
                 "(requests); the same run without slow clients (slow clients); SIGTERM to exit "
                 "without a reload or a client (stop); the change reaching the image (events); the "
                 "gateway with its HTTP side off (memory). wrk -t4 -c50 -d%ds; %d changes x %d "
                 "pages = %d events; scan period 100 ms; non-2xx answers: %d (gateway), %d (with "
                 "slow clients), %d (floor); load average %s."
                 % (len(body), WRK_SECONDS, CHANGES, PAGES, len(sse), gw["errors"],
                    gw_slow["errors"], bare["errors"],
                    " ".join("%.1f" % x for x in os.getloadavg())))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(OUTDIR, "RESULTS.http.md"), "w") as f:
        f.write(text)
    print(text)


main()
