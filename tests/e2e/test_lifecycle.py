"""The host's life as the browser sees it: it ends promptly when its input ends, whatever the
window has been through, and it ends when the browser goes away while a window waits."""

import time

import pvhost

SELECT = {"action": "GetSelCertFromToken", "nonce": "life"}
CANCELLED = "PVHost Error: User Canceled without Selecting Certificate."
# Client-area points of the window's layout: the second card, and the two buttons.
SECOND_ROW = (300, 225)
CANCEL_BUTTON = (255, 415)
OK_BUTTON = (345, 415)
# A browser that closes the port expects the host gone at once; a stray host keeps the
# token's module loaded and the user logged in.
EXIT_LIMIT = 2.0
RUNS = 20


class LifecycleTest(pvhost.HostTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token_dir = pvhost.WorkDir(logo=False)
        objects = pvhost.make_certificate(cls.token_dir, "asha", "Asha Verma", "asha@example.in")
        objects += pvhost.make_certificate(cls.token_dir, "ravi", "Ravi Iyer", "ravi@example.in")
        cls.slots = {"slots": [{"id": 1, "pin": "1234", "objects": objects}]}

    @classmethod
    def tearDownClass(cls):
        cls.token_dir.remove()
        super().tearDownClass()

    def start(self, env=None):
        self.work = self.make_workdir(settings={"AppLogLevel": 1})
        self.work.write_mock_config(self.slots)
        self.host = self.start_host(self.work, env=env)
        return self.host

    def open_window(self, host):
        host.send(SELECT)
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        self.work.wait_for_log("Waiting for Certificate Selection")
        return window

    def choose(self, window, how):
        if how == "OK":
            self.desktop.click(window, *OK_BUTTON)
        elif how == "Enter":
            self.desktop.key(window, "Return")
        elif how == "double-click":
            self.desktop.click(window, *SECOND_ROW, repeat=2)
        elif how == "Cancel":
            self.desktop.click(window, *CANCEL_BUTTON)
        elif how == "Escape":
            self.desktop.key(window, "Escape")
        else:
            self.desktop.run(["wmctrl", "-i", "-c", hex(window)])

    def assert_exits_promptly(self, host, what):
        closed = time.monotonic()
        try:
            status = host.wait(EXIT_LIMIT)
        except pvhost.HarnessError:
            self.fail("%s: the host was still running %.1f s after its input ended" % (what, EXIT_LIMIT))
        self.assertEqual(status, 0, what)
        return time.monotonic() - closed

    def test_every_way_of_choosing_then_end_of_input_ends_the_host(self):
        expected = {"OK": "asha", "Enter": "asha", "double-click": "ravi", "Cancel": None,
                    "Escape": None, "window manager": None}
        slowest = {}
        for how, chosen in expected.items():
            for run in range(RUNS):
                what = "%s, run %d" % (how, run + 1)
                host = self.start()
                window = self.open_window(host)
                self.choose(window, how)
                answer = host.read_answer()
                if chosen is None:
                    self.assertEqual(answer["result"], CANCELLED, what)
                else:
                    self.assertEqual(pvhost.json.loads(answer["result"])["CKA_ID"], chosen, what)
                host.close_input()
                slowest[how] = max(slowest.get(how, 0.0), self.assert_exits_promptly(host, what))
                self.assertIn("Exiting ReadStdin Loop and Closing Host Application.",
                              self.work.log_texts(), what)
                host.kill()
        print("slowest exit after end of input, in seconds:",
              {how: round(value, 3) for how, value in slowest.items()})

    def test_browser_gone_while_a_window_waits_closes_it_and_ends_the_host(self):
        cases = [("selection window", "input"), ("selection window", "input and output"),
                 ("PIN dialog", "input"), ("PIN dialog", "input and output")]
        for waiting, closed in cases:
            what = "%s, the browser closes its %s" % (waiting, closed)
            host = self.start()
            window = self.open_window(host) if waiting == "selection window" else self.ask_for_pin(host)
            title = pvhost.MAIN_WINDOW if waiting == "selection window" else pvhost.PIN_DIALOG_TITLE
            host.close_input()
            if closed == "input and output":
                host.process.stdout.close()
            self.assert_exits_promptly(host, what)
            texts = self.work.log_texts()
            noticed = "Browser Closed the Connection, Closing " + (
                "Select Certificate Dialog" if waiting == "selection window" else "PIN Dialog")
            self.assertIn(noticed, texts, what)
            if closed == "input and output":
                self.assertTrue(any(t.startswith("Error  in ReturnResult(): write to standard output failed")
                                    for t in texts), what)
                self.assertIn("Standard Output Closed by the Browser.", texts, what)
            self.assertEqual(texts[-1], "Exiting ReadStdin Loop and Closing Host Application.", what)
            self.assertEqual(self.desktop.find_windows(title), [], what)
            host.kill()

    def ask_for_pin(self, host):
        host.send({"action": "SignAuthToken", "authToken": "challenge", "nonce": "pin"})
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        self.work.wait_for_log("Waiting for Certificate Selection")
        self.desktop.key(window, "Return")
        return self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)


if __name__ == "__main__":
    pvhost.main()
