"""Shared pieces of the binding's tests: the source tree, the header's
declarations, the simulated units.

Environment:
  QUORVEX_LIBRARY       the library under test (else the binding's own search)
  QUORVEX_SIM           the quorvex-sim program; without it the unit tests skip
  QUORVEX_REQUIRE_SIM   1: fail instead of skipping when QUORVEX_SIM is missing
"""

import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BINDING = os.path.dirname(HERE)
ROOT = os.path.dirname(os.path.dirname(BINDING))
HEADER = os.path.join(ROOT, "include", "Quorvex.h")
DEF_FILE = os.path.join(ROOT, "include", "Quorvex.def")

if BINDING not in sys.path:
    sys.path.insert(0, BINDING)


def header_declarations():
    """[(name, [(c type, parameter name), ...])] of Quorvex.h, in its order."""
    with open(HEADER, encoding="utf-8") as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    result = []
    for name, params in re.findall(r"QUORVEX_API\s+int\s+QUORVEX_CALL\s+(\w+)\s*\((.*?)\)\s*;",
                                   text, flags=re.S):
        params = " ".join(params.split())
        parsed = []
        if params != "void":
            for p in params.split(","):
                m = re.match(r"^(.*?)\s*(\w+)$", p.strip())
                ctype = re.sub(r"\s*\*", "*", m.group(1).strip())
                ctype = re.sub(r"\*\s+\*", "**", ctype)
                parsed.append((ctype, m.group(2)))
        result.append((name, parsed))
    return result


def def_exports():
    """The export names that Quorvex.def lists."""
    names = []
    with open(DEF_FILE, encoding="ascii") as f:
        for line in f:
            line = line.split(";", 1)[0].strip()
            if line.startswith("Quorvex"):
                names.append(line.split()[0])
    return names


def have_source_tree():
    return os.path.exists(HEADER) and os.path.exists(DEF_FILE)


def in_private_namespace():
    """Only the loopback interface: broadcasts cannot leave the machine."""
    try:
        with open("/proc/net/dev", encoding="ascii") as f:
            names = [line.split(":", 1)[0].strip() for line in f.readlines()[2:]]
    except OSError:
        return False
    return names == ["lo"]


def require_private_namespace(test):
    if sys.platform.startswith("linux") and not in_private_namespace():
        test.fail("refusing to broadcast: not in a private network namespace "
                  "(run inside unshare -n with only lo)")


def sim_program():
    path = os.environ.get("QUORVEX_SIM")
    if path and os.path.exists(path):
        return path
    if os.environ.get("QUORVEX_REQUIRE_SIM") == "1":
        raise AssertionError(f"QUORVEX_SIM does not name the quorvex-sim program: {path!r}")
    raise unittest.SkipTest("no simulated units (set QUORVEX_SIM to the quorvex-sim program)")


class Simulator:
    """quorvex-sim running in the background until stop(); started with the
    given arguments, ready once it printed its "ready: N units" line."""

    def __init__(self, *args, ready_timeout=10.0):
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([sim_program(), *args], stdout=subprocess.PIPE,
                                        stderr=self.stderr)
        # Read the raw pipe: a buffered reader would hide lines from select.
        out = self.process.stdout.fileno()
        deadline = time.monotonic() + ready_timeout
        seen = b""
        while True:
            m = re.search(rb"^ready: (\d+) units$", seen, flags=re.M)
            if m:
                self.units = int(m.group(1))
                return
            left = deadline - time.monotonic()
            readable = select.select([out], [], [], max(left, 0))[0] if left > 0 else []
            chunk = os.read(out, 4096) if readable else b""
            if not chunk:
                self.stop()
                raise AssertionError(f"quorvex-sim {' '.join(args)} did not get ready: "
                                     f"{seen.decode(errors='replace')}{self.stderr_text}")
            seen += chunk

    stderr_text = ""

    def stop(self):
        """Ends the program by its process id: SIGTERM, then SIGKILL."""
        if self.stderr.closed:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        self.stderr.seek(0)
        self.stderr_text = self.stderr.read().decode(errors="replace")
        self.stderr.close()
        self.process.stdout.close()
