"""The C# declarations (bindings/dotnet/Quorvex.cs): compiled with Mono's
mcs, compared with the header through reflection, and run against the
library (and simulated units) with mono.

Environment: QUORVEX_LIBRARY (the library), QUORVEX_SIM (quorvex-sim),
QUORVEX_REQUIRE_DOTNET=1 to fail instead of skipping without mcs/mono."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOTNET = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(os.path.dirname(DOTNET), "python", "tests"))
import support  # noqa: E402

LIBRARY = os.environ.get("QUORVEX_LIBRARY")
# The generated table of English texts (QuorvexMessages.cs of a build, or of
# an installed tree).
MESSAGES_CS = os.environ.get("QUORVEX_DOTNET_MESSAGES") or os.path.join(
    os.environ.get("QUORVEX_OUT", os.path.join(support.ROOT, "build")), "native", "generated",
    "QuorvexMessages.cs")
MESSAGE_LIST = os.path.join(os.path.dirname(DOTNET), "python", "quorvex", "error_messages.tsv")

# The C# form, as QuorvexCheck prints it, of each C type of the header.
CS_TYPES = {
    "int": "Int32",
    "int*": "out Int32",
    "unsigned int": "UInt32",
    "unsigned int*": "out UInt32",
    "unsigned char": "Byte",
    "unsigned char*": "[Out] Byte[]",
    "const unsigned char*": "[In] Byte[]",
    "const char*": "String(LPStr)",
    "char*": "[Out] Byte[]",
    "char**": "out IntPtr",
    "void*": "IntPtr",
    "QuorvexFirmwareProgress": "QuorvexFirmwareProgress<StdCall Void(Int32;Int32;IntPtr)>",
}

TEXT_1 = "初期化されていません。QuorvexInitを実行してください。"

build_dir = None
program = None


def setUpModule():
    global build_dir, program
    mcs, mono = shutil.which("mcs"), shutil.which("mono")
    if not (mcs and mono):
        if os.environ.get("QUORVEX_REQUIRE_DOTNET") == "1":
            raise AssertionError("mcs and mono are required (Debian: mono-mcs)")
        raise unittest.SkipTest("no C# compiler (Debian: mono-mcs)")
    build_dir = tempfile.mkdtemp(prefix="quorvex-dotnet-")
    program = os.path.join(build_dir, "QuorvexCheck.exe")
    result = subprocess.run([mcs, "-warnaserror+", "-out:" + program,
                             os.path.join(DOTNET, "Quorvex.cs"), MESSAGES_CS,
                             os.path.join(HERE, "QuorvexCheck.cs")],
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError("mcs failed:\n" + result.stdout + result.stderr)
    # Mono finds "Quorvex" through a dllmap to the library under test.
    if LIBRARY:
        with open(program + ".config", "w", encoding="utf-8") as f:
            f.write(f'<configuration><dllmap dll="Quorvex" target="{LIBRARY}"/></configuration>\n')


def tearDownModule():
    if build_dir:
        shutil.rmtree(build_dir)


def run(mode):
    result = subprocess.run(["mono", program, mode], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"QuorvexCheck {mode} failed:\n{result.stdout}{result.stderr}")
    return result.stdout.splitlines()


@unittest.skipUnless(support.have_source_tree(), "needs include/ of the source tree")
class Declarations(unittest.TestCase):
    def setUp(self):
        self.lines = [line.split("|") for line in run("signatures")]

    def test_one_declaration_per_export_in_the_header_order(self):
        self.assertEqual([fields[0] for fields in self.lines],
                         [name for name, _ in support.header_declarations()])

    def test_every_declaration_marshals_as_the_header_says(self):
        header = dict(support.header_declarations())
        for name, dll, entry, convention, exact, charset, result, params in self.lines:
            with self.subTest(export=name):
                self.assertEqual((dll, entry, convention, exact, charset, result),
                                 ("Quorvex", name, "StdCall", "True", "Ansi", "Int32"))
                expected = [CS_TYPES[ctype] for ctype, _ in header[name]]
                self.assertEqual(params.split(",") if params else [], expected)


@unittest.skipUnless(LIBRARY, "set QUORVEX_LIBRARY to the library")
class Calls(unittest.TestCase):
    def test_without_units(self):
        lines = run("calls")
        self.assertEqual([l for l in lines if l.startswith("missing")], [])
        self.assertIn("version 128", lines)
        self.assertIn("getid 0 0 1", lines)  # not initialised: output preset to 0
        message = next(l for l in lines if l.startswith("message ")).split()[1]
        self.assertEqual(bytes.fromhex(message).decode("cp932"), TEXT_1)
        self.assertIn("firmtype 0 1", lines)  # a null pointer from 'out IntPtr' is safe
        self.assertIn("exception QuorvexInPioAll 1", lines)
        self.assertIn("exception message QuorvexInPioAll failed with error 1: "
                      "The library is not initialised: call QuorvexInit first.", lines)
        self.assertIn("exception original " + TEXT_1.encode("utf-8").hex().upper(), lines)
        self.assertIn("thread 1 True", lines)  # the thread's own error and its text

    def test_each_threads_exception_carries_its_own_code(self):
        self.assertIn("threads thrown 600 crossed 0", run("threads"))


@unittest.skipUnless(LIBRARY, "set QUORVEX_LIBRARY to the library")
class Units(unittest.TestCase):
    def setUp(self):
        support.sim_program()
        if not support.in_private_namespace():
            self.fail("refusing to broadcast: not in a private network namespace")
        self.sim = support.Simulator("--units", "1", "--port", "10003", "--type", "_Q",
                                     "--id", "4", "--inputs", "0x03")
        self.addCleanup(self.sim.stop)

    def test_buffers_and_outputs(self):
        lines = run("units")
        self.assertEqual(lines[0], "found 1")
        fields = lines[1].split()
        self.assertEqual(fields[:3], ["unit", "0", "127.0.0.10"])
        self.assertEqual(len(fields[3]), 12)  # six MAC bytes
        self.assertEqual(fields[4:], ["_Q", "_Q", "4", "0", "610"])
        self.assertIn("outputs 21", lines)
        self.assertIn("inputs 3", lines)
        self.assertIn(f"alert 2 1 {0xFFFFFFF0}", lines)
        serial = next(l for l in lines if l.startswith("serial ")).split()
        self.assertEqual(serial[1], "2")
        self.assertEqual(bytes.fromhex(serial[2])[0], 0x80 | (15 - 4))
        self.assertIn("hex 1", lines)
        self.assertIn("progress True 2/2", lines)  # the delegate called back, 2 steps
        self.assertIn("close 1", lines)
        self.assertIn("exception QuorvexConnectByIpAddress 4", lines)



class EnglishMessages(unittest.TestCase):
    def test_the_table_is_the_list(self):
        expected = {}
        with open(MESSAGE_LIST, encoding="utf-8") as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    fields = line.rstrip("\n").split("\t")
                    expected[fields[0]] = fields[2]
        expected["10999"] = "socket error 10999"
        expected["42"] = "unknown error 42"
        shown = dict(line.split("|", 1) for line in run("messages"))
        self.assertEqual(len(shown), 18)
        for code, text in shown.items():
            with self.subTest(code=code):
                self.assertEqual(text, expected[code])


if __name__ == "__main__":
    unittest.main()
