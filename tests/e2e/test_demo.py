"""The README's first command as a new user runs it: the demo token made afresh, the host
started through the launcher, the window answered, and every signature checked by openssl."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pvhost

SIGNATURES = ("GSTReturnSign", "PdfSignFromToken", "ITReturnSign", "SignAuthToken")


class DemoTest(unittest.TestCase):
    def test_demo_verifies_every_signature(self):
        folder = tempfile.mkdtemp(prefix="pv-demo-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        source = pvhost.source_dir()
        token = os.path.join(folder, "token")
        subprocess.run([os.path.join(source, "scripts", "make-demo-token.sh"), token], check=True,
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        # No display of the user's: the demo starts its own desktop and answers the window.
        env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
        result = subprocess.run([sys.executable, os.path.join(source, "tools", "demo.py"), "--auto",
                                 "--token", token, "--workdir", os.path.join(folder, "work"),
                                 "--host", pvhost.host_binary(), "--check", pvhost.check_binary()],
                                capture_output=True, text=True, timeout=300, env=env,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        verdicts = re.findall(r"^ +(\w+) \(.*\) +(VERIFIED|FAILED) ", result.stdout, re.MULTILINE)
        self.assertEqual(verdicts, [(name, "VERIFIED") for name in SIGNATURES], result.stdout)
        self.assertTrue(os.path.isfile(os.path.join(folder, "window.png")), "the window's picture")


if __name__ == "__main__":
    unittest.main(verbosity=2)
