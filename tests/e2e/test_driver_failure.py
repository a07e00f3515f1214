"""A token driver that cannot be loaded, end to end: the error box over the hidden window,
dismissed from the keyboard, then exit status 1 without reading a single request."""

import os

import pvhost

TITLE = pvhost.DRIVER_ERROR_TITLE
MISSING_DRIVER = "/nonexistent/PVTokenDriver.so"


class DriverFailureTest(pvhost.HostTestCase):
    def test_error_box_names_the_path_and_the_host_exits_with_status_1(self):
        self.work = self.make_workdir(settings={"AppLogLevel": 1}, driver=MISSING_DRIVER)
        host = self.start_host(self.work)
        host.send({"action": "Ping", "text": "too early", "nonce": "early"})
        box = self.desktop.wait_for_window(TITLE)
        self.assertEqual(self.desktop.window_name(box), TITLE)
        shot = self.desktop.screenshot(self.artifact("driver-error.png"), box, margin=2)
        self.assertGreater(os.path.getsize(shot), 0)

        expected = "Could not load Smartcard or Token driver from path: " + MISSING_DRIVER
        shown = [t for t in self.work.log_texts() if t.startswith(expected)]
        self.assertEqual(len(shown), 1, "the box's text, logged as it is shown")
        self.assertTrue(host.running(), "the host waits for the user to dismiss the box")
        self.assertEqual(self.desktop.find_windows(pvhost.MAIN_WINDOW, visible=True), [],
                         "the selection window stays hidden behind the box")

        self.desktop.key(box, "Return")
        self.assertEqual(host.wait(), 1)
        self.assertEqual(host.remaining_output(), b"", "the early request is never answered")
        texts = self.work.log_texts()
        self.assertEqual(texts.count("Start TokenManager()"), 1, "idle events during the box load nothing")
        self.assertNotIn("In CheckForInwordMsgFromBrowser", texts)
        self.assertNotIn("In ReadStdin()", texts)

    def test_error_box_closes_when_the_browser_goes_away(self):
        # Nobody is left to dismiss the box: the host must not stay behind for it.
        self.work = self.make_workdir(settings={"AppLogLevel": 2}, driver=MISSING_DRIVER)
        host = self.start_host(self.work)
        self.desktop.wait_for_window(TITLE)
        host.close_input()
        self.assertEqual(host.wait(timeout=2.0), 1)
        self.assertEqual(self.desktop.find_windows(TITLE), [])
        self.assertIn("Browser Closed the Connection, Closing the Error Box", self.work.log_texts())

    def test_a_file_that_is_no_library_fails_the_same_way(self):
        self.work = self.make_workdir(settings={"AppLogLevel": 2}, driver="PVLogo.png")
        host = self.start_host(self.work)
        box = self.desktop.wait_for_window(TITLE)
        self.desktop.key(box, "Return")
        self.assertEqual(host.wait(), 1)
        self.assertTrue(any(t.startswith("Could not load Smartcard or Token driver from path: PVLogo.png")
                            for t in self.work.log_texts()), self.work.log_text())


if __name__ == "__main__":
    pvhost.main()
