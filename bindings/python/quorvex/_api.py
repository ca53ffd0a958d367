"""A Pythonic layer over the exports: Library, Unit and QuorvexError.

Every call goes to one export of ``_native.EXPORTS``; a failed call raises
QuorvexError with the library's error number and message, read right after
the call: the calling thread's own error (QuorvexGetThreadLastError) where the
library has it, else the process-wide one. Different units may be driven from
different threads (one thread per unit at a time); a search must run alone.
"""

import ctypes
import ipaddress
import pathlib
import sys
from collections import namedtuple

from . import _native

__all__ = [
    "QuorvexError", "Library", "Unit", "english_message", "ENGLISH_MESSAGES",
    "SerialParameters", "CPMode", "PulseConfig", "PulseAlert",
    "DLL_VERSION", "LOG_CALL", "LOG_RESULT", "LOG_TRACE", "LOG_ERROR", "LOG_ALL",
]

DLL_VERSION = 128
LOG_CALL = 1
LOG_RESULT = 2
LOG_TRACE = 4
LOG_ERROR = 8
LOG_ALL = LOG_CALL | LOG_RESULT | LOG_TRACE | LOG_ERROR

# Room for the message of the last error: the library's own texts take at
# most 71 bytes, a system text can be longer.
_MESSAGE_BUFFER = 1024
# Library codes are below this; from here on the number is the socket layer's.
_SOCKET_ERRORS = 10000

SerialParameters = namedtuple("SerialParameters",
                              "baud_rate data_bits parity stop_bits flow_control port")
CPMode = namedtuple("CPMode", "mode1 mode2 mode3 flag")
PulseConfig = namedtuple("PulseConfig", "channel edge mode detect_time")
PulseAlert = namedtuple("PulseAlert", "channel mode value")


def decode_message(raw, code):
    """The text of an error message: the library's own texts are Shift_JIS
    (code page 932); system texts on Windows come in the ANSI code page."""
    raw = raw.split(b"\0", 1)[0]
    if code >= _SOCKET_ERRORS and sys.platform == "win32":
        text = raw.decode("mbcs", errors="replace")
    else:
        text = raw.decode("cp932", errors="replace")
    return text.rstrip("\r\n")


def _read_english_messages():
    """The English texts of the error codes from their one list, which lies
    beside this module: code, name, English text, the library's own text."""
    texts = {}
    path = pathlib.Path(__file__).with_name("error_messages.tsv")
    for line in path.read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            fields = line.split("\t")
            texts[int(fields[0])] = fields[2]
    return texts


ENGLISH_MESSAGES = _read_english_messages()


def english_message(code, original=""):
    """The English text of an error code: the list's text, else the system's
    text of a socket error (``original``), else "socket error N" or "unknown
    error N"."""
    if code in ENGLISH_MESSAGES:
        return ENGLISH_MESSAGES[code]
    if original:
        return original
    return f"socket error {code}" if code >= _SOCKET_ERRORS else f"unknown error {code}"


class QuorvexError(Exception):
    """A failed call: ``code`` is the library's last-error number (0..13, or
    a Winsock number from 10000 on), ``message`` its English text,
    ``original`` the library's own text as sent, decoded (Japanese for the
    library's codes, the system's text for socket errors), ``function`` the
    export that failed, ``result`` what it returned. str() is English."""

    def __init__(self, function, code, original, result=0):
        message = english_message(code, original)
        super().__init__(function, code, message)
        self.function = function
        self.code = code
        self.message = message
        self.original = original
        self.result = result

    def __str__(self):
        return f"{self.function} failed with error {self.code}: {self.message}"


def _int():
    return ctypes.c_int(0)


def _bytes_arg(data):
    data = bytes(data)
    return (ctypes.c_ubyte * max(len(data), 1)).from_buffer_copy(data or b"\0"), len(data)


def _mac_bytes(mac):
    """A MAC address as 6 bytes, from bytes or a text like 00:20:4a:01:02:03."""
    if isinstance(mac, str):
        parts = mac.replace("-", ":").split(":")
        if len(parts) != 6:
            raise ValueError(f"not a MAC address: {mac!r}")
        mac = bytes(int(p, 16) for p in parts)
    mac = bytes(mac)
    if len(mac) != 6:
        raise ValueError("a MAC address has 6 bytes")
    return mac


class Library:
    """The loaded library. As a context manager it calls QuorvexInit on
    entry and QuorvexEnd on exit::

        with quorvex.Library() as q:
            for unit in q.search(1000):
                print(unit.index, unit.ip_address, unit.mac_text)
    """

    def __init__(self, path=None, native=None):
        self.native = native if native is not None else _native.load(path)

    # ---- calls and errors ---------------------------------------------------

    def call(self, name, *args):
        """Calls export ``name``; raises QuorvexError when its result reports
        a failure, else returns the result."""
        result = getattr(self.native, name)(*args)
        failure = _native.FAILURE[name]
        failed = (
            (failure == _native.ZERO and result == 0)
            or (failure == _native.MINUS_ONE and result == -1)
            or (failure == _native.NOT_POSITIVE and result <= 0)
            or (failure == _native.COUNT and result == 0 and self.last_error != 0)
        )
        if failed:
            code = self.last_error
            raise QuorvexError(name, code, self._message(code), result)
        return result

    @property
    def _per_thread(self):
        return "QuorvexGetThreadLastError" not in self.native.missing

    @property
    def last_error(self):
        """The error of the calling thread's last call (the process-wide last
        error where the library has no per-thread one)."""
        if self._per_thread:
            return self.native.QuorvexGetThreadLastError()
        return self.native.QuorvexGetLastError()

    @property
    def process_last_error(self):
        """The process-wide last error: the last call's of any thread."""
        return self.native.QuorvexGetLastError()

    @property
    def last_error_message_bytes(self):
        """The message of ``last_error`` as the library gives it (Shift_JIS)."""
        buffer = ctypes.create_string_buffer(_MESSAGE_BUFFER)
        if self._per_thread:
            self.native.QuorvexGetThreadLastErrorMessage(buffer)
        else:
            self.native.QuorvexGetLastErrorMessage(buffer)
        return buffer.value

    @property
    def last_error_message(self):
        return self._message(self.last_error)

    def _message(self, code):
        return decode_message(self.last_error_message_bytes, code)

    # ---- lifecycle ----------------------------------------------------------

    def init(self):
        self.call("QuorvexInit")
        return self

    def end(self):
        self.native.QuorvexEnd()

    def __enter__(self):
        return self.init()

    def __exit__(self, *exc):
        self.end()
        return False

    @property
    def version(self):
        """The library's version number: 128 for 1.28."""
        return self.native.QuorvexGetDllVersion()

    def set_firmware_progress(self, callback):
        """Calls ``callback(steps_done, steps_total)`` during firmware uploads
        (after each two-byte step, and at a block's start and end); None
        switches it off. An exception in the callback is printed and dropped:
        it cannot cross the library."""
        progress = _native.FirmwareProgress()  # null: progress off
        if callback is not None:
            progress = _native.FirmwareProgress(lambda done, total, _: callback(done, total))
        self.native.QuorvexSetFirmwareProgress(progress, None)
        self._progress = progress  # the library holds a pointer to it

    def set_log_level(self, mask):
        """Switches the trace log (QuorvexLog.csv in the current directory) on
        for the LOG_* categories in ``mask``. Init resets it to 0."""
        self.call("QuorvexSetLogLevel", mask)

    # ---- search and connections --------------------------------------------

    def search(self, wait_ms=1000):
        """Broadcasts the discovery query; returns the units found (a list of
        Unit, empty when none answered)."""
        count = self.call("QuorvexSearch", wait_ms)
        return [Unit(self, i) for i in range(count)]

    def set_auto_identify(self, enable=True, port=10003):
        """Whether search identifies the units whose data port is ``port``."""
        self.call("QuorvexSetAutoRequestIdModel", int(bool(enable)), port)

    def unit(self, index):
        """The unit in slot ``index`` of the last search's table."""
        return Unit(self, index)

    def connect_by_id_model(self, unit_id, model):
        return Unit(self, self.call("QuorvexConnectByIdModel", unit_id, model))

    def connect_by_ip_address(self, ip_text):
        return Unit(self, self.call("QuorvexConnectByIpAddress", ip_text.encode("ascii")))

    def connect_by_mac_address(self, mac):
        buffer, _ = _bytes_arg(_mac_bytes(mac))
        return Unit(self, self.call("QuorvexConnectByMacAddress", buffer))

    def connect_over_masquerade(self, host, timeout_ms=1000, data_port=0, cp_port=30704,
                                config_port=30718):
        """Reaches a unit through a router that forwards ``config_port`` (and
        the data and pin ports) to it; the unit is added to the table."""
        return Unit(self, self.call("QuorvexConnectOverIPMasquerade", host.encode("ascii"),
                                    timeout_ms, data_port, cp_port, config_port))

    def connect_direct(self, host, timeout_ms=1000):
        return Unit(self, self.call("QuorvexConnectDirect", host.encode("ascii"), timeout_ms))

    # ---- addresses ----------------------------------------------------------

    def set_ip_address(self, mac, ip_text):
        """Gives the unit whose MAC address ends in the last two bytes of
        ``mac`` (6 bytes, or just those 2) the address ``ip_text``."""
        mac = bytes(mac) if not isinstance(mac, str) else _mac_bytes(mac)
        if len(mac) not in (2, 6):
            raise ValueError("give the MAC address or its last two bytes")
        ip = ipaddress.IPv4Address(ip_text).packed
        self.call("QuorvexSetIpAddress", mac[-2], mac[-1], *ip)

    def first_found_set_ip_address(self, ip_text, wait_ms=1000):
        """Gives the first unit that answers a search the address ``ip_text``."""
        ip = ipaddress.IPv4Address(ip_text).packed
        self.call("QuorvexFirstFoundSetIpAddress", wait_ms, *ip)


def _register(getter, setter, doc):
    """A property read with export ``getter`` and written with ``setter``."""
    def get(self):
        value = _int()
        self._call(getter, ctypes.byref(value))
        return value.value

    def put(self, value):
        self._call(setter, value)

    return property(get, put, doc=doc)


class Unit:
    """One slot of the library's unit table, named by its index.

    ``connect()`` opens the serial tunnel and returns the unit, so that
    ``with lib.unit(0).connect() as unit:`` closes it again at the end.
    """

    def __init__(self, library, index):
        self.library = library
        self.index = index

    def __repr__(self):
        return f"<quorvex.Unit {self.index}>"

    def __eq__(self, other):
        return isinstance(other, Unit) and (other.library, other.index) == (self.library,
                                                                           self.index)

    def __hash__(self):
        return hash(self.index)

    def _call(self, name, *args):
        return self.library.call(name, self.index, *args)

    # ---- connection ---------------------------------------------------------

    def connect(self):
        self._call("QuorvexConnect")
        return self

    def close(self):
        """Closes the tunnel; False when the slot was not connected."""
        native = self.library.native
        if native.QuorvexClose(self.index) == 1:
            return True
        code = self.library.last_error
        if code == 0:
            return False
        raise QuorvexError("QuorvexClose", code, self.library._message(code))

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        try:
            self.close()
        except QuorvexError:
            if exc_type is None:
                raise
        return False

    # ---- what search learnt -------------------------------------------------

    @property
    def ip_address(self):
        text = ctypes.create_string_buffer(16)
        self._call("QuorvexGetIpAddress", text)
        return text.value.decode("ascii")

    @property
    def mac_address(self):
        mac = (ctypes.c_ubyte * 6)()
        self._call("QuorvexGetMacAddress", mac)
        return bytes(mac)

    @property
    def mac_text(self):
        return ":".join(f"{b:02x}" for b in self.mac_address)

    @property
    def firmware_version(self):
        """The network module's firmware version, major * 100 + minor * 10."""
        value = _int()
        self._call("QuorvexGetFirmVersion", ctypes.byref(value))
        return value.value

    @property
    def firmware_type(self):
        """The two type characters of the module's firmware, e.g. "X6"."""
        text = ctypes.create_string_buffer(2)
        self._call("QuorvexGetFirmType2", text)
        return text.raw.decode("latin-1")

    @property
    def unit_id(self):
        """The unit identifier, 0..255 (255 while the unit is not identified)."""
        value = _int()
        self._call("QuorvexGetId", ctypes.byref(value))
        return value.value

    @property
    def model(self):
        """The model code, -1 while the unit is not identified."""
        value = _int()
        self._call("QuorvexGetModel", ctypes.byref(value))
        return value.value

    @model.setter
    def model(self, model):
        self._call("QuorvexSetModel", model)

    def set_timeout(self, timeout_ms):
        """The time limit of this unit's exchanges, in milliseconds."""
        self._call("QuorvexSetTimeOut", timeout_ms)

    def request_id_model(self):
        """Identifies the unit; returns (unit_id, model)."""
        unit_id, model = _int(), _int()
        self._call("QuorvexRequestIdModel", ctypes.byref(unit_id), ctypes.byref(model))
        return unit_id.value, model.value

    # ---- module settings ----------------------------------------------------

    @property
    def serial_parameters(self):
        """The module's serial settings as search read them (no traffic).
        Assigning a SerialParameters rewrites them in the module, which closes
        an open tunnel: ``u.serial_parameters = p._replace(baud_rate=9600)``."""
        values = [_int() for _ in SerialParameters._fields]
        self._call("QuorvexGetSerialParameter", *(ctypes.byref(v) for v in values))
        return SerialParameters(*(v.value for v in values))

    @serial_parameters.setter
    def serial_parameters(self, parameters):
        self.set_serial_parameters(*parameters)

    def set_serial_parameters(self, baud_rate, data_bits, parity, stop_bits, flow_control, port):
        self._call("QuorvexSetSerialParameter", baud_rate, data_bits, parity, stop_bits,
                   flow_control, port)

    def reset(self):
        """Restarts the network module (closes an open tunnel)."""
        self._call("QuorvexReset")

    def set_performance(self, enable):
        self._call("QuorvexSetPerformance", int(bool(enable)))

    @property
    def cp_mode(self):
        values = [_int() for _ in CPMode._fields]
        self._call("QuorvexGetCPMode", *(ctypes.byref(v) for v in values))
        return CPMode(*(v.value for v in values))

    def set_cp_mode(self, mode1, mode2, mode3, flag=0):
        self._call("QuorvexSetCPMode", mode1, mode2, mode3, flag)

    def read_cp(self):
        """The three configurable pins of the network module, each 0 or 1."""
        pins = [_int() for _ in range(3)]
        self._call("QuorvexInCP", *(ctypes.byref(p) for p in pins))
        return tuple(p.value for p in pins)

    def write_cp(self, cp1, cp2, cp3):
        self._call("QuorvexOutCP", cp1, cp2, cp3)

    def restore_factory_defaults(self):
        self._call("QuorvexSetXPortDefault")

    # ---- serial pass-through ------------------------------------------------

    def send(self, data):
        """Sends bytes through the tunnel; returns how many the socket took."""
        buffer, length = _bytes_arg(data)
        return self._call("QuorvexSendSerialData", buffer, length)

    def receive(self, size=1024):
        """One receive of at most ``size`` bytes; b"" when the unit closed
        the connection."""
        buffer = (ctypes.c_ubyte * max(size, 1))()
        count = self._call("QuorvexReceiveSerialData", buffer, size)
        return bytes(buffer[:count])

    # ---- digital inputs and outputs ------------------------------------------

    def read_input(self, channel):
        value = _int()
        self._call("QuorvexInPio", channel, ctypes.byref(value))
        return value.value

    @property
    def inputs(self):
        """All inputs as bits, channel 0 in bit 0."""
        bits = _int()
        self._call("QuorvexInPioAll", ctypes.byref(bits))
        return bits.value

    def write_output(self, channel, value):
        self._call("QuorvexOutPio", channel, int(value))

    def read_output(self, channel):
        value = _int()
        self._call("QuorvexGetOut", channel, ctypes.byref(value))
        return value.value

    @property
    def outputs(self):
        """All outputs as bits, channel 0 in bit 0; assign to set them all."""
        bits = _int()
        self._call("QuorvexGetOutAll", ctypes.byref(bits))
        return bits.value

    @outputs.setter
    def outputs(self, bits):
        self._call("QuorvexOutPioAll", bits)

    # ---- microcontroller firmware --------------------------------------------

    def update_firmware(self, data, start_address=0):
        """Loads one block of firmware; ``data`` has an even number of bytes
        (two per loader step)."""
        data = bytes(data)
        if len(data) % 2:
            raise ValueError("the firmware block needs an even number of bytes")
        buffer, length = _bytes_arg(data)
        self._call("QuorvexPicFirmwareUpdate", start_address, buffer, length // 2)

    def update_firmware_hex(self, hex_text):
        """Loads firmware from Intel HEX text (str or bytes)."""
        if isinstance(hex_text, str):
            hex_text = hex_text.encode("ascii")
        self._call("QuorvexPicFirmwareUpdateIntelHex", hex_text)

    # ---- unit parameters and automatic switching ------------------------------

    disconnection_time = _register("QuorvexGetDisconnectionTime", "QuorvexSetDisconnectionTime",
                                   "Disconnection time, 0..15.")
    notice_time = _register("QuorvexGetNoticeTime", "QuorvexSetNoticeTime", "Notice time, 0..4.")
    resend_wait_time = _register("QuorvexGetResendWaitTime", "QuorvexSetResendWaitTime",
                                 "Resend wait time, 1..15.")
    di_detect_time = _register("QuorvexGetDiDetectTime", "QuorvexSetDiDetectTime",
                               "Input detection time, 4..20.")
    di_mail_logic = _register("QuorvexGetDiMailLogic", "QuorvexSetDiMailLogic",
                              "Input mail logic bits, 0..31.")
    di_mail_enable = _register("QuorvexGetDiMailEnable", "QuorvexSetDiMailEnable",
                               "Input mail enable bits, 0..31.")
    auto_switching_active = _register("QuorvexGetAutoSwitchingActive",
                                      "QuorvexSetAutoSwitchingActive",
                                      "Whether automatic output switching is on.")
    auto_switching_time = _register("QuorvexGetAutoSwitchingTime", "QuorvexSetAutoSwitchingTime",
                                    "Automatic switching time.")
    auto_switching_pio = _register("QuorvexGetAutoSwitchingPio", "QuorvexSetAutoSwitchingPio",
                                   "Outputs switched automatically, as bits.")

    # ---- pulse counting ---------------------------------------------------------

    def pulse_mode_on(self):
        self._call("QuorvexPulseModeOn")

    def pulse_mode_off(self):
        self._call("QuorvexPulseModeOff")

    @property
    def pulse_mode_state(self):
        state = _int()
        self._call("QuorvexPulseModeGetState", ctypes.byref(state))
        return state.value

    @property
    def pulse_count(self):
        count = _int()
        self._call("QuorvexPulseModeGetCount", ctypes.byref(count))
        return count.value

    def pulse_count_of(self, channel):
        count = _int()
        self._call("QuorvexPulseModeGetCount2", channel, ctypes.byref(count))
        return count.value

    @property
    def pulse_config(self):
        values = [_int() for _ in PulseConfig._fields]
        self._call("QuorvexPulseModeGetConfig", *(ctypes.byref(v) for v in values))
        return PulseConfig(*(v.value for v in values))

    def set_pulse_config(self, channel, edge, mode, detect_time):
        self._call("QuorvexPulseModeSetConfig", channel, edge, mode, detect_time)

    @property
    def pulse_config2(self):
        """(mode, detect_time) of the newer units' pulse counting."""
        mode, detect_time = _int(), _int()
        self._call("QuorvexPulseModeGetConfig2", ctypes.byref(mode), ctypes.byref(detect_time))
        return mode.value, detect_time.value

    def set_pulse_config2(self, mode, detect_time):
        self._call("QuorvexPulseModeSetConfig2", mode, detect_time)

    def pulse_channel_config(self, channel):
        """(enable, edge) of one channel."""
        enable, edge = _int(), _int()
        self._call("QuorvexPulseModeGetConfigChannel", channel, ctypes.byref(enable),
                   ctypes.byref(edge))
        return enable.value, edge.value

    def set_pulse_channel_config(self, channel, enable, edge):
        self._call("QuorvexPulseModeSetConfigChannel", channel, enable, edge)

    @property
    def pulse_alert(self):
        channel, mode, value = _int(), _int(), ctypes.c_uint(0)
        self._call("QuorvexPulseModeGetAlart", ctypes.byref(channel), ctypes.byref(mode),
                   ctypes.byref(value))
        return PulseAlert(channel.value, mode.value, value.value)

    def set_pulse_alert(self, channel, mode, value):
        self._call("QuorvexPulseModeSetAlart", channel, mode, value)

    def pulse_continuous_on(self):
        self._call("QuorvexPulseModeContinuesOn")

    def pulse_continuous_off(self):
        self._call("QuorvexPulseModeContinuesOff")

    @property
    def pulse_continuous_state(self):
        state = _int()
        self._call("QuorvexPulseModeContinuesGetState", ctypes.byref(state))
        return state.value
