"""Every signing action end to end: the real host on a SoftHSM token, the window and the PIN
dialog answered as a person would, each signature checked with the openssl command line."""

import base64
import hashlib
import json
import unittest

import pvhost
import softhsm


class SigningActionsTest(softhsm.TokenHostTestCase):
    def setUp(self):
        super().setUp()
        self.signer_pub = self.work.file("signer-pub.pem")
        pvhost.openssl("x509", "-in", self.token.pem("signer"), "-pubkey", "-noout", "-out", self.signer_pub)
        self.ca = self.token.pem("ca")

    def file(self, name, data):
        with open(self.work.file(name), "wb") as out:
            out.write(data)
        return self.work.file(name)

    def select_signer(self):
        """Moves the selection to the signer's card: the token decides the order of the rows."""
        for moves in range(4):
            window = self.open_window({"action": "GetSelCertFromToken"})
            self.desktop.key(window, *(["Down"] * min(moves, 1)), "Return")
            record = json.loads(self.host.read_answer()["result"])
            if record["CKA_ID"] == "signer":
                return record
        self.fail("the signer's card was not offered")

    def sign(self, request, pin=False):
        window = self.open_window(request)
        self.desktop.key(window, "Return")
        if pin:
            self.enter_pin()
        answer = self.host.read_answer()
        self.assertEqual(answer["status_cd"], 1, answer)
        self.assertEqual(answer["nonce"], request["nonce"])
        return base64.b64decode(answer["result"])

    def test_each_action_gives_a_signature_openssl_accepts(self):
        record = self.select_signer()

        text = "GSTR-1 07ABCDE1234F1Z5 112026"
        cms = self.file("gst.p7m", self.sign({"action": "GSTReturnSign", "hash": text, "hashAlgorithm": "SHA-256",
                                              "nonce": "gst"}, pin=True))
        pvhost.openssl("cms", "-verify", "-inform", "DER", "-in", cms, "-CAfile", self.ca,
                       "-out", self.work.file("gst.txt"))
        with open(self.work.file("gst.txt")) as content:
            self.assertEqual(content.read(), text)

        digest = hashlib.sha384(b"ITR-V 2026").digest()
        signature = self.file("it.sig", self.sign({"action": "ITReturnSign", "hash": base64.b64encode(digest).decode(),
                                                   "PAN": "ABCDE1234F", "hashAlgorithm": "SHA384", "nonce": "it"}))
        pvhost.openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", self.signer_pub, "-in", signature,
                       "-out", self.work.file("it.bin"))
        with open(self.work.file("it.bin"), "rb") as recovered:
            self.assertEqual(recovered.read(), bytes.fromhex("303f300b0609608648016503040202 0430".replace(" ", "")) + digest)

        document = b"%PDF-1.4 end to end\n%%EOF\n"
        pdf = self.file("doc.pdf", document)
        self.host.send({"action": "PdfSignFromToken", "hash": base64.b64encode(hashlib.sha512(document).digest()).decode(),
                        "certThumbPrint": record["CertThumbPrint"], "hashAlgorithm": "SHA512", "nonce": "pdf"})
        answer = self.host.read_answer()
        self.assertEqual(answer["status_cd"], 1, answer)
        self.assertEqual(self.desktop.find_windows(pvhost.MAIN_WINDOW), [], "no window for a PDF signature")
        pvhost.openssl("cms", "-verify", "-inform", "DER", "-in", self.file("doc.p7s", base64.b64decode(answer["result"])),
                       "-binary", "-content", pdf, "-CAfile", self.ca, "-out", self.work.file("pdf.out"))

        auth = "auth-challenge-e2e"
        signature = self.file("auth.sig", self.sign({"action": "SignAuthToken", "authToken": auth,
                                                     "hashAlgorithm": "SHA1", "nonce": "auth"}))
        out = pvhost.openssl("dgst", "-sha1", "-verify", self.signer_pub, "-signature", signature,
                             self.file("auth.txt", auth.encode()))
        self.assertIn("Verified OK", out)

        answer = self.host.request({"action": "SignXML", "xmlDoc": "<a/>", "nonce": "xml"})
        self.assertEqual(answer, {"status_cd": 0, "result": "PVHost Error: Not Implimented.", "nonce": "xml"})

    def test_unsupported_algorithm_is_reported_after_the_window_closed(self):
        window = self.open_window({"action": "GSTReturnSign", "hash": "text", "hashAlgorithm": "MD5", "nonce": "md5"})
        self.desktop.key(window, "Return")
        answer = self.host.read_answer()
        self.assertEqual(answer["result"], "PVHost Error: Error  in GetGSTReturnSignature(): Unsupported hash algorithm")
        self.desktop.wait_until_hidden(window)


if __name__ == "__main__":
    unittest.main()
