"""penvault-check, the diagnostics command, as a user runs it: against the SoftHSM demo token and
against the PKCS#11 test module's token flags, in words and as JSON.

Each run gets a HOME of its own (no manifests but those a test writes) and an empty p11-kit
configuration, so that what it reports depends only on the test.
"""

import json
import os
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
        self.record = os.path.join(self.home, "calls.jsonl")

    def run_check(self, *args, env=None, cwd=None, folder=None):
        environment = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "XDG_CONFIG_HOME")}
        environment.update({"HOME": self.home, "PENVAULT_P11_MODULE_CONFIGS": self.p11kit,
                            "PVMOCK_CONFIG": self.work.mock_config_path, "PVMOCK_RECORD": self.record})
        environment.update(env or {})
        return subprocess.run([check_binary(), "--dir", folder or self.work.path] + list(args), env=environment,
                              capture_output=True, text=True, timeout=pvhost.TOOL_TIMEOUT,
                              stdin=subprocess.DEVNULL, cwd=cwd)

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
                          report["settings"]["AllSlots"], report["settings"]["chosenByLauncher"]),
                         (True, 3, False, False))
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
                      "      RSA 2048, thumbprint " + fingerprint(self.token.pem("signer")) +
                      ', key id "signer", valid until ',
                      '"expired", EXPIRED ',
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
        self.assertEqual(status, 0)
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
            # (AllSlots, the first slot only, AllSlots suggested)
            (False, True, True),
            (True, False, False),
        ]
        for all_slots, first_only, suggested in cases:
            with self.subTest(all_slots=all_slots):
                self.settings(TokenDriverFullPath=pvhost.mock_module(), AllSlots=all_slots)
                result = self.run_check()
                text = result.stdout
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

    def test_module_failures(self):
        cases = [
            # (name, settings or None, fault, words of the text)
            ("no settings file", None, None,
             ["not read from " + self.work.file("PVHostSettings.json") + ": Failed to open file for reading.",
              "TokenDriverFullPath: ./PVTokenDriver.so",
              "does NOT load: Could not load Smartcard or Token driver from path: ./PVTokenDriver.so"]),
            ("module missing", {"TokenDriverFullPath": "/nonexistent/libnone.so"}, None,
             ["does NOT load: Could not load Smartcard or Token driver from path: /nonexistent/libnone.so",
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
                expected = 0 if name == "listing refused" else 1
                self.assertEqual(result.returncode, expected, result.stdout)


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


if __name__ == "__main__":
    pvhost.main()
