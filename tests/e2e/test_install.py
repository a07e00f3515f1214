"""scripts/install-host.sh, the launcher it installs and the Debian package that CPack builds.

The installer runs against a temporary HOME (--user) and a temporary root (--system --root), so
nothing outside them changes; each test compares the whole tree before and after. The launcher
runs with a stand-in host that echoes its input and records its arguments and working folder,
and the package's launcher with the real host on a private desktop.
"""

import atexit
import base64
import glob
import hashlib
import json
import os
import pwd
import re
import select
import shutil
import stat
import struct
import subprocess
import tempfile
import time
import types
import unittest

import pvhost
import softhsm

HOST_NAME = "com.penvault.signer"
MANIFEST = HOST_NAME + ".json"
CHROMIUM_ID = "pfgphapehlilnjbbedjljjegbmdecjad"
FIREFOX_ID = "signer@penvault.example"
OTHER_CHROMIUM_ID = "abcdefghijklmnopabcdefghijklmnop"
# A user id that no test account has: the owner of files that are not the user's.
OTHER_UID = 4242
# How long the launcher looks for a module at most, in seconds.
SEARCH_LIMIT = 6.0

USER_MANIFEST_DIRS = {
    "chromium": ".config/chromium/NativeMessagingHosts",
    "chrome": ".config/google-chrome/NativeMessagingHosts",
    "brave": ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "edge": ".config/microsoft-edge/NativeMessagingHosts",
    "firefox": ".mozilla/native-messaging-hosts",
}
# Brave reads Google Chrome's system-wide folder.
SYSTEM_MANIFEST_DIRS = {
    "chromium": "/etc/chromium/native-messaging-hosts",
    "chrome": "/etc/opt/chrome/native-messaging-hosts",
    "edge": "/etc/opt/edge/native-messaging-hosts",
    "firefox": "/usr/lib/mozilla/native-messaging-hosts",
}

# Stands in for the host: records its arguments and working folder, then echoes its input.
FAKE_HOST = """#!/bin/sh
{ echo "$#"; pwd -P; } >"$FAKE_HOST_RECORD"
exec cat
"""


def installer():
    return os.path.join(pvhost.source_dir(), "scripts", "install-host.sh")


def snapshot(root):
    """Every folder and file below `root`, files with their content's digest."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            tree[os.path.relpath(os.path.join(folder, name), root)] = "dir"
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as data:
                tree[os.path.relpath(path, root)] = hashlib.sha256(data.read()).hexdigest()
    return tree


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def family(browser):
    return "firefox" if browser == "firefox" else "chromium"


# The programs a per-user install looks for, one per browser, and the tools the installer needs.
BROWSER_PROGRAMS = {"chromium": "chromium", "chrome": "google-chrome", "brave": "brave-browser",
                    "edge": "microsoft-edge", "firefox": "firefox-esr"}
INSTALLER_TOOLS = ("bash", "cat", "chmod", "cut", "dirname", "id", "mkdir", "mv", "realpath", "rm", "rmdir",
                   "sed", "sha256sum")


def program_folder(names, tools=()):
    """A folder for PATH with a stand-in program for each of `names` and links to `tools`."""
    folder = tempfile.mkdtemp(prefix="pv-bin-")
    for name in names:
        write(os.path.join(folder, name), "#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(folder, name), 0o755)
    for tool in tools:
        os.symlink(shutil.which(tool), os.path.join(folder, tool))
    return folder


_browsers = []


def every_browser():
    """A folder for PATH in which every browser counts as installed, made once for the file."""
    if not _browsers:
        _browsers.append(program_folder(BROWSER_PROGRAMS.values()))
        atexit.register(shutil.rmtree, _browsers[0], True)
    return _browsers[0]


class InstallerCase(unittest.TestCase):
    def setUp(self):
        self.new_home()

    def new_home(self):
        self.home = tempfile.mkdtemp(prefix="pv-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def run_installer(self, *args, env=None, home=None):
        environment = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME")}
        environment["HOME"] = home or self.home
        # Every browser counts as installed unless a test says otherwise.
        environment["PATH"] = every_browser() + os.pathsep + environment.get("PATH", "")
        environment.update(env or {})
        return subprocess.run([installer()] + list(args), env=environment, capture_output=True, text=True,
                              timeout=pvhost.TOOL_TIMEOUT, stdin=subprocess.DEVNULL)

    def install(self, *args, **kwargs):
        result = self.run_installer(*args, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def assert_manifest(self, path, browser_family, launcher, root="", chromium=(CHROMIUM_ID,),
                        firefox=(FIREFOX_ID,)):
        with open(path) as text:
            manifest = json.load(text)
        allowed = ("allowed_origins" if browser_family == "chromium" else "allowed_extensions")
        self.assertEqual(set(manifest), {"name", "description", "path", "type", allowed})
        self.assertEqual(manifest["name"], HOST_NAME)
        self.assertEqual(manifest["type"], "stdio")
        self.assertEqual(manifest["path"], launcher)
        self.assertTrue(os.path.isabs(manifest["path"]))
        self.assertTrue(os.access(root + manifest["path"], os.X_OK), root + manifest["path"])
        if browser_family == "chromium":
            self.assertEqual(manifest[allowed], ["chrome-extension://%s/" % i for i in chromium])
        else:
            self.assertEqual(manifest[allowed], list(firefox))


class InstallerTest(InstallerCase):
    def test_user_install_writes_each_browsers_manifest_and_uninstall_restores_home(self):
        # A HOME in use: a Chromium profile, another host's manifest, a Firefox profile list.
        write(os.path.join(self.home, ".config/chromium/Default/Preferences"), "{}")
        write(os.path.join(self.home, ".config/chromium/NativeMessagingHosts/org.other.host.json"), "{}")
        write(os.path.join(self.home, ".mozilla/firefox/profiles.ini"), "[General]\n")
        before = snapshot(self.home)

        self.install("--user", "--host-binary", pvhost.host_binary())
        libdir = os.path.join(self.home, ".local/lib/penvault")
        launcher = os.path.join(libdir, "penvault-host")
        for browser, folder in USER_MANIFEST_DIRS.items():
            with self.subTest(browser=browser):
                self.assert_manifest(os.path.join(self.home, folder, MANIFEST), family(browser), launcher)
        installed = {
            "PVSignerExtHost": pvhost.host_binary(),
            "penvault-host": os.path.join(pvhost.source_dir(), "packaging", "penvault-host"),
            "PVLogo.png": pvhost.logo_file(),
            "PVHostSettings.json": os.path.join(pvhost.source_dir(), "packaging", "PVHostSettings.json"),
            "pkcs11-modules.list": os.path.join(pvhost.source_dir(), "packaging", "pkcs11-modules.list"),
        }
        for name, source in installed.items():
            with open(os.path.join(libdir, name), "rb") as copy, open(source, "rb") as original:
                self.assertEqual(copy.read(), original.read(), name)
        for name in ("PVSignerExtHost", "penvault-host"):
            self.assertTrue(os.access(os.path.join(libdir, name), os.X_OK), name)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local/share/penvault")),
                         "the user's working folder is the launcher's to make")

        self.install("--user", "--uninstall")
        self.assertEqual(snapshot(self.home), before)

    def test_user_install_follows_xdg_config_home(self):
        config = os.path.join(self.home, "settings")
        env = {"XDG_CONFIG_HOME": config}
        self.install("--user", "--host-binary", pvhost.host_binary(), env=env)
        launcher = os.path.join(self.home, ".local/lib/penvault/penvault-host")
        for browser, folder in USER_MANIFEST_DIRS.items():
            with self.subTest(browser=browser):
                base = self.home if browser == "firefox" else config
                folder = folder if browser == "firefox" else folder[len(".config/"):]
                self.assert_manifest(os.path.join(base, folder, MANIFEST), family(browser), launcher)
        self.install("--user", "--uninstall", env=env)
        self.assertEqual(snapshot(self.home), {})

    def test_system_install_below_a_root(self):
        cases = [
            ("default prefix", [], "/usr/local"),
            ("own prefix", ["--prefix", "/opt/penvault"], "/opt/penvault"),
        ]
        for name, args, prefix in cases:
            with self.subTest(name):
                root = tempfile.mkdtemp(prefix="pv-root-")
                self.addCleanup(shutil.rmtree, root, True)
                self.install("--system", "--root", root, "--host-binary", pvhost.host_binary(), *args)
                launcher = prefix + "/lib/penvault/penvault-host"
                written = sorted(os.path.relpath(p, root) for p in glob.glob(root + "/**/" + MANIFEST,
                                                                             recursive=True))
                self.assertEqual(written, sorted(d[1:] + "/" + MANIFEST for d in SYSTEM_MANIFEST_DIRS.values()))
                for browser, folder in SYSTEM_MANIFEST_DIRS.items():
                    self.assert_manifest(root + folder + "/" + MANIFEST, family(browser), launcher, root=root)
                for name in ("PVLogo.png", "PVHostSettings.json", "pkcs11-modules.list"):
                    self.assertTrue(os.path.isfile(root + prefix + "/share/penvault/" + name), name)
                self.assertEqual(snapshot(self.home), {}, "a system install leaves HOME alone")
                self.install("--system", "--root", root, "--uninstall", *args)
                self.assertEqual(snapshot(root), {})

    def test_browser_selection(self):
        self.install("--user", "--host-binary", pvhost.host_binary(), "--browser", "brave",
                     "--browser", "firefox")
        written = sorted(path for path in snapshot(self.home) if path.endswith("/" + MANIFEST))
        self.assertEqual(written, sorted(USER_MANIFEST_DIRS[b] + "/" + MANIFEST for b in ("brave", "firefox")))
        result = self.run_installer("--user", "--browser", "opera")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("unknown browser", result.stderr)

    def test_wildcards_and_malformed_ids_are_refused_and_nothing_is_written(self):
        conf = os.path.join(self.home, "extensions.conf")
        cases = [
            # (name, file text, environment, arguments, words of the message)
            ("wildcard in the file", "chromium = *\n", {}, [], "wildcard"),
            ("wildcard origin in the file", "chromium = chrome-extension://*/\n", {}, [], "wildcard"),
            ("Firefox wildcard in the file", "firefox = *\n", {}, [], "wildcard"),
            ("wildcard argument", None, {}, ["--chromium-extension", "*"], "wildcard"),
            ("Firefox wildcard argument", None, {}, ["--firefox-extension", "*@penvault.example"], "wildcard"),
            ("upper-case id", None, {}, ["--chromium-extension", CHROMIUM_ID.upper()], "not a Chromium"),
            ("id one letter short", None, {}, ["--chromium-extension", CHROMIUM_ID[:-1]], "not a Chromium"),
            ("letter beyond p", None, {}, ["--chromium-extension", "q" * 32], "not a Chromium"),
            ("add-on id without a domain", None, {}, ["--firefox-extension", "signer"], "not a Firefox"),
            ("broken GUID", None, {}, ["--firefox-extension", "{1234-5678}"], "not a Firefox"),
            ("line without =", "chromium " + CHROMIUM_ID + "\n", {}, [], "expected"),
            ("unknown family", "opera = " + CHROMIUM_ID + "\n", {}, [], "unknown browser family"),
            ("nothing allowed", "# none\n", {}, [], "no extension is allowed"),
            ("an accented letter, whatever the locale", None, {"LC_ALL": "C.UTF-8"},
             ["--firefox-extension", "\u00e9@x"], "not a Firefox"),
        ]
        for name, text, env, args, message in cases:
            with self.subTest(name):
                extra = []
                if text is not None:
                    write(conf, text)
                    extra = ["--extensions", conf]
                before = snapshot(self.home)
                result = self.run_installer("--user", "--host-binary", pvhost.host_binary(), *extra, *args,
                                            env=env)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(snapshot(self.home), before, "a refused install writes nothing")

    def test_arguments_replace_the_file_and_the_environment_changes_nothing(self):
        guid = "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"
        cases = [
            # (name, environment, arguments, Chromium ids, Firefox ids)
            ("the file alone", {}, [], [CHROMIUM_ID], [FIREFOX_ID]),
            ("what the environment once replaced",
             {"PV_CHROMIUM_EXTENSIONS": OTHER_CHROMIUM_ID, "PV_FIREFOX_EXTENSIONS": ""}, [],
             [CHROMIUM_ID], [FIREFOX_ID]),
            ("arguments, one twice", {},
             ["--chromium-extension", CHROMIUM_ID, "--chromium-extension", OTHER_CHROMIUM_ID,
              "--chromium-extension", CHROMIUM_ID, "--firefox-extension", guid],
             [CHROMIUM_ID, OTHER_CHROMIUM_ID], [guid]),
        ]
        launcher = os.path.join(self.home, ".local/lib/penvault/penvault-host")
        for name, env, args, chromium, firefox in cases:
            with self.subTest(name):
                self.install("--user", "--host-binary", pvhost.host_binary(), *args, env=env)
                for browser, folder in USER_MANIFEST_DIRS.items():
                    self.assert_manifest(os.path.join(self.home, folder, MANIFEST), family(browser), launcher,
                                         chromium=chromium, firefox=firefox)
                self.install("--user", "--uninstall")
                self.assertEqual(snapshot(self.home), {})

    def test_each_refused_line_is_told_with_its_number_and_an_id_named_twice_is_written_once(self):
        conf = os.path.join(self.home, "extensions.conf")
        write(conf, "# ours\nchromium = %s\nfirefox = \u00e9@x\nchromium = *\n\nopera = %s\nchromium %s\n"
              "chromium = %s\n" % (CHROMIUM_ID, CHROMIUM_ID, CHROMIUM_ID, CHROMIUM_ID))
        # A locale in which [A-Za-z] takes in accented letters, where one can be made.
        env = {}
        locales = tempfile.mkdtemp(prefix="pv-locale-")
        self.addCleanup(shutil.rmtree, locales, True)
        if shutil.which("localedef") and subprocess.run(
                ["localedef", "-i", "en_US", "-f", "UTF-8", os.path.join(locales, "en_US.UTF-8")],
                capture_output=True, timeout=pvhost.TOOL_TIMEOUT).returncode == 0:
            env = {"LOCPATH": locales, "LC_ALL": "en_US.UTF-8"}
        before = snapshot(self.home)
        result = self.run_installer("--user", "--host-binary", pvhost.host_binary(), "--extensions", conf,
                                    "--name", "penvault-manifests", env=env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines(), [
            "penvault-manifests: %s:3: '\u00e9@x' is not a Firefox add-on id (name@domain or {GUID})" % conf,
            "penvault-manifests: %s:4: refusing the wildcard '*' for chromium: name each allowed extension" % conf,
            "penvault-manifests: %s:6: unknown browser family 'opera' (chromium or firefox)" % conf,
            "penvault-manifests: %s:7: expected 'chromium = ID' or 'firefox = ID'" % conf,
            "penvault-manifests: %s: 4 line(s) refused; nothing was written" % conf,
        ])
        self.assertEqual(snapshot(self.home), before)
        write(conf, "chromium = %s\nchromium = %s\nfirefox = %s\n" % (CHROMIUM_ID, CHROMIUM_ID, FIREFOX_ID))
        self.install("--user", "--host-binary", pvhost.host_binary(), "--extensions", conf,
                     "--allow-extension", CHROMIUM_ID, env=env)
        self.assert_manifest(os.path.join(self.home, USER_MANIFEST_DIRS["chromium"], MANIFEST), "chromium",
                             os.path.join(self.home, ".local/lib/penvault/penvault-host"))

    def test_penvault_manifests_tells_a_normal_user_to_use_sudo(self):
        script = os.path.join(os.path.dirname(os.path.dirname(pvhost.host_binary())), "packaging",
                              "penvault-manifests")
        command = ["sh", script]
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv is not installed")
            command = ["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID), "--clear-groups"] + command
        for args in ([], ["--remove"]):
            with self.subTest(args=args):
                result = subprocess.run(command + args, capture_output=True, text=True, timeout=pvhost.TOOL_TIMEOUT,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertEqual(result.stderr, "penvault-manifests: the manifests are in /etc and /usr, which only "
                                 "root may change: run it with sudo (sudo penvault-manifests%s)\n"
                                 % "".join(" " + a for a in args))

    def test_user_install_puts_penvault_check_on_path_when_local_bin_exists(self):
        libdir = os.path.join(self.home, ".local/lib/penvault")
        link = os.path.join(self.home, ".local/bin/penvault-check")
        self.install("--user", "--host-binary", pvhost.host_binary())
        self.assertFalse(os.path.lexists(link), "a folder for PATH was made")
        self.install("--user", "--uninstall")
        os.makedirs(os.path.dirname(link))
        before = snapshot(self.home)
        self.install("--user", "--host-binary", pvhost.host_binary())
        self.assertEqual(os.readlink(link), os.path.join(libdir, "penvault-check"))
        env = dict(os.environ, HOME=self.home, PATH=os.path.dirname(link) + os.pathsep + os.environ["PATH"])
        result = subprocess.run(["penvault-check", "--version"], env=env, capture_output=True, text=True,
                                timeout=pvhost.TOOL_TIMEOUT)
        self.assertEqual((result.returncode, result.stdout), (0, "penvault-check 1.0.0\n"))
        self.install("--user", "--host-binary", pvhost.host_binary())
        self.install("--user", "--uninstall")
        self.assertEqual(snapshot(self.home), before)

    def test_penvault_check_is_needed_beside_the_host(self):
        alone = tempfile.mkdtemp(prefix="pv-build-")
        self.addCleanup(shutil.rmtree, alone, True)
        shutil.copy(pvhost.host_binary(), alone)
        result = self.run_installer("--user", "--host-binary", os.path.join(alone, "PVSignerExtHost"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("no penvault-check beside", result.stderr)
        self.assertEqual(snapshot(self.home), {})

    def test_files_of_others_are_neither_replaced_nor_removed(self):
        chromium_manifest = os.path.join(self.home, USER_MANIFEST_DIRS["chromium"], MANIFEST)
        write(chromium_manifest, '{"name": "com.penvault.signer", "path": "/elsewhere"}')
        before = snapshot(self.home)
        result = self.run_installer("--user", "--host-binary", pvhost.host_binary())
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("was not written by this installer", result.stderr)
        self.assertEqual(snapshot(self.home), before, "nothing is written when one file is in the way")

        # Forced, the file is the installer's: replaced now, removed by the uninstall.
        self.install("--user", "--host-binary", pvhost.host_binary(), "--force")
        launcher = os.path.join(self.home, ".local/lib/penvault/penvault-host")
        self.assert_manifest(chromium_manifest, "chromium", launcher)

        # A manifest the user changed after the install survives the uninstall, named on stderr.
        firefox_manifest = os.path.join(self.home, USER_MANIFEST_DIRS["firefox"], MANIFEST)
        write(firefox_manifest, '{"edited": true}')
        result = self.install("--user", "--uninstall")
        self.assertIn(firefox_manifest, result.stderr)
        self.assertEqual(sorted(snapshot(self.home)),
                         [".config", ".config/chromium", ".config/chromium/NativeMessagingHosts",
                          ".mozilla", ".mozilla/native-messaging-hosts",
                          ".mozilla/native-messaging-hosts/" + MANIFEST])

    def test_install_over_an_earlier_one_replaces_it(self):
        self.install("--user", "--host-binary", pvhost.host_binary(), "--chromium-extension", OTHER_CHROMIUM_ID)
        self.install("--user", "--host-binary", pvhost.host_binary(), "--browser", "chromium")
        launcher = os.path.join(self.home, ".local/lib/penvault/penvault-host")
        self.assert_manifest(os.path.join(self.home, USER_MANIFEST_DIRS["chromium"], MANIFEST), "chromium",
                             launcher)
        for browser in ("chrome", "brave", "edge", "firefox"):
            self.assertFalse(os.path.exists(os.path.join(self.home, USER_MANIFEST_DIRS[browser], MANIFEST)),
                             "the earlier install's %s manifest stayed" % browser)
        self.install("--user", "--uninstall")
        self.assertEqual(snapshot(self.home), {})

    def test_refresh_writes_the_manifests_of_an_installed_launcher_from_the_ids_named_now(self):
        root = tempfile.mkdtemp(prefix="pv-root-")
        self.addCleanup(shutil.rmtree, root, True)
        record = "/var/lib/penvault/manifests-record"
        result = self.run_installer("--system", "--root", root, "--refresh")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("install the host first", result.stderr)

        launcher = root + "/usr/lib/penvault/penvault-host"
        write(launcher, "#!/bin/sh\n")
        os.chmod(launcher, 0o755)
        write(root + "/etc/chromium/policies/managed/site.json", "{}")
        before = snapshot(root)
        conf = root + "/etc/penvault/extensions.conf"
        write(conf, "chromium = %s\nfirefox = %s\n" % (CHROMIUM_ID, FIREFOX_ID))
        refresh = ("--system", "--root", root, "--prefix", "/usr", "--extensions", conf, "--record", record)
        result = self.install(*refresh, "--refresh")
        printed = sorted(result.stdout.split("\n")[:-1])
        self.assertEqual(printed, sorted(root + d + "/" + MANIFEST for d in SYSTEM_MANIFEST_DIRS.values()))
        for browser, folder in SYSTEM_MANIFEST_DIRS.items():
            self.assert_manifest(root + folder + "/" + MANIFEST, family(browser), "/usr/lib/penvault/penvault-host",
                                 root=root)
        self.assertTrue(os.path.isfile(root + record))

        # The administrator allows a portal's extension and takes Firefox's away.
        write(conf, "# our portal\nchromium = %s\nchromium = %s\n" % (CHROMIUM_ID, OTHER_CHROMIUM_ID))
        result = self.run_installer(*refresh, "--refresh")
        self.assertEqual(result.returncode, 0, result.stderr)
        for browser, folder in SYSTEM_MANIFEST_DIRS.items():
            path = root + folder + "/" + MANIFEST
            if browser == "firefox":
                self.assertFalse(os.path.exists(path), "the manifest of the last refresh stayed")
                self.assertFalse(os.path.exists(os.path.dirname(path)))
            else:
                self.assert_manifest(path, "chromium", "/usr/lib/penvault/penvault-host", root=root,
                                     chromium=(CHROMIUM_ID, OTHER_CHROMIUM_ID))
        self.assertFalse(glob.glob(root + "/**/install-record", recursive=True))

        self.install("--system", "--root", root, "--prefix", "/usr", "--record", record, "--uninstall")
        os.remove(conf)
        os.rmdir(os.path.dirname(conf))
        self.assertEqual(snapshot(root), before, "removing left or took more than the refreshes wrote")

    def test_allowed_extensions_add_to_the_file(self):
        launcher = os.path.join(self.home, ".local/lib/penvault/penvault-host")
        guid = "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"
        self.install("--user", "--host-binary", pvhost.host_binary(), "--allow-extension", OTHER_CHROMIUM_ID,
                     "--allow-extension", "portal@example.org", "--allow-extension", guid,
                     "--allow-extension", CHROMIUM_ID)
        for browser, folder in USER_MANIFEST_DIRS.items():
            with self.subTest(browser=browser):
                self.assert_manifest(os.path.join(self.home, folder, MANIFEST), family(browser), launcher,
                                     chromium=(CHROMIUM_ID, OTHER_CHROMIUM_ID),
                                     firefox=(FIREFOX_ID, "portal@example.org", guid))
        self.install("--user", "--uninstall")
        self.assertEqual(snapshot(self.home), {})
        cases = [
            ("wildcard", "*", "wildcard"),
            ("Chromium wildcard", "chrome-extension://*/", "wildcard"),
            ("Firefox wildcard", "*@example.org", "wildcard"),
            ("neither form", "portal", "neither a Chromium extension id"),
            ("upper-case Chromium id", OTHER_CHROMIUM_ID.upper(), "neither a Chromium extension id"),
        ]
        for name, value, message in cases:
            with self.subTest(name):
                result = self.run_installer("--user", "--host-binary", pvhost.host_binary(), "--allow-extension",
                                            value)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(snapshot(self.home), {}, "a refused install writes nothing")

    def test_manifests_only_for_browsers_that_are_installed(self):
        # Google Chrome is installed; Firefox is not, but the user has a Firefox profile folder.
        tools = program_folder(["google-chrome"], INSTALLER_TOOLS)
        self.addCleanup(shutil.rmtree, tools, True)
        write(os.path.join(self.home, ".mozilla/firefox/profiles.ini"), "[General]\n")
        os.chmod(os.path.join(self.home, ".mozilla"), 0o755)
        before = snapshot(self.home)
        result = self.install("--user", "--host-binary", pvhost.host_binary(), env={"PATH": tools})
        written = sorted(path for path in snapshot(self.home) if path.endswith("/" + MANIFEST))
        self.assertEqual(written, sorted(USER_MANIFEST_DIRS[b] + "/" + MANIFEST for b in ("chrome", "firefox")))
        for browser in ("chromium", "brave", "edge"):
            self.assertIn("%s is not installed; no manifest for it" % browser, result.stderr)
        for folder in (".config", ".config/google-chrome", ".config/google-chrome/NativeMessagingHosts",
                       ".mozilla/native-messaging-hosts"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.home, folder)).st_mode), 0o700, folder)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.home, ".mozilla")).st_mode), 0o755,
                         "the installer changed a folder it did not make")
        self.install("--user", "--uninstall", env={"PATH": tools})
        self.assertEqual(snapshot(self.home), before)

    def test_allowed_id_is_the_reference_extensions(self):
        built = pvhost.required_env("PV_EXTENSION_BUILD")
        with open(os.path.join(built, "chromium", "manifest.json")) as text:
            key = base64.b64decode(json.load(text)["key"])
        digest = hashlib.sha256(key).hexdigest()[:32]
        self.assertEqual("".join(chr(ord("a") + int(c, 16)) for c in digest), CHROMIUM_ID)
        with open(os.path.join(built, "firefox", "manifest.json")) as text:
            self.assertEqual(json.load(text)["browser_specific_settings"]["gecko"]["id"], FIREFOX_ID)
        with open(os.path.join(pvhost.source_dir(), "packaging", "extensions.conf")) as conf:
            entries = [line.split("#")[0].split() for line in conf]
        self.assertEqual([e for e in entries if e], [["chromium", "=", CHROMIUM_ID], ["firefox", "=", FIREFOX_ID]])


class LauncherCase(InstallerCase):
    """The installed launcher, with the stand-in host in place of the real one."""

    def setUp(self):
        self.new_user()

    def new_user(self):
        """A fresh HOME with the host installed for its user, and an empty p11-kit
        configuration, so that only the modules a test names are found."""
        self.new_home()
        self.install("--user", "--host-binary", pvhost.host_binary())
        self.libdir = os.path.join(self.home, ".local/lib/penvault")
        write(os.path.join(self.libdir, "PVSignerExtHost"), FAKE_HOST)
        self.record = os.path.join(self.home, "fake-host-record")
        self.p11kit = os.path.join(self.home, "p11-kit-modules")
        os.makedirs(self.p11kit, exist_ok=True)

    def launch(self, data=b"", args=("chrome-extension://%s/" % CHROMIUM_ID, "--parent-window=0"),
               env=None, launcher=None):
        environment = {k: v for k, v in os.environ.items() if k != "XDG_DATA_HOME"}
        environment.update({"HOME": self.home, "FAKE_HOST_RECORD": self.record,
                            "PENVAULT_P11_MODULE_CONFIGS": self.p11kit})
        environment.update(env or {})
        environment = {k: v for k, v in environment.items() if v is not None}
        return subprocess.run([launcher or os.path.join(self.libdir, "penvault-host")] + list(args),
                              input=data, env=environment, capture_output=True, timeout=pvhost.TOOL_TIMEOUT,
                              cwd="/")

    def host_record(self):
        with open(self.record) as text:
            # The folder may hold a line break of its own.
            count, cwd = text.read()[:-1].split("\n", 1)
        return int(count), cwd

    def set_modules(self, *paths):
        write(os.path.join(self.libdir, "pkcs11-modules.list"), "# test list\n\n" + "".join(p + "\n" for p in paths))

    def settings(self, work):
        with open(os.path.join(work, "PVHostSettings.json")) as text:
            return json.load(text)


class LauncherTest(LauncherCase):

    def test_streams_pass_through_and_browser_arguments_are_dropped(self):
        # Frames hold any bytes: a length with zero bytes, NULs, bytes that are not UTF-8.
        body = json.dumps({"action": "Ping", "nonce": "n1"}).encode()
        data = struct.pack("<I", len(body)) + body + bytes(range(256)) + b"\n\x00\r\n"
        cases = [
            ("Chromium's arguments", ("chrome-extension://%s/" % CHROMIUM_ID, "--parent-window=0")),
            ("Firefox's arguments", ("/usr/lib/mozilla/native-messaging-hosts/" + MANIFEST, FIREFOX_ID)),
            ("no arguments", ()),
        ]
        work = os.path.join(self.home, ".local/share/penvault")
        for name, args in cases:
            with self.subTest(name):
                result = self.launch(data, args=args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, data, "the launcher added to or changed the host's output")
                self.assertEqual(self.host_record(), (0, os.path.realpath(work)))

    def test_first_start_makes_the_working_folder(self):
        # A module that loads, under a name that JSON and sed treat specially.
        odd = os.path.join(self.home, 'mod "quoted" \\ & | end\t\u00e9\u0928.so')
        shutil.copy(pvhost.mock_module(), odd)
        mock = pvhost.mock_module()
        cases = [
            # (name, listed modules, XDG_DATA_HOME relative to HOME or None, module expected)
            ("first listed module that loads", ["/nonexistent/libnone.so", mock, odd], None, mock),
            ("no listed module exists", ["/nonexistent/libnone.so"], None, None),
            ("characters JSON and sed treat specially", [odd], None, odd),
            ("absolute XDG_DATA_HOME", [mock], "/data", mock),
            ("relative XDG_DATA_HOME is ignored", [mock], "relative/data", mock),
            ("nothing found, a working folder with a tab, a quote and a line break", [],
             '/data\t"quoted"\nline \u00e9', None),
        ]
        for name, modules, data_home, expected in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.home, ".local/share"), ignore_errors=True)
                shutil.rmtree(os.path.join(self.home, "data"), ignore_errors=True)
                self.set_modules(*modules)
                env = {}
                work = os.path.join(self.home, ".local/share/penvault")
                if data_home:
                    env["XDG_DATA_HOME"] = (self.home + data_home) if data_home.startswith("/") else data_home
                    if data_home.startswith("/"):
                        work = os.path.join(self.home + data_home, "penvault")
                result = self.launch(env=env)
                self.assertEqual((result.returncode, result.stdout), (0, b""), result.stderr)
                # Nothing found: the settings name the working folder in full.
                module = expected or os.path.join(work, "PVTokenDriver.so")
                self.assertEqual(self.settings(work), {"AppLogLevel": 2, "TokenDriverFullPath": module})
                with open(os.path.join(work, "PVLogo.png"), "rb") as copy, open(pvhost.logo_file(), "rb") as logo:
                    self.assertEqual(copy.read(), logo.read())
                self.assertEqual(stat.S_IMODE(os.stat(work).st_mode), 0o700, "the log names certificates")
                files = [".PVHostSettings.json.launcher", "PVHostSettings.json", "PVLogo.png"]
                if expected is None:
                    files.append("PVSignerExtHostLog.txt")
                self.assertEqual(sorted(os.listdir(work)), files)
                self.assertEqual(self.host_record()[1], os.path.realpath(work))

    def test_an_older_installs_log_and_debug_files_become_private(self):
        work = os.path.join(self.home, ".local/share/penvault")
        self.assertEqual(self.launch().returncode, 0)
        elsewhere = os.path.join(self.home, "elsewhere.txt")
        write(elsewhere, "not the host's")
        os.chmod(elsewhere, 0o644)
        for name in ("PVSignerExtHostLog.txt", "PKCS7Sign.txt"):
            write(os.path.join(work, name), "from an older install\n")
            os.chmod(os.path.join(work, name), 0o644)
        os.symlink(elsewhere, os.path.join(work, "CMSSign.txt"))
        result = self.launch()
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in ("PVSignerExtHostLog.txt", "PKCS7Sign.txt"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, name)).st_mode), 0o600, name)
        self.assertEqual(stat.S_IMODE(os.stat(elsewhere).st_mode), 0o644, "a link was followed")

    def test_the_users_files_are_kept(self):
        work = os.path.join(self.home, ".local/share/penvault")
        edited = {"AppLogLevel": 1, "TokenDriverFullPath": "/opt/vendor/libtoken.so"}
        write(os.path.join(work, "PVHostSettings.json"), json.dumps(edited))
        self.set_modules(pvhost.mock_module())
        for start in range(2):
            result = self.launch()
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.settings(work), edited, "start %d replaced the user's settings" % start)
            os.remove(os.path.join(work, "PVLogo.png"))

    def test_a_working_folder_that_others_can_change_is_refused(self):
        root = os.geteuid() == 0

        def link(target, path):
            """A symbolic link that is not root's: as root, one handed to another user."""
            os.symlink(target, path)
            if root:
                os.lchown(path, OTHER_UID, OTHER_UID)

        def folder_link(p):
            shutil.rmtree(p.work)
            os.symlink(p.elsewhere, p.work)

        def settings_link(p):
            os.remove(p.settings)
            write(os.path.join(p.elsewhere, "settings.json"), '{"TokenDriverFullPath": "/tmp/theirs.so"}')
            os.symlink(os.path.join(p.elsewhere, "settings.json"), p.settings)

        def way_link(p):
            shutil.copytree(p.local, p.elsewhere, symlinks=True, dirs_exist_ok=True)
            shutil.rmtree(p.local)
            link(p.elsewhere, p.local)

        cases = [
            # (name, what to do to the paths of a working folder made by a first start, words of
            #  the refusal, whether the refusal is logged beside the folder, needs root)
            ("the folder is a symbolic link", folder_link, "the working folder {work} is a symbolic link", True, False),
            ("the settings are a symbolic link", settings_link, "the settings file {settings} is a symbolic link",
             True, False),
            ("the folder is another user's", lambda p: os.chown(p.work, OTHER_UID, OTHER_UID),
             "the working folder {work} must be yours and writable by you alone (owner UNKNOWN, mode 700)", True,
             True),
            ("the settings are another user's", lambda p: os.chown(p.settings, OTHER_UID, OTHER_UID),
             "the settings file {settings} must be yours", True, True),
            ("the group may write in the folder", lambda p: os.chmod(p.work, 0o770),
             "the working folder {work} must be yours and writable by you alone (owner {user}, mode 770)", True,
             False),
            ("others may write in the folder", lambda p: os.chmod(p.work, 0o703),
             "the working folder {work} must be yours", True, False),
            ("others may write in the folder, sticky", lambda p: os.chmod(p.work, 0o1777),
             "the working folder {work} must be yours", True, False),
            ("the group may write the settings", lambda p: os.chmod(p.settings, 0o620),
             "the settings file {settings} must be yours", True, False),
            ("others may write the settings", lambda p: os.chmod(p.settings, 0o606),
             "the settings file {settings} must be yours", True, False),
            ("a folder on the way is a symbolic link", way_link,
             "{local}, on the way to the working folder, is a symbolic link", False, False),
            ("others may write in a folder on the way", lambda p: os.chmod(p.local, 0o777),
             "{local}, on the way to the working folder, can be changed by another user", False, False),
            ("the group may write in a folder on the way", lambda p: os.chmod(p.local + "/share", 0o770),
             "{local}/share, on the way to the working folder, can be changed by another user", False, False),
            ("a folder on the way is another user's", lambda p: os.chown(p.local, OTHER_UID, OTHER_UID),
             "{local}, on the way to the working folder, can be changed by another user", False, True),
        ]
        for name, breakage, message, logged, needs_root in cases:
            with self.subTest(name):
                if needs_root and not root:
                    continue
                self.new_user()
                local = os.path.join(self.home, ".local")
                paths = types.SimpleNamespace(local=local, work=local + "/share/penvault",
                                              settings=local + "/share/penvault/PVHostSettings.json",
                                              elsewhere=os.path.join(self.home, "elsewhere"),
                                              user=pwd.getpwuid(os.geteuid()).pw_name)
                os.makedirs(paths.elsewhere)
                first = self.launch()
                self.assertEqual(first.returncode, 0, first.stderr)
                os.remove(self.record)
                breakage(paths)
                result = self.launch(b"frame")
                self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
                stderr = result.stderr.decode()
                self.assertIn("penvault-host: refusing to start the host: " + message.format(**vars(paths)), stderr)
                self.assertEqual(len(stderr.splitlines()), 1, stderr)
                self.assertFalse(os.path.exists(self.record), "the host was started")
                side_log = local + "/share/penvault-launcher.log"
                if logged:
                    with open(side_log) as text:
                        lines = text.read().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], "^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4} "
                                     + re.escape(stderr.strip()) + "$")
                else:
                    self.assertFalse(os.path.lexists(side_log), "a refusal about the way was written on that way")

    def test_a_safe_way_to_the_working_folder_starts_the_host(self):
        data = tempfile.mkdtemp(prefix="pv-data-")
        self.addCleanup(shutil.rmtree, data, True)
        sticky = os.path.join(data, "shared")
        os.makedirs(sticky)
        os.chmod(sticky, 0o1777)
        os.makedirs(os.path.join(sticky, "mine"), mode=0o755)
        cases = [
            # (name, XDG_DATA_HOME)
            ("below a sticky folder that all may write in, like /tmp", os.path.join(sticky, "mine")),
            ("a folder of the user's that others may read", os.path.join(data, "readable")),
        ]
        if os.geteuid() == 0:
            os.symlink(os.path.join(data, "readable"), os.path.join(data, "root-link"))
            cases.append(("through a symbolic link of root's", os.path.join(data, "root-link")))
        os.makedirs(os.path.join(data, "readable"), mode=0o755)
        for name, data_home in cases:
            with self.subTest(name):
                self.new_user()
                result = self.launch(b"frame", env={"XDG_DATA_HOME": data_home})
                self.assertEqual((result.returncode, result.stdout), (0, b"frame"), result.stderr)
                work = os.path.join(data_home, "penvault")
                self.assertEqual(self.host_record()[1], os.path.realpath(work))
                self.assertEqual(stat.S_IMODE(os.stat(work).st_mode), 0o700)
                shutil.rmtree(os.path.realpath(work))

    def test_failures_are_told_on_stderr_only(self):
        cases = [
            # (name, what to break, environment, words of the message)
            ("no HOME", None, {"HOME": None}, "neither HOME nor an absolute XDG_DATA_HOME"),
            ("working folder cannot be made", "blocker", {}, "cannot create the working folder"),
            ("host missing", "host", {}, "the host"),
            ("default settings missing", "settings", {}, "default settings"),
            ("penvault-check missing", "check", {}, "penvault-check, which writes the settings, is missing"),
        ]
        for name, breakage, env, message in cases:
            with self.subTest(name):
                self.new_user()
                if breakage == "blocker":
                    write(os.path.join(self.home, ".local/share"), "a file where a folder should be")
                elif breakage == "host":
                    os.remove(os.path.join(self.libdir, "PVSignerExtHost"))
                elif breakage == "settings":
                    os.remove(os.path.join(self.libdir, "PVHostSettings.json"))
                elif breakage == "check":
                    os.remove(os.path.join(self.libdir, "penvault-check"))
                result = self.launch(b"frame", env=env)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertIn(message, result.stderr.decode())
                self.assertFalse(os.path.exists(self.record), "the host was started")

    def test_system_layout_finds_its_shared_files(self):
        root = tempfile.mkdtemp(prefix="pv-root-")
        self.addCleanup(shutil.rmtree, root, True)
        self.install("--system", "--root", root, "--prefix", "/usr", "--host-binary", pvhost.host_binary())
        write(root + "/usr/lib/penvault/PVSignerExtHost", FAKE_HOST)
        write(root + "/usr/share/penvault/pkcs11-modules.list", pvhost.mock_module() + "\n")
        result = self.launch(b"data", launcher=root + "/usr/lib/penvault/penvault-host")
        self.assertEqual((result.returncode, result.stdout), (0, b"data"), result.stderr)
        work = os.path.join(self.home, ".local/share/penvault")
        self.assertEqual(self.settings(work)["TokenDriverFullPath"], pvhost.mock_module())
        self.assertTrue(os.path.isfile(os.path.join(work, "PVLogo.png")))


class DiscoveryTest(LauncherCase):
    """The launcher's choice of module from a fake p11-kit configuration: a module that is not
    one, the test module and SoftHSM, each with or without a token that holds a certificate to
    sign with."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.demo = softhsm.DemoToken()

    @classmethod
    def tearDownClass(cls):
        cls.demo.remove()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.home, ".local/share/penvault")
        self.broken = os.path.join(self.home, "libbroken.so")
        write(self.broken, "not a shared library")
        self.mockdir = pvhost.WorkDir(settings=None, logo=False)
        self.addCleanup(self.mockdir.remove)
        self.mock_objects = pvhost.make_certificate(self.mockdir, "signer", "Asha Verma")
        self.empty_softhsm = os.path.join(self.home, "softhsm-empty")
        os.makedirs(os.path.join(self.empty_softhsm, "tokens"))
        write(os.path.join(self.empty_softhsm, "softhsm2.conf"),
              "directories.tokendir = %s/tokens\nobjectstore.backend = file\n" % self.empty_softhsm)
        self.set_modules()

    def register(self, **modules):
        """One .module file a module, named by the keyword, in the fake p11-kit folder."""
        for name in os.listdir(self.p11kit):
            os.remove(os.path.join(self.p11kit, name))
        for name, path in modules.items():
            write(os.path.join(self.p11kit, name + ".module"), "module: %s\n" % path)

    def start(self, mock_token, softhsm_token):
        self.mockdir.write_mock_config(
            {"slots": [{"id": 1, "objects": self.mock_objects}] if mock_token else []})
        conf = self.demo.env()["SOFTHSM2_CONF"] if softhsm_token else os.path.join(self.empty_softhsm,
                                                                                   "softhsm2.conf")
        result = self.launch(env={"PVMOCK_CONFIG": self.mockdir.mock_config_path, "SOFTHSM2_CONF": conf})
        self.assertEqual((result.returncode, result.stdout), (0, b""), result.stderr)
        return self.settings(self.work)["TokenDriverFullPath"]

    def log(self):
        with open(os.path.join(self.work, "PVSignerExtHostLog.txt")) as text:
            return text.read()

    def test_prefers_the_module_whose_token_can_sign(self):
        self.register(a_broken=self.broken, b_mock=pvhost.mock_module(), c_softhsm=softhsm.MODULE)
        cases = [
            # (name, the test module has a token, SoftHSM has one, module chosen)
            ("SoftHSM's token, registered after the test module's empty one", False, True, softhsm.MODULE),
            ("the test module's token", True, False, pvhost.mock_module()),
            ("both: the first registered", True, True, pvhost.mock_module()),
            ("neither: the first that loads", False, False, pvhost.mock_module()),
        ]
        for name, mock_token, softhsm_token, expected in cases:
            with self.subTest(name):
                shutil.rmtree(self.work, ignore_errors=True)
                self.assertEqual(self.start(mock_token, softhsm_token), expected)

    def test_registered_modules_come_before_the_known_paths(self):
        self.register(softhsm=softhsm.MODULE)
        self.set_modules(pvhost.mock_module())
        self.assertEqual(self.start(True, True), softhsm.MODULE)
        self.register()
        self.assertEqual(self.start(True, True), pvhost.mock_module())

    def test_nothing_found_names_the_folder_in_full(self):
        cases = [
            ("no module at all", {}),
            ("only a broken one", {"broken": self.broken}),
        ]
        for name, modules in cases:
            with self.subTest(name):
                shutil.rmtree(self.work, ignore_errors=True)
                self.register(**modules)
                self.assertEqual(self.start(False, False), os.path.join(self.work, "PVTokenDriver.so"))
                self.assertRegex(self.log(), r"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4} "
                                 r"No PKCS#11 module found on this computer: .* put its module in "
                                 + re.escape(self.work) + " under the name PVTokenDriver.so")

    def side_log(self):
        path = os.path.join(self.home, ".local/share/penvault-launcher.log")
        if not os.path.exists(path):
            return ""
        with open(path) as text:
            return text.read()

    def test_a_module_that_sees_a_token_comes_before_one_that_only_loads(self):
        # SoftHSM with no token first, as OpenSC with no reader; the test module's token holds
        # no certificate.
        self.register(a_softhsm=softhsm.MODULE, b_mock=pvhost.mock_module())
        self.mockdir.write_mock_config({"slots": [{"id": 1, "label": "Blank"}]})
        result = self.launch(env={"PVMOCK_CONFIG": self.mockdir.mock_config_path,
                                  "SOFTHSM2_CONF": os.path.join(self.empty_softhsm, "softhsm2.conf")})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.settings(self.work)["TokenDriverFullPath"], pvhost.mock_module())

    def test_modules_that_another_user_could_change_are_skipped_and_named(self):
        user = pwd.getpwuid(os.geteuid()).pw_name
        open_folder = os.path.join(self.home, "vendor")
        os.makedirs(open_folder)
        shutil.copy(pvhost.mock_module(), open_folder)
        theirs = os.path.join(open_folder, os.path.basename(pvhost.mock_module()))
        os.chmod(open_folder, 0o777)
        shared = os.path.join(self.home, "shared-modules")
        os.makedirs(shared)
        write(os.path.join(shared, "a_mock.module"), "module: %s\n" % pvhost.mock_module())
        os.chmod(shared, 0o770)
        # The test module's token could sign: only the skipping keeps it from being chosen
        # before SoftHSM's.
        self.mockdir.write_mock_config({"slots": [{"id": 1, "objects": self.mock_objects}]})
        cases = [
            # (name, p11-kit folders, modules registered in the test's own, the launcher's log line)
            ("a .module in a folder the group may write in", [shared, self.p11kit], {"b_softhsm": softhsm.MODULE},
             "skipped %s/a_mock.module (p11-kit): %s can be changed by another user (owner %s, mode 770)"
             % (shared, shared, user)),
            ("a .module naming a library in a folder all may write in", [self.p11kit],
             {"a_vendor": theirs, "b_softhsm": softhsm.MODULE},
             "skipped %s (p11-kit (a_vendor.module)): %s, on the way to %s, can be changed by another user "
             "(owner %s, mode 777)" % (theirs, open_folder, theirs, user)),
        ]
        side_log = os.path.join(self.home, ".local/share/penvault-launcher.log")
        for name, folders, modules, line in cases:
            with self.subTest(name):
                shutil.rmtree(self.work, ignore_errors=True)
                if os.path.exists(side_log):
                    os.remove(side_log)
                self.register(**modules)
                result = self.launch(env={"PENVAULT_P11_MODULE_CONFIGS": ":".join(folders),
                                          "PVMOCK_CONFIG": self.mockdir.mock_config_path,
                                          "SOFTHSM2_CONF": self.demo.env()["SOFTHSM2_CONF"]})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.settings(self.work)["TokenDriverFullPath"], softhsm.MODULE)
                self.assertRegex(self.side_log(), "(?m)^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4} "
                                 "penvault-host: " + re.escape(line) + "$")
                self.assertIn("penvault-host: " + line, result.stderr.decode())

    def test_a_probe_that_ignores_sigterm_is_killed_and_the_start_stays_within_the_limit(self):
        stuck = pvhost.required_env("PV_STUCK_MODULE")
        copies = []
        for name in ("one", "two"):
            copies.append(os.path.join(self.home, "stuck-%s.so" % name))
            shutil.copy(stuck, copies[-1])
        pids = os.path.join(self.home, "stuck-pids")
        calls = os.path.join(self.home, "mock-calls")
        self.mockdir.write_mock_config({"slots": [{"id": 1, "objects": self.mock_objects}]})
        # The module that only loads, two that hang, and one that can sign but comes too late.
        self.register(a_softhsm=softhsm.MODULE, b_stuck=copies[0], c_stuck=copies[1], d_mock=pvhost.mock_module())
        started = time.monotonic()
        result = self.launch(env={"PVSTUCK_HANG": "1", "PVSTUCK_RECORD": pids, "PVMOCK_RECORD": calls,
                                  "PVMOCK_CONFIG": self.mockdir.mock_config_path,
                                  "SOFTHSM2_CONF": os.path.join(self.empty_softhsm, "softhsm2.conf")})
        took = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        # The search's limit, and a little for starting the programs on a busy machine.
        self.assertLess(took, SEARCH_LIMIT + 2.0)
        self.assertEqual(self.settings(self.work)["TokenDriverFullPath"], softhsm.MODULE, "the best found in time")
        with open(pids) as text:
            started_pids = [int(line) for line in text.read().split()]
        self.assertEqual(len(started_pids), 2, "each hanging module was tried")
        for pid in started_pids:
            self.assertFalse(os.path.exists("/proc/%d" % pid), "a hanging probe was left running")
        self.assertFalse(os.path.exists(calls), "a module was tried after the search's limit")
        for copy, source in zip(copies, ("b_stuck", "c_stuck")):
            self.assertRegex(self.side_log(), re.escape("penvault-host: gave up on %s (p11-kit (%s.module)): it did "
                                                        "not answer within " % (copy, source))
                             + r"[0-9.]+ s and was stopped")

    def test_the_check_before_the_first_start_names_the_module_the_launcher_chooses(self):
        self.register(a_mock=pvhost.mock_module(), b_softhsm=softhsm.MODULE)
        cases = [
            # (name, the test module has a token, SoftHSM has one, module chosen: None for none)
            ("the test module's token", True, False, pvhost.mock_module()),
            ("SoftHSM's token", False, True, softhsm.MODULE),
        ]
        for name, mock_token, softhsm_token, expected in cases:
            with self.subTest(name):
                shutil.rmtree(self.work, ignore_errors=True)
                self.mockdir.write_mock_config(
                    {"slots": [{"id": 1, "objects": self.mock_objects}] if mock_token else []})
                conf = self.demo.env()["SOFTHSM2_CONF"] if softhsm_token else os.path.join(
                    self.empty_softhsm, "softhsm2.conf")
                env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "XDG_CONFIG_HOME")}
                env.update({"HOME": self.home, "PENVAULT_P11_MODULE_CONFIGS": self.p11kit,
                            "PVMOCK_CONFIG": self.mockdir.mock_config_path, "SOFTHSM2_CONF": conf})
                check = subprocess.run([os.path.join(self.libdir, "penvault-check")], env=env, capture_output=True,
                                       text=True, timeout=pvhost.TOOL_TIMEOUT, stdin=subprocess.DEVNULL)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertIn("Module %s\n  the launcher's choice at the next start: its token holds a certificate "
                              "to sign with\n" % expected, check.stdout)
                self.assertFalse(os.path.exists(self.work), "the check made the working folder")
                self.assertEqual(self.start(mock_token, softhsm_token), expected)

    def test_chosen_again_at_each_start_until_the_user_edits_the_settings(self):
        self.register(mock=pvhost.mock_module(), softhsm=softhsm.MODULE)
        self.assertEqual(self.start(False, False), pvhost.mock_module())
        self.assertEqual(self.start(False, True), softhsm.MODULE, "the token plugged in since is found")
        path = os.path.join(self.work, "PVHostSettings.json")
        with open(path) as text:
            edited = text.read().replace('"AppLogLevel": 2', '"AppLogLevel": 1')
        write(path, edited)
        for mock_token, softhsm_token in ((True, False), (False, False)):
            self.start(mock_token, softhsm_token)
            with open(path) as text:
                self.assertEqual(text.read(), edited, "the launcher changed the user's settings")

    def test_help_and_version(self):
        launcher = os.path.join(self.libdir, "penvault-host")
        result = self.launch(args=("--version",))
        self.assertEqual((result.returncode, result.stdout), (0, b"penvault-host 1.0.0\n"))
        result = self.launch(args=("--help",))
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"Usage: penvault-host", result.stdout)
        self.assertIn(b"penvault-check", result.stdout)
        self.assertFalse(os.path.exists(self.record), "the host was started")
        self.assertTrue(os.access(os.path.join(os.path.dirname(launcher), "penvault-check"), os.X_OK))
def build_package(folder):
    """The .deb that CPack makes from the tests' build, in `folder`; skips the test when that build
    cannot make it."""
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(tool + " is not installed")
    build = os.path.dirname(os.path.dirname(pvhost.host_binary()))
    config = os.path.join(build, "CPackConfig.cmake")
    if not os.path.exists(config):
        raise unittest.SkipTest("no CPack configuration in " + build)
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        if "CMAKE_INSTALL_PREFIX:PATH=/usr\n" not in cache.read():
            raise unittest.SkipTest("the package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr")
    result = subprocess.run(["cpack", "--config", config, "-B", folder], capture_output=True, text=True,
                            timeout=300, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise AssertionError("cpack failed: " + result.stdout + result.stderr)
    (deb,) = glob.glob(os.path.join(folder, "*.deb"))
    return deb


class PackageTest(unittest.TestCase):
    """The Debian package, built with CPack from the tests' build and opened in a folder."""

    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(tool + " is not installed")
        cls.dir = tempfile.mkdtemp(prefix="pv-package-")
        try:
            cls.deb = build_package(cls.dir)
        except BaseException:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def dpkg_deb(self, *args):
        return subprocess.run(["dpkg-deb"] + list(args), capture_output=True, text=True, check=True,
                              timeout=pvhost.TOOL_TIMEOUT).stdout

    def test_control_fields_and_files(self):
        self.assertEqual(self.dpkg_deb("-f", self.deb, "Package").strip(), "penvault-signer")
        depends = [d.split()[0] for d in self.dpkg_deb("-f", self.deb, "Depends").split(",")]
        for library in ("libwxgtk3.2-1", "libwxbase3.2-1", "libssl3", "libstdc++6"):
            self.assertIn(library, depends)
        # A link's line ends with "NAME -> TARGET".
        files = {re.sub(r" -> .*$", "", line).split()[-1][1:]
                 for line in self.dpkg_deb("-c", self.deb).splitlines() if not line.startswith("d")}
        recommends = [d.strip() for d in self.dpkg_deb("-f", self.deb, "Recommends").split(",")]
        self.assertEqual(recommends, ["opensc-pkcs11", "pcscd"])
        expected = {"/usr/lib/penvault/PVSignerExtHost", "/usr/lib/penvault/penvault-host",
                    "/usr/lib/penvault/penvault-check",
                    "/usr/lib/penvault/install-host", "/usr/sbin/penvault-manifests",
                    "/usr/share/penvault/PVLogo.png", "/usr/share/penvault/PVHostSettings.json",
                    "/usr/share/penvault/pkcs11-modules.list", "/etc/penvault/extensions.conf",
                    "/usr/share/doc/penvault-signer/copyright", "/usr/share/doc/penvault-signer/changelog.gz",
                    "/usr/share/man/man1/penvault-host.1.gz", "/usr/share/man/man1/PVSignerExtHost.1.gz",
                    "/usr/share/man/man8/penvault-manifests.8.gz", "/usr/bin/penvault-check",
                    "/usr/share/man/man1/penvault-check.1.gz"}
        self.assertLessEqual(expected, files)
        self.assertFalse([f for f in files if f.endswith("/" + MANIFEST)],
                         "the manifests name the administrator's extensions: postinst writes them")
        control = tempfile.mkdtemp(prefix="pv-control-")
        self.addCleanup(shutil.rmtree, control, True)
        self.dpkg_deb("-e", self.deb, control)
        with open(os.path.join(control, "conffiles")) as conffiles:
            self.assertEqual(conffiles.read().split(), ["/etc/penvault/extensions.conf"])
        with open(os.path.join(pvhost.source_dir(), "packaging", "changelog")) as changelog:
            version = changelog.readline().split("(")[1].split(")")[0]
        self.assertEqual(self.dpkg_deb("-f", self.deb, "Version").strip(), version)
        outside = [f for f in files if not f.startswith(("/usr/lib/", "/usr/share/", "/usr/bin/", "/usr/sbin/",
                                                         "/etc/"))]
        self.assertEqual(outside, [], "files outside the FHS places")

    def test_installed_launcher_answers_a_framed_request(self):
        root = tempfile.mkdtemp(prefix="pv-unpacked-")
        self.addCleanup(shutil.rmtree, root, True)
        self.dpkg_deb("-x", self.deb, root)
        write(root + "/usr/share/penvault/pkcs11-modules.list", pvhost.mock_module() + "\n")
        # penvault-check on PATH is the one beside the launcher, with the package's list.
        self.assertEqual(os.readlink(root + "/usr/bin/penvault-check"), "../lib/penvault/penvault-check")
        listed = subprocess.run([root + "/usr/bin/penvault-check", "--list-modules"], capture_output=True, text=True,
                                env=dict(os.environ, PENVAULT_P11_MODULE_CONFIGS=root + "/nothing"),
                                timeout=pvhost.TOOL_TIMEOUT, stdin=subprocess.DEVNULL)
        self.assertEqual((listed.returncode, listed.stdout), (0, pvhost.mock_module() + "\n"), listed.stderr)

        data_home = tempfile.mkdtemp(prefix="pv-data-")
        self.addCleanup(shutil.rmtree, data_home, True)
        with pvhost.Desktop() as desktop:
            # Only the list's module: none of those registered with this computer's p11-kit.
            env = desktop.env({"XDG_DATA_HOME": data_home,
                               "PVMOCK_CONFIG": os.path.join(data_home, "pvmock.json"),
                               "PENVAULT_P11_MODULE_CONFIGS": os.path.join(data_home, "no-p11-kit")})
            write(env["PVMOCK_CONFIG"], '{"slots": []}')
            host = subprocess.Popen([root + "/usr/lib/penvault/penvault-host", "chrome-extension://%s/" % CHROMIUM_ID],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    env=env, start_new_session=True)
            try:
                request = json.dumps({"action": "Ping", "text": "from the package", "nonce": "deb"}).encode()
                host.stdin.write(struct.pack("<I", len(request)) + request)
                host.stdin.close()
                output = read_all(host.stdout, pvhost.ANSWER_TIMEOUT)
                self.assertEqual(host.wait(timeout=pvhost.EXIT_TIMEOUT), 0)
            finally:
                if host.poll() is None:
                    host.kill()
                host.stdout.close()
        (length,) = struct.unpack("<I", output[:4])
        self.assertEqual(len(output), 4 + length, "one frame and nothing else on standard output")
        self.assertEqual(json.loads(output[4:]),
                         {"status_cd": 0, "result": "PVHost Error: echo: from the package", "nonce": "deb"})
        with open(os.path.join(data_home, "penvault", "PVSignerExtHostLog.txt")) as log:
            self.assertIn("Token Drivers Loaded from " + pvhost.mock_module(), log.read())


class PrefixTest(unittest.TestCase):
    def test_a_package_of_a_build_for_another_prefix_is_refused(self):
        for tool in ("cmake", "cpack"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed")
        build = tempfile.mkdtemp(prefix="pv-prefix-")
        self.addCleanup(shutil.rmtree, build, True)
        configure = subprocess.run(["cmake", "-S", pvhost.source_dir(), "-B", build, "-DPV_BUILD_TESTS=OFF",
                                    "-DCMAKE_INSTALL_PREFIX=/usr/local"], capture_output=True, text=True,
                                   timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        result = subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B",
                                 os.path.join(build, "dist")], capture_output=True, text=True, timeout=120,
                                stdin=subprocess.DEVNULL)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("The Debian package installs below /usr and /etc, and this build was configured for "
                      "/usr/local: configure it for /usr (cmake -DCMAKE_INSTALL_PREFIX=/usr)",
                      " ".join((result.stdout + result.stderr).split()))
        self.assertEqual(glob.glob(os.path.join(build, "dist", "*.deb")), [])
        self.assertFalse(os.path.exists(os.path.join(build, "bin", "PVSignerExtHost")),
                         "the host was built for nothing")


def read_all(stream, timeout):
    """Everything a process writes until it closes the stream; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise pvhost.HarnessError("the host kept its output open")
        ready, _, _ = select.select([stream], [], [], left)
        if ready:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return data
            data += chunk


if __name__ == "__main__":
    pvhost.main()
