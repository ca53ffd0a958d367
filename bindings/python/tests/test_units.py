"""The binding against simulated units (quorvex-sim) on loopback: what a
Python caller sees of search, connections, I/O, parameters, pulse counting
and firmware loading. Runs only inside a private network namespace."""

import ctypes
import os
import tempfile
import unittest

import support
import quorvex

# Three units identified during search (data port 10003) and a router in
# front of unit 1:
#   slot 0  127.0.0.10  _Q (generation 3), model 0, id 5, inputs 0 and 2 on
#   slot 1  127.0.0.11  X6, model 2 (inputs only), id 9, inputs 0..4 on
#   slot 2  127.0.0.12  X6, model 0, id 2
CONFIG = """\
units 3
port 10003
router 127.0.0.250:40000
unit 1
type _Q
model 0
id 5
inputs 0x05
unit 2
model 2
id 9
inputs 0x1f
"""
ROUTER = "127.0.0.250"
ROUTER_CONFIG_PORT = 40000

sim = None
config_dir = None


def setUpModule():
    global sim, config_dir
    support.sim_program()  # skips the module when there is no simulator
    if not support.in_private_namespace():
        raise AssertionError("refusing to broadcast: not in a private network namespace")
    config_dir = tempfile.TemporaryDirectory(prefix="quorvex-sim-")
    path = os.path.join(config_dir.name, "units.conf")
    with open(path, "w", encoding="ascii") as f:
        f.write(CONFIG)
    sim = support.Simulator("--config", path)


def tearDownModule():
    if sim is not None:
        sim.stop()
    if config_dir is not None:
        config_dir.cleanup()


class UnitTest(unittest.TestCase):
    def setUp(self):
        self.q = quorvex.Library().init()
        self.addCleanup(self.q.end)
        self.units = self.q.search(300)
        self.assertEqual(len(self.units), 3, "search did not find the three units")
        # Search answers in any order; name the units by their address.
        self.by_ip = {u.ip_address: u for u in self.units}
        self.q_unit = self.by_ip["127.0.0.10"]
        self.inputs_only = self.by_ip["127.0.0.11"]
        self.x6_unit = self.by_ip["127.0.0.12"]

    def assertFails(self, code, call, *args):
        with self.assertRaises(quorvex.QuorvexError) as caught:
            call(*args)
        self.assertEqual(caught.exception.code, code, str(caught.exception))
        return caught.exception


class Search(UnitTest):
    def test_what_search_learnt(self):
        cases = [  # address, firmware type, identifier, model
            ("127.0.0.10", "_Q", 5, 0),
            ("127.0.0.11", "X6", 9, 2),
            ("127.0.0.12", "X6", 2, 0),
        ]
        for ip, firm_type, unit_id, model in cases:
            with self.subTest(ip=ip):
                unit = self.by_ip[ip]
                self.assertEqual(unit.firmware_type, firm_type)
                self.assertEqual(unit.firmware_version, 610)
                self.assertEqual((unit.unit_id, unit.model), (unit_id, model))
                mac = unit.mac_address
                self.assertEqual(len(mac), 6)
                self.assertEqual(unit.mac_text, ":".join(f"{b:02x}" for b in mac))

    def test_firm_type_pointer_shows_the_two_characters(self):
        # The char ** form: the library points the caller's pointer at its own
        # two characters.
        scratch = ctypes.create_string_buffer(1)
        pointer = ctypes.cast(scratch, ctypes.POINTER(ctypes.c_char))
        self.assertEqual(self.q.native.QuorvexGetFirmType(self.q_unit.index,
                                                          ctypes.byref(pointer)), 1)
        self.assertEqual(pointer[0] + pointer[1], b"_Q")
        self.assertNotEqual(ctypes.addressof(pointer.contents), ctypes.addressof(scratch))

    def test_serial_parameters_and_pins(self):
        parameters = self.q_unit.serial_parameters
        self.assertIsInstance(parameters, quorvex.SerialParameters)
        self.assertEqual(parameters.port, 10003)
        self.assertIn(parameters.data_bits, (7, 8))
        mode = self.q_unit.cp_mode
        self.assertIsInstance(mode, quorvex.CPMode)

    def test_slots_past_the_table(self):
        self.assertFails(3, lambda: self.q.unit(3).unit_id)


class Connections(UnitTest):
    def test_connect_and_close_with_the_context_manager(self):
        with self.q_unit.connect() as unit:
            self.assertIs(unit, self.q_unit)
            self.assertFails(7, unit.connect)  # already connected
            unit.outputs = 0
        self.assertFails(5, lambda: self.q_unit.inputs)  # closed again
        self.assertFalse(self.q_unit.close())

    def test_connect_by_address_identifier_and_mac(self):
        target = self.by_ip["127.0.0.11"]
        mac = target.mac_address
        connects = [
            lambda: self.q.connect_by_ip_address("127.0.0.11"),
            lambda: self.q.connect_by_id_model(9, 2),
            lambda: self.q.connect_by_mac_address(mac),
            lambda: self.q.connect_by_mac_address(target.mac_text),
        ]
        for connect in connects:
            with connect() as unit:
                self.assertEqual(unit, target)

    def test_no_matching_unit(self):
        self.assertFails(4, self.q.connect_by_ip_address, "127.0.0.010")
        self.assertFails(4, self.q.connect_by_id_model, 9, 0)
        with self.assertRaises(ValueError):
            self.q.connect_by_mac_address(b"\x01\x02")

    def test_over_a_masquerading_router(self):
        unit = self.q.connect_over_masquerade(ROUTER, 1000, 0, 30704, ROUTER_CONFIG_PORT)
        with unit:
            self.assertEqual(unit.index, 3)  # appended behind the search's units
            self.assertEqual(unit.mac_address, self.q_unit.mac_address)
            self.assertEqual(unit.request_id_model(), (5, 0))

    def test_no_reply_from_a_direct_address(self):
        self.assertFails(4, self.q.connect_direct, "127.0.0.99", 200)


class InputsAndOutputs(UnitTest):
    def test_outputs_one_by_one_and_all_at_once(self):
        with self.q_unit.connect() as unit:
            unit.outputs = 0b10110
            self.assertEqual(unit.outputs, 0b10110)
            unit.write_output(0, 1)
            unit.write_output(1, 0)
            self.assertEqual([unit.read_output(c) for c in range(5)], [1, 0, 1, 0, 1])
            self.assertEqual(unit.outputs, 0b10101)

    def test_inputs(self):
        with self.q_unit.connect() as unit:
            self.assertEqual(unit.inputs, 0x05)
            self.assertEqual([unit.read_input(c) for c in range(3)], [1, 0, 1])

    def test_the_model_decides_what_is_refused(self):
        with self.inputs_only.connect() as unit:
            self.assertEqual(unit.read_input(4), 1)
            error = self.assertFails(6, unit.write_output, 0, 1)
            self.assertEqual(error.message, "The operation cannot be carried out.")
            self.assertEqual(error.original, "指定された操作は実行できません。")
            self.assertFails(6, lambda: unit.outputs)
        with self.q_unit.connect() as unit:
            self.assertFails(6, unit.read_input, 3)

    def test_serial_pass_through(self):
        with self.q_unit.connect() as unit:
            self.assertEqual(unit.send(b"\x55\x55"), 2)
            reply = b""
            while len(reply) < 2:
                part = unit.receive(2 - len(reply))
                self.assertNotEqual(part, b"", "the unit closed the connection")
                reply += part
            # Identity reply: input 0 on, model 0, 15 minus identifier 5;
            # then inputs 1..4 in bits 0..3 (input 2 on).
            self.assertEqual(reply[0], 0x80 | (15 - 5))
            self.assertEqual(reply[1] & 0x0F, 0x02)

    def test_a_receive_that_times_out_reports_the_socket_error(self):
        with self.q_unit.connect() as unit:
            unit.set_timeout(200)
            error = self.assertFails(10060, unit.receive, 16)
            self.assertEqual(error.message, "The unit did not answer in time.")
            self.assertTrue(error.original)
            self.assertFalse(error.original.endswith("\n"))

    def test_identification(self):
        self.assertEqual(self.inputs_only.request_id_model(), (9, 2))


class Parameters(UnitTest):
    def test_registers_read_back_what_was_set(self):
        cases = [  # property, value
            ("disconnection_time", 7),
            ("resend_wait_time", 3),
            ("di_detect_time", 10),
            ("di_mail_logic", 0x15),
            ("di_mail_enable", 0x0A),
            ("auto_switching_time", 3000),
            ("auto_switching_pio", 0x11),
            ("auto_switching_active", 1),
        ]
        with self.q_unit.connect() as unit:
            for name, value in cases:
                with self.subTest(parameter=name):
                    setattr(unit, name, value)
                    self.assertEqual(getattr(unit, name), value)

    def test_values_out_of_range_are_refused(self):
        cases = [("disconnection_time", 16), ("resend_wait_time", 0), ("di_detect_time", 3),
                 ("di_mail_logic", 32), ("auto_switching_time", 15001)]
        with self.q_unit.connect() as unit:
            for name, value in cases:
                with self.subTest(parameter=name):
                    self.assertFails(6, setattr, unit, name, value)


class PulseCounting(UnitTest):
    def test_configuration_and_state(self):
        with self.q_unit.connect() as unit:
            unit.set_pulse_config(1, 1, 2, 10)
            self.assertEqual(unit.pulse_config, quorvex.PulseConfig(1, 1, 2, 10))
            unit.pulse_mode_on()
            self.assertEqual(unit.pulse_mode_state, 1)
            unit.pulse_mode_off()
            self.assertEqual(unit.pulse_mode_state, 0)
            unit.pulse_continuous_on()
            self.assertEqual(unit.pulse_continuous_state, 1)
            unit.pulse_continuous_off()
            self.assertEqual(unit.pulse_count, 0)

    def test_newer_units_commands(self):
        with self.q_unit.connect() as unit:
            unit.set_pulse_config2(2, 8)
            self.assertEqual(unit.pulse_config2, (2, 8))
            unit.set_pulse_channel_config(3, 1, 1)
            self.assertEqual(unit.pulse_channel_config(3), (1, 1))
            # The alert value is unsigned 32-bit: all of it comes back.
            unit.set_pulse_alert(2, 1, 0xFFFFFFF0)
            self.assertEqual(unit.pulse_alert, quorvex.PulseAlert(2, 1, 0xFFFFFFF0))
            self.assertEqual(unit.pulse_count_of(2), 0)

    def test_older_units_refuse_the_newer_commands(self):
        with self.x6_unit.connect() as unit:
            self.assertFails(6, lambda: unit.pulse_alert)
            self.assertFails(6, unit.set_pulse_config2, 2, 8)


class Firmware(UnitTest):
    def test_a_block_with_progress(self):
        calls = []
        self.q.set_firmware_progress(lambda done, total: calls.append((done, total)))
        self.addCleanup(self.q.set_firmware_progress, None)
        with self.q_unit.connect() as unit:
            unit.update_firmware(bytes(range(10)), start_address=0x100)
        self.assertTrue(calls)
        self.assertEqual(calls[-1], (5, 5))
        self.assertEqual({total for _, total in calls}, {5})

    def test_intel_hex(self):
        text = ":0400000001020304F2\r\n:00000001FF\r\n"
        with self.q_unit.connect() as unit:
            unit.update_firmware_hex(text)
            self.assertFails(6, unit.update_firmware_hex, ":04000000010203")  # cut short

    def test_an_odd_block_is_refused_before_the_library(self):
        with self.q_unit.connect() as unit:
            with self.assertRaises(ValueError):
                unit.update_firmware(b"\x01\x02\x03")


if __name__ == "__main__":
    unittest.main()
