"""The host's life as the browser sees it: it ends promptly when its input ends, whatever the
window has been through, and it ends when the browser goes away while a window waits."""

import os
import struct
import subprocess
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


def assert_exits_promptly(test, host, what):
    """Fails `test` unless the host exits with status 0 within the limit; returns how long it took."""
    closed = time.monotonic()
    try:
        status = host.wait(EXIT_LIMIT)
    except pvhost.HarnessError:
        test.fail("%s: the host was still running %.1f s after its input ended" % (what, EXIT_LIMIT))
    test.assertEqual(status, 0, what)
    return time.monotonic() - closed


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
                slowest[how] = max(slowest.get(how, 0.0), assert_exits_promptly(self, host, what))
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
            assert_exits_promptly(self, host, what)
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


class StartupWindowTest(pvhost.HostTestCase):
    """The window shown at start-up goes before the token's module loads, after the window
    manager has taken it in, whatever the browser sends first."""

    def start(self, first_bytes):
        self.work = self.make_workdir(settings={"AppLogLevel": 1})
        watch = self.desktop.watch_windows()
        self.addCleanup(watch.close)
        host = self.start_host(self.work, env={"PVMOCK_LOAD_DELAY_MS": "3000"})
        if first_bytes:
            host.process.stdin.write(first_bytes)
            host.process.stdin.flush()
        return host, watch

    def assert_hidden_before_the_module_loads(self, watch):
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW, visible=False)
        # The window is hidden before the loader is called; the module then takes 3 s.
        self.work.wait_for_log("Start TokenManager()")
        self.assertFalse(self.desktop.is_viewable(window), "the window is on the screen while the module loads")
        self.assertFalse(any(t.startswith("Token Drivers Loaded") for t in self.work.log_texts()),
                         "the module was already loaded: the check came too late to tell")
        root = self.desktop.root_window()
        events = watch.events()
        framed = [i for i, e in enumerate(events) if e["type"] == "ReparentNotify"
                  and e["window"] == window and e["parent"] != root]
        self.assertTrue(framed, "hidden before the window manager took the window in")
        return window

    def test_slow_module_with_a_request_waiting_or_cut_short(self):
        ping = pvhost.json.dumps({"action": "Ping", "text": "t", "nonce": "slow"}).encode()
        frame = struct.pack("<I", len(ping)) + ping
        for first in (b"", frame, frame[:10]):
            what = "first bytes %r" % first[:12]
            host, watch = self.start(first)
            self.assert_hidden_before_the_module_loads(watch)
            if first != frame:
                host.process.stdin.write(frame[len(first):])
                host.process.stdin.flush()
            self.assertEqual(host.read_answer()["nonce"], "slow", what)
            host.close_input()
            assert_exits_promptly(self, host, what)
            host.kill()
            watch.close()


class NoDisplayTest(pvhost.HostTestCase):
    def test_display_that_cannot_be_opened_is_logged(self):
        for display in (None, ":%d" % (4000 + os.getpid() % 1000)):
            what = "DISPLAY %s" % display
            work = self.make_workdir(settings={"AppLogLevel": 3})
            env = self.desktop.env()
            env.pop("DISPLAY")
            if display:
                env["DISPLAY"] = display
            result = subprocess.run([pvhost.host_binary()], cwd=work.path, env=env,
                                    stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=pvhost.EXIT_TIMEOUT)
            self.assertNotEqual(result.returncode, 0, what)
            self.assertEqual(result.stdout, b"", what)
            expected = "Could not open the display " + (display or "(DISPLAY is not set)")
            self.assertEqual(work.log_texts(), ["Loading Settings from PVHostSettings.json",
                                                expected + ", exiting Penvault Extension Host..."], what)


if __name__ == "__main__":
    pvhost.main()
