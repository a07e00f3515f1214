"""The whole chain as a user meets it, for any browser: a real browser with the reference
extension, the demo page served over http, the host installed with scripts/install-host.sh --user
into a fresh HOME and started by the browser through the manifest there, a SoftHSM token
signing, and the window and the PIN dialog answered as a person would. The demo page posts every
answer back to the test's server, and openssl checks each signature.

A test file names its browser: a subclass of `Browser` that starts it with a fresh profile and
the extension built for it (PV_EXTENSION_BUILD, the build tree's extension/ folder), and a test
case that mixes `BrowserFlow` into pvhost.HostTestCase.
"""

import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import pvhost
import softhsm

REPORT_TIMEOUT = 180.0


def extension_build(family):
    """The reference extension as built for `family` ("chromium" or "firefox")."""
    return os.path.join(pvhost.required_env("PV_EXTENSION_BUILD"), family)


def demo_dir():
    return os.path.join(pvhost.source_dir(), "extension", "demo")


def json_object(text):
    """The object a log text holds as JSON, or None."""
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


class DemoServer:
    """Serves the demo page and collects what it posts to /report."""

    def __init__(self):
        self.entries = []
        self.changed = threading.Condition()
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=demo_dir(), **kwargs)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.path != "/report":
                    self.send_error(404)
                    return
                server.add(json.loads(body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, query):
        return "http://127.0.0.1:%d/index.html?%s" % (self.httpd.server_address[1], query)

    def add(self, entry):
        with self.changed:
            self.entries.append(entry)
            self.changed.notify_all()

    def wait_for(self, steps, timeout=REPORT_TIMEOUT, until=None):
        """The first entry whose step is one of `steps`; fails after `timeout`, or at once when
        `until()` gives a reason to stop waiting."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for entry in self.entries:
                    if entry["step"] in steps:
                        return entry
                problem = until() if until else None
                if problem:
                    raise AssertionError(problem)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise pvhost.HarnessError("the demo page reported none of %s within %.0f s; it "
                                              "reported %s" % (steps, timeout, self.entries))
                self.changed.wait(min(left, 1.0))

    def discard(self, entry):
        with self.changed:
            self.entries.remove(entry)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Browser:
    """A browser on the test's desktop for the user of `home`, in a process group of its own.
    Subclasses give `NAME`, `EXECUTABLE` and `args(url)`, which starts the browser on `url` or,
    while it runs, opens `url` in it."""

    NAME = None
    EXECUTABLE = None
    # Where the browser reads the user's manifest of the host, below HOME, and the member of
    # the manifest that names the extensions it allows.
    USER_MANIFEST = None
    ALLOWED = None

    def __init__(self, desktop, home, env):
        self.home = home
        self.env = desktop.env(env)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            self.env.pop(name, None)
        self.env["HOME"] = home
        self.log_path = os.path.join(home, self.NAME + ".log")
        self.process = None

    def args(self, url):
        raise NotImplementedError

    def open(self, url):
        """Starts the browser on `url`, or opens `url` in a new tab of the running one."""
        if self.process is None:
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(self.args(url), env=self.env, stdin=subprocess.DEVNULL,
                                                stdout=log, stderr=log, start_new_session=True)
        else:
            subprocess.run(self.args(url), env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=pvhost.TOOL_TIMEOUT)

    def exited(self):
        if self.process is not None and self.process.poll() is not None:
            return "%s exited (%d): %s" % (self.NAME, self.process.returncode, self.log_tail())
        return None

    def log_tail(self):
        try:
            with open(self.log_path, errors="replace") as log:
                return log.read()[-3000:]
        except FileNotFoundError:
            return ""

    def close(self):
        if self.process is None or self.process.poll() is not None:
            return
        os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=10)


class Person(threading.Thread):
    """Answers the host's windows as the user would: Return in the selection window once its
    rows are loaded and the first one selected, and the PIN followed by Return in the PIN dialog.
    `log_text()` gives the host's log, which tells when the rows are loaded and when a choice
    was taken: the window may show again for the next request at once, too soon to be seen
    hidden in between."""

    def __init__(self, desktop, pin, log_text, shot=None):
        super().__init__(daemon=True)
        self.desktop, self.pin, self.log_text, self.shot = desktop, pin, log_text, shot
        self.choices = 0
        self.pins = 0
        self.error = None
        self.stopping = threading.Event()

    def run(self):
        try:
            while not self.stopping.wait(0.3):
                for window in self.desktop.find_windows(pvhost.MAIN_WINDOW):
                    # The first request loads the rows from the token after the window shows.
                    # Logged once the window takes a choice.
                    pvhost.wait_until(lambda: " items Loaded in Certificate List." in self.log_text(),
                                      pvhost.WINDOW_TIMEOUT, "the certificates to load")
                    if self.shot and self.choices == 0:
                        self.desktop.screenshot(self.shot, window)
                    closed = self.log_text().count("Select Certificate Dialog Closed")
                    self.desktop.key(window, "Return")
                    pvhost.wait_until(
                        lambda: self.log_text().count("Select Certificate Dialog Closed") > closed,
                        pvhost.WINDOW_TIMEOUT, "the choice to be taken")
                    self.choices += 1
                for dialog in self.desktop.find_windows(pvhost.PIN_DIALOG_TITLE):
                    self.desktop.activate(dialog)
                    pvhost.wait_until(lambda: self.desktop.active_window() == dialog, pvhost.WINDOW_TIMEOUT,
                                      "the PIN dialog to take the keyboard")
                    self.desktop.type_text(dialog, self.pin)
                    self.desktop.key(dialog, "Return")
                    pvhost.wait_until(lambda: dialog not in self.desktop.find_windows(pvhost.PIN_DIALOG_TITLE),
                                      pvhost.WINDOW_TIMEOUT, "the PIN dialog to close")
                    self.pins += 1
        except Exception as error:  # reported by the test that waits for the page
            self.error = error

    def counts(self, choices, pins):
        """(choices, pins) once they have reached the numbers given: the page may have its
        answer before this thread has seen the window close."""
        pvhost.wait_until(lambda: self.error or (self.choices >= choices and self.pins >= pins),
                          pvhost.WINDOW_TIMEOUT, "%d choices and %d PINs" % (choices, pins))
        if self.error:
            raise self.error
        return (self.choices, self.pins)

    def stop(self):
        self.stopping.set()
        self.join(timeout=30)


class BrowserFlow:
    """The tests, for the browser class `BROWSER`; `OTHER_EXTENSION` are the installer's
    arguments that allow another extension of that browser's family instead of ours."""

    BROWSER = None
    OTHER_EXTENSION = ()

    @classmethod
    def setUpClass(cls):
        if cls.BROWSER.EXECUTABLE is None:
            raise unittest.SkipTest("%s is not installed (scripts/install-deps.sh installs it)" % cls.BROWSER.NAME)
        for tool in ("openssl", "pkcs11-tool", "softhsm2-util"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(tool + " is not installed")
        super().setUpClass()
        cls.token = softhsm.DemoToken()
        # The rows of the selection window follow the token's object order, which SoftHSM does
        # not fix; with the signer's the only certificate offered, Return always chooses it.
        for label in ("noemail", "expired"):
            subprocess.run(["pkcs11-tool", "--module", softhsm.MODULE, "--token-label", "Penvault Demo",
                            "--login", "--pin", softhsm.PIN, "--delete-object", "--type", "cert",
                            "--label", label], env=dict(os.environ, **cls.token.env()), check=True,
                           capture_output=True, timeout=pvhost.TOOL_TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "token", None) is not None:
            cls.token.remove()
        super().tearDownClass()

    def setUp(self):
        self.fresh_user()

    def fresh_user(self):
        """A HOME that no browser or host has seen, and a server for the demo page."""
        self.home = tempfile.mkdtemp(prefix="pv-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.server = DemoServer()
        self.addCleanup(self.server.close)

    def install(self, host_binary=None, args=()):
        """The host, installed for the user of the fresh HOME as a user would install it."""
        env = dict(os.environ, HOME=self.home)
        env.pop("XDG_CONFIG_HOME", None)
        subprocess.run([os.path.join(pvhost.source_dir(), "scripts", "install-host.sh"), "--user",
                        "--host-binary", host_binary or pvhost.host_binary()] + list(args),
                       env=env, check=True, capture_output=True, timeout=pvhost.TOOL_TIMEOUT)
        return os.path.join(self.home, ".local", "lib", "penvault")

    def exiting_host(self):
        """A host that exits at once, beside the penvault-check that the installer needs."""
        folder = tempfile.mkdtemp(prefix="pv-false-")
        self.addCleanup(shutil.rmtree, folder, True)
        host = os.path.join(folder, "PVSignerExtHost")
        shutil.copy(shutil.which("false"), host)
        os.symlink(os.path.join(os.path.dirname(pvhost.host_binary()), "penvault-check"),
                   os.path.join(folder, "penvault-check"))
        return host

    def browse(self, query):
        browser = self.BROWSER(self.desktop, self.home, self.token.env())
        self.addCleanup(browser.close)
        self.addCleanup(self.report_on_failure, browser)
        browser.open(self.server.url(query))
        # The first tab can load before the extension is ready; a new tab then gets its scripts.
        for _ in range(3):
            first = self.server.wait_for({"no-extension", "cert", "gst", "pdf", "itr", "auth", "done"},
                                         until=browser.exited)
            if first["step"] != "no-extension":
                return browser
            self.server.discard(first)
            time.sleep(2)
            browser.open(self.server.url(query))
        self.fail("the extension's scripts never ran on the demo page")

    def report_on_failure(self, browser):
        if not getattr(self._outcome, "success", True):
            print("\n--- %s ---\n%s" % (browser.NAME, browser.log_tail()))
            log = os.path.join(self.work_dir(), "PVSignerExtHostLog.txt")
            if os.path.exists(log):
                with open(log, errors="replace") as text:
                    print("--- host log ---\n" + text.read())

    @staticmethod
    def hosts_in(folder):
        """The processes that run in `folder`: the host and its launcher, started there."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/cwd" % pid) == folder:
                    found.append(int(pid))
            except OSError:
                pass  # gone meanwhile, or not ours to look at
        return found

    def work_dir(self):
        return os.path.join(self.home, ".local", "share", "penvault")

    def file(self, name, data):
        path = os.path.join(self.home, name)
        with open(path, "wb" if isinstance(data, bytes) else "w") as out:
            out.write(data)
        return path

    def log_text(self):
        try:
            with open(os.path.join(self.work_dir(), "PVSignerExtHostLog.txt"), errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def test_demo_page_gets_every_signature_from_the_token(self):
        libdir = self.install()
        with open(os.path.join(self.home, self.BROWSER.USER_MANIFEST)) as text:
            manifest = json.load(text)
        self.assertEqual(manifest["path"], os.path.join(libdir, "penvault-host"))
        self.assertEqual(manifest[self.BROWSER.ALLOWED], [self.BROWSER.extension_id()])
        # A site's administrator may name more modules; the launcher takes the first whose token
        # can sign (this computer's p11-kit modules are left out, so that the list's is taken).
        with open(os.path.join(libdir, "pkcs11-modules.list"), "r+") as modules:
            listing = modules.read()
            modules.seek(0)
            modules.write(softhsm.MODULE + "\n" + listing)
        # The user starts the launcher once by hand, which makes the working folder, and then
        # asks for the detailed log.
        no_p11kit = os.path.join(self.home, "no-p11-kit")
        env = self.desktop.env(dict(self.token.env(), HOME=self.home, PENVAULT_P11_MODULE_CONFIGS=no_p11kit))
        env.pop("XDG_DATA_HOME", None)
        subprocess.run([os.path.join(libdir, "penvault-host")], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, check=True, timeout=pvhost.EXIT_TIMEOUT)
        work = self.work_dir()
        settings_path = os.path.join(work, "PVHostSettings.json")
        with open(settings_path) as settings:
            self.assertEqual(json.load(settings), {"AppLogLevel": 2, "TokenDriverFullPath": softhsm.MODULE})
        with open(os.path.join(work, "PVLogo.png"), "rb") as copied, open(pvhost.logo_file(), "rb") as logo:
            self.assertEqual(copied.read(), logo.read())
        with open(settings_path, "w") as settings:
            json.dump({"AppLogLevel": 1, "TokenDriverFullPath": softhsm.MODULE}, settings)
        starts = self.log_text().count("Host Application Started")

        shot = self.artifact(self.BROWSER.NAME + "-selection-from-page.png")
        person = Person(self.desktop, softhsm.PIN, self.log_text,
                        shot if os.environ.get("PV_E2E_ARTIFACTS") else None)
        person.start()
        self.addCleanup(person.stop)
        browser = self.browse("run=all&report=/report")
        self.server.wait_for({"done"}, until=lambda: browser.exited() or (
            person.error and "answering the host's windows failed: %r" % person.error))
        if os.environ.get("PV_E2E_ARTIFACTS"):
            self.desktop.screenshot(self.artifact(self.BROWSER.NAME + "-demo-page.png"))
        steps = {entry["step"]: entry for entry in self.server.entries}

        for step in ("cert", "gst", "pdf", "itr", "auth"):
            answer = steps[step]["answer"]
            with self.subTest(step=step):
                self.assertEqual((answer["status_cd"], answer["from"]), (1, "host"), answer)
        nonces = [steps[step]["answer"]["nonce"] for step in ("cert", "gst", "pdf", "itr", "auth")]
        self.assertEqual(len(set(nonces)), 5, "each answer carries its own request's nonce")

        record = json.loads(steps["cert"]["answer"]["result"])
        self.assertEqual(record["CKA_ID"], "signer")
        with open(self.token.certs["signer"]["cert_der"], "rb") as der:
            self.assertEqual(base64.b64decode(record["Cert"]), der.read())
        ca = self.token.pem("ca")
        signer_pub = os.path.join(self.home, "signer-pub.pem")
        pvhost.openssl("x509", "-in", self.token.pem("signer"), "-pubkey", "-noout", "-out", signer_pub)

        gst = steps["gst"]
        cms = self.file("gst.p7m", base64.b64decode(gst["answer"]["result"]))
        pvhost.openssl("cms", "-verify", "-inform", "DER", "-in", cms, "-CAfile", ca,
                       "-out", os.path.join(self.home, "gst.txt"))
        with open(os.path.join(self.home, "gst.txt")) as content:
            self.assertEqual(content.read(), gst["request"]["hash"])

        pdf = steps["pdf"]
        self.assertEqual(pdf["request"]["certThumbPrint"], record["CertThumbPrint"])
        document = self.file("document.pdf", base64.b64decode(pdf["document"]))
        p7s = self.file("document.p7s", base64.b64decode(pdf["answer"]["result"]))
        pvhost.openssl("cms", "-verify", "-inform", "DER", "-in", p7s, "-binary", "-content", document,
                       "-CAfile", ca, "-out", os.devnull)

        itr = steps["itr"]
        digest = hashlib.sha256(itr["document"].encode()).digest()
        self.assertEqual(base64.b64decode(itr["request"]["hash"]), digest)
        signature = self.file("itr.sig", base64.b64decode(itr["answer"]["result"]))
        recovered = os.path.join(self.home, "itr.bin")
        pvhost.openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", signer_pub, "-in", signature,
                       "-out", recovered)
        with open(recovered, "rb") as info:
            self.assertTrue(info.read().endswith(digest), "the signature is over another digest")

        auth = steps["auth"]
        token = self.file("auth.txt", auth["request"]["authToken"])
        signature = self.file("auth.sig", base64.b64decode(auth["answer"]["result"]))
        pvhost.openssl("dgst", "-sha256", "-verify", signer_pub, "-signature", signature, token)

        # One port for the whole session: one host process, one login, one token listing.
        self.assertEqual(person.counts(4, 1), (4, 1))
        log = self.log_text()
        self.assertEqual(log.count("Host Application Started") - starts, 1)
        self.assertEqual(log.count("0 Items in Certificate List. Loading List..."), 1)
        # The extension added the page's origin as the browser reported it, and the selection
        # window showed it under its header.
        origin = "http://127.0.0.1:%d" % self.server.httpd.server_address[1]
        texts = [text for _, text in pvhost.log_entries_of(log)]
        requests = [message for message in map(json_object, texts) if message and "action" in message]
        self.assertEqual(len(requests), 5, requests)
        self.assertEqual({message.get("origin") for message in requests}, {origin})
        self.assertEqual(texts.count("Requested by " + origin), 4)
        with open(settings_path) as settings:
            self.assertEqual(json.load(settings)["AppLogLevel"], 1, "the launcher kept the user's settings")

        self.assertTrue(self.hosts_in(work), "the host runs while the browser does")
        browser.close()
        pvhost.wait_until(lambda: not self.hosts_in(work), pvhost.EXIT_TIMEOUT,
                          "the host to end with the browser")

    def test_page_is_told_why_the_host_cannot_answer(self):
        def remove_launcher():
            os.remove(os.path.join(self.install(), "penvault-host"))

        cases = [
            ("no host installed", lambda: None, "is not installed for this browser"),
            ("the launcher removed after the install", remove_launcher, "is not installed for this browser"),
            ("a manifest for another extension",
             lambda: self.install(args=self.OTHER_EXTENSION),
             "does not allow this extension"),
            ("a host that exits at once", lambda: self.install(host_binary=self.exiting_host()),
             "the Penvault signer stopped"),
        ]
        for name, prepare, expected in cases:
            with self.subTest(name):
                self.fresh_user()
                prepare()
                browser = self.browse("run=cert&report=/report")
                answer = self.server.wait_for({"cert"})["answer"]
                browser.close()
                self.assertEqual((answer["status_cd"], answer["from"]), (0, "extension"), answer)
                self.assertIn(expected, answer["result"])
                self.assertTrue(answer["nonce"].startswith("page-"), answer)
