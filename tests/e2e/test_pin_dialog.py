"""The PIN dialog and the selection window as a screen-reader user meets them: the real host
under Xvfb with an accessibility bus, every window read through AT-SPI and worked with the
keyboard alone, and a screenshot of each state of the PIN dialog (kept in PV_E2E_ARTIFACTS).

The token is the PKCS#11 test module, which reports each PIN-counter state on demand and has a
reader with its own keypad."""

import re
import time
import unittest

import pvhost

APP = "PVSignerExtHost"
ORIGIN = "https://portal.example.gov.in"
PIN = "1234"
KEYPAD_TITLE = "Penvault - PIN on the Reader"

COUNT_LOW = "A wrong PIN was entered before: few tries are left."
FINAL_TRY = "This is your last try: one more wrong PIN locks the token."
LOCKED = ("The PIN of this token is locked: too many wrong PINs were entered. Unblock it with the "
          "token's own PIN tool (with its PUK or SO PIN), or ask the issuer of the token.")
KEYPAD = "Enter your PIN on the reader's keypad"
CANCELLED = "PVHost Error: Error in GetTokenPvtKey(): Token User PIN required for Token Login, but given empty."
WRONG_PIN = "PVHost Error: Error in GetTokenPvtKey(): [CKR_ERROR in C_Login] ErrCode = 0x000000A0."


def plain(text):
    """A label's text as one line: the dialog wraps long texts."""
    return re.sub(r"\s+", " ", text or "").strip()


def window_node(tree, title):
    for node in pvhost.walk_tree(tree):
        if node["role"] in ("frame", "dialog") and node["name"] == title and "showing" in node["states"]:
            return node
    return None


def shown_labels(window):
    return [plain(node.get("text") or node["name"]) for node in pvhost.walk_tree([window])
            if node["role"] == "label" and "showing" in node["states"]]


def nodes_with_role(window, role):
    return [node for node in pvhost.walk_tree([window]) if node["role"] == role and "showing" in node["states"]]


class PinDialogTest(pvhost.HostTestCase):
    accessibility = True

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

    def read_window(self, title, what, ready=lambda node: True):
        """Waits until the window titled `title` is up and a screen reader sees it (and `ready`
        holds for its node); returns the node."""
        self.desktop.wait_for_window(title)
        found = {}

        def look():
            node = window_node(self.desktop.accessible_tree(APP), title)
            found["node"] = node
            return node is not None and ready(node)

        pvhost.wait_until(look, pvhost.WINDOW_TIMEOUT, what, interval=0.3)
        return found["node"]

    def choose_certificate(self, request):
        """Sends `request` and, once the rows are loaded and the first selected, takes it with
        Return; the selection window's node as a screen reader saw it."""
        self.host.send(request)
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        node = self.read_window(pvhost.MAIN_WINDOW, "the selection window with its rows loaded",
                                lambda node: any(child["name"].startswith("Certificate 1 of ")
                                                 for child in pvhost.walk_tree([node])))
        self.desktop.key(window, "Return")
        self.desktop.wait_until_hidden(window)
        return node

    def pin_dialog(self, shot):
        """The PIN dialog: waits for it, keeps its screenshot and returns (window id, node)."""
        dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
        node = self.read_window(pvhost.PIN_DIALOG_TITLE, "the PIN dialog in the accessible tree")
        self.desktop.screenshot(self.artifact(shot + ".png"), dialog)
        return dialog, node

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
        lists = [node for node in pvhost.walk_tree([selection]) if node["name"].startswith("Certificate 1 of 1: ")]
        self.assertEqual(len(lists), 1, "the list says which row is selected")
        self.assertIn("Asha Verma", lists[0]["name"])
        self.assertIn("Enter", lists[0]["description"])
        self.assertEqual(sorted(button["name"] for button in nodes_with_role(selection, "push button")),
                         ["Cancel", "OK"])

        dialog, node = self.pin_dialog("site-and-token")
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

    def test_counter_states_from_warning_to_locked(self):
        self.start([self.slot(pin_tries=3, pin_tries_left=2)])
        self.choose_certificate(self.sign_request("low"))
        dialog, node = self.pin_dialog("count-low")
        self.assertIn(COUNT_LOW, shown_labels(node))
        self.desktop.key(dialog, "Escape")
        self.assertEqual(self.host.read_answer()["result"], CANCELLED)

        # Wrong once more: the token reaches its final try, and the next dialog says so.
        self.choose_certificate(self.sign_request("wrong"))
        dialog, node = self.pin_dialog("count-low-again")
        self.desktop.type_text(dialog, "0000")
        self.desktop.key(dialog, "Return")
        self.assertEqual(self.host.read_answer()["result"], WRONG_PIN)

        self.choose_certificate(self.sign_request("final"))
        dialog, node = self.pin_dialog("final-try")
        self.assertIn(FINAL_TRY, shown_labels(node))
        self.desktop.type_text(dialog, "0000")
        self.desktop.key(dialog, "Return")
        self.assertEqual(self.host.read_answer()["result"], WRONG_PIN)

        # Locked: no PIN field and only Cancel, which Return presses.
        self.choose_certificate(self.sign_request("locked"))
        dialog, node = self.pin_dialog("locked")
        self.assertIn(LOCKED, shown_labels(node))
        self.assertNotIn("Please Enter Token PIN", shown_labels(node))
        self.assertEqual(nodes_with_role(node, "password text"), [])
        self.assertEqual([button["name"] for button in nodes_with_role(node, "push button")], ["Cancel"])
        self.desktop.key(dialog, "Return")
        self.assertEqual(self.host.read_answer()["result"], CANCELLED)
        logins = [text for text in self.work.log_texts() if text.startswith("[CKR_ERROR in C_Login]")]
        self.assertEqual(len(logins), 2, "a locked PIN is not tried: %s" % logins)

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
        self.assertEqual(nodes_with_role(node, "password text"), [])
        self.assertEqual(self.desktop.find_windows(pvhost.PIN_DIALOG_TITLE), [])
        self.assertEqual(self.host.read_answer()["status_cd"], 1)
        self.desktop.wait_until_hidden(window)
        self.assertIn("Waiting for the PIN on the reader's keypad", self.work.log_texts())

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
