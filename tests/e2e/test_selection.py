"""The certificate selection window, end to end: the real host on a SoftHSM token, answered
with the keyboard and the mouse as a person would."""

import os
import re
import unittest

import pvhost
import softhsm

SELECT = {"action": "GetSelCertFromToken", "nonce": "sel"}
OFFERED = {"signer", "noemail", "expired"}
# Client-area points of the window's layout (600 x 475 plus the status bar): the middle of the
# second card and the Cancel button.
SECOND_ROW = (300, 225)
CANCEL_BUTTON = (255, 415)
WRONG_PIN = "97531"


class SelectionWindowTest(softhsm.TokenHostTestCase):
    def open_window(self, request=SELECT):
        return super().open_window(request)

    def choose(self, *keys):
        window = self.open_window()
        self.desktop.key(window, *keys)
        answer = self.host.read_answer()
        self.assertEqual(answer["status_cd"], 1, answer)
        self.desktop.wait_until_hidden(window)
        return pvhost.json.loads(answer["result"])

    def test_enter_answers_the_first_valid_card_and_the_selection_stays(self):
        window = self.open_window()
        shot = self.desktop.screenshot(self.artifact("cards.png"), window, margin=20)
        self.assertTrue(os.path.getsize(shot) > 0)
        self.desktop.key(window, "Return")
        first = pvhost.json.loads(self.host.read_answer()["result"])
        self.assertIn(first["CKA_ID"], OFFERED - {"expired"}, "the window opens on a card valid now")
        self.assertEqual(list(first), ["SelCertSubject", "CertThumbPrint", "eMail", "ValidFrom", "ExpDate",
                                       "PublicKey", "Cert", "ChainCert", "CKA_ID", "CKA_IDHex"])
        self.assertEqual(first["CKA_IDHex"], (first["CKA_ID"] + "\0").encode().hex())
        self.assertFalse(first["ChainCert"])

        second = self.choose("Down", "Return")
        self.assertIn(second["CKA_ID"], OFFERED - {first["CKA_ID"]})
        self.assertEqual(self.choose("Return")["CKA_ID"], second["CKA_ID"], "the last choice stays selected")
        rows = [self.choose("Home", "Return")["CKA_ID"], self.choose("Home", "Down", "Return")["CKA_ID"],
                self.choose("End", "Return")["CKA_ID"]]
        self.assertEqual(OFFERED, set(rows))
        self.assertEqual(first["CKA_ID"], next(row for row in rows if row != "expired"),
                         "the first card valid now, in the token's order")
        loads = [t for t in self.work.log_texts() if t == "0 Items in Certificate List. Loading List..."]
        self.assertEqual(len(loads), 1, "the token is read for the first request only")

    def test_the_row_a_screen_reader_is_told_of_is_the_one_answered(self):
        # The window opens on the last choice, or on the first card valid now: SoftHSM lists its
        # objects in an order of its own, so the first row may be the expired one.
        last = len(OFFERED) - 1
        for keys, place_after in ((["Return"], lambda start: start), (["Down", "Return"], lambda start: min(start + 1, last)),
                                  (["End", "Return"], lambda start: last), (["Home", "Return"], lambda start: 0)):
            window = self.open_window()
            opened = self.read_selection("the rows loaded and one selected", rows=len(OFFERED))
            place = place_after(pvhost.selected_rows(pvhost.certificate_list(opened))[0])
            *moves, take = keys
            for key in moves:
                self.desktop.key(window, key)
            node = self.read_selection("row %d selected after %s" % (place + 1, keys), rows=len(OFFERED), selected=place)
            row = pvhost.certificate_list(node)["children"][place]
            self.desktop.key(window, take)
            answer = pvhost.json.loads(self.host.read_answer()["result"])
            self.desktop.wait_until_hidden(window)
            common_name = re.search(r"CN\s*=\s*([^,/]+)", answer["SelCertSubject"]).group(1).strip()
            self.assertRegex(row["name"], "^" + re.escape(common_name) + "[ ,]",
                             (keys, answer["SelCertSubject"]))

    def test_double_click_answers_that_card(self):
        second = self.choose("Home", "Down", "Return")["CKA_ID"]
        self.choose("Home", "Return")
        window = self.open_window()
        self.desktop.click(window, *SECOND_ROW, repeat=2)
        answer = self.host.read_answer()
        self.assertEqual(pvhost.json.loads(answer["result"])["CKA_ID"], second)

    def test_cancel_and_escape_decline(self):
        for how in ("button", "Escape"):
            window = self.open_window()
            if how == "button":
                self.desktop.click(window, *CANCEL_BUTTON)
            else:
                self.desktop.key(window, "Escape")
            answer = self.host.read_answer()
            self.assertEqual(answer, {"status_cd": 0, "result": "PVHost Error: User Canceled without Selecting Certificate.",
                                      "nonce": "sel"}, how)
            self.desktop.wait_until_hidden(window)

    def test_pin_dialog_asks_again_in_place_after_a_wrong_pin(self):
        request = {"action": "SignAuthToken", "authToken": "challenge", "nonce": "auth"}
        window = self.open_window(request)
        self.desktop.key(window, "Return")
        wrong = self.enter_pin(WRONG_PIN)
        # The same request asks again, and the right PIN signs.
        self.desktop.wait_until_hidden(wrong)
        self.enter_pin(softhsm.PIN)
        answer = self.host.read_answer()
        self.assertEqual(answer["status_cd"], 1, answer)
        self.assertIn("Wrong PIN; the PIN dialog asks for it again", self.work.log_texts())

        window = self.open_window(request)
        self.desktop.key(window, "Return")
        second = self.host.read_answer()
        self.assertEqual(second["status_cd"], 1)
        self.assertEqual(self.desktop.find_windows(pvhost.PIN_DIALOG_TITLE), [], "logged in: no PIN dialog")
        log = self.work.log_text()
        for pin in (softhsm.PIN, WRONG_PIN):
            self.assertFalse(pin in log, "a PIN reached the log")


if __name__ == "__main__":
    unittest.main()
