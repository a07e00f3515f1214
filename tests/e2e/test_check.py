"""penvault-check, the diagnostics command, as a user runs it: against the SoftHSM demo token and
against the PKCS#11 test module's token flags, in words and as JSON.

Each run gets a HOME of its own (no manifests but those a test writes), an empty p11-kit
configuration and an empty list of known modules, and a made-up system for the sandboxed
browsers, so that what it reports depends only on the test.
"""

import json
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

import pvhost
import softhsm

CKF_PROTECTED_AUTHENTICATION_PATH = 0x100
CKF_LOGIN_REQUIRED = 0x4
CKF_USER_PIN_INITIALIZED = 0x8
CKF_TOKEN_INITIALIZED = 0x400
CKF_USER_PIN_COUNT_LOW = 0x10000
CKF_USER_PIN_FINAL_TRY = 0x20000
CKF_USER_PIN_LOCKED = 0x40000
READY = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def check_binary():
    return pvhost.required_env("PV_CHECK")


def fingerprint(pem):
    text = pvhost.openssl("x509", "-in", pem, "-noout", "-fingerprint", "-sha1")
    return text.strip().split("=", 1)[1].replace(":", "")


class CheckCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pv-check-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.work = pvhost.WorkDir(settings=None)
        self.addCleanup(self.work.remove)
        self.p11kit = os.path.join(self.home, "p11-kit")
        os.makedirs(self.p11kit)
        self.known = os.path.join(self.home, "known.list")
        write(self.known, "")
        self.system = os.path.join(self.home, "system")
        os.makedirs(self.system)
        self.record = os.path.join(self.home, "calls.jsonl")

    def run_check(self, *args, env=None, cwd=None, folder=None):
        environment = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "XDG_CONFIG_HOME")}
        environment.update({"HOME": self.home, "PENVAULT_P11_MODULE_CONFIGS": self.p11kit,
                            "PENVAULT_SANDBOX_ROOT": self.system,
                            "PVMOCK_CONFIG": self.work.mock_config_path, "PVMOCK_RECORD": self.record})
        environment.update(env or {})
        return subprocess.run([check_binary(), "--dir", folder or self.work.path, "--known", self.known]
                              + list(args), env=environment, capture_output=True, text=True,
                              timeout=pvhost.TOOL_TIMEOUT, stdin=subprocess.DEVNULL, cwd=cwd)

    def register(self, **modules):
        """One .module file a module, named by the keyword, in the p11-kit folder."""
        for name, path in modules.items():
            write(os.path.join(self.p11kit, name + ".module"), "module: %s\n" % path)

    def report(self, *args, env=None):
        result = self.run_check("--json", *args, env=env)
        self.assertEqual(result.stderr, "")
        return result.returncode, json.loads(result.stdout)

    def settings(self, **members):
        self.work.write("PVHostSettings.json", json.dumps(members))

    def mock_calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as lines:
            return [json.loads(line) for line in lines]


class CommandLineTest(CheckCase):
    def test_version_help_and_wrong_arguments(self):
        result = self.run_check("--version")
        self.assertEqual((result.returncode, result.stdout), (0, "penvault-check 1.0.0\n"))
        result = self.run_check("--help")
        self.assertEqual(result.returncode, 0)
        for words in ("--json", "--module PATH", "--list-modules", "--probe PATH", "never asks for the PIN"):
            self.assertIn(words, result.stdout)
        for args in (["--frobnicate"], ["--module"]):
            with self.subTest(args):
                result = self.run_check(*args)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertIn("Usage: penvault-check", result.stderr)


class RelativePathsTest(CheckCase):
    def test_folder_and_module_named_from_where_the_user_is(self):
        self.settings(AppLogLevel=3, TokenDriverFullPath="/nonexistent/libnone.so")
        self.work.write("PVSignerExtHostLog.txt", "a line\n")
        parent, name = os.path.split(self.work.path)
        shutil.copy(pvhost.mock_module(), os.path.join(parent, name, "libcopy.so"))
        result = self.run_check("--json", "--module", os.path.join(name, "libcopy.so"), cwd=parent, folder=name)
        report = json.loads(result.stdout)
        self.assertEqual(report["workingFolder"], self.work.path)
        self.assertEqual((report["settings"]["read"], report["settings"]["AppLogLevel"]), (True, 3))
        self.assertEqual((report["log"]["exists"], report["log"]["bytes"]), (True, 7))
        self.assertEqual(report["module"]["path"], self.work.file("libcopy.so"))
        self.assertTrue(report["module"]["loads"])


class SoftHsmCheckTest(CheckCase):
    @classmethod
    def setUpClass(cls):
        cls.token = softhsm.DemoToken()

    @classmethod
    def tearDownClass(cls):
        cls.token.remove()

    def test_demo_token_in_json(self):
        self.settings(AppLogLevel=3, TokenDriverFullPath=softhsm.MODULE)
        status, report = self.report(env=self.token.env())
        self.assertEqual(status, 0, "the token holds a certificate to sign with")
        self.assertEqual(report["settings"]["file"], self.work.file("PVHostSettings.json"))
        self.assertEqual((report["settings"]["read"], report["settings"]["AppLogLevel"],
                          report["settings"]["AllSlots"], report["settings"]["chosenByLauncher"],
                          report["settings"]["WaitForTokenSeconds"]),
                         (True, 3, False, False, 120))
        self.assertEqual(report["log"], {"file": self.work.file("PVSignerExtHostLog.txt"), "level": 3,
                                         "holds": "errors only (EXCEPTION)", "exists": False})
        module = report["module"]
        self.assertEqual((module["path"], module["loads"]), (softhsm.MODULE, True))
        first = module["slots"][0]
        self.assertTrue(first["firstWithToken"])
        self.assertEqual((first["token"]["label"], first["token"]["flags"]), ("Penvault Demo", ["login required"]))
        certs = {cert["keyId"]: cert for cert in first["token"]["certificates"]}
        self.assertEqual(set(certs), {"ca", "signer", "noemail", "expired"})
        for label, cert in certs.items():
            with self.subTest(label):
                self.assertEqual(cert["thumbprint"], fingerprint(self.token.pem(label)))
                self.assertEqual(cert["offered"], label != "ca")
                self.assertEqual(cert["expired"], label == "expired")
                self.assertEqual(cert["key"], "RSA 2048")
                self.assertEqual(cert["canSign"], label != "ca")
        self.assertIn("certificate authority", certs["ca"]["hiddenBecause"])
        self.assertEqual(certs["signer"]["name"], "Asha Verma")
        # SoftHSM always adds an empty token; it is neither opened nor counted.
        empty = [slot for slot in module["slots"] if not slot["token"].get("initialized", True)]
        self.assertEqual(len(empty), 1)
        self.assertNotIn("certificates", empty[0]["token"])
        self.assertFalse(any("AllSlots" in advice for advice in report["advice"]), report["advice"])
        self.assertFalse(os.path.exists(self.work.file("PVSignerExtHostLog.txt")), "the check wrote the log")

    def test_demo_token_in_words(self):
        self.settings(TokenDriverFullPath=softhsm.MODULE)
        result = self.run_check(env=self.token.env())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        text = result.stdout
        for words in ("Settings\n  read from " + self.work.file("PVHostSettings.json") + " (your own",
                      "Module " + softhsm.MODULE + " (from the settings)\n  loads\n",
                      ': token "Penvault Demo", serial ',
                      "    login required\n",
                      "    Hidden:  Penvault Demo CA (CN=Penvault Demo CA, O=Penvault Demo)\n",
                      "      not offered: its key usage only signs certificates",
                      "    Offered: Asha Verma (CN=Asha Verma, O=Penvault Demo)\n",
                      "      RSA 2048, thumbprint " + fingerprint(self.token.pem("signer"))
                      + ', key id 7369676E657200 (CKA_ID "signer"), valid until ',
                      '(CKA_ID "expired"), EXPIRED ',
                      ": an empty token, never initialised\n",
                      "Browser manifests\n  none installed\n",
                      "Log\n  " + self.work.file("PVSignerExtHostLog.txt") + " (not written yet)\n"
                      "  level 2: the main events (INFO)\n"):
            self.assertIn(words, text)

    def test_the_users_own_module_instead_of_the_settings(self):
        self.settings(TokenDriverFullPath="/nonexistent/libnone.so")
        status, report = self.report("--module", softhsm.MODULE, env=self.token.env())
        self.assertEqual((status, report["module"]["from"], report["module"]["loads"]),
                         (0, "the command line", True))


class MockFlagsCheckTest(CheckCase):
    """Tokens whose flags only the test module produces on demand."""

    def setUp(self):
        super().setUp()
        signer = pvhost.make_certificate(self.work, "signer", "Asha Verma")
        other = pvhost.make_certificate(self.work, "other", "Ravi Kumar")
        self.work.write_mock_config({"slots": [
            {"id": 3, "label": "Locked one", "serial": "L-3",
             "token_flags": READY | CKF_LOGIN_REQUIRED | CKF_USER_PIN_LOCKED, "objects": signer},
            {"id": 5, "token": False},
            {"id": 7, "label": "Almost locked", "serial": "F-7",
             "token_flags": READY | CKF_LOGIN_REQUIRED | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
             "objects": other},
            {"id": 9, "label": "Pin pad", "serial": "P-9",
             "token_flags": READY | CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH},
        ]})

    def test_flags_in_json_and_nothing_logged_in_or_left_open(self):
        self.settings(TokenDriverFullPath=pvhost.mock_module())
        status, report = self.report()
        self.assertEqual(status, 1, "the host uses the first slot only, whose PIN is locked")
        slots = {slot["id"]: slot for slot in report["module"]["slots"]}
        self.assertEqual(sorted(slots), [3, 5, 7, 9])
        self.assertEqual(slots[3]["token"]["flags"], ["login required", "locked"])
        self.assertEqual(slots[7]["token"]["flags"], ["login required", "PIN count low", "final try"])
        self.assertEqual(slots[9]["token"]["flags"], ["login required", "PIN-pad"])
        self.assertFalse(slots[5]["tokenPresent"])
        self.assertEqual([s for s in slots if slots[s]["firstWithToken"]], [3])
        self.assertEqual((slots[3]["token"]["label"], slots[3]["token"]["serial"]), ("Locked one", "L-3"))
        self.assertEqual([c["name"] for c in slots[7]["token"]["certificates"]], ["Ravi Kumar"])
        self.assertEqual(slots[9]["token"]["certificates"], [])
        advice = " ".join(report["advice"])
        for words in ('The PIN of "Locked one" is locked', 'One wrong PIN more locks "Almost locked"',
                      '"AllSlots": true'):
            self.assertIn(words, advice)

        calls = self.mock_calls()
        names = [call["fn"] for call in calls]
        self.assertNotIn("C_Login", names, "the check logged in")
        opened = [call for call in calls if call["fn"] == "C_OpenSession" and call["rv"] == 0]
        self.assertEqual(len(opened), 3)
        self.assertTrue(all(call["flags"] == 4 for call in opened), "sessions are read-only")
        closed = {call["session"] for call in calls if call["fn"] == "C_CloseSession" and call["rv"] == 0}
        self.assertEqual(closed, {call["session"] for call in opened})
        self.assertEqual(names[-1], "C_Finalize")

    def test_flags_in_words_and_all_slots(self):
        cases = [
            # (AllSlots, the first slot only, AllSlots suggested, exit status: slot 3's PIN is
            #  locked, slot 7 can still sign)
            (False, True, True, 1),
            (True, False, False, 0),
        ]
        for all_slots, first_only, suggested, status in cases:
            with self.subTest(all_slots=all_slots):
                self.settings(TokenDriverFullPath=pvhost.mock_module(), AllSlots=all_slots,
                              WaitForTokenSeconds=0 if all_slots else 120)
                result = self.run_check()
                text = result.stdout
                self.assertEqual(result.returncode, status, text)
                self.assertIn('Slot 3 "PVMock slot 3": token "Locked one", serial L-3\n', text)
                self.assertIn("    login required, locked\n", text)
                self.assertIn("    login required, PIN count low, final try\n", text)
                self.assertIn("    login required, PIN-pad\n", text)
                self.assertIn('Slot 5 "PVMock slot 5": no token\n', text)
                self.assertIn("    It holds no certificate (Can't find X.509 Certificate in Token).\n", text)
                self.assertEqual("The host does not look at this slot" in text, first_only)
                self.assertEqual('add "AllSlots": true' in text, suggested)
                self.assertIn(("AllSlots: true (every slot" if all_slots else "AllSlots: false (only the first"),
                              text)
                self.assertIn("WaitForTokenSeconds: 0 (no token in the reader fails a request at once)\n"
                              if all_slots else
                              "WaitForTokenSeconds: 120 (the window waits that long for a token)\n", text)

    def test_module_failures(self):
        cases = [
            # (name, settings or None, fault, words of the text)
            ("no settings file: the launcher's choice", None, None,
             [self.work.file("PVHostSettings.json") + " is not written yet: the launcher writes it at the next start",
              "TokenDriverFullPath: the launcher's choice (below)",
              "Module " + self.work.file("PVTokenDriver.so") + "\n  the launcher's choice at the next start: "
              "no PKCS#11 module found on this computer\n  does NOT load: there is no such file\n",
              "No PKCS#11 module was found on this computer: install your token maker's package, and the "
              "launcher chooses its module at the next start (or copy the maker's module to "
              + self.work.file("PVTokenDriver.so") + ")."]),
            ("module missing", {"TokenDriverFullPath": "/nonexistent/libnone.so"}, None,
             ["does NOT load: there is no such file\n  The host says: Could not load Smartcard or Token driver "
              "from path: /nonexistent/libnone.so",
              'Set "TokenDriverFullPath" in ' + self.work.file("PVHostSettings.json")]),
            ("initialisation refused", {"TokenDriverFullPath": pvhost.mock_module()},
             {"fn": "C_Initialize", "rv": 6},
             ["  loads\n  but fails: [CKR_ERROR in C_Initialize] ErrCode = 0x00000006."]),
            ("listing refused", {"TokenDriverFullPath": pvhost.mock_module()},
             {"fn": "C_FindObjectsInit", "rv": 0x30, "after": 1, "times": 1},
             ["Reading it fails: [CKR_ERROR in BuildTokenCertList - C_FindObjectsInit] ErrCode = 0x00000030."]),
        ]
        with open(self.work.mock_config_path) as text:
            config = json.load(text)
        for name, settings, fault, words in cases:
            with self.subTest(name):
                if settings is None:
                    if os.path.exists(self.work.file("PVHostSettings.json")):
                        os.remove(self.work.file("PVHostSettings.json"))
                else:
                    self.settings(**settings)
                self.work.write_mock_config(dict(config, faults=[fault] if fault else []))
                result = self.run_check()
                for text in words:
                    self.assertIn(text, result.stdout)
                if settings is None:
                    self.assertNotIn('"TokenDriverFullPath" in', result.stdout, "a hand edit stops the launcher choosing")
                # The first slot's PIN is locked: nothing can be signed.
                self.assertEqual(result.returncode, 1, result.stdout)


class ManifestCheckTest(CheckCase):
    def test_installed_manifests_and_their_extensions(self):
        launcher = os.path.join(self.home, "penvault-host")
        with open(launcher, "w") as out:
            out.write("#!/bin/sh\n")
        os.chmod(launcher, 0o755)
        chromium = os.path.join(self.home, ".config/chromium/NativeMessagingHosts/com.penvault.signer.json")
        firefox = os.path.join(self.home, ".mozilla/native-messaging-hosts/com.penvault.signer.json")
        broken = os.path.join(self.home, ".config/microsoft-edge/NativeMessagingHosts/com.penvault.signer.json")
        manifests = {
            chromium: {"name": "com.penvault.signer", "path": launcher, "type": "stdio",
                       "allowed_origins": ["chrome-extension://pfgphapehlilnjbbedjljjegbmdecjad/"]},
            firefox: {"name": "com.penvault.signer", "path": "/nonexistent/penvault-host", "type": "stdio",
                      "allowed_extensions": ["signer@penvault.example"]},
        }
        for path, manifest in manifests.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                json.dump(manifest, out)
        os.makedirs(os.path.dirname(broken))
        with open(broken, "w") as out:
            out.write("{not json")
        _, report = self.report()
        found = {entry["file"]: entry for entry in report["manifests"] if entry["file"].startswith(self.home)}
        self.assertEqual(found[chromium]["extensions"], ["pfgphapehlilnjbbedjljjegbmdecjad"])
        self.assertEqual((found[chromium]["browser"], found[chromium]["launcherRuns"]), ("Chromium", True))
        self.assertEqual((found[firefox]["extensions"], found[firefox]["launcherRuns"]),
                         (["signer@penvault.example"], False))
        self.assertIn("not valid JSON", found[broken]["error"])
        text = self.run_check().stdout
        self.assertIn("  Chromium: " + chromium + "\n    starts " + launcher + "\n"
                      "    allows pfgphapehlilnjbbedjljjegbmdecjad\n", text)
        self.assertIn("    starts /nonexistent/penvault-host (MISSING or not executable)\n", text)


class BeforeTheFirstStartTest(CheckCase):
    """A fresh account: no working folder yet. penvault-check tells the module the launcher
    will choose, and never advises a hand edit, which would stop the launcher choosing."""

    def setUp(self):
        super().setUp()
        self.fresh = os.path.join(self.home, ".local/share/penvault")
        self.signer = pvhost.make_certificate(self.work, "signer", "Asha Verma")
        self.empty_softhsm = os.path.join(self.home, "softhsm-empty")
        os.makedirs(os.path.join(self.empty_softhsm, "tokens"))
        write(os.path.join(self.empty_softhsm, "softhsm2.conf"),
              "directories.tokendir = %s/tokens\nobjectstore.backend = file\n" % self.empty_softhsm)

    def check(self, *args):
        env = {"SOFTHSM2_CONF": os.path.join(self.empty_softhsm, "softhsm2.conf")}
        result = self.run_check(*args, folder=self.fresh, env=env)
        return result, json.loads(self.run_check("--json", folder=self.fresh, env=env).stdout)

    def test_the_launchers_choice_and_why(self):
        cases = [
            # (name, the test module's slots, module chosen, why, words of the advice, status)
            ("a token that can sign", [{"id": 1, "label": "Asha's token", "objects": self.signer}],
             "mock", "its token holds a certificate to sign with", [], 0),
            ("a token without certificates beside a module that sees none", [{"id": 1, "label": "Blank"}],
             "mock", "no token holds a certificate to sign with, and this is the first module that sees a token",
             ["No token holds a certificate that the host offers"], 1),
            ("no token anywhere", [], "softhsm", "no module sees a token, and this is the first that loads",
             ["No slot with token attached: plug the token in"], 1),
        ]
        # SoftHSM with no token comes first, as OpenSC does with no reader.
        self.register(a_softhsm=softhsm.MODULE, b_mock=pvhost.mock_module())
        modules = {"mock": pvhost.mock_module(), "softhsm": softhsm.MODULE}
        for name, slots, chosen, why, advice, status in cases:
            with self.subTest(name):
                self.work.write_mock_config({"slots": slots})
                result, report = self.check()
                self.assertEqual(result.returncode, status, result.stdout)
                self.assertEqual((report["workingFolderExists"], report["settings"]["launcherChooses"]), (False, True))
                self.assertEqual(report["launcherChoice"]["module"], modules[chosen])
                self.assertEqual(report["module"]["from"], "the launcher's choice")
                self.assertIn("Working folder: " + self.fresh + " (not made yet: the launcher makes it at the first "
                              "start)", result.stdout)
                self.assertIn("Module " + modules[chosen] + "\n  the launcher's choice at the next start: " + why,
                              result.stdout)
                for words in advice:
                    self.assertIn(words, " ".join(report["advice"]))
                self.assertNotIn("TokenDriverFullPath\" in", result.stdout, "a hand edit was advised")
                self.assertFalse(os.path.exists(self.fresh), "the check made the working folder")

    def test_nothing_found(self):
        result, report = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(report["launcherChoice"]["module"], os.path.join(self.fresh, "PVTokenDriver.so"))
        self.assertIn("No PKCS#11 module was found on this computer: install your token maker's package, and the "
                      "launcher chooses its module at the next start", result.stdout)
        self.assertNotIn("TokenDriverFullPath\" in", result.stdout)


class OtherModulesTest(CheckCase):
    def test_your_token_is_seen_by_another_module(self):
        self.work.write_mock_config({"slots": [{"id": 1, "label": "Asha's token",
                                                "objects": pvhost.make_certificate(self.work, "s", "Asha Verma")}]})
        self.register(mock=pvhost.mock_module())
        empty = tempfile.mkdtemp(prefix="pv-softhsm-empty-")
        self.addCleanup(shutil.rmtree, empty, True)
        write(os.path.join(empty, "softhsm2.conf"), "directories.tokendir = %s\nobjectstore.backend = file\n" % empty)
        self.settings(TokenDriverFullPath=softhsm.MODULE)
        result = self.run_check(env={"SOFTHSM2_CONF": os.path.join(empty, "softhsm2.conf")})
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("  %s (p11-kit (mock.module))\n    your token is seen by it: \"Asha's token\" holds a "
                      "certificate to sign with\n" % pvhost.mock_module(), result.stdout)
        settings = self.work.file("PVHostSettings.json")
        self.assertIn('Your token is seen by %s (token "Asha\'s token"), not by this module: set '
                      '"TokenDriverFullPath" in %s to it, or delete %s to let the launcher choose.'
                      % (pvhost.mock_module(), settings, settings), result.stdout)

    def test_why_a_module_does_not_load(self):
        folder = os.path.join(self.home, "a-folder.so")
        os.makedirs(folder)
        text = os.path.join(self.home, "libtext.so")
        write(text, "not a shared library")
        cases = [
            # (name, module, reason)
            ("missing", os.path.join(self.home, "libnone.so"), "there is no such file"),
            ("a folder", folder, "it is not a file"),
            ("not a shared library", text, "it is not a shared library (not an ELF file)"),
            ("a library without PKCS#11 entry points", pvhost.required_env("PV_STUCK_MODULE"),
             "it is a shared library without the PKCS#11 entry points"),
        ]
        for name, module, reason in cases:
            with self.subTest(name):
                status, report = self.report("--module", module)
                self.assertEqual(status, 1)
                self.assertFalse(report["module"]["loads"])
                self.assertTrue(report["module"]["reason"].startswith(reason), report["module"]["reason"])
                self.assertIn("does NOT load: " + reason, self.run_check("--module", module).stdout)

    def test_a_module_that_another_user_could_change_is_skipped(self):
        shared = os.path.join(self.home, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o770)
        write(os.path.join(shared, "theirs.module"), "module: %s\n" % pvhost.mock_module())
        result = self.run_check("--json", env={"PENVAULT_P11_MODULE_CONFIGS": shared})
        report = json.loads(result.stdout)
        self.assertEqual(report["modulesFound"], [])
        self.assertEqual(report["modulesSkipped"], [{
            "path": os.path.join(shared, "theirs.module"), "source": "p11-kit",
            "reason": "%s can be changed by another user (owner %s, mode 770)" % (shared, pwd.getpwuid(os.geteuid()).pw_name)}])
        text = self.run_check(env={"PENVAULT_P11_MODULE_CONFIGS": shared}).stdout
        self.assertIn("  skipped %s (p11-kit)\n    %s can be changed by another user" % (
            os.path.join(shared, "theirs.module"), shared), text)
        self.assertFalse(os.path.exists(self.record), "the module was loaded")


class KeyIdTest(CheckCase):
    def test_key_identifiers_in_hexadecimal(self):
        cases = [
            # (name, CKA_ID in hex, the text after "key id ")
            ("text with its zero", "7369676e657200", '7369676E657200 (CKA_ID "signer")'),
            ("bytes with a line break", "0a01ff0a", "0A01FF0A,"),
        ]
        for name, key_id, words in cases:
            with self.subTest(name):
                objects = pvhost.make_certificate(self.work, "k" + key_id, "Asha Verma")
                for entry in objects:
                    entry["id_hex"] = key_id
                self.work.write_mock_config({"slots": [{"id": 1, "objects": objects}]})
                self.settings(TokenDriverFullPath=pvhost.mock_module())
                _, report = self.report()
                (cert,) = report["module"]["slots"][0]["token"]["certificates"]
                self.assertEqual(cert["keyIdHex"], key_id.upper())
                text = self.run_check().stdout
                line = [l for l in text.splitlines() if "thumbprint" in l]
                self.assertEqual(len(line), 1, text)
                self.assertIn(", key id " + words, line[0])


class KeyTypeTest(CheckCase):
    def test_key_type_and_whether_the_host_can_sign_with_it(self):
        """An EC certificate on a token that offers no CKM_ECDSA is shown, but the host cannot
        sign with it, and a token that holds nothing else is not healthy."""
        key, der = self.work.file("ec.key"), self.work.file("ec.cer")
        pvhost.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", key, "-outform", "DER", "-out", der, "-days", "30", "-subj", "/CN=Meera Iyer",
                       "-addext", "keyUsage=critical,digitalSignature",
                       "-addext", "basicConstraints=critical,CA:FALSE")
        objects = [{"class": "certificate", "id_hex": "656300", "value_file": der},
                   {"class": "private_key", "id_hex": "656300", "key_file": key}]
        CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS = 0x1, 0x40
        self.work.write_mock_config({"slots": [{"id": 1, "objects": objects,
                                                "mechanisms": [CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS]}]})
        self.settings(TokenDriverFullPath=pvhost.mock_module())
        status, report = self.report()
        (cert,) = report["module"]["slots"][0]["token"]["certificates"]
        self.assertEqual((cert["key"], cert["offered"], cert["canSign"]), ("EC P-256", True, False))
        self.assertNotEqual(status, 0, "nothing the host can sign with")
        result = self.run_check()
        self.assertIn("      EC P-256, thumbprint ", result.stdout)
        self.assertIn("      but the host cannot sign with it: the token does not offer CKM_ECDSA, which its "
                      "EC P-256 key needs\n", result.stdout)
        self.assertNotEqual(self.run_check("--probe", pvhost.mock_module()).returncode, 0)


class SandboxedBrowsersTest(CheckCase):
    """Snap and Flatpak browsers on a made-up system and HOME."""

    FIREFOX_MANIFEST = "usr/lib/mozilla/native-messaging-hosts/com.penvault.signer.json"
    PROXY = "usr/share/dbus-1/services/org.freedesktop.NativeMessagingProxy.service"
    TALK = "[Session Bus Policy]\norg.freedesktop.NativeMessagingProxy=talk\n"

    def test_each_kind_found_and_what_works(self):
        cases = [
            # (name, files below the system, files below HOME, browser, kind, ready, words of the advice)
            ("Firefox snap without the system-wide manifest", ["snap/bin/firefox"], [], "Firefox", "snap", False,
             "Firefox is a snap: it reads only the system-wide manifest /" + self.FIREFOX_MANIFEST),
            ("Firefox snap with it", ["snap/bin/firefox", self.FIREFOX_MANIFEST], [], "Firefox", "snap", True, None),
            ("Firefox snap found by its data folder", [], ["snap/firefox/common/"], "Firefox", "snap", False,
             "Firefox is a snap"),
            ("Chromium snap", ["var/lib/snapd/snap/bin/chromium"], [], "Chromium", "snap", False,
             "Chromium is a snap, which cannot start native hosts"),
            ("Flatpak Firefox, no proxy", ["var/lib/flatpak/app/org.mozilla.firefox/"], [], "Firefox", "Flatpak", False,
             "Firefox is a Flatpak: install xdg-native-messaging-proxy, and let the browser talk to it: flatpak "
             "override --user --talk-name=org.freedesktop.NativeMessagingProxy org.mozilla.firefox"),
            ("Flatpak Chrome of the user's, proxy but no leave to talk", [self.PROXY],
             [".local/share/flatpak/app/com.google.Chrome/"], "Google Chrome", "Flatpak", False,
             "Google Chrome is a Flatpak: let it talk to xdg-native-messaging-proxy: flatpak override --user "
             "--talk-name=org.freedesktop.NativeMessagingProxy com.google.Chrome"),
            ("Flatpak Brave, proxy and leave to talk", [self.PROXY],
             [".var/app/com.brave.Browser/", ".local/share/flatpak/overrides/com.brave.Browser"], "Brave", "Flatpak",
             True, None),
        ]
        for name, system, home, browser, kind, ready, advice in cases:
            with self.subTest(name):
                self.clear()
                for top, paths in ((self.system, system), (self.home, home)):
                    for path in paths:
                        full = os.path.join(top, path)
                        if path.endswith("/"):
                            os.makedirs(full)
                        else:
                            write(full, self.TALK if "overrides" in path else "")
                _, report = self.report()
                (found,) = report["sandboxedBrowsers"]
                self.assertEqual((found["browser"], found["kind"], found["ready"]), (browser, kind, ready))
                todo = [a for a in report["advice"] if " is a snap" in a or " is a Flatpak" in a]
                self.assertEqual(todo, [] if advice is None else todo[:1])
                if advice:
                    self.assertTrue(todo[0].startswith(advice), todo[0])
                text = self.run_check().stdout
                self.assertIn("\nSandboxed browsers\n  %s as a %s (" % (browser, kind), text)
        self.clear()
        _, report = self.report()
        self.assertEqual(report["sandboxedBrowsers"], [])

    def clear(self):
        for top in (self.system, self.home):
            for entry in ("snap", "usr", "var", ".local", ".var"):
                shutil.rmtree(os.path.join(top, entry), ignore_errors=True)


if __name__ == "__main__":
    pvhost.main()
