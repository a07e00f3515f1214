"""A slow token, end to end: a module that takes seconds to start, to search or to sign never
freezes the host's windows. While the module works, the window answers the window manager's
ping and draws itself again, Cancel answers at once, and the end of input ends the host within
two seconds, whatever the module is still doing."""

import base64
import subprocess
import time

import pvhost

SELECT = {"action": "GetSelCertFromToken", "nonce": "slow"}
GST_TEXT = "GSTR-3B 07ABCDE1234F1Z5 122026"
CANCELLED = "PVHost Error: User Canceled without Selecting Certificate."
CANCEL_BUTTON = (255, 415)
SIGNING_WINDOW = "Penvault - Signing"
# How long each slow call takes: long enough to look at the host while it waits.
DELAY_MS = 4000
# The most a window may take to answer while the module works; the benchmark holds the 50 ms
# goal, this only tells a living window from a frozen one on a loaded machine.
ANSWER_LIMIT_MS = 1000.0
EXIT_LIMIT = 2.0


class SlowTokenTest(pvhost.HostTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token_dir = pvhost.WorkDir(logo=False)
        cls.objects = pvhost.make_certificate(cls.token_dir, "asha", "Asha Verma",
                                              "asha@example.in")
        cls.cert = cls.token_dir.file("asha.cer")

    @classmethod
    def tearDownClass(cls):
        cls.token_dir.remove()
        super().tearDownClass()

    def start(self, slow_call):
        self.work = self.make_workdir(settings={"AppLogLevel": 1})
        self.work.write_mock_config({
            "slots": [{"id": 1, "pin": "1234", "objects": self.objects}],
            "delays": [{"fn": slow_call, "ms": DELAY_MS}]})
        self.host = self.start_host(self.work)
        return self.host

    def probe(self, what, window):
        result = subprocess.run([pvhost.required_env("PV_XPROBE"), what, str(window)],
                                env=self.desktop.env(), capture_output=True, text=True,
                                timeout=pvhost.TOOL_TIMEOUT)
        if result.returncode != 0:
            raise pvhost.HarnessError("pvxprobe %s failed: %s" % (what, result.stderr.strip()))
        return result.stdout.strip()

    def assert_alive(self, window, what):
        """The window answers the window manager and draws itself again."""
        for check in ("ping", "repaint"):
            answer = self.probe(check, window)
            self.assertNotEqual(answer, "timeout", "%s: no %s answer" % (what, check))
            self.assertLess(float(answer), ANSWER_LIMIT_MS, "%s: %s took %s ms" % (what, check, answer))

    def assert_ends_at_end_of_input(self, what):
        self.host.close_input()
        start = time.monotonic()
        try:
            self.host.wait(EXIT_LIMIT)
        except pvhost.HarnessError:
            self.fail("%s: the host was still running %.1f s after its input ended" % (what, EXIT_LIMIT))
        return time.monotonic() - start

    def open_loading_window(self, slow_call):
        self.host.send(SELECT)
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        # The module is inside its slow call: the log names the call just before it.
        self.work.wait_for_log({"C_Initialize": "Entering TokenOpenSession()",
                                "C_FindObjects": "PKCS11 Operation [OK] BuildTokenCertList - C_FindObjectsInit"}[slow_call])
        return window

    def test_window_lives_while_the_module_starts_or_searches_and_cancel_answers_at_once(self):
        for slow_call in ("C_Initialize", "C_FindObjects"):
            with self.subTest(slow_call):
                self.start(slow_call)
                window = self.open_loading_window(slow_call)
                self.assert_alive(window, slow_call)
                self.desktop.screenshot(self.artifact(slow_call + "-loading.png"), window)
                pressed = time.monotonic()
                self.desktop.click(window, *CANCEL_BUTTON)
                answer = self.host.read_answer(timeout=DELAY_MS / 1000.0)
                self.assertEqual(answer["result"], CANCELLED)
                self.assertLess(time.monotonic() - pressed, DELAY_MS / 2000.0,
                                "Cancel waited for the module")
                self.assertTrue(self.host.running())
                self.assert_ends_at_end_of_input(slow_call)

    def test_end_of_input_while_the_module_starts_ends_the_host(self):
        self.start("C_Initialize")
        self.open_loading_window("C_Initialize")
        self.assert_ends_at_end_of_input("C_Initialize")
        # The window is declined as Cancel would; its answer, if it gets out, says so.
        remaining = self.host.remaining_output()
        if remaining:
            self.assertIn(CANCELLED.encode(), remaining)

    def sign(self, nonce):
        self.host.send({"action": "GSTReturnSign", "hash": GST_TEXT, "hashAlgorithm": "SHA256",
                        "nonce": nonce})
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        self.work.wait_for_log("Waiting for Certificate Selection", count=self.choices + 1)
        self.choices += 1
        self.desktop.key(window, "Return")
        if self.choices == 1:
            dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
            self.desktop.type_text(dialog, "1234")
            self.desktop.key(dialog, "Return")
        return self.desktop.wait_for_window(SIGNING_WINDOW)

    def test_a_slow_signature_shows_that_it_signs_and_verifies(self):
        self.start("C_Sign")
        self.choices = 0
        notice = self.sign("gst")
        self.assert_alive(notice, "C_Sign")
        self.desktop.screenshot(self.artifact("signing.png"), notice, margin=2)
        answer = self.host.read_answer(timeout=2 * DELAY_MS / 1000.0)
        self.assertEqual((answer["status_cd"], answer["nonce"]), (1, "gst"), answer)
        self.desktop.wait_until_hidden(notice)
        cms = self.work.file("gst.p7m")
        with open(cms, "wb") as out:
            out.write(base64.b64decode(answer["result"]))
        content = pvhost.openssl("cms", "-verify", "-inform", "DER", "-in", cms, "-noverify")
        self.assertEqual(content, GST_TEXT)

    def test_end_of_input_while_the_token_signs_ends_the_host(self):
        self.start("C_Sign")
        self.choices = 0
        self.sign("gone")
        self.assert_ends_at_end_of_input("C_Sign")
        self.assertEqual(self.host.remaining_output(), b"")
        self.assertIn("Browser Closed the Connection while the Token was Busy, Exiting Penvault "
                      "Extension Host.", self.work.log_texts())

    def test_end_of_input_while_the_token_checks_the_pin_ends_the_host(self):
        self.start("C_Login")
        self.host.send({"action": "SignAuthToken", "authToken": "login", "nonce": "pin"})
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        self.work.wait_for_log("Waiting for Certificate Selection")
        self.desktop.key(window, "Return")
        dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
        self.desktop.type_text(dialog, "1234")
        self.desktop.key(dialog, "Return")
        self.desktop.wait_until_hidden(dialog)
        self.assert_ends_at_end_of_input("C_Login")


if __name__ == "__main__":
    pvhost.main()
