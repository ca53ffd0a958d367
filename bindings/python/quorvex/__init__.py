"""Python binding of Quorvex, the library that finds, configures and drives
VORTX Ethernet digital-I/O units.

Pure ctypes over the installed shared library (libquorvex.so / Quorvex.dll),
found through the environment variable QUORVEX_LIBRARY (a file path), then
next to this package, then by the system's loader.

    import quorvex

    with quorvex.Library() as q:
        units = q.search(1000)
        with units[0].connect() as unit:
            unit.write_output(0, 1)
            print(unit.inputs)

``quorvex.native()`` gives the 80 exports themselves as typed ctypes
functions, for code that wants the C interface as it is.
"""

from ._api import (CPMode, DLL_VERSION, LOG_ALL, LOG_CALL, LOG_ERROR, LOG_RESULT, LOG_TRACE,
                   ENGLISH_MESSAGES, Library, PulseAlert, PulseConfig, QuorvexError,
                   SerialParameters, Unit, decode_message, english_message)
from ._native import ENV_VAR, EXPORTS, NativeLibrary, load as native

__version__ = "1.28.0"

__all__ = [
    "Library", "Unit", "QuorvexError", "SerialParameters", "CPMode", "PulseConfig",
    "PulseAlert", "DLL_VERSION", "LOG_CALL", "LOG_RESULT", "LOG_TRACE", "LOG_ERROR",
    "LOG_ALL", "ENV_VAR", "EXPORTS", "NativeLibrary", "native", "decode_message",
    "english_message", "ENGLISH_MESSAGES",
]
