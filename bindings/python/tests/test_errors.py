"""Version, last error and its texts, calls that fail before any unit is
involved: what the binding shows of the library without a network."""

import ctypes
import os
import subprocess
import sys
import threading
import unittest

import support
import quorvex
from quorvex import _native

# The library's messages, as UTF-8; the library hands them out in code page 932.
TEXTS = {
    1: "初期化されていません。QuorvexInitを実行してください。",
    2: "検索した結果、VORTXが発見できませんでした。",
    3: "検索で発見したVORTXより多い値を指定しました。",
    5: "VORTXと接続していません。QuorvexConnectを実行してください。",
    6: "指定された操作は実行できません。",
}

# The English texts as the binding, the tool and the C++ interface show them.
ENGLISH = {
    0: "No error.",
    1: "The library is not initialised: call QuorvexInit first.",
    2: "The search found no VORTX unit.",
    3: "The index is not below the number of VORTX units the search found.",
    4: "No VORTX unit matches the given condition.",
    5: "The VORTX unit is not connected: call QuorvexConnect first.",
    6: "The operation cannot be carried out.",
    7: "Already connected.",
    8: "The maximum number of connections is exceeded",
    9: "The unit returned an invalid reply (the value set may be wrong).",
    10: "Wrong parameter.",
    11: "Setting failed.",
    12: "Restart failed.",
    13: "The VORTX unit is outside the netmask.",
}

# Exports that run before QuorvexInit: no initialisation test.
NO_INIT_TEST = {
    "QuorvexInit", "QuorvexEnd", "QuorvexGetLastError", "QuorvexGetLastErrorMessage",
    "QuorvexGetDllVersion", "QuorvexSetLogLevel", "QuorvexSetFirmwareProgress",
    "QuorvexGetThreadLastError", "QuorvexGetThreadLastErrorMessage",
    "QuorvexSetIpAddress", "QuorvexFirstFoundSetIpAddress",  # these two broadcast
}


def dummy_arguments(argtypes):
    """Harmless arguments of the right types: zeros, room for every output."""
    args = []
    for t in argtypes:
        if t in (ctypes.c_int, ctypes.c_uint, ctypes.c_ubyte):
            args.append(0)
        elif t is ctypes.c_char_p:
            args.append(b"127.0.0.1")
        elif t is ctypes.POINTER(ctypes.c_char):
            args.append(ctypes.create_string_buffer(1024))
        elif t is ctypes.POINTER(ctypes.c_ubyte):
            args.append((ctypes.c_ubyte * 1024)())
        elif t is ctypes.POINTER(ctypes.POINTER(ctypes.c_char)):
            args.append(ctypes.pointer(ctypes.cast(ctypes.create_string_buffer(4),
                                                   ctypes.POINTER(ctypes.c_char))))
        elif t is ctypes.c_void_p:
            args.append(None)
        elif t is _native.FirmwareProgress:
            args.append(t())
        else:  # a pointer to a number
            args.append(ctypes.pointer(t._type_(0)))
    return args


class Base(unittest.TestCase):
    def setUp(self):
        self.q = quorvex.Library()
        self.q.end()  # whatever an earlier test left

    def tearDown(self):
        self.q.end()

    def assertFails(self, code, call, *args):
        with self.assertRaises(quorvex.QuorvexError) as caught:
            call(*args)
        self.assertEqual(caught.exception.code, code)
        if code in TEXTS:
            self.assertEqual(caught.exception.original, TEXTS[code])
            self.assertEqual(caught.exception.message, ENGLISH[code])
        return caught.exception


class WithoutInit(Base):
    def test_version(self):
        self.assertEqual(self.q.version, 128)
        self.assertEqual(self.q.version, quorvex.DLL_VERSION)

    def test_a_fresh_process_has_no_error_and_an_empty_message(self):
        code = ("import quorvex; q = quorvex.Library(); "
                "print(q.last_error, repr(q.last_error_message_bytes))")
        env = dict(os.environ, PYTHONPATH=support.BINDING)
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             text=True, timeout=30, check=True).stdout
        self.assertEqual(out.strip(), "0 b''")

    def test_every_export_with_an_init_test_fails_with_code_1(self):
        # Also passes arguments of every type through ctypes to the library.
        tried = 0
        for name, argtypes, _ in quorvex.EXPORTS:
            if name in NO_INIT_TEST or name in self.q.native.missing:
                continue
            with self.subTest(export=name):
                error = self.assertFails(1, self.q.call, name, *dummy_arguments(argtypes))
                self.assertEqual(error.function, name)
                self.assertIn(name, str(error))
                tried += 1
        self.assertGreater(tried, 0)

    def test_english_texts_of_every_code(self):
        for code, text in ENGLISH.items():
            with self.subTest(code=code):
                self.assertEqual(quorvex.english_message(code), text)
        self.assertEqual(quorvex.english_message(10061), "The connection was refused.")
        self.assertEqual(quorvex.english_message(10999, "Some system text"), "Some system text")
        self.assertEqual(quorvex.english_message(10999), "socket error 10999")
        self.assertEqual(quorvex.english_message(42), "unknown error 42")

    def test_an_error_is_english_and_keeps_the_original(self):
        error = self.assertFails(1, lambda: self.q.unit(0).unit_id)
        self.assertEqual(str(error), "QuorvexGetId failed with error 1: " + ENGLISH[1])
        self.assertEqual(error.args, ("QuorvexGetId", 1, ENGLISH[1]))
        self.assertEqual(error.original, TEXTS[1])
        # In a Japanese locale too: the locale does not change the binding's texts.
        code = ("import quorvex; q = quorvex.Library()\n"
                "try: q.unit(0).unit_id\n"
                "except quorvex.QuorvexError as e: print(e); print(e.original)")
        env = dict(os.environ, PYTHONPATH=support.BINDING, LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8",
                   PYTHONIOENCODING="utf-8")
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                             timeout=30, check=True).stdout.decode("utf-8")
        self.assertEqual(out.splitlines(), ["QuorvexGetId failed with error 1: " + ENGLISH[1],
                                            TEXTS[1]])

    def test_message_bytes_are_shift_jis(self):
        self.assertFails(1, lambda: self.q.unit(0).unit_id)
        raw = self.q.last_error_message_bytes
        self.assertEqual(raw, TEXTS[1].encode("cp932"))
        self.assertEqual(len(raw), 53)
        self.assertEqual(self.q.last_error, 1)  # reading it does not clear it
        self.assertEqual(self.q.last_error, 1)

    def test_firm_type_clears_the_character_the_pointer_shows(self):
        # QuorvexGetFirmType gets a char **: it writes through the pointer it
        # is given, then fails (not initialised) without moving it.
        buffer = ctypes.create_string_buffer(b"Z", 2)
        pointer = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_char))
        self.assertEqual(self.q.native.QuorvexGetFirmType(0, ctypes.byref(pointer)), 0)
        self.assertEqual(buffer.raw[0], 0)
        self.assertEqual(ctypes.addressof(pointer.contents), ctypes.addressof(buffer))

    def test_calls_that_need_no_init(self):
        self.q.set_log_level(0)
        self.q.set_firmware_progress(lambda done, total: None)
        self.q.set_firmware_progress(None)
        self.assertEqual(self.q.native.QuorvexGetDllVersion(), 128)


class AfterInit(Base):
    def test_entry_checks_report_their_codes(self):
        with self.q:
            unit = self.q.unit
            cases = [  # (code, what is called)
                (3, lambda: unit(0).unit_id),        # no search yet: nothing found
                (3, lambda: unit(256).model),
                (6, lambda: unit(-1).ip_address),    # passes the found test, not the range
                (3, lambda: unit(0).connect()),
                (5, lambda: unit(0).inputs),         # not connected
                (6, lambda: unit(256).inputs),
                (5, lambda: unit(3).send(b"\x55\x55")),
                (5, lambda: unit(3).receive(2)),
            ]
            for code, call in cases:
                with self.subTest(code=code):
                    self.assertFails(code, call)

    def test_connect_result_is_kept_in_the_error(self):
        with self.q:
            error = self.assertFails(3, self.q.unit(7).connect)
            self.assertEqual(error.result, -1)

    def test_closing_an_unconnected_slot_is_not_an_error(self):
        with self.q:
            self.assertFalse(self.q.unit(0).close())
            self.assertEqual(self.q.last_error, 0)

    def test_the_context_manager_ends_the_library(self):
        with self.q as q:
            self.assertIs(q, self.q)
            self.assertFails(3, lambda: q.unit(0).unit_id)
        self.assertFails(1, lambda: self.q.unit(0).unit_id)

    def test_search_without_units_finds_nothing(self):
        support.require_private_namespace(self)
        with self.q:
            self.assertEqual(self.q.search(100), [])
            self.assertEqual(self.q.last_error, 2)
            self.assertEqual(self.q.last_error_message, TEXTS[2])


class Threads(Base):
    def test_each_threads_exceptions_carry_its_own_code(self):
        # Two threads fail at the same time with different codes; with one
        # process-wide error some exceptions would carry the other's code.
        with self.q:
            unit = self.q.unit
            calls = {3: lambda: unit(0).unit_id,   # nothing found yet
                     5: lambda: unit(0).inputs}    # not connected
            seen = {code: set() for code in calls}
            start = threading.Barrier(len(calls))

            def run(code):
                start.wait(timeout=10)
                for _ in range(300):
                    try:
                        calls[code]()
                    except quorvex.QuorvexError as e:
                        seen[code].add((e.code, e.message, e.original))

            threads = [threading.Thread(target=run, args=(code,)) for code in calls]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=60)
            self.assertEqual(seen, {code: {(code, ENGLISH[code], TEXTS[code])} for code in calls})
            self.assertIn(self.q.process_last_error, calls)

    def test_a_thread_without_calls_reads_no_error(self):
        self.assertFails(1, lambda: self.q.unit(0).unit_id)
        result = {}
        t = threading.Thread(target=lambda: result.update(
            code=self.q.last_error, message=self.q.last_error_message_bytes))
        t.start()
        t.join(timeout=30)
        self.assertEqual(result, {"code": 0, "message": b""})
        self.assertEqual((self.q.last_error, self.q.process_last_error), (1, 1))


class Decoding(unittest.TestCase):
    def test_library_texts_are_code_page_932(self):
        for code, text in TEXTS.items():
            with self.subTest(code=code):
                self.assertEqual(quorvex.decode_message(text.encode("cp932") + b"\0junk", code),
                                 text)

    def test_system_texts_lose_their_line_end(self):
        self.assertEqual(quorvex.decode_message(b"Connection refused.\r\n\0", 10061),
                         "Connection refused.")

    def test_undecodable_bytes_do_not_raise(self):
        self.assertEqual(quorvex.decode_message(b"\x82", 1), "\ufffd")

    def test_error_text(self):
        error = quorvex.QuorvexError("QuorvexConnect", 7, "すでに接続しています。", -1)
        self.assertEqual(str(error), "QuorvexConnect failed with error 7: Already connected.")
        self.assertEqual((error.code, error.result), (7, -1))
        self.assertEqual((error.message, error.original), ("Already connected.", "すでに接続しています。"))


if __name__ == "__main__":
    unittest.main()
