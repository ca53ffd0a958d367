"""Where the binding finds the library: QUORVEX_LIBRARY, then beside the
package, then the system's loader. Each case runs in a process of its own
(the loader's search path is read at process start)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

LIBRARY = os.environ.get("QUORVEX_LIBRARY")
REPORT = ("import quorvex\n"
          "try:\n"
          "    n = quorvex.native()\n"
          "    print('loaded', n.path, quorvex.Library(native=n).version)\n"
          "except OSError as e:\n"
          "    print('failed', e)\n")


@unittest.skipUnless(LIBRARY and os.path.exists(LIBRARY), "set QUORVEX_LIBRARY to the library")
@unittest.skipUnless(sys.platform.startswith("linux"), "file names of Linux")
class Loader(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvex-loader-")
        self.package_root = os.path.join(self.dir, "site")
        shutil.copytree(os.path.join(support.BINDING, "quorvex"),
                        os.path.join(self.package_root, "quorvex"),
                        ignore=shutil.ignore_patterns("__pycache__", "*.so*"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_report(self, **env_changes):
        env = {k: v for k, v in os.environ.items()
               if k not in ("QUORVEX_LIBRARY", "LD_LIBRARY_PATH")}
        env["PYTHONPATH"] = self.package_root
        env.update(env_changes)
        result = subprocess.run([sys.executable, "-c", REPORT], env=env, capture_output=True,
                                text=True, timeout=30, cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def copy_library(self, directory, name="libquorvex.so.1"):
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name)
        shutil.copy(LIBRARY, path)
        return path

    def test_the_variable_names_the_file(self):
        path = self.copy_library(os.path.join(self.dir, "elsewhere"), "any-name.so")
        self.copy_library(os.path.join(self.package_root, "quorvex"))
        self.assertEqual(self.run_report(QUORVEX_LIBRARY=path), f"loaded {path} 128")

    def test_a_variable_naming_no_library_is_an_error_without_fallback(self):
        self.copy_library(os.path.join(self.package_root, "quorvex"))
        out = self.run_report(QUORVEX_LIBRARY=os.path.join(self.dir, "missing.so"))
        self.assertTrue(out.startswith("failed "), out)
        self.assertIn("QUORVEX_LIBRARY", out)
        self.assertIn("missing.so", out)

    def test_beside_the_package(self):
        path = self.copy_library(os.path.join(self.package_root, "quorvex"))
        self.copy_library(os.path.join(self.dir, "system"))
        out = self.run_report(LD_LIBRARY_PATH=os.path.join(self.dir, "system"))
        self.assertEqual(out, f"loaded {path} 128")

    def test_the_system_loader_by_soname(self):
        self.copy_library(os.path.join(self.dir, "system"))
        out = self.run_report(LD_LIBRARY_PATH=os.path.join(self.dir, "system"))
        self.assertEqual(out, "loaded libquorvex.so.1 128")

    def test_nothing_found_says_what_to_set(self):
        out = self.run_report()
        self.assertTrue(out.startswith("failed cannot find the Quorvex library"), out)
        self.assertIn("QUORVEX_LIBRARY", out)


if __name__ == "__main__":
    unittest.main()
