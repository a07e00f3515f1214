"""The whole chain in Firefox ESR (browserflow.py has the flow).

Firefox reads the user's native messaging manifests from ~/.mozilla/native-messaging-hosts of
the fresh HOME, where the installer writes the manifest for --user. The profile is made new for
each browser: the build's Firefox variant of the extension lies in its extensions folder as
<add-on id>.xpi, which Firefox installs at start-up, and user.js allows the unsigned add-on
there and turns off everything that would go to the network or stand between the start and the
page (updates, telemetry, first-run and what's-new pages, default-browser question).
"""

import json
import os
import shutil
import zipfile

import browserflow
import pvhost

PREFERENCES = {
    # The add-on: unsigned, in the profile's folder, enabled without asking.
    "xpinstall.signatures.required": False,
    "extensions.autoDisableScopes": 0,
    "extensions.enabledScopes": 15,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    # Start straight on the page.
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "startup.homepage_welcome_url": "",
    "startup.homepage_welcome_url.additional": "",
    "datareporting.policy.firstRunURL": "",
    "trailhead.firstrun.didSeeAboutWelcome": True,
    "browser.startup.page": 0,
    "browser.sessionstore.resume_from_crash": False,
    "browser.tabs.warnOnClose": False,
    "toolkit.startup.max_resumed_crashes": -1,
    # Nothing to the network but the test's own server.
    "app.update.auto": False,
    "app.update.disabledForTesting": True,
    "app.normandy.enabled": False,
    "app.shield.optoutstudies.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.archive.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.newtabpage.activity-stream.feeds.system.topstories": False,
    "browser.newtabpage.activity-stream.feeds.snippets": False,
    "browser.discovery.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "browser.search.update": False,
    "browser.region.update.enabled": False,
    "browser.region.network.url": "",
    "browser.translations.enable": False,
    "captivedetect.canonicalURL": "",
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.http.speculative-parallel-limit": 0,
    "media.gmp-manager.url": "",
    "media.gmp-provider.enabled": False,
    "services.settings.server": "",
}


def addon_id():
    with zipfile.ZipFile(xpi()) as archive:
        manifest = json.loads(archive.read("manifest.json"))
    return manifest["browser_specific_settings"]["gecko"]["id"]


def xpi():
    return browserflow.extension_build("firefox") + ".xpi"


class Firefox(browserflow.Browser):
    """Firefox ESR with a fresh profile in HOME/firefox-profile and the reference extension as
    its only add-on."""

    NAME = "firefox"
    EXECUTABLE = shutil.which("firefox-esr")
    USER_MANIFEST = ".mozilla/native-messaging-hosts/com.penvault.signer.json"
    ALLOWED = "allowed_extensions"

    @staticmethod
    def extension_id():
        return addon_id()

    def __init__(self, desktop, home, env):
        super().__init__(desktop, home, env)
        # A crash would otherwise wait for the crash reporter's window instead of ending.
        self.env["MOZ_CRASHREPORTER_DISABLE"] = "1"
        self.profile = os.path.join(home, "firefox-profile")
        extensions = os.path.join(self.profile, "extensions")
        os.makedirs(extensions)
        shutil.copyfile(xpi(), os.path.join(extensions, addon_id() + ".xpi"))
        with open(os.path.join(self.profile, "user.js"), "w") as prefs:
            for name, value in PREFERENCES.items():
                prefs.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))

    def args(self, url):
        # While this profile's Firefox runs, the same command opens the page in it.
        return [self.EXECUTABLE, "--profile", self.profile, url]


class FirefoxTest(browserflow.BrowserFlow, pvhost.HostTestCase):
    BROWSER = Firefox
    OTHER_EXTENSION = ("--firefox-extension", "other@penvault.example")


if __name__ == "__main__":
    pvhost.main()
