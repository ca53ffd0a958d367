"""The dashboard in a real browser: Debian's Chromium, headless, driven by
Selenium through chromedriver, against the test bed (simulated units and the
gateway). Screenshots of the main views go to QUORVEX_TEST_OUT."""
import csv
import os
import re
import shutil
import tempfile
import time
import unittest
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from harness import OUT, TOKEN, Testbed, intel_hex, request, wait_until


def chromium():
    for name in (os.environ.get("QUORVEX_CHROMIUM", ""), "chromium", "chromium-browser"):
        if name and shutil.which(name):
            return shutil.which(name)
    raise unittest.SkipTest("no chromium on PATH")


def start_browser(width, height):
    o = webdriver.ChromeOptions()
    o.binary_location = chromium()
    profile = tempfile.mkdtemp(prefix="quorvex-chromium-")
    for a in ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--user-data-dir=" + profile,
              "--window-size=%d,%d" % (width, height)]:
        o.add_argument(a)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # Chromium does not start as root without it
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver), options=o), profile


class Page:
    """What the dashboard's tests do on the page: open it on a test bed, find
    a card, click as a person does, wait for the page, resize the window."""

    dir = None  # page_dir()

    @classmethod
    def start_page(cls, bed, downloads=None):
        """Chromium at 768 px on the bed's dashboard with the token, once
        every card is shown; files it downloads go to `downloads`."""
        cls.bed = bed
        try:
            cls.browser, cls.profile = start_browser(768, 1024)
        except BaseException:
            bed.stop()
            raise
        try:
            if downloads:
                cls.browser.execute_cdp_cmd("Browser.setDownloadBehavior",
                                            {"behavior": "allow", "downloadPath": downloads})
            cls.browser.get(bed.url + "/#token=" + TOKEN)
            WebDriverWait(cls.browser, 10, poll_frequency=0.02).until(
                lambda d: len(d.find_elements(By.CSS_SELECTOR, "article.card")) == 4)
        except BaseException:
            cls.stop_page()
            raise

    @classmethod
    def stop_page(cls):
        try:
            cls.browser.quit()
        finally:
            cls.bed.stop()
            shutil.rmtree(cls.profile, ignore_errors=True)
            if cls.dir:
                shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.stop_page()

    @classmethod
    def page_dir(cls, prefix):
        """A temporary directory of the class's, removed with the page."""
        cls.dir = tempfile.mkdtemp(prefix=prefix)
        return cls.dir

    def card(self, name):
        return self.browser.find_element(By.CSS_SELECTOR, 'article.card[data-unit="%s"]' % name)

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(OUT, name + ".png"))

    def click(self, element):
        # Into the middle of the view first: the page's header stays on top.
        self.browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
        element.click()

    def until(self, pred, timeout=10):
        def check(_):
            try:
                return pred()
            except StaleElementReferenceException:  # a part of the page was made anew
                return False
        return WebDriverWait(self.browser, timeout, poll_frequency=0.02).until(check)

    def size(self, width, height):
        self.browser.set_window_size(width, height)
        self.until(lambda: self.browser.execute_script("return innerWidth") == width, 5)


class DashboardTest(Page, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_page(Testbed("127.0.0.70", 18090))

    def test_1_page_shows_every_unit(self):
        names = [c.get_attribute("data-unit")
                 for c in self.browser.find_elements(By.CSS_SELECTOR, "article.card")]
        self.assertEqual(names, ["demo-press", "demo-pump", "demo-door", "demo-light"])
        press = self.card("demo-press")
        self.until(lambda: "Online" in press.find_element(By.CSS_SELECTOR, ".badge").text)
        facts = press.find_element(By.CSS_SELECTOR, ".facts").text
        for words in ("127.0.0.70", "02:51:56:00:00:46", "6.1 X6"):
            self.assertIn(words, facts)
        self.assertEqual(len(self.card("demo-door").find_elements(By.CSS_SELECTOR, ".lamp")), 7)
        self.until(lambda: "live" in self.browser.find_element(By.ID, "live").text)
        # Fits a tablet held upright: nothing sideways to scroll at 768 px.
        width = self.browser.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(width, 768)
        self.assertIn("4 of 4 units online", self.browser.find_element(By.ID, "summary").text)
        self.shot("dashboard")

    def test_2_input_change_lights_the_lamp(self):
        lamp = lambda: self.card("demo-pump").find_element(By.CSS_SELECTOR, '[data-input="1"]')
        self.assertNotIn("on", lamp().get_attribute("class").split())
        self.bed.command("inputs 1 2")
        self.until(lambda: "on" in lamp().get_attribute("class").split(), 3)
        self.assertEqual(lamp().get_attribute("aria-label"), "input 1 on")
        log = self.browser.find_element(By.ID, "log").text
        self.assertIn("demo-pump: input 1 on", log)

    def test_3_output_switch_drives_the_unit(self):
        switch = lambda: self.card("demo-press").find_element(By.CSS_SELECTOR, '[data-output="3"]')
        self.assertEqual(switch().get_attribute("aria-checked"), "false")
        self.click(switch())
        self.assertTrue(wait_until(lambda: self.bed.outputs(0) & 0x08, 3))
        self.until(lambda: switch().get_attribute("aria-checked") == "true", 3)
        # The keyboard works as well: focus and Enter switch it back.
        switch().send_keys(Keys.ENTER)
        self.assertTrue(wait_until(lambda: self.bed.outputs(0) & 0x08 == 0, 3))
        self.until(lambda: switch().get_attribute("aria-checked") == "false", 3)

    def test_4_parameter_form_shows_the_refusal(self):
        press = self.card("demo-press")
        details = press.find_element(By.CSS_SELECTOR, 'details[data-part="parameters"]')
        self.click(details.find_element(By.TAG_NAME, "summary"))
        field = details.find_element(By.NAME, "disconnection_time")
        self.until(lambda: field.get_attribute("value") != "")
        field.clear()
        field.send_keys("16")
        self.click(details.find_element(By.CSS_SELECTOR, 'button[type="submit"]'))
        msg = details.find_element(By.CSS_SELECTOR, '[data-msg="parameters"]')
        self.until(lambda: "refused" in msg.text)
        self.assertIn("error 104", msg.text)
        self.assertIn("bad", msg.get_attribute("class"))
        # What the parameter takes, beside the number's English text.
        self.assertIn("disconnection_time takes 0..15", msg.text)
        self.browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", msg)
        self.shot("parameter-refused")
        self.click(details.find_element(By.TAG_NAME, "summary"))

    def test_5_firmware_upload_shows_progress_to_the_end(self):
        path = os.path.join(OUT, "image.hex")
        with open(path, "w", newline="") as f:
            f.write(intel_hex(2048))
        self.click(self.card("demo-light").find_element(By.CSS_SELECTOR, '[data-action="firmware"]'))
        dialog = self.browser.find_element(By.ID, "fw")
        self.until(lambda: dialog.get_attribute("open") is not None)
        self.browser.find_element(By.ID, "fw-file").send_keys(path)
        self.browser.find_element(By.ID, "fw-start").click()
        bar = self.browser.find_element(By.ID, "fw-bar")
        seen = set()

        def progressed():
            seen.add(int(float(bar.get_attribute("value"))))
            return "Done" in self.browser.find_element(By.ID, "fw-status").text
        self.until(progressed, 30)
        self.assertEqual(int(float(bar.get_attribute("value"))), 100)
        self.assertTrue(any(0 < p < 100 for p in seen), seen)
        self.shot("firmware-done")
        self.assertEqual(self.bed.command("image 3").split()[:3], ["image", "2048", "1"])
        self.browser.find_element(By.ID, "fw-close").click()

    def test_6_silent_unit_shows_its_reason_and_last_known_values(self):
        pump = lambda: self.card("demo-pump")
        lamp = lambda: pump().find_element(By.CSS_SELECTOR, '[data-input="1"]')
        switch = lambda: pump().find_element(By.CSS_SELECTOR, '[data-output="0"]')
        style = "const s = getComputedStyle(arguments[0]); return [s.backgroundColor, s.boxShadow]"
        live_green = ["rgb(34, 197, 94)", "rgb(22, 163, 74)"]  # a lit lamp, a switch that is on
        self.bed.command("inputs 1 2")
        request(self.bed, "PUT", "/api/units/demo-pump/outputs/0", {"value": 1}, token=TOKEN)
        self.until(lambda: "on" in lamp().get_attribute("class").split()
                   and switch().get_attribute("aria-checked") == "true", 3)
        lit = [self.browser.execute_script(style, lamp().find_element(By.TAG_NAME, "i")),
               self.browser.execute_script(style, switch())]
        self.assertEqual([x[0] for x in lit], live_green)

        def ages():
            notes = [n for part in ("inputs", "outputs") for n in
                     pump().find_elements(By.CSS_SELECTOR, '[data-part="%s"] .age' % part) if n.is_displayed()]
            found = [re.search(r"last known.* (\d+) s ago", n.text) for n in notes]
            return [int(m.group(1)) for m in found] if len(found) == 2 and all(found) else None

        self.assertIsNone(ages())
        self.bed.command("silent 1")
        try:
            self.until(lambda: "offline" in pump().get_attribute("class").split(), 5)
            self.assertNotEqual(pump().get_attribute("data-state"), "online")
            error = pump().find_element(By.CSS_SELECTOR, ".error")
            self.assertRegex(error.text, r"error \d+")
            self.assertIn("3 of 4 units online", self.browser.find_element(By.ID, "summary").text)
            self.until(lambda: "demo-pump: offline" in self.browser.find_element(By.ID, "log").text)
            # The last values read, greyed and marked with their age, which grows.
            first = self.until(ages, 3)
            self.until(lambda: min(ages()) > max(first), 4)
            self.assertIn("on", lamp().get_attribute("aria-label"))
            self.assertIn("last known", lamp().get_attribute("aria-label"))
            self.assertEqual(switch().get_attribute("aria-checked"), "true")
            self.assertFalse(switch().is_enabled())
            grey = [self.browser.execute_script(style, lamp().find_element(By.TAG_NAME, "i")),
                    self.browser.execute_script(style, switch())]
            for (colour, shadow), green in zip(grey, live_green):
                self.assertNotEqual(colour, green)
                self.assertEqual(shadow, "none")
            self.browser.execute_script(  # the block is made anew with each change
                "document.querySelector('[data-unit=\"demo-pump\"] .error').scrollIntoView({block: 'center'})")
            self.shot("unit-offline")
        finally:
            self.bed.command("back 1")
        try:
            self.until(lambda: pump().get_attribute("data-state") == "online", 15)
            self.until(lambda: ages() is None, 3)
            self.assertEqual(self.browser.execute_script(style, lamp().find_element(By.TAG_NAME, "i"))[0],
                             live_green[0])
        finally:
            request(self.bed, "PUT", "/api/units/demo-pump/outputs/0", {"value": 0}, token=TOKEN)

    def test_7_page_fits_its_width_after_every_resize(self):
        # Loaded on a tablet held sideways, then turned upright and back, and
        # on a phone: no sideways scroll, and every plot as wide as its card.
        layout = """
            const d = document.documentElement;
            return {fits: d.scrollWidth === d.clientWidth, scroll: d.scrollWidth, client: d.clientWidth,
                    plots: [...document.querySelectorAll('.plot')].filter((p) => !p.hidden).map(
                      (p) => [p.clientWidth, (p.querySelector('.uplot') || {}).offsetWidth || 0])};"""
        steps = [(1024, 768), (768, 1024), (1024, 768), (560, 900), (768, 1024)]
        try:
            for i, (width, height) in enumerate(steps):
                self.size(width, height)
                if i == 0:
                    self.browser.refresh()
                    self.until(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, ".plot .uplot")) == 3)

                def fitted():
                    got = self.browser.execute_script(layout)
                    return got["fits"] and all(abs(p[0] - p[1]) <= 2 for p in got["plots"])
                try:
                    self.until(fitted, 3)
                except TimeoutException:
                    self.fail("at %d px: %r" % (width, self.browser.execute_script(layout)))
        finally:
            self.size(768, 1024)

    def test_8_token_typed_after_a_refusal_then_one_click_switches(self):
        # A page opened without the token: each click that changes something
        # says why it was not done, the notice never moves the cards, and
        # once the right token is typed, one click switches the unit's output.
        self.browser.execute_script("localStorage.removeItem('quorvex-token')")
        self.browser.refresh()
        self.until(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "article.card")) == 4)
        switch = lambda: self.card("demo-press").find_element(By.CSS_SELECTOR, '[data-output="2"]')
        self.until(lambda: switch().is_enabled())
        notice = self.browser.find_element(By.ID, "notice")
        field = self.browser.find_element(By.ID, "token")
        where = lambda: self.browser.execute_script(
            "const r = arguments[0].getBoundingClientRect(); return [r.x, r.y]", switch())

        def type_token(text):  # as a person does: select what is there, type over it
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(Keys.DELETE, text)
        # At the top of the page, where the browser's scroll anchoring does
        # not hide a shift of the cards.
        self.browser.execute_script("scrollTo(0, 0)")
        before = where()
        cases = [("", r"needs the gateway's token", "wrong"),
                 ("not-" + TOKEN, r"did not take the token: the token is wrong", "needs")]
        for typed, says, not_said in cases:
            with self.subTest(token=typed):
                type_token(typed)
                switch().click()
                self.until(lambda: notice.is_displayed() and "token" in notice.text, 3)
                self.assertRegex(notice.text, says)
                self.assertNotIn(not_said, notice.text)
                self.assertEqual(self.bed.outputs(0) & 0x04, 0)
                self.assertEqual(where(), before)
                self.shot("token-needed" if not typed else "token-wrong")
        # A restart asks for the token before its confirmation.
        type_token("")
        self.browser.execute_script(
            "window.confirmAsked = false; window.confirm = () => { window.confirmAsked = true; return false; }")
        self.card("demo-press").find_element(By.CSS_SELECTOR, '[data-action="reset"]').click()
        self.until(lambda: notice.is_displayed() and "needs the gateway's token" in notice.text, 3)
        self.assertFalse(self.browser.execute_script("return window.confirmAsked === true"),
                         "the restart's confirmation came before the token")
        self.browser.execute_script("scrollTo(0, 0)")  # the click scrolled to the button
        type_token(TOKEN)
        switch().click()
        try:
            self.assertTrue(wait_until(lambda: self.bed.outputs(0) & 0x04, 3), "the click was lost")
            self.assertEqual(where(), before)
            self.until(lambda: not notice.is_displayed(), 3)
            self.until(lambda: switch().get_attribute("aria-checked") == "true", 3)
        finally:
            request(self.bed, "PUT", "/api/units/demo-press/outputs/2", {"value": 0}, token=TOKEN)
        # The token stays for the next visit.
        self.assertEqual(self.browser.execute_script("return localStorage.getItem('quorvex-token')"), TOKEN)

    def test_9_only_what_the_model_can_do_is_offered(self):
        # unit, output switches, firmware button, as each model has them.
        cases = [("demo-press", 5, True), ("demo-pump", 5, True),
                 ("demo-door", 0, False), ("demo-light", 5, True)]
        shown = lambda card, css: [e for e in card.find_elements(By.CSS_SELECTOR, css) if e.is_displayed()]
        for name, outputs, firmware in cases:
            with self.subTest(unit=name):
                caps = self.bed.unit(name)["caps"]
                self.assertEqual((caps["outputs"], caps["firmware"]), (outputs, firmware))
                card = self.card(name)
                self.assertEqual(len(shown(card, "[data-output]")), outputs)
                self.assertEqual(bool(shown(card, '[data-part="outputs"]')), outputs > 0)
                self.assertEqual(bool(shown(card, '[data-action="firmware"]')), firmware)
                self.assertTrue(shown(card, '[data-action="reset"]'))


def query_of(url):
    """The URL's path and its query as a dict of single values."""
    u = urllib.parse.urlsplit(url)
    return u.path, dict(urllib.parse.parse_qsl(u.query))


class HistoryPage(Page):
    """A unit's history panel, as the page shows it."""

    def open_history(self, name):
        if not self.browser.find_elements(By.CSS_SELECTOR, '.history[data-history="%s"]' % name):
            self.click(self.card(name).find_element(By.CSS_SELECTOR, '[data-action="history"]'))
        self.until(lambda: self.browser.find_element(By.CSS_SELECTOR, '.history[data-history="%s"]' % name))

    def panel(self):
        return self.browser.find_element(By.CSS_SELECTOR, ".history")

    def note(self):
        return self.panel().find_element(By.CSS_SELECTOR, ".history-note").get_attribute("textContent")

    def lanes(self):
        """What each lane of the timeline shows at its end: {"IN0": "off", ...}."""
        label = self.panel().find_element(By.CSS_SELECTOR, ".timeline").get_attribute("aria-label") or ""
        return dict(part.split(" ") for part in label.partition(": ")[2].split(", ") if " " in part)

    def changes(self):
        return [li.get_attribute("textContent")
                for li in self.panel().find_elements(By.CSS_SELECTOR, ".changes li")]

    def audit_rows(self, scope=".history"):
        return [[td.get_attribute("textContent") for td in tr.find_elements(By.TAG_NAME, "td")]
                for tr in self.browser.find_elements(By.CSS_SELECTOR, scope + " table.audit tbody tr")]

    def requests(self, part, since=0):
        """The page's requests whose URL holds part, made from `since` (the
        page's performance.now()), as (URL, HTTP status)."""
        return [(e["name"], e.get("responseStatus")) for e in self.browser.execute_script(
            "return performance.getEntriesByType('resource').map((e) => e.toJSON())")
            if part in e["name"] and e["startTime"] >= since]


class HistoryPanelTest(HistoryPage, unittest.TestCase):
    """The history panel against the test bed with its history in a real
    SQLite file."""

    @classmethod
    def setUpClass(cls):
        cls.page_dir("quorvex-dash-history-")
        cls.downloads = os.path.join(cls.dir, "downloads")
        os.makedirs(cls.downloads)
        cls.start_page(Testbed("127.0.0.80", 18095, extra=["--history", os.path.join(cls.dir, "history.db")]),
                       cls.downloads)
        cls.browser.execute_script("performance.setResourceTimingBufferSize(100000)")

    def test_1_changes_reach_the_open_timeline_live(self):
        press = "demo-press"
        self.open_history(press)
        # The stored first values draw every lane from the start.
        self.until(lambda: self.lanes().get("OUT3") == "off" and self.changes(), 5)
        self.assertEqual(sorted(self.lanes()), ["IN0", "IN1", "IN2", "OUT0", "OUT1", "OUT2", "OUT3", "OUT4"])
        switch = lambda: self.card(press).find_element(By.CSS_SELECTOR, '[data-output="3"]')
        timeline = lambda: self.panel().find_element(By.CSS_SELECTOR, ".timeline")
        self.browser.execute_script("performance.clearResourceTimings()")
        # what happens, the lane and what it shows then (None: no lane), the newest line of the list
        cases = [("output 3 switched on the page", lambda: self.click(switch()), "OUT3", "on", r"OUT3 on$"),
                 ("input 0 on at the unit", lambda: self.bed.command("inputs 0 1"), "IN0", "on", r"IN0 on$"),
                 ("input 0 off again", lambda: self.bed.command("inputs 0 0"), "IN0", "off", r"IN0 off$"),
                 ("the unit falls silent", lambda: self.bed.command("silent 0"), None, None,
                  r"state (failing|offline|connecting)"),
                 ("the unit answers again", lambda: self.bed.command("back 0"), None, None, r"state online")]
        try:
            for what, act, lane, shows, line in cases:
                with self.subTest(what):
                    drawn = int(timeline().get_attribute("data-changes"))
                    act()
                    self.until(lambda: re.search(line, self.changes()[0]), 15)
                    if lane:
                        self.until(lambda: self.lanes()[lane] == shows, 3)
                        self.assertGreater(int(timeline().get_attribute("data-changes")), drawn)
                    else:
                        self.assertGreater(int(timeline().get_attribute("data-states")), 0)
            self.shot("history-live")
            # Extended from the page's events: the range was not read again.
            self.assertEqual(self.requests("/api/units/%s/events" % press), [])
            # The page's own command is in the unit's list of commands.
            self.until(lambda: ["http", "127.0.0.1", "output 3 on", "done"] in
                       [r[1:] for r in self.audit_rows()], 5)
            self.assertRegex(self.audit_rows()[0][0], r"\d")
            # And in every unit's list at the foot of the page, with the unit's name.
            self.click(self.browser.find_element(By.CSS_SELECTOR, "#audit summary"))
            self.until(lambda: ["demo-press", "http", "127.0.0.1", "output 3 on", "done"] in
                       [r[1:] for r in self.audit_rows("#audit")], 5)
            self.click(self.browser.find_element(By.CSS_SELECTOR, "#audit summary"))
        finally:
            self.bed.command("back 0")
            self.bed.command("inputs 0 0")
            wait_until(lambda: self.bed.unit(press)["online"], 15, 0.05)
            request(self.bed, "PUT", "/api/units/%s/outputs/3" % press, {"value": 0}, token=TOKEN)

    def test_2_range_buttons_ask_for_their_range_in_a_few_hundred_steps(self):
        self.open_history("demo-press")
        panel = self.panel()
        cases = [("24h", 86400000), ("7d", 7 * 86400000), ("1h", 3600000)]
        for key, span in cases:
            with self.subTest(range=key):
                button = panel.find_element(By.CSS_SELECTOR, '[data-range="%s"]' % key)
                self.browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
                since = self.browser.execute_script("return performance.now()")
                button.click()
                # Each route's newest request has the range (a refresh with the
                # range before the click may come between).
                span_of = lambda url: int(query_of(url)[1]["to"]) - int(query_of(url)[1]["from"])
                newest = lambda: [r[-1] if r else None for r in
                                  (self.requests(part, since) for part in ("/events?", "/counts?", "/audit?"))]
                try:
                    got = self.until(lambda: all(n and span_of(n[0]) == span for n in newest()) and newest(), 5)
                except TimeoutException:
                    self.fail("%s: %r" % (key, newest()))
                for url, status in got:
                    path, q = query_of(url)
                    self.assertEqual(status, 200, url)
                    if path.endswith("/counts"):
                        step = int(q["step"].rstrip("s")) * 1000
                        self.assertTrue(100 <= span // step <= 300, url)
                pressed = [b.get_attribute("data-range") for b in panel.find_elements(By.CSS_SELECTOR, ".ranges button")
                           if b.get_attribute("aria-pressed") == "true"]
                self.assertEqual(pressed, [key])
                link = panel.find_element(By.CSS_SELECTOR, '[data-csv="events"]').get_attribute("href")
                q = query_of(link)[1]
                self.assertEqual((int(q["to"]) - int(q["from"]), q["format"]), (span, "csv"))
                self.until(lambda: panel.find_element(By.CSS_SELECTOR, ".history-counts .uplot"), 3)
                self.assertNotIn("could not", self.note())
        # The counters each model has, and the one chosen is the one asked for.
        cases = [("demo-press", [], None), ("demo-door", ["0", "1", "2", "3", "4"], "2"),
                 ("demo-light", ["pulse", "0", "1", "2", "3", "4"], "4")]
        for name, counters, choose in cases:
            with self.subTest(unit=name):
                self.open_history(name)
                select = self.panel().find_element(By.CSS_SELECTOR, ".history-counts select")
                self.assertEqual(select.is_displayed(), bool(counters))
                if not counters:
                    continue
                self.assertEqual([o.get_attribute("value") for o in select.find_elements(By.TAG_NAME, "option")],
                                 counters)
                since = self.browser.execute_script("return performance.now()")
                Select(select).select_by_value(choose)
                asked = self.until(lambda: self.requests("/counts?", since), 5)
                self.assertEqual((query_of(asked[-1][0])[1]["counter"], asked[-1][1]), (choose, 200))

    def test_3_pulse_plot_shows_the_total_across_a_restart_of_the_count(self):
        # The unit counts 5, starts again from 0 and counts 2: the plot's
        # total is 7, never the unit's own count.
        press = "demo-press"
        self.open_history(press)
        plot = lambda: self.panel().find_element(By.CSS_SELECTOR, ".history-counts .plot")
        start = self.bed.unit(press)["pulse_total"] or 0
        for count in (5, 2):
            self.assertEqual(self.bed.command("count 0 %d" % count), "ok")
            self.assertTrue(wait_until(lambda: self.bed.unit(press)["pulse_count"] == count, 5))

        def stored():
            status, body = request(self.bed, "GET", "/api/units/%s/counts?step=1h" % press)
            return status == 200 and body["points"][-1]["total"] == start + 7
        self.assertTrue(wait_until(stored, 5, 0.05))
        # A range button reads the plot again at once.
        self.click(self.panel().find_element(By.CSS_SELECTOR, '[data-range="1h"]'))
        self.until(lambda: "total %d " % (start + 7) in (plot().get_attribute("aria-label") or ""), 5)

    def test_4_csv_links_download_what_the_routes_give(self):
        press = "demo-press"
        status, _ = request(self.bed, "PUT", "/api/units/%s/outputs/4" % press, {"value": 0}, token=TOKEN)
        self.assertEqual(status, 200)
        self.open_history(press)
        self.until(lambda: self.audit_rows(), 5)
        # link, the JSON document's list, the column and member the rows are known by
        cases = [("events", "events", "t_ms"), ("counts", "points", "t_ms"), ("audit", "commands", "id")]
        for link, member, key in cases:
            with self.subTest(link=link):
                a = self.panel().find_element(By.CSS_SELECTOR, '[data-csv="%s"]' % link)
                done = lambda: [f for f in os.listdir(self.downloads) if f.endswith(".csv")]
                for _ in range(3):  # the range follows the clock: once more if it moved under the click
                    for f in os.listdir(self.downloads):
                        os.remove(os.path.join(self.downloads, f))
                    url = a.get_attribute("href")
                    self.click(a)
                    files = wait_until(done, 10, 0.05)
                    if a.get_attribute("href") == url:
                        break
                self.assertEqual(len(files), 1, os.listdir(self.downloads))
                with open(os.path.join(self.downloads, files[0]), newline="", encoding="utf-8") as f:
                    table = list(csv.DictReader(f))
                path, q = query_of(url)
                del q["format"]
                status, body = request(self.bed, "GET", path + "?" + urllib.parse.urlencode(q))
                self.assertEqual(status, 200, body)
                self.assertTrue(body[member], body)
                self.assertEqual([int(r[key]) for r in table], [x[key] for x in body[member]])

    def test_5_page_fits_its_width_with_the_history_open(self):
        self.open_history("demo-press")
        # A store that writes: the header's store notice stays hidden.
        self.assertFalse(self.browser.find_element(By.ID, "store").is_displayed())
        layout = """
            const d = document.documentElement;
            return {fits: d.scrollWidth === d.clientWidth, scroll: d.scrollWidth, client: d.clientWidth,
                    plots: [...document.querySelectorAll('.history .timeline, .history .plot')].map(
                      (p) => [p.clientWidth, (p.querySelector('.uplot') || {}).offsetWidth || 0])};"""
        try:
            for width, height in [(768, 1024), (1024, 768), (768, 1024), (560, 900)]:
                self.size(width, height)

                def fitted():
                    got = self.browser.execute_script(layout)
                    return got["fits"] and len(got["plots"]) == 2 and all(abs(a - b) <= 2 and b > 0
                                                                          for a, b in got["plots"])
                try:
                    self.until(fitted, 3)
                except TimeoutException:
                    self.fail("at %d px: %r" % (width, self.browser.execute_script(layout)))
                if width == 768:
                    self.browser.execute_script("document.querySelector('.history').scrollIntoView()")
                    self.shot("history-768")
        finally:
            self.size(768, 1024)


class HistoryOffTest(HistoryPage, unittest.TestCase):
    """A gateway with its history off: the panel and the page's list of
    commands say so, with no error shown as one."""

    @classmethod
    def setUpClass(cls):
        cls.start_page(Testbed("127.0.0.90", 18096))

    def test_panel_says_the_history_is_off(self):
        self.browser.execute_script("window.popups = 0; window.alert = window.confirm = () => { window.popups++; }")
        self.open_history("demo-press")
        self.until(lambda: "history is off" in self.note(), 5)
        self.assertFalse(self.panel().find_element(By.CSS_SELECTOR, ".history-views").is_displayed())
        self.browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", self.panel())
        self.shot("history-off")
        self.click(self.browser.find_element(By.CSS_SELECTOR, "#audit summary"))
        note = lambda: self.browser.find_element(By.CSS_SELECTOR, "#audit .hint").get_attribute("textContent")
        self.until(lambda: "history is off" in note(), 5)
        self.assertFalse(self.browser.find_element(By.ID, "notice").is_displayed())
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#log li.bad"), [])
        self.assertEqual(self.browser.execute_script("return window.popups"), 0)
        self.assertFalse(self.browser.find_element(By.ID, "store").is_displayed())


class StoreFailingTest(HistoryPage, unittest.TestCase):
    """A gateway whose history file cannot be written: the header says so,
    and the live values go on."""

    @classmethod
    def setUpClass(cls):
        cls.page_dir("quorvex-dash-store-")
        blocker = os.path.join(cls.dir, "not-a-folder")
        open(blocker, "w").close()
        cls.start_page(Testbed("127.0.0.100", 18097,
                               extra=["--history", os.path.join(blocker, "history.db")]))

    def test_header_says_the_history_is_not_written_while_values_stay_live(self):
        store = lambda: self.browser.find_element(By.ID, "store")
        self.until(lambda: store().is_displayed(), 15)
        self.assertEqual(store().text, "History not written")
        self.assertIn("cannot open", store().get_attribute("title"))
        self.assertIn("Not a directory", store().get_attribute("title"))
        self.assertIn("history not written: error: cannot open",
                      self.browser.find_element(By.ID, "log").text)
        lamp = lambda: self.card("demo-press").find_element(By.CSS_SELECTOR, '[data-input="0"]')
        was = lamp().get_attribute("class")
        self.bed.command("inputs 0 %d" % (0 if "on" in was.split() else 1))
        self.until(lambda: lamp().get_attribute("class") != was, 5)
        self.shot("history-not-written")


if __name__ == "__main__":
    unittest.main()
