"""A fresh SoftHSM2 demo token for end-to-end tests, made by scripts/make-demo-token.sh."""

import json
import os
import shutil
import subprocess
import tempfile

import pvhost

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "123456"


class DemoToken:
    def __init__(self, real=False):
        """real: the layout of issued tokens (make-demo-token.sh --real)."""
        self.dir = tempfile.mkdtemp(prefix="pv-token-")
        script = os.path.join(pvhost.source_dir(), "scripts", "make-demo-token.sh")
        result = subprocess.run([script] + (["--real"] if real else []) + [self.dir, PIN], capture_output=True, text=True, timeout=120,
                                stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise pvhost.HarnessError("make-demo-token.sh failed: " + result.stderr)
        with open(os.path.join(self.dir, "token.json")) as description:
            self.certs = {entry["label"]: entry for entry in json.load(description)["certificates"]}

    def env(self):
        return {"SOFTHSM2_CONF": os.path.join(self.dir, "softhsm2.conf")}

    def pem(self, label):
        return self.certs[label]["cert_pem"]

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class TokenHostTestCase(pvhost.HostTestCase):
    """One demo token and desktop for the test file; a fresh host per test, at log level DEBUG."""

    REAL_LAYOUT = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = DemoToken(cls.REAL_LAYOUT)

    @classmethod
    def tearDownClass(cls):
        cls.token.remove()
        super().tearDownClass()

    def setUp(self):
        self.work = self.make_workdir(settings={"AppLogLevel": 1}, driver=MODULE)
        self.host = self.start_host(self.work, env=self.token.env())

    def open_window(self, request):
        """Sends the request and waits until the window shows the loaded cards."""
        self.host.send(request)
        window = self.desktop.wait_for_window(pvhost.MAIN_WINDOW)
        pvhost.wait_until(
            lambda: any(t.endswith(" items Loaded in Certificate List.") for t in self.work.log_texts()),
            pvhost.ANSWER_TIMEOUT, "the cards to load")
        # Keys and clicks count once the window offers the cards for choosing.
        self.work.wait_for_log("Waiting for Certificate Selection")
        return window

    def enter_pin(self, pin=PIN):
        """Types `pin` into the PIN dialog once its field has the focus and presses Return;
        returns the dialog's window."""
        dialog = self.desktop.wait_for_window(pvhost.PIN_DIALOG_TITLE)
        self.read_window(pvhost.PIN_DIALOG_TITLE, "the PIN dialog with its field focused",
                         lambda node: any(field["role"] == "password text" and "focused" in field["states"]
                                          for field in pvhost.walk_tree([node])))
        self.desktop.type_text(dialog, pin)
        self.desktop.key(dialog, "Return")
        return dialog
