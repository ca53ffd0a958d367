"""Support for the command-line tool's tests: where the programs are, the
simulated units as a child process, and running the real quorvex binary.

The programs come from $QUORVEX_CLI and $QUORVEX_SIM, or from
$QUORVEX_OUT/native/bin (default build/native/bin). Everything here talks to
127.0.0.x only; the tests that search broadcast, so the module refuses to run
outside a private network namespace (only lo).
"""

import os
import pathlib
import subprocess
import tempfile
import threading
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
_BIN = pathlib.Path(os.environ.get("QUORVEX_OUT", ROOT / "build")) / "native" / "bin"
CLI = os.environ.get("QUORVEX_CLI", str(_BIN / "quorvex"))
SIM = os.environ.get("QUORVEX_SIM", str(_BIN / "quorvex-sim"))

# The error codes' texts from their one list: ENGLISH[code] as the tool
# prints it, ORIGINAL[code] the library's own text as UTF-8.
MESSAGE_LIST = ROOT / "bindings" / "python" / "quorvex" / "error_messages.tsv"


def _read_messages():
    english, original = {}, {}
    for line in MESSAGE_LIST.read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        fields = line.split("	")
        english[int(fields[0])] = fields[2]
        if len(fields) > 3:
            original[int(fields[0])] = fields[3]
    return english, original


ENGLISH, ORIGINAL = _read_messages()


def interfaces():
    with open("/proc/net/dev") as f:
        return [line.split(":")[0].strip() for line in f.readlines()[2:]]


def require_private_namespace():
    names = interfaces()
    if names != ["lo"]:
        raise RuntimeError(
            "refusing to run: these tests broadcast and must run inside a private network "
            "namespace with only lo (found %s); use scripts/test" % names)


class Sim:
    """quorvex-sim as a child process, verbose, started and stopped by pid."""

    def __init__(self, *args, base, settings=None, ready_timeout=15):
        self.base = base
        self._lines = []
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._file = None
        command = [SIM, "--base", base, "-v", *args]
        if settings is not None:
            self._file = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
            self._file.write(settings)
            self._file.close()
            command += ["--config", self._file.name]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, encoding="utf-8", errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(ready_timeout):
            self.stop()
            raise RuntimeError("quorvex-sim did not get ready:\n" + "\n".join(self.lines()))

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self._lines.append(line.rstrip("\n"))
            if line.startswith("ready:"):
                self._ready.set()

    def lines(self):
        with self._lock:
            return list(self._lines)

    def mark(self, quiet=0.3, timeout=5.0):
        """The position in the output once the units have been quiet a while,
        so that what earlier runs caused is not counted after it."""
        end = time.monotonic() + timeout
        count = len(self.lines())
        while time.monotonic() < end:
            time.sleep(quiet)
            now = len(self.lines())
            if now == count:
                break
            count = now
        return count

    def traffic(self, mark):
        """What the units received or accepted since mark."""
        return [l for l in self.since(mark) if " <- " in l or " accepted " in l]

    def since(self, mark):
        return self.lines()[mark:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._reader.join(5)
        self.proc.stdout.close()
        if self._file is not None:
            os.unlink(self._file.name)


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def __repr__(self):
        return "exit %s\nstdout:\n%s\nstderr:\n%s" % (self.code, self.out, self.err)


class CliTest(unittest.TestCase):
    """Runs the tool in a temporary directory of the test class's own."""

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="quorvex-cli-")
        cls.cwd = cls._dir.name
        cls.sims = []

    @classmethod
    def tearDownClass(cls):
        for s in cls.sims:
            s.stop()
        cls._dir.cleanup()

    @classmethod
    def start_sim(cls, *args, base, settings=None):
        sim = Sim(*args, base=base, settings=settings)
        cls.sims.append(sim)
        return sim

    def run_cli(self, *args, timeout=60, cwd=None, locale="C.UTF-8"):
        """Runs the tool with LANG=locale and no other locale variable."""
        env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG")}
        env["LANG"] = locale
        proc = subprocess.run([CLI, *args], capture_output=True, text=True, encoding="utf-8",
                              errors="replace", timeout=timeout, cwd=cwd or self.cwd, env=env)
        return Result(proc)

    def ok(self, *args, **kwargs):
        r = self.run_cli(*args, **kwargs)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err, "", r)
        return r

    def json(self, *args, **kwargs):
        import json
        r = self.ok("--json", *args, **kwargs)
        return json.loads(r.out)

    def fails(self, *args, code=1, **kwargs):
        r = self.run_cli(*args, **kwargs)
        self.assertEqual(r.code, code, r)
        self.assertEqual(len(r.err.splitlines()), 1, r)
        self.assertTrue(r.err.startswith("quorvex: "), r)
        return r

    def wait_for(self, predicate, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate():
                return True
            time.sleep(0.02)
        return predicate()
