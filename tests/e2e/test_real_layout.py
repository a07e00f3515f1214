"""Every action end to end on a token laid out like an issued one: the certificate chosen in the
window is the one that signs and the one embedded, also for a renewal that shares its key (and a
binary CKA_ID that reads as an empty text), for RSA 4096 under a text CKA_ID without a zero
byte, and for an EC P-256 key whose certificate an intermediate CA on the token issued; each
signature is checked with the openssl command line, against the root alone. The window opens on
the first certificate that is valid now, and its cards show a subject written in markup as
text."""

import base64
import hashlib
import json
import unittest

import pvhost
import softhsm

# Outside their validity: the window must not open on them.
OUT_OF_DATE = ("expired", "future")


def thumbprint(pem):
    out = pvhost.openssl("x509", "-in", pem, "-noout", "-fingerprint", "-sha1")
    return out.strip().split("=", 1)[1].replace(":", "").upper()


class RealLayoutTest(softhsm.TokenHostTestCase):
    REAL_LAYOUT = True

    def setUp(self):
        super().setUp()
        self.labels = {thumbprint(self.token.pem(label)): label for label in self.token.certs}

    def file(self, name, data):
        with open(self.work.file(name), "wb") as out:
            out.write(data)
        return self.work.file(name)

    def rows(self):
        """The labels of the window's rows, in order: the records the host logged while it
        listed the token, less those it does not offer (the token decides the order)."""
        texts = self.work.log_texts()
        start = texts.index("0 Items in Certificate List. Loading List...")
        rows = []
        for text in texts[start:]:
            if text.endswith(" items Loaded in Certificate List."):
                return rows
            if text.startswith('{"SelCertSubject"'):
                record = json.loads(text)
                if not record["ChainCert"]:
                    rows.append(self.labels[record["CertThumbPrint"]])
        self.fail("the host logged no complete listing")

    def choose(self, request, label, pin=False):
        """Sends the request, chooses the row of `label` and returns the answer's bytes."""
        window = self.open_window(request)
        self.desktop.key(window, "Home", *(["Down"] * self.rows().index(label)), "Return")
        if pin:
            dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
            self.assertEqual(self.desktop.window_property(dialog, "_NET_WM_ICON"),
                             self.desktop.window_property(window, "_NET_WM_ICON"),
                             "the PIN dialog shows the application's logo")
            self.enter_pin()
        answer = self.host.read_answer()
        self.assertEqual(answer["status_cd"], 1, answer)
        return answer["result"]

    def verify_cms(self, der, label, content=None):
        """openssl validates the signature against the root alone; the signature carries the
        chosen certificate, then the intermediate CA of one that it issued."""
        embedded = self.work.file("embedded.pem")
        args = ["cms", "-verify", "-inform", "DER", "-in", self.file("sig.der", der), "-CAfile",
                self.token.pem("ca"), "-certsout", embedded, "-out", self.work.file("content.out")]
        if label in OUT_OF_DATE:
            args.append("-no_check_time")
        if content:
            args += ["-binary", "-content", content]
        pvhost.openssl(*args)
        with open(embedded) as pems:
            blocks = pems.read().split("-----END CERTIFICATE-----")[:-1]
        carried = []
        for number, block in enumerate(blocks):
            path = self.file("carried-%d.pem" % number, (block + "-----END CERTIFICATE-----\n").encode())
            carried.append(self.labels[thumbprint(path)])
        self.assertEqual(carried, [label, "sub-ca"] if label == "ec256" else [label], "embedded certificates")

    def public_key(self, label):
        pub = self.work.file(label + ".pub")
        pvhost.openssl("x509", "-in", self.token.pem(label), "-pubkey", "-noout", "-out", pub)
        return pub

    def test_chosen_certificate_signs_every_action(self):
        text = "GSTR-1 29ABCDE1234F1Z5 ₹ 1,00,000"
        first = True
        for label in ("renewed-new", "renewed-old", "big", "signer", "ec256"):
            with self.subTest(label=label):
                cms = self.choose({"action": "GSTReturnSign", "hash": text, "nonce": "gst"}, label, pin=first)
                first = False
                self.verify_cms(base64.b64decode(cms), label)
                with open(self.work.file("content.out"), encoding="utf-8") as content:
                    self.assertEqual(content.read(), text)

                pub = self.public_key(label)
                digest = hashlib.sha256(b"ITR " + label.encode()).digest()
                if label == "ec256":
                    window = self.open_window({"action": "ITReturnSign", "PAN": "P", "nonce": "it",
                                               "hash": base64.b64encode(digest).decode()})
                    self.desktop.key(window, "Home", *(["Down"] * self.rows().index(label)), "Return")
                    answer = self.host.read_answer()
                    self.assertEqual(answer["status_cd"], 0, answer)
                    self.assertIn("EC P-256 key cannot make", answer["result"])
                else:
                    raw = self.choose({"action": "ITReturnSign", "hash": base64.b64encode(digest).decode(),
                                       "PAN": "P", "nonce": "it"}, label)
                    pvhost.openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-in",
                                   self.file("it.sig", base64.b64decode(raw)), "-out", self.work.file("it.bin"))
                    with open(self.work.file("it.bin"), "rb") as recovered:
                        self.assertTrue(recovered.read().endswith(digest))

                document = b"%PDF-1.7 " + label.encode() + b"\n%%EOF\n"
                pdf = self.file("doc.pdf", document)
                answer = self.host.request({"action": "PdfSignFromToken",
                                            "hash": base64.b64encode(hashlib.sha256(document).digest()).decode(),
                                            "certThumbPrint": thumbprint(self.token.pem(label)), "nonce": "pdf"})
                self.assertEqual(answer["status_cd"], 1, answer)
                self.verify_cms(base64.b64decode(answer["result"]), label, pdf)

                auth = self.choose({"action": "SignAuthToken", "authToken": "auth " + label,
                                    "hashAlgorithm": "sha512", "nonce": "auth"}, label)
                out = pvhost.openssl("dgst", "-sha512", "-verify", pub, "-signature",
                                     self.file("auth.sig", base64.b64decode(auth)),
                                     self.file("auth.txt", ("auth " + label).encode()))
                self.assertIn("Verified OK", out)

    def test_window_opens_on_the_first_valid_certificate_and_shows_markup_as_text(self):
        window = self.open_window({"action": "GetSelCertFromToken", "nonce": "first"})
        path = self.desktop.screenshot(self.artifact("real-layout.png"), window, margin=4)
        rows = self.rows()
        self.assertNotIn("ca-signer", rows, "a CA certificate that may also sign is not offered")
        self.assertNotIn("encrypt", rows, "an encryption-only certificate is not offered")
        self.assertNotIn("sub-ca", rows)
        self.desktop.key(window, "Return")
        record = json.loads(self.host.read_answer()["result"])
        first_valid = next(label for label in rows if label not in OUT_OF_DATE)
        self.assertEqual(self.labels[record["CertThumbPrint"]], first_valid,
                         "Enter signs with the first certificate valid now; the rows are %r, the "
                         "picture %s" % (rows, path))

        window = self.open_window({"action": "GetSelCertFromToken", "nonce": "markup"})
        self.desktop.key(window, "Home", *(["Down"] * rows.index("markup")), "Return")
        record = json.loads(self.host.read_answer()["result"])
        self.assertEqual(record["SelCertSubject"], "CN=Ravi <b>Kumar</b> & Sons, O=Kumar & Co. <Accounts>",
                         "the record keeps the exact text")
        self.assertEqual(record["CKA_IDHex"], self.token.certs["markup"]["cka_id_hex"])
        # The window opens again on the row chosen last, shown as the picture has it.
        window = self.open_window({"action": "GetSelCertFromToken", "nonce": "again"})
        self.desktop.screenshot(self.artifact("real-layout-markup.png"), window, margin=4)
        self.desktop.key(window, "Return")
        self.assertEqual(json.loads(self.host.read_answer()["result"])["CertThumbPrint"], record["CertThumbPrint"])


if __name__ == "__main__":
    unittest.main()
