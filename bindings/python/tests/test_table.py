"""The binding's table against the header, and against the loaded library."""

import ctypes
import unittest

import support  # noqa: F401  (puts the binding on sys.path)
import quorvex
from quorvex import _native

# The ctypes type that stands for each C type of the header.
C_TYPES = {
    "int": ctypes.c_int,
    "int*": ctypes.POINTER(ctypes.c_int),
    "unsigned int": ctypes.c_uint,
    "unsigned int*": ctypes.POINTER(ctypes.c_uint),
    "unsigned char": ctypes.c_ubyte,
    "unsigned char*": ctypes.POINTER(ctypes.c_ubyte),
    "const unsigned char*": ctypes.POINTER(ctypes.c_ubyte),
    "const char*": ctypes.c_char_p,
    "char*": ctypes.POINTER(ctypes.c_char),
    "char**": ctypes.POINTER(ctypes.POINTER(ctypes.c_char)),
    "void*": ctypes.c_void_p,
    "QuorvexFirmwareProgress": _native.FirmwareProgress,
}


@unittest.skipUnless(support.have_source_tree(), "needs include/ of the source tree")
class TableMatchesHeader(unittest.TestCase):
    def test_same_exports_in_the_same_order(self):
        self.assertEqual([name for name, _ in support.header_declarations()],
                         [name for name, _, _ in quorvex.EXPORTS])

    def test_every_argument_has_the_type_of_the_header(self):
        table = {name: argtypes for name, argtypes, _ in quorvex.EXPORTS}
        for name, params in support.header_declarations():
            with self.subTest(export=name):
                expected = [C_TYPES[ctype] for ctype, _ in params]
                self.assertEqual(list(table[name]), expected)

    def test_the_def_file_and_the_table_name_the_same_exports(self):
        self.assertEqual(sorted(support.def_exports()), sorted(n for n, _, _ in quorvex.EXPORTS))


class TableMatchesLibrary(unittest.TestCase):
    def setUp(self):
        self.native = quorvex.native()

    @unittest.skipUnless(support.have_source_tree(), "needs include/ of the source tree")
    def test_every_export_of_the_def_file_resolves(self):
        self.assertEqual([n for n in support.def_exports() if n in self.native.missing], [])

    def test_functions_carry_the_table_types(self):
        for name, argtypes, _ in quorvex.EXPORTS:
            if name in self.native.missing:
                continue
            with self.subTest(export=name):
                function = getattr(self.native, name)
                self.assertEqual(function.argtypes, list(argtypes))
                self.assertIs(function.restype, ctypes.c_int)

    def test_an_export_the_library_lacks_is_an_attribute_error(self):
        with self.assertRaisesRegex(AttributeError, "has no export QuorvexNoSuchExport"):
            self.native.QuorvexNoSuchExport  # noqa: B018

    def test_wrong_argument_types_are_refused_before_the_call(self):
        with self.assertRaises(ctypes.ArgumentError):
            self.native.QuorvexConnectByIpAddress("127.0.0.1")  # str, not bytes
        with self.assertRaises(ctypes.ArgumentError):
            self.native.QuorvexGetId(0, 5)  # an int where an int * goes


if __name__ == "__main__":
    unittest.main()
