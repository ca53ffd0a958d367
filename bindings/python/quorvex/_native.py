"""The library's exports as ctypes functions, and how the library is found.

``EXPORTS`` is the one table of the binding: every export (the 80 and the
extensions: firmware progress, the calling thread's last error) with its argument
types (its result is always a 32-bit int) and how its result reports a
failure. ``load()`` finds the shared library and returns a ``NativeLibrary``
whose attributes are the exports with their ``argtypes`` and ``restype`` set.
"""

import ctypes
import ctypes.util
import os
import sys

__all__ = [
    "EXPORTS", "ENV_VAR", "FirmwareProgress", "NativeLibrary", "load",
    "ALWAYS", "ZERO", "MINUS_ONE", "NOT_POSITIVE", "COUNT",
]

ENV_VAR = "QUORVEX_LIBRARY"

# How a result reports a failure (the reason is then in QuorvexGetLastError).
ALWAYS = "always"              # cannot fail
ZERO = "zero"                  # 1 on success, 0 on failure
MINUS_ONE = "minus-one"        # a count or slot index, -1 on failure
NOT_POSITIVE = "not-positive"  # 1 on success, 0 or -1 on failure
COUNT = "count"                # a byte count; 0 is a failure when an error is set

_I = ctypes.c_int                          # int
_PI = ctypes.POINTER(ctypes.c_int)         # int *
_UI = ctypes.c_uint                        # unsigned int
_PUI = ctypes.POINTER(ctypes.c_uint)       # unsigned int *
_UB = ctypes.c_ubyte                       # unsigned char
_PUB = ctypes.POINTER(ctypes.c_ubyte)      # (const) unsigned char *
_CS = ctypes.c_char_p                      # const char *: zero-terminated text in
_PC = ctypes.POINTER(ctypes.c_char)        # char *: caller's buffer out
_PPC = ctypes.POINTER(_PC)                 # char **
_VP = ctypes.c_void_p                      # void *
_FUNCTYPE = ctypes.WINFUNCTYPE if sys.platform == "win32" else ctypes.CFUNCTYPE
# void (QUORVEX_CALL *QuorvexFirmwareProgress)(int stepsDone, int stepsTotal, void *context)
FirmwareProgress = _FUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_void_p)

# name, argument types, failure form. In the order of Quorvex.h.
EXPORTS = (
    # Lifecycle, version, log level
    ("QuorvexInit", (), ZERO),
    ("QuorvexEnd", (), ALWAYS),
    ("QuorvexGetDllVersion", (), ALWAYS),
    ("QuorvexSetLogLevel", (_I,), ALWAYS),
    # Last error
    ("QuorvexGetLastError", (), ALWAYS),
    ("QuorvexGetLastErrorMessage", (_PC,), ALWAYS),
    # Search
    ("QuorvexSearch", (_I,), MINUS_ONE),
    ("QuorvexSetAutoRequestIdModel", (_I, _I), ZERO),
    # Connections
    ("QuorvexConnect", (_I,), MINUS_ONE),
    ("QuorvexConnectByIdModel", (_I, _I), MINUS_ONE),
    ("QuorvexConnectByIpAddress", (_CS,), MINUS_ONE),
    ("QuorvexConnectByMacAddress", (_PUB,), MINUS_ONE),
    ("QuorvexConnectOverIPMasquerade", (_CS, _I, _I, _I, _I), MINUS_ONE),
    ("QuorvexConnectDirect", (_CS, _I), MINUS_ONE),
    ("QuorvexClose", (_I,), ZERO),
    # Device information
    ("QuorvexGetIpAddress", (_I, _PC), ZERO),
    ("QuorvexGetMacAddress", (_I, _PUB), ZERO),
    ("QuorvexGetFirmVersion", (_I, _PI), ZERO),
    ("QuorvexGetFirmType", (_I, _PPC), ZERO),
    ("QuorvexGetFirmType2", (_I, _PC), ZERO),
    ("QuorvexGetId", (_I, _PI), ZERO),
    ("QuorvexGetModel", (_I, _PI), ZERO),
    ("QuorvexSetTimeOut", (_I, _I), ZERO),
    ("QuorvexSetModel", (_I, _I), ZERO),
    # Serial port parameters of the network module
    ("QuorvexSetSerialParameter", (_I, _I, _I, _I, _I, _I, _I), ZERO),
    ("QuorvexGetSerialParameter", (_I, _PI, _PI, _PI, _PI, _PI, _PI), ZERO),
    # Network address, restart, performance
    ("QuorvexSetIpAddress", (_UB, _UB, _UB, _UB, _UB, _UB), ZERO),
    ("QuorvexFirstFoundSetIpAddress", (_I, _UB, _UB, _UB, _UB), NOT_POSITIVE),
    ("QuorvexReset", (_I,), ZERO),
    ("QuorvexSetPerformance", (_I, _I), ZERO),
    # Configurable pins
    ("QuorvexSetCPMode", (_I, _I, _I, _I, _I), ZERO),
    ("QuorvexGetCPMode", (_I, _PI, _PI, _PI, _PI), ZERO),
    ("QuorvexInCP", (_I, _PI, _PI, _PI), ZERO),
    ("QuorvexOutCP", (_I, _I, _I, _I), ZERO),
    # Factory defaults
    ("QuorvexSetXPortDefault", (_I,), ZERO),
    # Serial pass-through and identification
    ("QuorvexSendSerialData", (_I, _PUB, _I), COUNT),
    ("QuorvexReceiveSerialData", (_I, _PUB, _I), COUNT),
    ("QuorvexRequestIdModel", (_I, _PI, _PI), ZERO),
    # Digital inputs and outputs
    ("QuorvexInPio", (_I, _I, _PI), ZERO),
    ("QuorvexInPioAll", (_I, _PI), ZERO),
    ("QuorvexOutPio", (_I, _I, _I), ZERO),
    ("QuorvexOutPioAll", (_I, _I), ZERO),
    ("QuorvexGetOut", (_I, _I, _PI), ZERO),
    ("QuorvexGetOutAll", (_I, _PI), ZERO),
    # Microcontroller firmware
    ("QuorvexPicFirmwareUpdate", (_I, _I, _PUB, _I), ZERO),
    ("QuorvexPicFirmwareUpdateIntelHex", (_I, _CS), ZERO),
    # Extension beside the 80 original exports: firmware upload progress
    ("QuorvexSetFirmwareProgress", (FirmwareProgress, _VP), ALWAYS),
    # Extension: the last error of the calling thread
    ("QuorvexGetThreadLastError", (), ALWAYS),
    ("QuorvexGetThreadLastErrorMessage", (_PC,), ALWAYS),
    # Unit timing and mail parameters
    ("QuorvexSetDisconnectionTime", (_I, _I), ZERO),
    ("QuorvexGetDisconnectionTime", (_I, _PI), ZERO),
    ("QuorvexSetNoticeTime", (_I, _I), ZERO),
    ("QuorvexGetNoticeTime", (_I, _PI), ZERO),
    ("QuorvexSetResendWaitTime", (_I, _I), ZERO),
    ("QuorvexGetResendWaitTime", (_I, _PI), ZERO),
    ("QuorvexSetDiDetectTime", (_I, _I), ZERO),
    ("QuorvexGetDiDetectTime", (_I, _PI), ZERO),
    ("QuorvexSetDiMailLogic", (_I, _I), ZERO),
    ("QuorvexGetDiMailLogic", (_I, _PI), ZERO),
    ("QuorvexSetDiMailEnable", (_I, _I), ZERO),
    ("QuorvexGetDiMailEnable", (_I, _PI), ZERO),
    # Automatic output switching
    ("QuorvexSetAutoSwitchingActive", (_I, _I), ZERO),
    ("QuorvexGetAutoSwitchingActive", (_I, _PI), ZERO),
    ("QuorvexSetAutoSwitchingTime", (_I, _I), ZERO),
    ("QuorvexGetAutoSwitchingTime", (_I, _PI), ZERO),
    ("QuorvexSetAutoSwitchingPio", (_I, _I), ZERO),
    ("QuorvexGetAutoSwitchingPio", (_I, _PI), ZERO),
    # Pulse counting
    ("QuorvexPulseModeOn", (_I,), ZERO),
    ("QuorvexPulseModeOff", (_I,), ZERO),
    ("QuorvexPulseModeGetState", (_I, _PI), ZERO),
    ("QuorvexPulseModeGetCount", (_I, _PI), ZERO),
    ("QuorvexPulseModeGetCount2", (_I, _I, _PI), ZERO),
    ("QuorvexPulseModeSetConfig", (_I, _I, _I, _I, _I), ZERO),
    ("QuorvexPulseModeGetConfig", (_I, _PI, _PI, _PI, _PI), ZERO),
    ("QuorvexPulseModeSetConfig2", (_I, _I, _I), ZERO),
    ("QuorvexPulseModeGetConfig2", (_I, _PI, _PI), ZERO),
    ("QuorvexPulseModeSetConfigChannel", (_I, _I, _I, _I), ZERO),
    ("QuorvexPulseModeGetConfigChannel", (_I, _I, _PI, _PI), ZERO),
    ("QuorvexPulseModeSetAlart", (_I, _I, _I, _UI), ZERO),
    ("QuorvexPulseModeGetAlart", (_I, _PI, _PI, _PUI), ZERO),
    ("QuorvexPulseModeContinuesOn", (_I,), ZERO),
    ("QuorvexPulseModeContinuesOff", (_I,), ZERO),
    ("QuorvexPulseModeContinuesGetState", (_I, _PI), ZERO),
)

FAILURE = {name: failure for name, _, failure in EXPORTS}


class NativeLibrary:
    """The loaded library: one attribute per export, typed from ``EXPORTS``.

    An export that this build of the library lacks is listed in ``missing``;
    using it raises AttributeError, as ctypes does.
    """

    def __init__(self, path):
        self.path = path
        if sys.platform == "win32":
            self.dll = ctypes.WinDLL(path)  # __stdcall exports
        else:
            self.dll = ctypes.CDLL(path)
        self.missing = []
        for name, argtypes, _ in EXPORTS:
            try:
                function = getattr(self.dll, name)
            except AttributeError:
                self.missing.append(name)
                continue
            function.argtypes = list(argtypes)
            function.restype = ctypes.c_int
            setattr(self, name, function)

    def __getattr__(self, name):
        # Reached only for names that __init__ did not set.
        if name.startswith("Quorvex"):
            raise AttributeError(f"{self.path} has no export {name}")
        raise AttributeError(name)

    def __repr__(self):
        return f"<NativeLibrary {self.path!r}>"


def _names():
    if sys.platform == "win32":
        return ["Quorvex.dll"]
    if sys.platform == "darwin":
        return ["libquorvex.1.dylib", "libquorvex.dylib"]
    # The soname first: a runtime package has no libquorvex.so link.
    return ["libquorvex.so.1", "libquorvex.so"]


def candidates():
    """Where the library is looked for, in order: the file that
    QUORVEX_LIBRARY names (alone, when it is set), the package's own
    directory, then the system's loader."""
    explicit = os.environ.get(ENV_VAR)
    if explicit:
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(here, n) for n in _names() if os.path.exists(os.path.join(here, n))]
    if sys.platform == "win32":
        # ctypes does not search PATH for a bare name; find_library does.
        path = ctypes.util.find_library("Quorvex")
        if path:
            found.append(path)
    found.extend(_names())
    return found


def load(path=None):
    """Loads the library from ``path``, or from the first place of
    ``candidates()`` that holds it."""
    if path is not None:
        return NativeLibrary(os.fspath(path))
    errors = []
    for candidate in candidates():
        try:
            return NativeLibrary(candidate)
        except OSError as e:
            errors.append(f"{candidate}: {e}")
    if os.environ.get(ENV_VAR):
        raise OSError(f"cannot load the Quorvex library named by {ENV_VAR}: {errors[0]}")
    raise OSError("cannot find the Quorvex library (set " + ENV_VAR + " to its path); tried "
                  + "; ".join(errors))
