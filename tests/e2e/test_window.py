"""The certificate selection window as a person sees it: hidden while the host waits for the
browser, and during a selection a fixed, centred, always-on-top window whose cards show each
certificate's name, e-mail address, organisation and expiry, an expired one in red; and as a
screen reader sees it, through AT-SPI, with the host started as browsers start it."""

import datetime
import os
import re
import time

import pvhost

SELECT = {"action": "GetSelCertFromToken", "nonce": "win"}
CANCELLED = "PVHost Error: User Canceled without Selecting Certificate."

# Colours the window draws: the cards' names, the expired line, the selected card's background
# and the logo's square.
NAME_BLUE = (0, 0, 255)
EXPIRED_RED = (255, 0, 0)
SELECTED_BACKGROUND = (0xD2, 0xE4, 0xFA)
LOGO_BLUE = (0x1F, 0x5F, 0xBF)


def open_window(test, cards):
    """Asks for a certificate and waits until the window shows its `cards` with one selected."""
    test.host.send(SELECT)
    window = test.desktop.wait_for_window(pvhost.MAIN_WINDOW)
    test.work.wait_for_log("%d items Loaded in Certificate List." % cards)
    test.work.wait_for_log("Waiting for Certificate Selection")
    # The flow draws the cards, then yields and pauses before it waits.
    pvhost.wait_until(lambda: pvhost.count_pixels(test.desktop.capture(window)[2],
                                                  SELECTED_BACKGROUND, 8) > 1000,
                      pvhost.WINDOW_TIMEOUT, "a card to show as selected")
    return window


HELP = "Arrow keys choose a certificate, Enter takes it, Escape cancels."


def certificates_on_token(work):
    """Three certificates to offer, the second without an e-mail address and the third expired,
    and a CA certificate that is not offered."""
    now = datetime.datetime.now(datetime.timezone.utc)
    objects = pvhost.make_certificate(work, "asha", "Asha Verma", "asha.verma@example.in", "Verma Traders Pvt Ltd")
    objects += pvhost.make_certificate(work, "ravi", "Ravi Kumar Iyer", "", "Iyer & Associates")
    objects += pvhost.make_certificate(work, "old", "Old Signer", "old@example.in", "Verma Traders Pvt Ltd",
                                       not_before=now - datetime.timedelta(days=400),
                                       not_after=now - datetime.timedelta(days=30))
    objects += pvhost.make_certificate(work, "ca", "Penvault Test CA", key_usage="critical,keyCertSign,cRLSign")
    return objects


class WindowTest(pvhost.HostTestCase):
    def setUp(self):
        self.work = self.make_workdir(settings={"AppLogLevel": 1})
        self.work.write_mock_config({"slots": [{"id": 1, "pin": "1234", "objects": certificates_on_token(self.work)}]})
        self.host = self.start_host(self.work)

    def open_window(self):
        return open_window(self, 3)

    def test_hidden_while_the_host_waits_for_the_browser(self):
        self.assertEqual(self.host.request({"action": "Ping", "text": "x", "nonce": "p"})["nonce"], "p")
        # One search, then questions about that window alone: a second search may meet a
        # window of the toolkit's that is vanishing and come back empty.
        hidden = self.desktop.wait_for_window(pvhost.MAIN_WINDOW, visible=False)
        self.desktop.wait_until_hidden(hidden)
        self.assertTrue(self.desktop.window_exists(hidden), "the window exists while idle")
        self.assertFalse(self.desktop.is_viewable(hidden))

        window = self.open_window()
        self.assertEqual(window, hidden, "the same window comes back")
        self.desktop.key(window, "Escape")
        self.assertEqual(self.host.read_answer()["result"], CANCELLED)
        self.desktop.wait_until_hidden(window)
        self.assertEqual(self.host.request({"action": "Ping", "text": "y", "nonce": "q"})["nonce"], "q")
        self.assertFalse(self.desktop.is_viewable(window), "still hidden between requests")

    def test_window_during_a_selection(self):
        window = self.open_window()
        path = self.desktop.screenshot(self.artifact("selection.png"), window, margin=4)
        self.assertGreater(os.path.getsize(path), 0)

        self.assertEqual(self.desktop.window_name(window), pvhost.MAIN_WINDOW)
        state = self.desktop.window_property(window, "_NET_WM_STATE") or ""
        self.assertIn("_NET_WM_STATE_ABOVE", state, "the window stays above the browser")
        hints = self.desktop.window_property(window, "WM_NORMAL_HINTS") or ""
        minimum = [line for line in hints.split("\n") if "minimum size" in line]
        maximum = [line for line in hints.split("\n") if "maximum size" in line]
        self.assertTrue(minimum and maximum, hints)
        self.assertEqual(minimum[0].split(":")[1], maximum[0].split(":")[1], "the window cannot be resized")

        x, y, width, height = self.desktop.geometry(window)
        self.assertTrue(560 <= width <= 600 and 440 <= height <= 500, (width, height))
        screen = self.desktop.geometry(self.desktop.root_window())
        self.assertLess(abs(x + width / 2 - screen[2] / 2), 40, "centred across")
        self.assertLess(abs(y + height / 2 - screen[3] / 2), 40, "centred down")

        _, _, pixels = self.desktop.capture(window)
        self.assertGreater(pvhost.count_pixels(pixels, NAME_BLUE, 60), 200, "names in blue")
        self.assertGreater(pvhost.count_pixels(pixels, EXPIRED_RED, 60), 50, "the expired card in red")
        self.assertGreater(pvhost.count_pixels(pixels, LOGO_BLUE, 12), 300, "the logo in the header")

        self.desktop.key(window, "Escape")
        self.assertEqual(self.host.read_answer()["result"], CANCELLED)

    def test_close_request_from_the_window_manager_declines_and_keeps_the_window(self):
        window = self.open_window()
        # Asked through the window manager (_NET_CLOSE_WINDOW), as its close button or Alt+F4
        # would, without depending on the keyboard focus it gives.
        self.desktop.run(["wmctrl", "-i", "-c", hex(window)])
        self.assertEqual(self.host.read_answer()["result"], CANCELLED)
        self.desktop.wait_until_hidden(window)
        self.assertTrue(self.host.running())
        window = self.open_window()
        self.desktop.key(window, "Return")
        answer = self.host.read_answer()
        self.assertEqual(answer["status_cd"], 1, answer)
        self.assertEqual(pvhost.json.loads(answer["result"])["CKA_ID"], "asha")

    def test_enter_on_the_focused_cancel_button_declines(self):
        window = self.open_window()
        self.desktop.key(window, "Tab")
        self.desktop.key(window, "Return")
        self.assertEqual(self.host.read_answer()["result"], CANCELLED)
        window = self.open_window()
        self.desktop.key(window, "Tab", "Tab", "Return")
        self.assertEqual(pvhost.json.loads(self.host.read_answer()["result"])["CKA_ID"], "asha",
                         "Enter on the focused OK button answers the selected card")


class ExpiredFirstTest(pvhost.HostTestCase):
    """A token that lists an expired certificate first: the window opens on the next one, valid
    now, so that Enter does not sign with a certificate that portals refuse."""

    def test_window_opens_on_the_first_certificate_valid_now(self):
        self.work = self.make_workdir(settings={"AppLogLevel": 1})
        now = datetime.datetime.now(datetime.timezone.utc)
        objects = pvhost.make_certificate(self.work, "old", "Old Signer", "old@example.in",
                                          not_before=now - datetime.timedelta(days=400),
                                          not_after=now - datetime.timedelta(days=30))
        objects += pvhost.make_certificate(self.work, "asha", "Asha Verma", "asha.verma@example.in")
        self.work.write_mock_config({"slots": [{"id": 1, "pin": "1234", "objects": objects}]})
        self.host = self.start_host(self.work)
        window = open_window(self, 2)
        self.desktop.screenshot(self.artifact("expired-first.png"), window, margin=4)
        self.desktop.key(window, "Return")
        answer = self.host.read_answer()
        self.assertEqual(pvhost.json.loads(answer["result"])["CKA_ID"], "asha", answer)


class ScreenReaderTest(pvhost.HostTestCase):
    def setUp(self):
        self.work = self.make_workdir(settings={"AppLogLevel": 1})
        self.work.write_mock_config({"slots": [{"id": 1, "pin": "1234", "objects": certificates_on_token(self.work)}]})

    def open_window(self, **host):
        self.host = self.start_host(self.work, **host)
        self.host.send(SELECT)
        return self.desktop.wait_for_window(pvhost.MAIN_WINDOW)

    def test_rows_are_a_list_that_the_keyboard_walks(self):
        window = self.open_window()
        node = self.read_selection("the rows in the list", rows=3, selected=0)
        certificates = pvhost.certificate_list(node)
        self.assertIn("focused", certificates["states"])
        rows = certificates["children"]
        self.assertEqual([row["role"] for row in rows], ["list item"] * 3)
        date = r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT, RSA 2048$"
        self.assertRegex(rows[0]["name"], r"^Asha Verma \(asha\.verma@example\.in\), Verma Traders Pvt Ltd, "
                                          r"Valid upto: " + date)
        self.assertRegex(rows[1]["name"], r"^Ravi Kumar Iyer, Iyer & Associates, Valid upto: " + date,
                         "no markup and no empty parentheses")
        self.assertRegex(rows[2]["name"], r"^Old Signer \(old@example\.in\), Verma Traders Pvt Ltd, Expired: " + date)
        self.assertEqual([row["attributes"] for row in rows],
                         [{"posinset": str(place), "setsize": "3"} for place in (1, 2, 3)])
        self.assertIn("focused", rows[0]["states"])
        showing = [row for row in rows if "showing" in row["states"]]
        self.assertTrue(showing and all(pvhost.inside(row["extents"], certificates["extents"]) for row in showing),
                        "the rows on the screen lie in the list")
        self.assertEqual(rows[0]["extents"][1], certificates["extents"][1], "the first row at the top")

        # Where the keyboard moves the selection, the screen reader is told of it, and the line
        # under the list and the list's description say the same of the row.
        for key, place in (("Down", 1), ("End", 2), ("Up", 1), ("Home", 0), ("End", 2)):
            self.desktop.key(window, key)
            node = self.read_selection("row %d selected after %s" % (place + 1, key), selected=place)
            certificates = pvhost.certificate_list(node)
            self.assertIn("focused", certificates["children"][place]["states"])
            notice = notice_label(node, certificates)["name"]
            self.assertEqual(certificates["description"], (notice + " " if notice else "") + HELP)
            if place < 2:
                self.assertEqual(notice, "", "a valid certificate has nothing to warn of")
            else:
                self.assertRegex(notice, r"^This certificate expired on .+: most portals refuse signatures "
                                         r"made with it\.$")
        self.desktop.key(window, "Return")
        self.assertEqual(pvhost.json.loads(self.host.read_answer()["result"])["CKA_ID"], "old")

    def test_clock_in_the_status_bar_runs_while_the_window_shows(self):
        self.host = self.start_host(self.work)
        # The window was made at start-up: what it shows later is the time then.
        self.assertEqual(self.host.request({"action": "Ping", "text": "", "nonce": "p"})["nonce"], "p")
        started = time.time()
        self.host.send(SELECT)
        node = self.read_selection("the window with its rows")
        first = status_time(node)
        self.assertLessEqual(abs(first - started), 60, "the time shown is the time now")
        pvhost.wait_until(lambda: status_time(self.read_selection("the window")) > first,
                          pvhost.ACCESSIBILITY_TIMEOUT, "the clock to move on while the window shows")
        self.desktop.key(self.desktop.wait_for_window(pvhost.MAIN_WINDOW), "Escape")
        self.assertEqual(self.host.read_answer()["result"], CANCELLED)

    def test_host_started_by_itself_is_seen_too(self):
        # NO_AT_BRIDGE=1 comes from the browser whichever way the host is started.
        window = self.open_window(direct=True)
        node = self.read_selection("the rows in the list", rows=3)
        self.assertEqual(len(pvhost.certificate_list(node)["children"]), 3)
        self.desktop.key(window, "Escape")
        self.assertEqual(self.host.read_answer()["result"], CANCELLED)


def notice_label(window, certificates):
    """The line under the list: the label that follows it."""
    labels = [node for node in pvhost.walk_tree([window]) if node["role"] == "label"
              and node["extents"][1] >= certificates["extents"][1] + certificates["extents"][3]]
    return min(labels, key=lambda label: label["extents"][1])


def status_time(window):
    """The time the status bar shows, as seconds since the epoch."""
    (text,) = [node["name"] for node in pvhost.walk_tree([window]) if node["name"].startswith("System Time: ")]
    shown = datetime.datetime.strptime(re.sub(r"\s+", " ", text[len("System Time: "):]), "%a %b %d %H:%M:%S %Y")
    return shown.timestamp()


class EmptyTokenTest(pvhost.HostTestCase):
    def start(self, config):
        # Without a token, the answer comes at once, as the window does not wait for one.
        self.work = self.make_workdir(settings={"AppLogLevel": 1, "WaitForTokenSeconds": 0})
        self.work.write_mock_config(config)
        self.host = self.start_host(self.work)

    def test_ok_on_an_empty_list_answers_an_empty_choice(self):
        self.start({"slots": [{"id": 1, "pin": "1234", "objects": []}]})
        for attempt in range(2):
            self.host.send(SELECT)
            window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
            # The choice is taken once the (empty) list is offered, not while it loads.
            self.work.wait_for_log("Waiting for Certificate Selection", count=attempt + 1)
            self.desktop.key(window, "Return")
            self.assertEqual(self.host.read_answer()["result"], "PVHost Error: Select Certificate Response Empty.")
            self.desktop.wait_until_hidden(window)
        self.assertEqual(self.work.log_texts().count("Selected Certificate Index: -1"), 2)
        self.assertEqual(self.work.log_texts().count("0 Items in Certificate List. Loading List..."), 2,
                         "an empty list is loaded again at the next request")

    def test_no_token_hides_the_window_again(self):
        self.start({"slots": [{"id": 1, "token": False}]})
        self.assertEqual(self.host.request({"action": "Ping", "text": "", "nonce": ""})["nonce"], "")
        watch = self.desktop.watch_windows()
        self.addCleanup(watch.close)
        self.host.send(SELECT)
        self.assertEqual(self.host.read_answer()["result"], "PVHost Error: No slot with token attached.")
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW, visible=False)
        self.desktop.wait_until_hidden(window)
        root = self.desktop.root_window()
        framed = [e for e in watch.events() if e["type"] == "ReparentNotify"
                  and e["window"] == window and e["parent"] != root]
        self.assertTrue(framed, "the window was shown while the token was looked for")


class PinDialogTest(pvhost.HostTestCase):
    PIN = "pässwörd7"
    SIGN = {"action": "SignAuthToken", "authToken": "challenge text", "nonce": "pin"}

    def setUp(self):
        self.work = self.make_workdir(settings={"AppLogLevel": 1})
        objects = pvhost.make_certificate(self.work, "asha", "Asha Verma", "asha.verma@example.in",
                                          "Verma Traders Pvt Ltd")
        self.work.write_mock_config({"slots": [{"id": 1, "pin": self.PIN, "objects": objects}]})
        self.host = self.start_host(self.work, env={"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})

    def ask_for_pin(self):
        self.host.send(self.SIGN)
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        self.work.wait_for_log("1 items Loaded in Certificate List.")
        self.work.wait_for_log("Waiting for Certificate Selection")
        self.desktop.key(window, "Return")
        dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
        self.desktop.wait_until_hidden(window)
        return dialog

    def test_cancel_then_a_pin_in_the_locale_encoding(self):
        dialog = self.ask_for_pin()
        self.assertIsNotNone(self.desktop.window_property(dialog, "_NET_WM_ICON"),
                             "the dialog carries the application's icon")
        self.assertIn("_NET_WM_STATE_ABOVE", self.desktop.window_property(dialog, "_NET_WM_STATE") or "")
        self.desktop.type_text(dialog, "123")
        self.desktop.key(dialog, "Escape")
        answer = self.host.read_answer()
        self.assertEqual(answer["status_cd"], 0)
        self.assertIn("Token User PIN required for Token Login, but given empty.", answer["result"])

        dialog = self.ask_for_pin()
        self.desktop.type_text(dialog, self.PIN)
        path = self.desktop.screenshot(self.artifact("pin.png"), dialog, margin=2)
        self.assertGreater(os.path.getsize(path), 0)
        self.desktop.key(dialog, "Return")
        answer = self.host.read_answer()
        self.assertEqual(answer["status_cd"], 1, answer)
        self.assertIn("PKCS11 Operation [OK] C_Login", self.work.log_texts())
        self.assertNotIn(self.PIN, self.work.log_text())


if __name__ == "__main__":
    pvhost.main()
