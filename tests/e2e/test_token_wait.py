"""No token in the reader when the site asks: the window asks for one and waits, then goes on
as if it had been there; Cancel, the browser's going away and "WaitForTokenSeconds" 0 answer
that there is none. The token comes and goes through the test module's "present_while" file."""

import base64
import os
import time

import pvhost

SELECT = {"action": "GetSelCertFromToken", "nonce": "wait"}
AUTH_TEXT = "challenge while the token was away"
SIGN = {"action": "SignAuthToken", "authToken": AUTH_TEXT, "nonce": "auth"}
NO_TOKEN = "PVHost Error: No slot with token attached."
WAITING = "No Token in the Reader, Waiting 120 Seconds for one"
PIN = "1234"
TOKEN_FILE = "token-in"


class TokenWaitTest(pvhost.HostTestCase):
    def start(self, settings=None):
        self.work = self.make_workdir(settings=dict({"AppLogLevel": 1}, **(settings or {})))
        objects = pvhost.make_certificate(self.work, "asha", "Asha Verma", "asha.verma@example.in",
                                          "Verma Traders Pvt Ltd")
        self.work.write_mock_config({"slots": [{"id": 1, "pin": PIN, "present_while": TOKEN_FILE,
                                                "objects": objects}]})
        self.host = self.start_host(self.work)

    def put_token_in(self):
        self.work.write(TOKEN_FILE, "in")

    def wait_for_notice(self, request):
        self.host.send(request)
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        # Logged once the list has drawn the notice.
        self.work.wait_for_log(WAITING)
        return window

    def test_token_put_in_after_two_seconds_is_listed_and_signs(self):
        self.start()
        window = self.wait_for_notice(SIGN)
        asked = time.monotonic()
        path = self.desktop.screenshot(self.artifact("waiting.png"), window, margin=4)
        self.assertGreater(os.path.getsize(path), 0)
        self.assertIn("_NET_WM_STATE_ABOVE", self.desktop.window_property(window, "_NET_WM_STATE") or "")
        # OK means nothing while the window waits for the token.
        self.desktop.key(window, "Return")
        self.work.wait_for_log("Certificate List still Loading, Selection Ignored.")
        # The person finds the token and puts it in two seconds after the window asked.
        pvhost.wait_until(lambda: time.monotonic() - asked >= 2.0, 5.0, "two seconds to pass")
        self.put_token_in()
        self.work.wait_for_log("Token Inserted")
        self.work.wait_for_log("1 items Loaded in Certificate List.")
        self.work.wait_for_log("Waiting for Certificate Selection")
        self.desktop.key(window, "Return")
        dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
        self.desktop.type_text(dialog, PIN)
        self.desktop.key(dialog, "Return")
        answer = self.host.read_answer()
        self.assertEqual(answer["status_cd"], 1, answer)

        public = self.work.file("asha-pub.pem")
        pvhost.openssl("x509", "-inform", "DER", "-in", self.work.file("asha.cer"), "-pubkey", "-noout",
                       "-out", public)
        signature = self.work.file("auth.sig")
        with open(signature, "wb") as out:
            out.write(base64.b64decode(answer["result"]))
        text = self.work.write("auth.txt", AUTH_TEXT)
        self.assertIn("Verified OK", pvhost.openssl("dgst", "-sha256", "-verify", public,
                                                    "-signature", signature, text))

    def test_token_taken_out_while_the_window_is_open_is_asked_for_again(self):
        self.start()
        self.put_token_in()
        self.host.send(SELECT)
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        self.work.wait_for_log("Waiting for Certificate Selection")
        os.remove(self.work.file(TOKEN_FILE))
        self.work.wait_for_log("Token Removed while the Window waited for a Choice")
        self.work.wait_for_log(WAITING)
        path = self.desktop.screenshot(self.artifact("taken-out.png"), window, margin=4)
        self.assertGreater(os.path.getsize(path), 0)
        self.put_token_in()
        self.work.wait_for_log("Waiting for Certificate Selection", count=2)
        self.desktop.key(window, "Return")
        answer = self.host.read_answer()
        self.assertEqual(pvhost.json.loads(answer["result"])["CKA_ID"], "asha", answer)

    def test_cancel_while_waiting_answers_no_token(self):
        self.start()
        window = self.wait_for_notice(SELECT)
        self.desktop.key(window, "Escape")
        self.assertEqual(self.host.read_answer()["result"], NO_TOKEN)
        self.desktop.wait_until_hidden(window)
        self.assertTrue(self.host.running())

    def test_end_of_input_while_waiting_ends_the_host(self):
        self.start()
        self.wait_for_notice(SELECT)
        self.host.close_input()
        self.assertEqual(self.host.wait(timeout=2.0), 0)
        self.assertIn("Browser Closed the Connection, Closing Select Certificate Dialog",
                      self.work.log_texts())

    def test_pdf_signature_fails_at_once(self):
        self.start()
        digest = base64.b64encode(bytes(32)).decode()
        answer = self.host.request({"action": "PdfSignFromToken", "hash": digest, "certThumbPrint": "AB",
                                    "nonce": "pdf"})
        self.assertEqual(answer["result"],
                         "PVHost Error: GetPdfSignature - Certificate Thumbprint Not Found in Certificates List: AB")
        self.assertNotIn(WAITING, self.work.log_texts())

    def test_no_wait_answers_at_once(self):
        self.start({"WaitForTokenSeconds": 0})
        self.assertEqual(self.host.request(SELECT)["result"], NO_TOKEN)
        self.assertFalse([t for t in self.work.log_texts() if t.startswith("No Token in the Reader")])


if __name__ == "__main__":
    pvhost.main()
