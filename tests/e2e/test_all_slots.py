"""Two SoftHSM tokens with "AllSlots": true, end to end: the real host's window offers the
certificates of both, each card naming its token, and a certificate of each is chosen with the
keyboard and signed with that token's own PIN, checked by openssl."""

import base64
import json
import os
import subprocess
import time

import pvhost
import softhsm

SECOND_LABEL = "Second token"
SECOND_PIN = "246810"
SECOND_NAME = "Meera Iyer"


def run(*command, env=None):
    result = subprocess.run(list(command), env=env, capture_output=True, text=True, timeout=120,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise pvhost.HarnessError("%s failed: %s" % (command[0], result.stdout + result.stderr))


class AllSlotsWindowTest(softhsm.TokenHostTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.token.dir, "second")
        os.makedirs(folder)
        key, pem, der = (os.path.join(folder, name) for name in ("key.pem", "cert.pem", "cert.der"))
        pvhost.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
                       "-days", "365", "-subj", "/CN=" + SECOND_NAME,
                       "-addext", "keyUsage=critical,digitalSignature,nonRepudiation",
                       "-addext", "basicConstraints=critical,CA:FALSE")
        pvhost.openssl("x509", "-in", pem, "-outform", "DER", "-out", der)
        env = dict(os.environ, **cls.token.env())
        run("softhsm2-util", "--init-token", "--free", "--label", SECOND_LABEL, "--pin", SECOND_PIN,
            "--so-pin", "12345678", env=env)
        # The same key identifier as the demo signer's, as two makers' tools may well write.
        for path, kind in ((der, "cert"), (key, "privkey")):
            run("pkcs11-tool", "--module", softhsm.MODULE, "--token-label", SECOND_LABEL, "--login",
                "--pin", SECOND_PIN, "--write-object", path, "--type", kind,
                "--id", b"signer\0".hex(), "--label", "signer", env=env)
        cls.second_pem = pem

    def setUp(self):
        self.work = self.make_workdir(settings={"AppLogLevel": 1, "AllSlots": True}, driver=softhsm.MODULE)
        self.host = self.start_host(self.work, env=self.token.env())

    def choose(self, request, *keys):
        window = self.open_window(request)
        self.desktop.key(window, *keys)
        return window

    def verify_auth_signature(self, answer, text, pem):
        self.assertEqual(answer["status_cd"], 1, answer)
        signature = self.work.file("auth.sig")
        with open(signature, "wb") as out:
            out.write(base64.b64decode(answer["result"]))
        public = self.work.file("pub.pem")
        pvhost.openssl("x509", "-in", pem, "-pubkey", "-noout", "-out", public)
        pvhost.openssl("dgst", "-sha256", "-verify", public, "-signature", signature,
                       self.work.write("auth.txt", text))

    def test_both_tokens_cards_and_a_signature_from_each(self):
        window = self.open_window({"action": "GetSelCertFromToken", "nonce": "look"})
        self.desktop.screenshot(self.artifact("all-slots.png"), window, margin=20)
        self.desktop.key(window, "End", "Return")
        last = json.loads(self.host.read_answer()["result"])
        self.desktop.wait_until_hidden(window)
        # Which token is listed first is SoftHSM's order: the first and the last card tell.
        window = self.choose({"action": "GetSelCertFromToken", "nonce": "first"}, "Home", "Return")
        first = json.loads(self.host.read_answer()["result"])
        self.desktop.wait_until_hidden(window)
        subjects = {first["SelCertSubject"], last["SelCertSubject"]}
        self.assertIn("CN=" + SECOND_NAME, subjects)
        self.assertEqual(first["CKA_ID"] if first["SelCertSubject"] == "CN=" + SECOND_NAME else last["CKA_ID"],
                         "signer")

        pems = {"CN=" + SECOND_NAME: self.second_pem}
        pins = {"CN=" + SECOND_NAME: SECOND_PIN}
        for end, record in (("End", last), ("Home", first)):
            subject = record["SelCertSubject"]
            pem = pems.get(subject) or next(c["cert_pem"] for c in self.token.certs.values()
                                            if c["cka_id"] == record["CKA_ID"])
            text = "sign with " + subject
            self.choose({"action": "SignAuthToken", "authToken": text, "hashAlgorithm": "SHA256",
                         "nonce": end}, end, "Return")
            self.enter_pin(pins.get(subject, softhsm.PIN))
            self.verify_auth_signature(self.host.read_answer(), text, pem)
        self.assertEqual(self.work.log_texts().count("0 Items in Certificate List. Loading List..."), 1)


if __name__ == "__main__":
    pvhost.main()
