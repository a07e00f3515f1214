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
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pv-token-")
        script = os.path.join(pvhost.source_dir(), "scripts", "make-demo-token.sh")
        result = subprocess.run([script, self.dir, PIN], capture_output=True, text=True, timeout=120,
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
