#!/usr/bin/env python3
"""Runs the host against the demo SoftHSM token as a browser would, asks for a certificate and
a signature of each kind, and checks every signature with the openssl command line.

    demo.py --token DIR --workdir DIR [--auto]

Without --auto (and with a desktop), you answer the window and the PIN dialog yourself. With
--auto, or when there is no display, the demo runs on a private X server and answers them
itself, and saves a picture of the window as demo/window.png.
"""
import argparse
import base64
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
os.environ.setdefault("PV_SOURCE_DIR", str(REPO))
import pvhost  # noqa: E402

WAIT_FOR_PERSON = 600.0


def say(text):
    print(text, flush=True)


def openssl(*args):
    result = subprocess.run(["openssl", *args], capture_output=True, text=True)
    return result.returncode, (result.stdout + result.stderr).strip()


class Robot:
    """Answers the selection window and the PIN dialog, as the person at the desktop would;
    `log` is the host's log file, which tells when the window takes a choice."""

    def __init__(self, desktop, pin, screenshot, log):
        self.desktop, self.pin, self.screenshot, self.log = desktop, pin, screenshot, log
        # The log of an earlier run may be there already.
        self.loads_before = self.loads()

    def loads(self):
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        return text.count(" items Loaded in Certificate List.")

    def choose(self, moves_down=0):
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        # Logged once the cards are in and a row is selected; the window shows them again for
        # the next request without reading the token.
        pvhost.wait_until(lambda: self.loads() > self.loads_before, pvhost.WINDOW_TIMEOUT,
                          "the certificates")
        if self.screenshot and not self.screenshot.exists():
            self.desktop.screenshot(str(self.screenshot), window, margin=30)
        self.desktop.key(window, *(["Down"] * moves_down), "Return")

    def enter_pin(self):
        dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
        self.desktop.activate(dialog)
        pvhost.wait_until(lambda: self.desktop.active_window() == dialog, pvhost.WINDOW_TIMEOUT,
                          "the PIN dialog to take the keyboard")
        self.desktop.type_text(dialog, self.pin)
        self.desktop.key(dialog, "Return")


class Demo:
    def __init__(self, host, robot, token, out):
        self.host, self.robot, self.token, self.out = host, robot, token, out
        self.pin_entered = False

    def ask(self, request, moves_down=0, window=True):
        say("\n> " + json.dumps(request)[:160])
        self.host.send(request)
        helpers = []
        if self.robot:
            if window:
                helpers.append(threading.Thread(target=self.robot.choose, args=(moves_down,)))
            if not self.pin_entered and request["action"] != "GetSelCertFromToken":
                helpers.append(threading.Thread(target=self.robot.enter_pin))
                self.pin_entered = True
            for helper in helpers:
                helper.start()
        answer = self.host.read_answer(timeout=WAIT_FOR_PERSON)
        # The host may answer while the robot's key is still going down and up.
        for helper in helpers:
            helper.join()
        say("< " + json.dumps(answer)[:300] + (" ..." if len(json.dumps(answer)) > 300 else ""))
        if answer["status_cd"] != 1:
            raise SystemExit("demo: the host answered with a failure: " + answer["result"])
        return answer["result"]

    def write(self, name, data):
        path = self.out / name
        path.write_bytes(data)
        return str(path)

    def pick_signer(self):
        """Asks for a certificate until the demo signer (Asha Verma) is the one selected."""
        for moves in range(4):
            record = json.loads(self.ask({"action": "GetSelCertFromToken", "nonce": "cert"},
                                         moves_down=1 if moves else 0))
            if record["CKA_ID"] == "signer" or not self.robot:
                return record
        raise SystemExit("demo: the signer's certificate was not offered")

    def run(self):
        record = self.pick_signer()
        say("  chosen: " + record["SelCertSubject"] + "  thumbprint " + record["CertThumbPrint"])
        cert = self.write("signer.der", base64.b64decode(record["Cert"]))
        pub = str(self.out / "signer-pub.pem")
        openssl("x509", "-inform", "DER", "-in", cert, "-pubkey", "-noout", "-out", pub)
        ca = str(self.token / "certs" / "ca.pem")
        results = []

        text = "GSTR-3B 27AAPFU0939F1ZV 112026 tax 18450.00"
        cms = self.write("gst.p7m", base64.b64decode(self.ask(
            {"action": "GSTReturnSign", "hash": text, "hashAlgorithm": "SHA-256", "nonce": "gst"})))
        code, said = openssl("cms", "-verify", "-inform", "DER", "-in", cms, "-CAfile", ca,
                             "-out", str(self.out / "gst.txt"))
        ok = code == 0 and (self.out / "gst.txt").read_text() == text
        results.append(("GSTReturnSign (CMS with the text)", ok, said))

        document = b"%PDF-1.7\n% a demo document\n%%EOF\n"
        pdf = self.write("document.pdf", document)
        digest = base64.b64encode(hashlib.sha256(document).digest()).decode()
        p7s = self.write("document.p7s", base64.b64decode(self.ask(
            {"action": "PdfSignFromToken", "hash": digest, "certThumbPrint": record["CertThumbPrint"],
             "hashAlgorithm": "SHA256", "nonce": "pdf"}, window=False)))
        code, said = openssl("cms", "-verify", "-inform", "DER", "-in", p7s, "-binary", "-content",
                             pdf, "-CAfile", ca, "-out", os.devnull)
        results.append(("PdfSignFromToken (detached PKCS#7)", code == 0, said))

        itr = hashlib.sha256(b"ITR-1 AY 2026-27").digest()
        sig = self.write("itr.sig", base64.b64decode(self.ask(
            {"action": "ITReturnSign", "hash": base64.b64encode(itr).decode(), "PAN": "ABCDE1234F",
             "hashAlgorithm": "SHA256", "nonce": "itr"})))
        recovered = str(self.out / "itr.digestinfo")
        code, said = openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-in", sig,
                             "-out", recovered)
        ok = code == 0 and pathlib.Path(recovered).read_bytes().endswith(itr)
        results.append(("ITReturnSign (RSA over the DigestInfo)", ok,
                        said or "recovered DigestInfo " + pathlib.Path(recovered).read_bytes().hex()))

        auth = "login-challenge-8d41e2"
        auth_file = self.write("auth.txt", auth.encode())
        sig = self.write("auth.sig", base64.b64decode(self.ask(
            {"action": "SignAuthToken", "authToken": auth, "hashAlgorithm": "SHA256", "nonce": "auth"})))
        code, said = openssl("dgst", "-sha256", "-verify", pub, "-signature", sig, auth_file)
        results.append(("SignAuthToken (RSA over the text)", code == 0, said))

        say("\nWhat openssl says about each signature:")
        for name, ok, said in results:
            say("  %-42s %s  (%s)" % (name, "VERIFIED" if ok else "FAILED", said.splitlines()[0] if said else ""))
        return all(ok for _, ok, _ in results)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--token", required=True, help="the folder made by make-demo-token.sh")
    parser.add_argument("--workdir", required=True,
                        help="the user data folder; the host works in its folder penvault")
    parser.add_argument("--host", default=str(REPO / "build" / "bin" / "PVSignerExtHost"))
    parser.add_argument("--check", default=str(REPO / "build" / "bin" / "penvault-check"))
    parser.add_argument("--auto", action="store_true", help="answer the window and PIN dialog automatically")
    args = parser.parse_args()
    # The host starts through the launcher, as a browser starts it: the launcher beside the
    # programs under test, and the working folder the launcher makes its own.
    os.environ.update(PV_HOST=args.host, PV_CHECK=args.check, PV_SOURCE_DIR=str(REPO))

    token = pathlib.Path(args.token).resolve()
    data_home = pathlib.Path(args.workdir).resolve()
    work = data_home / "penvault"
    work.mkdir(mode=0o700, parents=True, exist_ok=True)
    work.chmod(0o700)
    # At the debug level the log says when the window's cards are in, which the robot waits for.
    (work / "PVHostSettings.json").write_text(json.dumps(
        {"AppLogLevel": 1, "TokenDriverFullPath": "/usr/lib/softhsm/libsofthsm2.so"}))
    shutil.copy(REPO / "assets" / "PVLogo.png", work / "PVLogo.png")
    pin = os.environ.get("PV_DEMO_PIN", "123456")
    env = {"SOFTHSM2_CONF": str(token / "softhsm2.conf")}
    out = pathlib.Path(tempfile.mkdtemp(prefix="pv-demo-"))

    auto = args.auto or not os.environ.get("DISPLAY")
    desktop = pvhost.Desktop() if auto else None
    try:
        if auto:
            say("No display in use: running on a private X server and answering the window myself.")
            robot = Robot(desktop, pin, token.parent / "window.png", work / "PVSignerExtHostLog.txt")
            host = pvhost.Host(desktop, _Work(data_home), env=env)
        else:
            say("The host's window will ask you to pick a certificate: choose 'Asha Verma' and press OK.")
            say("When it asks for the token PIN, type %s." % pin)
            robot = None
            host = pvhost.Host(_CurrentDisplay(out), _Work(data_home), env=env)
        ok = Demo(host, robot, token, out).run()
        host.process.stdin.close()
        host.process.wait(timeout=20)
        if auto:
            say("\nA picture of the selection window: %s" % (token.parent / "window.png"))
        say("The host's log: %s" % (work / "PVSignerExtHostLog.txt"))
        return 0 if ok else 1
    finally:
        if desktop:
            desktop.close()


class _Work:
    """The working folder in the shape the host driver expects: the launcher's folder for the
    user data folder `data_home`."""

    def __init__(self, data_home):
        self.data_home = str(data_home)
        self.path = os.path.join(self.data_home, "penvault")
        self.mock_config_path = os.devnull

    def file(self, name):
        return os.path.join(self.path, name)


class _CurrentDisplay:
    """The user's own display, with the launcher laid out in `folder`."""

    def __init__(self, folder):
        self.folder = folder

    def launcher(self):
        return pvhost.launcher_in(os.path.join(self.folder, "lib"))

    def env(self, extra=None):
        env = dict(os.environ)
        env.update(extra or {})
        return env


if __name__ == "__main__":
    sys.exit(main())
