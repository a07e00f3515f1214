"""Every action end to end on a token laid out like an issued one: the certificate chosen in the
window is the one that signs and the one embedded, also for a renewal that shares its key (and a
binary CKA_ID that reads as an empty text) and for RSA 4096 under a text CKA_ID without a zero
byte; each signature is checked with the openssl command line."""

import base64
import hashlib
import json
import subprocess
import unittest

import pvhost
import softhsm


def thumbprint(pem):
    out = pvhost.openssl("x509", "-in", pem, "-noout", "-fingerprint", "-sha1")
    return out.strip().split("=", 1)[1].replace(":", "").upper()


class RealLayoutTest(softhsm.TokenHostTestCase):
    REAL_LAYOUT = True

    def file(self, name, data):
        with open(self.work.file(name), "wb") as out:
            out.write(data)
        return self.work.file(name)

    def choose(self, request, label, pin=False):
        """Sends the request and moves down the rows until the one of `label` is chosen."""
        wanted = thumbprint(self.token.pem(label))
        seen = []
        for moves in range(8):
            window = self.open_window({"action": "GetSelCertFromToken", "nonce": "pick"})
            self.desktop.key(window, "Home", *(["Down"] * moves), "Return")
            answer = self.host.read_answer()
            self.assertEqual(answer["status_cd"], 1, answer)
            record = json.loads(answer["result"])
            seen.append(record["SelCertSubject"])
            if record["CertThumbPrint"] == wanted:
                window = self.open_window(request)
                self.desktop.key(window, "Home", *(["Down"] * moves), "Return")
                if pin:
                    dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
                    self.assertEqual(self.desktop.window_property(dialog, "_NET_WM_ICON"),
                                     self.desktop.window_property(window, "_NET_WM_ICON"),
                                     "the PIN dialog shows the application's logo")
                    self.enter_pin()
                answer = self.host.read_answer()
                self.assertEqual(answer["status_cd"], 1, answer)
                return record, base64.b64decode(answer["result"])
        self.fail(label + " was not offered; the rows gave " + repr(seen))

    def verify_cms(self, der, label, content=None):
        signer = self.work.file("embedded.pem")
        args = ["cms", "-verify", "-inform", "DER", "-in", self.file("sig.der", der), "-CAfile",
                self.token.pem("ca"), "-no_check_time", "-purpose", "any", "-signer", signer,
                "-out", self.work.file("content.out")]
        if content:
            args += ["-binary", "-content", content]
        pvhost.openssl(*args)
        self.assertEqual(thumbprint(signer), thumbprint(self.token.pem(label)), "embedded certificate")

    def test_chosen_certificate_signs_every_action(self):
        text = "GSTR-1 29ABCDE1234F1Z5 ₹ 1,00,000"
        first = True
        for label in ("renewed-new", "renewed-old", "big", "signer"):
            with self.subTest(label=label):
                record, cms = self.choose({"action": "GSTReturnSign", "hash": text, "nonce": "gst"}, label,
                                          pin=first)
                first = False
                self.verify_cms(cms, label)
                with open(self.work.file("content.out"), encoding="utf-8") as content:
                    self.assertEqual(content.read(), text)

                pub = self.work.file(label + ".pub")
                pvhost.openssl("x509", "-in", self.token.pem(label), "-pubkey", "-noout", "-out", pub)
                digest = hashlib.sha256(b"ITR " + label.encode()).digest()
                _, raw = self.choose({"action": "ITReturnSign", "hash": base64.b64encode(digest).decode(),
                                      "PAN": "P", "nonce": "it"}, label)
                pvhost.openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub,
                               "-in", self.file("it.sig", raw), "-out", self.work.file("it.bin"))
                with open(self.work.file("it.bin"), "rb") as recovered:
                    self.assertTrue(recovered.read().endswith(digest))

                document = b"%PDF-1.7 " + label.encode() + b"\n%%EOF\n"
                pdf = self.file("doc.pdf", document)
                answer = self.host.request({"action": "PdfSignFromToken",
                                            "hash": base64.b64encode(hashlib.sha256(document).digest()).decode(),
                                            "certThumbPrint": record["CertThumbPrint"], "nonce": "pdf"})
                self.assertEqual(answer["status_cd"], 1, answer)
                self.verify_cms(base64.b64decode(answer["result"]), label, pdf)

                _, auth = self.choose({"action": "SignAuthToken", "authToken": "auth " + label,
                                       "hashAlgorithm": "sha512", "nonce": "auth"}, label)
                out = pvhost.openssl("dgst", "-sha512", "-verify", pub, "-signature", self.file("auth.sig", auth),
                                     self.file("auth.txt", ("auth " + label).encode()))
                self.assertIn("Verified OK", out)


if __name__ == "__main__":
    unittest.main()
