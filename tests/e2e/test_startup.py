"""Start-up and end of the real host as the browser and the desktop see them: the window shown
and then hidden at the first idle, one framed answer per request, the end of standard input,
the log lines and the settings file's edge cases."""

import datetime
import os
import subprocess

import pvhost

ECHO = {"action": "Ping", "text": "hello", "nonce": "n1"}
SETTINGS_MISSING = "Cound not Load Settings from PVHostSettings.json - "
DEFAULT_DRIVER = "./PVTokenDriver.so"


class StartupTest(pvhost.HostTestCase):
    def start(self, settings):
        self.work = self.make_workdir(settings=settings)
        # The launcher writes settings where there are none: the host's own defaults show only
        # when it is started by itself.
        self.host = self.start_host(self.work, direct=settings is None)
        return self.host

    def dismiss_driver_error(self):
        box = self.desktop.wait_for_window(pvhost.DRIVER_ERROR_TITLE)
        self.desktop.key(box, "Return")
        self.assertEqual(self.host.wait(), 1)

    def test_window_is_shown_then_hidden_at_the_first_idle(self):
        watch = self.desktop.watch_windows()
        self.addCleanup(watch.close)
        self.start({"AppLogLevel": 1})
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW, visible=False)
        self.work.wait_for_log("In ReadStdin()")
        self.desktop.wait_until_hidden(window)

        root = self.desktop.root_window()
        events = watch.events()
        framed = [i for i, e in enumerate(events) if e["type"] == "ReparentNotify"
                  and e["window"] == window and e["parent"] != root]
        self.assertTrue(framed, "the window manager never took the window in: it was not shown")
        frame = events[framed[0]]["parent"]
        mapped = [i for i, e in enumerate(events) if e["type"] == "MapNotify" and e["window"] == frame]
        self.assertTrue(mapped and mapped[0] > framed[0], "the window's frame was never mapped")
        withdrawn = [i for i, e in enumerate(events) if i > mapped[0] and (
            (e["type"] in ("UnmapNotify", "DestroyNotify") and e["window"] == frame)
            or (e["type"] == "ReparentNotify" and e["window"] == window and e["parent"] == root))]
        self.assertTrue(withdrawn, "the window was not taken off the screen")
        self.assertEqual(self.desktop.find_windows(pvhost.MAIN_WINDOW, visible=True), [])
        self.assertTrue(self.desktop.window_exists(window), "hiding must keep the window for later requests")

        texts = self.work.log_texts()
        order = ["Host Application Started", "Entered MyFrame::MyFrame", "Trying to Create Status Bar",
                 "Done MyFrame::MyFrame", "Trying to Show Window", "Done Centering Window",
                 "Trying to Set Window Icon", "Done Setting Window Icon",
                 "In OnIdle() : Hiding Dialog and Starting CheckForInwordMsgFromBrowser()",
                 "Start TokenManager()", "Token Drivers Loaded from " + pvhost.mock_module(),
                 "In CheckForInwordMsgFromBrowser"]
        self.assertEqual([t for t in texts if t in order], order)
        self.assertEqual(texts.count("Start TokenManager()"), 1, "the driver is loaded once")

    def test_echo_answer_and_end_of_input(self):
        host = self.start({})
        host.send(ECHO)
        body = host.read_frame()
        self.assertEqual(body, b'{"status_cd":0,"result":"PVHost Error: echo: hello","nonce":"n1"}')
        answer = host.request({"action": "Ping", "text": "again", "nonce": "n2"})
        self.assertEqual(list(answer.items()),
                         [("status_cd", 0), ("result", "PVHost Error: echo: again"), ("nonce", "n2")])

        host.close_input()
        self.assertEqual(host.wait(), 0)
        self.assertEqual(host.remaining_output(), b"", "nothing but answers on standard output")
        self.assertIn("Exiting ReadStdin Loop and Closing Host Application.", self.work.log_texts())

    def test_toolkit_diagnostics_never_reach_standard_output(self):
        # GLib writes its debug messages to standard output unless told otherwise.
        self.work = self.make_workdir(settings={})
        host = self.start_host(self.work, env={"G_MESSAGES_DEBUG": "all"})
        self.assertEqual(host.request(ECHO)["result"], "PVHost Error: echo: hello")
        host.close_input()
        self.assertEqual(host.wait(), 0)
        self.assertEqual(host.remaining_output(), b"")
        self.assertIn("-DEBUG", host.stderr_text(), "the diagnostics went to standard error")

    def test_log_lines_carry_the_ctime_stamp(self):
        started = datetime.datetime.now()
        host = self.start({})
        host.request(ECHO)
        host.close_input()
        host.wait()

        lines = self.work.log_text().split("\n")
        self.assertEqual(lines[-1], "", "every line ends with a newline")
        started_lines = [line for line in lines if line[25:] == "Host Application Started"]
        self.assertEqual(len(started_lines), 1, lines)
        line = started_lines[0]
        self.assertEqual(line[24], " ")
        stamp = datetime.datetime.strptime(line[:24], "%a %b %d %H:%M:%S %Y")
        self.assertLess(abs((stamp - started).total_seconds()), 120, line)
        self.assertEqual(line[:24], stamp.strftime("%a %b %e %H:%M:%S %Y"), "ctime() layout")
        loaded = [text for text in self.work.log_texts() if text.startswith("Token Drivers Loaded from ")]
        self.assertEqual(loaded, ["Token Drivers Loaded from " + pvhost.mock_module()])
        for line in lines[:-1]:
            self.assertRegex(line, pvhost.LOG_LINE)

    def test_no_settings_file_uses_the_default_driver_path(self):
        host = self.start(None)
        host.send(ECHO)
        self.dismiss_driver_error()
        self.assertEqual(host.remaining_output(), b"")
        texts = self.work.log_texts()
        self.assertTrue(texts[0].startswith(SETTINGS_MISSING), texts)
        self.assertEqual(texts[1], "Host Application Started")
        self.assertIn("Could not load Smartcard or Token driver from path: " + DEFAULT_DRIVER,
                      "\n".join(texts))

    def test_no_process_of_the_same_user_can_read_the_host(self):
        # A process may read the memory of another of its user's, the PIN with it, unless that
        # one has made itself non-dumpable; root may read any. As root, the host and the reader
        # both run without privileges, as a user's processes do.
        unprivileged = ["setpriv", "--inh-caps=-all", "--bounding-set=-all"] if os.geteuid() == 0 else []
        self.work = self.make_workdir(settings={"AppLogLevel": 1})
        host = self.start_host(self.work, wrapper=unprivileged)
        self.assertEqual(host.request(ECHO)["result"], "PVHost Error: echo: hello")
        # The same look at a process started the same way that did not, for a control.
        other = subprocess.Popen(unprivileged + ["sleep", "60"], stdin=subprocess.DEVNULL)
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)

        def started(pid):
            with open("/proc/%d/comm" % pid) as comm:
                return comm.read().strip() == "sleep"

        pvhost.wait_until(lambda: started(other.pid), pvhost.TOOL_TIMEOUT, "the control to start")

        def look(pid):
            return subprocess.run(unprivileged + ["cat", "/proc/%d/environ" % pid], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=pvhost.TOOL_TIMEOUT)

        self.assertEqual(look(other.pid).returncode, 0, "the look works on a process that allows it")
        refused = look(host.process.pid)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"Permission denied", refused.stderr)

    def test_log_level_three_keeps_only_the_settings_line(self):
        host = self.start('{"AppLogLevel": 3}')
        self.dismiss_driver_error()
        self.assertEqual(self.work.log_texts(), ["Loading Settings from PVHostSettings.json"])
        self.assertEqual(host.remaining_output(), b"")

    def test_log_level_three_serves_requests_without_logging(self):
        host = self.start({"AppLogLevel": 3})
        self.assertEqual(host.request(ECHO)["result"], "PVHost Error: echo: hello")
        host.close_input()
        self.assertEqual(host.wait(), 0)
        self.assertEqual(self.work.log_texts(), ["Loading Settings from PVHostSettings.json"])


if __name__ == "__main__":
    pvhost.main()
