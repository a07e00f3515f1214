"""The Debian package as an administrator meets it: installed with apt into a root where it has
never been, a portal's extension added to /etc/penvault/extensions.conf and penvault-manifests
run, that extension starting the host from Chromium, an upgrade that keeps the edit, and a
purge that leaves the root as it was.

The root is this machine's own file system under a copy-on-write overlay, in a mount namespace
of the test's own: it holds everything the package depends on, so apt installs offline, and
nothing written there reaches the machine. The test re-runs this file inside it (as root, with
unshare and a chroot); the part inside is InsideRoot.
"""

import base64
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import browserflow
import pvhost
import softhsm
import test_browser
import test_install

INSIDE = "PV_PACKAGE_ROOT_DEB"
MANIFEST = test_install.MANIFEST
LAUNCHER = "/usr/lib/penvault/penvault-host"
CONF = "/etc/penvault/extensions.conf"
# What the package may change while installed and must leave as it found it once purged.
WATCHED = ("/etc", "/usr/lib/mozilla", "/usr/lib/penvault", "/usr/share/penvault", "/var/lib/penvault")


def tree(paths):
    """Every folder, file (by its content's digest) and link (by its target) below `paths`."""
    state = {}
    for top in paths:
        if not os.path.lexists(top):
            continue
        state[top] = "dir"
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    state[path] = "-> " + os.readlink(path)
                elif os.path.isdir(path):
                    state[path] = "dir"
                else:
                    with open(path, "rb") as data:
                        state[path] = hashlib.sha256(data.read()).hexdigest()
    return state


def portal_extension(folder):
    """The reference extension under another key, as a portal would publish its own; its id."""
    key = os.path.join(folder, "key.pem")
    pvhost.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True, timeout=pvhost.TOOL_TIMEOUT).stdout
    extension = os.path.join(folder, "extension")
    shutil.copytree(browserflow.extension_build("chromium"), extension)
    with open(os.path.join(extension, "manifest.json")) as text:
        manifest = json.load(text)
    manifest["key"] = base64.b64encode(der).decode()
    with open(os.path.join(extension, "manifest.json"), "w") as text:
        json.dump(manifest, text)
    return extension, "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(der).hexdigest()[:32])


def apt(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(["apt-get", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=60"]
                          + list(args), env=env, capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL)


class PortalChromium(test_browser.Chromium):
    """Chromium with the portal's extension in place of the reference extension."""

    extension = None

    def args(self, url):
        ours = browserflow.extension_build("chromium")
        return [arg.replace(ours, self.extension) for arg in super().args(url)]


class InsideRoot(browserflow.BrowserFlow, pvhost.HostTestCase):
    BROWSER = test_browser.Chromium

    @classmethod
    def setUpClass(cls):
        if INSIDE not in os.environ:
            raise unittest.SkipTest("runs inside the package root only")
        super().setUpClass()

    def browse_portal(self, extension):
        PortalChromium.extension = extension
        browser = PortalChromium(self.desktop, self.home, self.token.env())
        self.addCleanup(browser.close)
        self.addCleanup(self.report_on_failure, browser)
        # The first tab can load before the extension is ready; a new tab then gets its scripts.
        for _ in range(3):
            browser.open(self.server.url("run=cert&report=/report"))
            entry = self.server.wait_for({"no-extension", "cert"}, until=browser.exited)
            self.server.discard(entry)
            if entry["step"] == "cert":
                browser.close()
                return entry["answer"]
            time.sleep(2)
        self.fail("the extension's scripts never ran on the demo page")

    def installed(self, deb):
        result = apt("install", deb)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def manifests_refused_as_they_should_be(self):
        """A normal user is sent to sudo; a bad line is told with its number and changes nothing."""
        result = subprocess.run(["setpriv", "--reuid", str(test_install.OTHER_UID), "--regid",
                                 str(test_install.OTHER_UID), "--clear-groups", "penvault-manifests"],
                                capture_output=True, text=True, timeout=pvhost.TOOL_TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("penvault-manifests: ", result.stderr)
        self.assertIn("run it with sudo (sudo penvault-manifests)", result.stderr)
        with open(CONF) as text:
            shipped = text.read()
        lines = len(shipped.splitlines())
        before = tree(WATCHED)
        with open(CONF, "a") as conf:
            conf.write("chromium = *\nfirefox = signer\n")
        result = subprocess.run(["penvault-manifests"], capture_output=True, text=True, timeout=pvhost.TOOL_TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines()[:2], [
            "penvault-manifests: %s:%d: refusing the wildcard '*' for chromium: name each allowed extension"
            % (CONF, lines + 1),
            "penvault-manifests: %s:%d: 'signer' is not a Firefox add-on id (name@domain or {GUID})" % (CONF, lines + 2)])
        with open(CONF, "w") as conf:
            conf.write(shipped)
        self.assertEqual(tree(WATCHED), before, "a refused file changed the manifests")

    def test_install_allow_a_portal_upgrade_and_purge(self):
        deb = os.environ[INSIDE]
        if subprocess.run(["dpkg", "-s", "penvault-signer"], capture_output=True).returncode == 0:
            self.assertEqual(apt("purge", "penvault-signer").returncode, 0)
        before = tree(WATCHED)
        self.installed(deb)
        with open("/etc/chromium/native-messaging-hosts/" + MANIFEST) as text:
            self.assertEqual(json.load(text)["allowed_origins"], ["chrome-extension://%s/" % test_install.CHROMIUM_ID])

        folder = tempfile.mkdtemp(prefix="pv-portal-")
        self.addCleanup(shutil.rmtree, folder, True)
        extension, portal_id = portal_extension(folder)
        # The user has chosen the token's module in their own settings.
        work = self.work_dir()
        os.makedirs(work, mode=0o700)
        with open(os.path.join(work, "PVHostSettings.json"), "w") as settings:
            json.dump({"AppLogLevel": 1, "TokenDriverFullPath": softhsm.MODULE}, settings)
        person = browserflow.Person(self.desktop, softhsm.PIN, self.log_text)
        person.start()
        self.addCleanup(person.stop)

        answer = self.browse_portal(extension)
        self.assertEqual((answer["status_cd"], answer["from"]), (0, "extension"), answer)
        self.assertIn("does not allow this extension", answer["result"])

        self.manifests_refused_as_they_should_be()
        # Named twice by mistake; root's environment once replaced the file's ids.
        with open(CONF, "a") as conf:
            conf.write("\n# The portal's extension\nchromium = %s\nchromium = %s\n" % (portal_id, portal_id))
        result = subprocess.run(["penvault-manifests"], capture_output=True, text=True, timeout=pvhost.TOOL_TIMEOUT,
                                env=dict(os.environ, PV_FIREFOX_EXTENSIONS="", PV_CHROMIUM_EXTENSIONS=portal_id))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open("/etc/chromium/native-messaging-hosts/" + MANIFEST) as text:
            self.assertEqual(json.load(text)["allowed_origins"],
                             ["chrome-extension://%s/" % i for i in (test_install.CHROMIUM_ID, portal_id)])
        with open("/usr/lib/mozilla/native-messaging-hosts/" + MANIFEST) as text:
            self.assertEqual(json.load(text)["allowed_extensions"], [test_install.FIREFOX_ID])
        answer = self.browse_portal(extension)
        self.assertEqual((answer["status_cd"], answer["from"]), (1, "host"), answer)
        self.assertEqual(json.loads(answer["result"])["CKA_ID"], "signer")
        self.assertEqual(person.counts(1, 0), (1, 0))

        # An upgrade keeps the administrator's edit and writes the manifests from it again.
        newer = os.path.join(folder, "newer")
        subprocess.run(["dpkg-deb", "-R", deb, newer], check=True, timeout=pvhost.TOOL_TIMEOUT)
        control = os.path.join(newer, "DEBIAN", "control")
        with open(control) as text:
            fields = text.read()
        with open(control, "w") as text:
            text.write(fields.replace("\nVersion: 1", "\nVersion: 99:1"))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", newer, newer + ".deb"], check=True,
                       capture_output=True, timeout=pvhost.TOOL_TIMEOUT)
        self.installed(newer + ".deb")
        with open(CONF) as conf:
            self.assertIn("chromium = %s\n" % portal_id, conf.read())
        for folder_path in ("/etc/chromium", "/etc/opt/chrome", "/etc/opt/edge"):
            with open(folder_path + "/native-messaging-hosts/" + MANIFEST) as text:
                self.assertIn("chrome-extension://%s/" % portal_id, json.load(text)["allowed_origins"])

        # Removing takes the programs and the manifests and keeps the administrator's file.
        result = apt("remove", "penvault-signer")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        left = {path for path in set(tree(WATCHED)) - set(before)}
        self.assertEqual(left, {"/etc/penvault", CONF})
        result = apt("purge", "penvault-signer")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(tree(WATCHED), before, "the purge left or took more than the package made")
        self.assertTrue(os.path.isfile(os.path.join(work, "PVSignerExtHostLog.txt")),
                        "each user's folder is theirs to remove")


class PackageRootTest(unittest.TestCase):
    def test_in_a_fresh_root(self):
        for tool in ("unshare", "mount", "apt-get", "cpack", "dpkg-deb", "openssl"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed")
        if os.geteuid() != 0:
            self.skipTest("mounting the root needs root")
        if test_browser.Chromium.EXECUTABLE is None:
            self.skipTest("chromium is not installed")
        packages = tempfile.mkdtemp(prefix="pv-package-")
        self.addCleanup(shutil.rmtree, packages, True)
        deb = test_install.build_package(packages)
        base = tempfile.mkdtemp(prefix="pv-aptroot-", dir="/var/tmp")
        self.addCleanup(os.rmdir, base)
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                 os.path.abspath(__file__), "inside", base, deb],
                                capture_output=True, text=True, timeout=900, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stderr, r"test_install_allow_a_portal_upgrade_and_purge .* ok\n")


def enter_root(base, deb):
    """Runs in the test's own mount namespace: the overlay root, then InsideRoot in it."""
    def mount(*args):
        subprocess.run(["mount"] + list(args), check=True, timeout=pvhost.TOOL_TIMEOUT)

    mount("-t", "tmpfs", "tmpfs", base)
    for name in ("upper", "work", "root"):
        os.mkdir(os.path.join(base, name))
    root = os.path.join(base, "root")
    mount("-t", "overlay", "overlay", "-o",
          "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (base, base), root)
    mount("-t", "proc", "proc", root + "/proc")
    for path in ("/dev", "/sys"):
        mount("--rbind", path, root + path)
    # Folders the tests need that may be file systems of their own.
    for path in {pvhost.source_dir(), os.path.dirname(pvhost.host_binary()), os.path.dirname(browserflow.extension_build("chromium")),
                 os.path.dirname(deb)}:
        mount("--bind", path, root + path)
    os.chroot(root)
    os.chdir("/")
    os.environ[INSIDE] = deb
    # Only this test: the ones InsideRoot takes over from the browser tests ran outside.
    unittest.main(argv=[sys.argv[0], "InsideRoot.test_install_allow_a_portal_upgrade_and_purge"], verbosity=2)


if __name__ == "__main__":
    if sys.argv[1:2] == ["inside"]:
        enter_root(sys.argv[2], sys.argv[3])
    else:
        unittest.main(argv=[sys.argv[0], "PackageRootTest"], verbosity=2)
