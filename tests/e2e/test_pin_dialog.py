"""The PIN dialog and the selection window as a screen-reader user meets them: the real host
started as a browser starts it (through the launcher, with NO_AT_BRIDGE=1) under Xvfb with an
accessibility bus, every window read through AT-SPI and worked with the keyboard alone, and a
screenshot of each state of the PIN dialog (kept in PV_E2E_ARTIFACTS).

The token is the PKCS#11 test module, which reports each PIN-counter state on demand and has a
reader with its own keypad."""

import re
import time
import unittest

import pvhost

ORIGIN = "https://portal.example.gov.in"
# A site whose host name starts like a bank's: what shows must end with the domain it is on.
LOOKALIKE = ("https://login.yourbank.example.secure-session-" + "x" * 40 + ".account-verification"
             ".signin-secure-session.customer-care.login-portal.bbbb.attacker.example")
LOOKALIKE_SHOWN = ("Requested by https://\u2026account-verification.signin-secure-session.customer-care"
                   ".login-portal.bbbb.attacker.example")
PIN = "1234"
KEYPAD_TITLE = "Penvault - PIN on the Reader"

COUNT_LOW = "A wrong PIN was entered before: few tries are left."
FINAL_TRY = "This is your last try: one more wrong PIN locks the token."
LOCKED = ("The PIN of this token is locked: too many wrong PINs were entered. Unblock it with the "
          "token's own PIN tool (with its PUK or SO PIN), or ask the issuer of the token.")
KEYPAD = "Enter your PIN on the reader's keypad"
WRONG = "Wrong PIN."
LENGTH = "The PIN must be 4 to 8 characters long; the one typed was not sent to the token."
CANCELLED = "PVHost Error: Error in GetTokenPvtKey(): Token User PIN required for Token Login, but given empty."
WRONG_PIN = "PVHost Error: Error in GetTokenPvtKey(): [CKR_ERROR in C_Login] ErrCode = 0x000000A0."
PIN_LOCKED = "PVHost Error: Error in GetTokenPvtKey(): [CKR_ERROR in C_Login] ErrCode = 0x000000A4."


def plain(text):
    """A label's text as one line: the dialog wraps long texts."""
    return re.sub(r"\s+", " ", text or "").strip()


def shown_labels(window):
    return [plain(node.get("text") or node["name"]) for node in pvhost.walk_tree([window])
            if node["role"] == "label" and "showing" in node["states"]]


def requester_label(window):
    (label,) = [node for node in nodes_with_role(window, "label") if node["name"].startswith("Requested by")]
    return label


def nodes_with_role(window, role):
    return [node for node in pvhost.walk_tree([window]) if node["role"] == role and "showing" in node["states"]]


class PinDialogTest(pvhost.HostTestCase):
    def setUp(self):
        self.work = self.make_workdir({"AppLogLevel": 1})
        self.objects = pvhost.make_certificate(self.work, "signer", "Asha Verma", organisation="Penvault Demo")

    def start(self, slots):
        self.work.write_mock_config({"slots": slots})
        self.host = self.start_host(self.work)

    def slot(self, slot_id=1, **extra):
        slot = {"id": slot_id, "pin": PIN, "label": "Asha ePass", "objects": self.objects}
        slot.update(extra)
        return slot

    def choose_certificate(self, request, shot=None):
        """Sends `request` and, once the rows are loaded and the first selected, takes it with
        Return; the selection window's node as a screen reader saw it."""
        self.host.send(request)
        self.window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        node = self.read_selection("the selection window with its rows loaded", selected=0)
        if shot:
            self.desktop.screenshot(self.artifact(shot + ".png"), self.window, margin=4)
        self.desktop.key(self.window, "Return")
        self.desktop.wait_until_hidden(self.window)
        return node

    def pin_dialog(self, shot):
        """The PIN dialog: waits for it, keeps its screenshot and returns (window id, node)."""
        dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
        node = self.read_window(pvhost.PIN_DIALOG_TITLE, "the PIN dialog in the accessible tree")
        self.desktop.screenshot(self.artifact(shot + ".png"), dialog)
        return dialog, node

    def pin_dialog_again(self, previous, shot, says):
        """The PIN dialog that follows `previous` in the same request, once a screen reader
        reads `says` in it and, when it has a PIN field, finds the field focused; its
        screenshot is kept. Returns (window id, node)."""
        self.desktop.wait_until_hidden(previous)

        def ready(node):
            fields = nodes_with_role(node, "password text")
            return says in shown_labels(node) and all("focused" in field["states"] for field in fields)

        node = self.read_window(pvhost.PIN_DIALOG_TITLE, "the PIN dialog saying %r" % says, ready)
        dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
        self.desktop.screenshot(self.artifact(shot + ".png"), dialog)
        return dialog, node

    def assert_asks_again(self, node, says, *then):
        """The dialog says `says` above `then`, and its focused PIN field tells a screen reader
        why it asks again."""
        labels = shown_labels(node)
        self.assertEqual(labels[labels.index(says):], [says, *then, "Please Enter Token PIN"])
        (field,) = nodes_with_role(node, "password text")
        self.assertEqual(plain(field["description"]), says + " Please Enter Token PIN")

    def assert_wrapped_whole(self, window, label, shown):
        """The label says `shown` to a screen reader as one line, and shows all of it, over
        more lines than one, inside its window."""
        self.assertEqual(label["name"], shown)
        self.assertIn("\n", label["text"], "the line is wrapped")
        self.assertEqual(re.sub(r"\s", "", label["text"]), re.sub(r"\s", "", shown), "nothing of it is left out")
        self.assertTrue(pvhost.inside(label["extents"], window["extents"]),
                        "the label is inside its window: %s in %s" % (label["extents"], window["extents"]))

    def sign_request(self, nonce, origin=ORIGIN):
        request = {"action": "SignAuthToken", "authToken": "pay 100", "nonce": nonce}
        if origin:
            request["origin"] = origin
        return request

    def test_site_token_and_certificate_are_named_and_the_keyboard_does_everything(self):
        # Two tokens with the same label: the dialog tells them apart by serial number.
        self.start([self.slot(1, serial="A100"), self.slot(2, serial="B200", objects=[])])
        selection = self.choose_certificate(self.sign_request("site"))
        self.assertIn("Requested by " + ORIGIN, shown_labels(selection))
        certificates = pvhost.certificate_list(selection)
        self.assertIn("Enter", certificates["description"])
        (row,) = certificates["children"]
        self.assertEqual(row["role"], "list item")
        self.assertRegex(row["name"], r"^Asha Verma, Penvault Demo, Valid upto: \w{3}, \d\d \w{3} \d{4} ",
                         "the card's text, without markup or an empty e-mail address")
        self.assertEqual(row["attributes"], {"posinset": "1", "setsize": "1"})
        self.assertIn("focused", row["states"])
        self.assertEqual(sorted(button["name"] for button in nodes_with_role(selection, "push button")),
                         ["Cancel", "OK"])

        dialog, node = self.pin_dialog("site-and-token")
        self.assertEqual(node["role"], "dialog")
        transient = self.desktop.window_property(dialog, "WM_TRANSIENT_FOR") or ""
        self.assertIn(hex(self.window), transient, "the dialog belongs to the selection window")
        self.assertEqual(shown_labels(node), ["Requested by " + ORIGIN, "Token: Asha ePass (serial A100)",
                                              "Certificate: Asha Verma", "Please Enter Token PIN"])
        fields = nodes_with_role(node, "password text")
        self.assertEqual([field["name"] for field in fields], ["Token PIN"])
        self.assertIn("focused", fields[0]["states"], "the PIN is what is typed first")
        self.assertEqual(sorted(button["name"] for button in nodes_with_role(node, "push button")),
                         ["Cancel", "OK"])
        self.desktop.type_text(dialog, PIN)
        self.desktop.key(dialog, "Return")
        self.assertEqual(self.host.read_answer()["status_cd"], 1)

        # A request without an origin shows no requester line, and no PIN dialog follows a login.
        selection = self.choose_certificate(self.sign_request("plain", origin=None))
        self.assertFalse([label for label in shown_labels(selection) if label.startswith("Requested by")])
        self.assertEqual(self.host.read_answer()["status_cd"], 1)

    def test_a_long_origin_shows_its_domain_wrapped_in_both_windows(self):
        self.start([self.slot()])
        selection = self.choose_certificate(self.sign_request("long", origin=LOOKALIKE), shot="long-origin-selection")
        self.assert_wrapped_whole(selection, requester_label(selection), LOOKALIKE_SHOWN)

        dialog, node = self.pin_dialog("long-origin")
        self.assert_wrapped_whole(node, requester_label(node), LOOKALIKE_SHOWN)
        self.assertLessEqual(node["extents"][2], 480, "the dialog is as wide as its other lines")
        self.desktop.key(dialog, "Escape")
        self.assertEqual(self.host.read_answer()["result"], CANCELLED)

    def test_wrong_pins_asked_again_in_place_until_the_token_locks(self):
        self.start([self.slot(pin_tries=3, pin_tries_left=2)])
        self.choose_certificate(self.sign_request("low"))
        dialog, node = self.pin_dialog("count-low")
        self.assertIn(COUNT_LOW, shown_labels(node))
        self.desktop.key(dialog, "Escape")
        self.assertEqual(self.host.read_answer()["result"], CANCELLED)

        # Wrong once more: the dialog comes back at once, at the token's final try.
        self.choose_certificate(self.sign_request("wrong"))
        dialog, node = self.pin_dialog("count-low-again")
        self.desktop.type_text(dialog, "0000")
        self.desktop.key(dialog, "Return")
        dialog, node = self.pin_dialog_again(dialog, "wrong-pin-final-try", WRONG)
        self.assert_asks_again(node, WRONG, FINAL_TRY)
        self.desktop.type_text(dialog, "0000")
        self.desktop.key(dialog, "Return")

        # Locked by that try: no PIN field and only Cancel, which Return presses.
        dialog, node = self.pin_dialog_again(dialog, "wrong-pin-locked", LOCKED)
        self.assertEqual(shown_labels(node)[-2:], [WRONG, LOCKED])
        self.assertEqual(nodes_with_role(node, "password text"), [])
        self.assertEqual([button["name"] for button in nodes_with_role(node, "push button")], ["Cancel"])
        self.desktop.key(dialog, "Return")
        self.assertEqual(self.host.read_answer()["result"], PIN_LOCKED)

        # The next request meets the locked PIN at once, and does not try it.
        self.choose_certificate(self.sign_request("locked"))
        dialog, node = self.pin_dialog("locked")
        self.assertIn(LOCKED, shown_labels(node))
        self.assertNotIn(WRONG, shown_labels(node))
        self.assertNotIn("Please Enter Token PIN", shown_labels(node))
        self.desktop.key(dialog, "Return")
        self.assertEqual(self.host.read_answer()["result"], PIN_LOCKED)
        logins = [text for text in self.work.log_texts() if text.startswith("[CKR_ERROR in C_Login]")]
        self.assertEqual(len(logins), 2, "a locked PIN is not tried: %s" % logins)

    def test_a_pin_of_the_wrong_length_is_not_sent_and_a_wrong_one_is_typed_again(self):
        self.start([self.slot(pin_min_len=4, pin_max_len=8)])
        self.choose_certificate(self.sign_request("length"))
        dialog, node = self.pin_dialog("first")
        self.desktop.type_text(dialog, "12")
        self.desktop.key(dialog, "Return")
        dialog, node = self.pin_dialog_again(dialog, "pin-length", LENGTH)
        self.assert_asks_again(node, LENGTH)
        self.desktop.type_text(dialog, "0000")
        self.desktop.key(dialog, "Return")
        dialog, node = self.pin_dialog_again(dialog, "wrong-pin", WRONG)
        self.assert_asks_again(node, WRONG)
        # Cancel after a wrong PIN answers as the token answered it.
        self.desktop.key(dialog, "Escape")
        self.assertEqual(self.host.read_answer()["result"], WRONG_PIN)

        self.choose_certificate(self.sign_request("right"))
        dialog, node = self.pin_dialog("asked-afresh")
        self.assertNotIn(WRONG, shown_labels(node))
        self.desktop.type_text(dialog, "0000")
        self.desktop.key(dialog, "Return")
        dialog, node = self.pin_dialog_again(dialog, "wrong-pin-then-right", WRONG)
        self.desktop.type_text(dialog, PIN)
        self.desktop.key(dialog, "Return")
        self.assertEqual(self.host.read_answer()["status_cd"], 1)
        logins = [text for text in self.work.log_texts() if text.startswith("[CKR_ERROR in C_Login]")]
        self.assertEqual(len(logins), 2, "the PIN of two characters was not tried: %s" % logins)

    def test_reader_keypad_window_while_the_reader_waits(self):
        self.start([self.slot(pin_pad={"delay_ms": 6000})])
        self.choose_certificate(self.sign_request("keypad"))
        window = self.desktop.wait_for_window(KEYPAD_TITLE)
        started = time.monotonic()
        # The screen reader is answered while C_Login waits for the reader: the toolkit runs.
        node = self.read_window(KEYPAD_TITLE, "the keypad window in the accessible tree")
        self.assertLess(time.monotonic() - started, 6.0, "the window was read only after the login")
        self.desktop.screenshot(self.artifact("pin-pad.png"), window)
        self.assertEqual(shown_labels(node), ["Requested by " + ORIGIN, "Token: Asha ePass",
                                              "Certificate: Asha Verma", KEYPAD])
        self.assert_margins(window, [label for label in nodes_with_role(node, "label") if label["name"] == KEYPAD][0])
        self.assertEqual(nodes_with_role(node, "password text"), [])
        self.assertEqual(self.desktop.find_windows(pvhost.PIN_DIALOG_TITLE), [])
        self.assertEqual(self.host.read_answer()["status_cd"], 1)
        self.desktop.wait_until_hidden(window)
        self.assertIn("Waiting for the PIN on the reader's keypad", self.work.log_texts())

    def assert_margins(self, window, label):
        """The label's text, as drawn, keeps as far from the window's right edge as from its
        left one."""
        x, y, width, _ = self.desktop.geometry(window)
        left, _, top, _ = self.desktop.frame_extents(window)
        shot_width, _, pixels = self.desktop.capture(window)
        ink = [column for column in range(left, left + width)
               for row in range(label["extents"][1] - y + top, label["extents"][1] - y + top + label["extents"][3])
               if sum(pixels[(row * shot_width + column) * 3:(row * shot_width + column) * 3 + 3]) < 300]
        self.assertTrue(ink, "the label's text is drawn")
        before, after = min(ink) - left, left + width - 1 - max(ink)
        self.assertGreaterEqual(after, 8, "the text keeps off the right edge (%d px, %d on the left)" % (after, before))
        self.assertLessEqual(abs(after - before), 6, "margins alike: %d px left, %d px right" % (before, after))

    def test_host_ends_with_its_browser_while_the_reader_waits(self):
        # A reader that would wait a minute for its keypad: the host must not wait with it once
        # the browser has gone, nor answer anyone.
        self.start([self.slot(pin_pad={"delay_ms": 60000, "rv": 0xA0})])
        self.choose_certificate(self.sign_request("gone"))
        self.desktop.wait_for_window(KEYPAD_TITLE)
        self.host.close_input()
        self.assertEqual(self.host.wait(timeout=2.0), 0)
        self.assertEqual(self.host.remaining_output(), b"")
        self.assertIn("Browser Closed the Connection while the Token was Busy, "
                      "Exiting Penvault Extension Host.", self.work.log_texts())


if __name__ == "__main__":
    unittest.main()
