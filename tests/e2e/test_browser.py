"""The whole chain in Chromium (browserflow.py has the flow).

Chromium reads the user's native messaging manifests from NativeMessagingHosts in its user
data folder, so the test gives it ~/.config/chromium of the fresh HOME, where the installer
writes the manifest for --user. The extension is the build's Chromium variant, loaded unpacked.
"""

import os
import shutil

import browserflow
import pvhost

# The id that the key in the extension's manifest gives it.
EXTENSION_ID = "pfgphapehlilnjbbedjljjegbmdecjad"


class Chromium(browserflow.Browser):
    """Chromium with a fresh profile in HOME/.config/chromium and the reference extension as its
    only extension."""

    NAME = "chromium"
    EXECUTABLE = shutil.which("chromium")
    USER_MANIFEST = ".config/chromium/NativeMessagingHosts/com.penvault.signer.json"
    ALLOWED = "allowed_origins"

    @staticmethod
    def extension_id():
        return "chrome-extension://%s/" % EXTENSION_ID

    def args(self, url):
        profile = os.path.join(self.home, ".config", "chromium")
        extension = browserflow.extension_build("chromium")
        args = [self.EXECUTABLE, "--user-data-dir=" + profile, "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--password-store=basic",
                "--disable-dev-shm-usage", "--load-extension=" + extension,
                "--disable-extensions-except=" + extension]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        return args + [url]


class ChromiumTest(browserflow.BrowserFlow, pvhost.HostTestCase):
    BROWSER = Chromium
    OTHER_EXTENSION = ("--chromium-extension", "abcdefghijklmnopabcdefghijklmnop")


if __name__ == "__main__":
    pvhost.main()
