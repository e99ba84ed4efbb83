"""The account from end to end: the program's own window driven through WebKitWebDriver, its real
engine on a sound server of this test's own, and its account service on a local HTTPS server with
a test certificate authority made at start (certificates are checked as always).

- Logging in from the page, processing on for more than 5 s, logging out: the service receives the
  session report and then the logout, both with the token of the login.
- With the virtual cable gone, switching on fails: the page shows the engine's error and the
  service receives the error report with that text (with the token only while logged in).

Usage: account_real_window_test.py PROGRAM (the program built to talk to a test account service)
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "window_tests"))
from desktop import wait_for  # noqa: E402
from program_window import ProgramWindow  # noqa: E402

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else "nuvela_account_test_program"
SESSION_SECONDS = 5.5  # the service hears of sessions of 5 s or more
SLOW = 60  # deadline of the steps that start or stop the engine, for a busy machine

TOKENS = ["tok-ana-1.e2e", "tok-ana-2.e2e"]


def login_reply(token):
    return {"status": 200, "body": json.dumps({"token": token, "profile": {"email": "ana@example.fr"}}),
            "headers": {"Content-Type": "application/json"}}


SCRIPT = {
    "/api/login": [login_reply(t) for t in TOKENS],
    "/api/logout": {"status": 200, "body": "{}"},
    "/api/calls": {"status": 200, "body": "{}"},
    "/api/errors": {"status": 200, "body": "{}"},
}


class AccountServer:
    """tools/testing/https_server.py in a folder of its own; it records every request."""

    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder)
        with open(os.path.join(folder, "script.json"), "w", encoding="utf-8") as f:
            json.dump(SCRIPT, f)
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "testing", "https_server.py"), folder],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(folder, "port")
        wait_for(lambda: os.path.exists(port_file) or self.proc.poll() is not None, "the account server to listen",
                 timeout=60)  # it makes its certificates first
        if self.proc.poll() is not None:
            raise RuntimeError("the account server did not start")
        with open(port_file, encoding="utf-8") as f:
            self.base = "https://127.0.0.1:" + f.read().strip()
        self.ca = os.path.join(folder, "ca.pem")

    def requests(self):
        try:
            with open(os.path.join(self.dir, "requests.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def paths(self):
        return [r["path"] for r in self.requests()]

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def authorization(request):
    values = [v for k, v in request["headers"] if k.lower() == "authorization"]
    return values[0] if len(values) == 1 else (None if not values else values)


class SoundServer:
    """tools/sound_server.sh in a folder of its own, so that unloading its cable touches no other test."""

    def __init__(self, folder):
        self.dir = folder
        self.script = os.path.join(ROOT, "tools", "sound_server.sh")
        subprocess.run([self.script, "start", folder], check=True, stdout=subprocess.DEVNULL, timeout=60)
        self.address = "unix:" + os.path.join(folder, "run", "native")

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=dict(os.environ, PULSE_SERVER=self.address), check=True,
                              capture_output=True, text=True, timeout=10).stdout

    def unload_cable(self):
        for line in self.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if len(fields) > 2 and "sink_name=CABLE_Input" in fields[2].split():
                self.pactl("unload-module", fields[0])
        wait_for(lambda: "CABLE_Input" not in self.pactl("list", "short", "sinks"), "the cable to go")

    def close(self):
        subprocess.run([self.script, "stop", self.dir], timeout=60)


def start_keyring():
    """An unlocked login keyring on this session's bus, as a desktop has: the program seals the
    token with it (without one, the Secret Service would ask the user to create it)."""
    out = subprocess.run(["gnome-keyring-daemon", "--daemonize", "--unlock", "--components=secrets"], input="test",
                         capture_output=True, text=True, check=True, timeout=30).stdout
    pid = dict(line.split("=", 1) for line in out.splitlines() if "=" in line).get("GNOME_KEYRING_PID")
    return int(pid) if pid else None


class AccountEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each piece goes again at the end, also when a later one fails to start.
        cls.scratch = tempfile.TemporaryDirectory(prefix="nuvela-account-e2e-")
        cls.addClassCleanup(cls.scratch.cleanup)
        keyring = start_keyring()
        if keyring:
            cls.addClassCleanup(os.kill, keyring, signal.SIGTERM)
        cls.sound = SoundServer(os.path.join(cls.scratch.name, "sound"))
        cls.addClassCleanup(cls.sound.close)
        cls.server = AccountServer(os.path.join(cls.scratch.name, "service"))
        cls.addClassCleanup(cls.server.close)
        cls.window = ProgramWindow(PROGRAM, prefix="nuvela-account-window-", env={
            "PULSE_SERVER": cls.sound.address,
            "NUVELA_TEST_ACCOUNT_BASE": cls.server.base, "NUVELA_TEST_ACCOUNT_CA": cls.server.ca})
        cls.addClassCleanup(cls.window.close)
        w = cls.window
        w.wait_started(timeout=SLOW)
        w.wait_js("return !document.getElementById('account-form').classList.contains('hidden')",
                  "the logged-out account panel", timeout=SLOW)
        w.wait_js("return Array.from(document.querySelectorAll('#mic-select option'))"
                  ".some((o) => o.value === 'Test Microphone')", "the microphone list", timeout=SLOW)

    # ---- the page --------------------------------------------------------------------------------

    def shown(self, element_id):
        return self.window.js("return !document.getElementById(arguments[0]).classList.contains('hidden')", element_id)

    def text(self, element_id):
        return self.window.text(element_id)

    def click(self, element_id):
        self.window.click("#" + element_id)

    def log_in(self, n):
        self.window.js("document.getElementById('account-email').value = ' ana@example.fr ';"
                       "document.getElementById('account-password').value = 'motdepasse';")
        self.click("account-login-btn")
        wait_for(lambda: self.shown("account-info"), "the logged-in account panel", timeout=SLOW)
        self.assertEqual(self.text("account-line"), "ana@example.fr")
        logins = [r for r in self.server.requests() if r["path"] == "/api/login"]
        self.assertEqual(len(logins), n)
        self.assertEqual(json.loads(logins[-1]["body"]), {"email": "ana@example.fr", "password": "motdepasse"})
        self.assertIsNone(authorization(logins[-1]))
        # The login outlives a restart, its token sealed by the keyring, never in the clear.
        with open(self.account_file(), encoding="utf-8") as f:
            stored = f.read()
        self.assertIn("ana@example.fr", stored)
        self.assertNotIn(TOKENS[n - 1], stored)

    def account_file(self):
        return os.path.join(self.window.app_data, "account.json")

    def wait_for_request(self, path, count=1):
        return wait_for(lambda: [r for r in self.server.requests() if r["path"] == path][count - 1:],
                        f"{path} to reach the service", timeout=SLOW)[0]

    # ---- the journeys ----------------------------------------------------------------------------

    def test_1_session_reported_then_logout_with_the_login_token(self):
        self.log_in(1)

        self.click("enable-btn")
        wait_for(lambda: self.text("enable-btn") == "on", "processing to switch on", timeout=SLOW)
        time.sleep(SESSION_SECONDS)
        self.assertEqual(self.text("enable-btn"), "on")
        self.assertFalse(self.shown("error-banner"), self.text("error-banner"))

        self.click("account-logout-btn")
        wait_for(lambda: self.shown("account-form"), "the logged-out account panel", timeout=SLOW)
        self.assertEqual(self.text("enable-btn"), "off")
        self.assertFalse(os.path.exists(self.account_file()))
        self.wait_for_request("/api/logout")
        self.wait_for_request("/api/calls")

        paths = [p for p in self.server.paths() if p in ("/api/calls", "/api/logout")]
        self.assertEqual(paths, ["/api/calls", "/api/logout"], "the session is reported before the logout")
        calls, logout = (next(r for r in self.server.requests() if r["path"] == p) for p in paths)
        bearer = "Bearer " + TOKENS[0]
        self.assertEqual((calls["method"], authorization(calls)), ("POST", bearer))
        self.assertEqual((logout["method"], authorization(logout), logout["body"]), ("POST", bearer, ""))

        report = json.loads(calls["body"])
        self.assertEqual(list(report), sorted(report), "members in sorted order")
        self.assertGreaterEqual(report["duration_s"], 5.0)
        self.assertLess(report["duration_s"], 60.0)
        self.assertEqual((report["app_version"], report["strength"], report["voice_lock"]), ("0.3.3", None, False))
        self.assertEqual(report["mic_rate"], 48000)
        for member in ("avg_latency_ms", "dropped_frames", "quality", "underruns", "drift_ppm"):
            self.assertIn(member, report)
        self.assertTrue(0.0 <= report["quality"] <= 100.0)

    def test_2_failed_start_shows_the_error_and_reports_it(self):
        self.assertTrue(self.shown("account-form"), "logged out after the first journey")
        self.sound.unload_cable()

        # Logged out: the report goes without a token.
        self.click("enable-btn")
        wait_for(lambda: self.shown("error-banner"), "the start error on the page", timeout=SLOW)
        message = self.text("error-banner")
        self.assertEqual(self.text("enable-btn"), "off")
        report = self.wait_for_request("/api/errors")
        self.assertEqual(report["method"], "POST")
        self.assertIsNone(authorization(report))
        self.assertEqual(report["body"], json.dumps(
            {"app_version": "0.3.3", "context": "start_engine", "message": message, "os": "linux"},
            separators=(",", ":"), ensure_ascii=False))
        self.assertTrue(message.startswith("Micro virtuel "), message)  # the cable's error, not another one
        # The failed start asked for the cable anew: the page says what to do.
        wait_for(lambda: self.shown("driver-banner"), "the missing-cable banner")
        self.assertEqual(self.text("driver-text"), "Micro virtuel manquant : réinstallez NUVELA.")
        self.assertFalse(self.shown("call-mic-hint"))

        # Logged in again: the report carries the new login's token.
        self.log_in(2)
        self.click("enable-btn")
        again = self.wait_for_request("/api/errors", 2)
        self.assertEqual(authorization(again), "Bearer " + TOKENS[1])
        self.assertEqual(json.loads(again["body"])["message"], message)
        wait_for(lambda: self.text("enable-btn") == "off", "the page to end off", timeout=SLOW)
        self.assertEqual(self.text("error-banner"), message)
        self.assertEqual(self.server.paths().count("/api/calls"), 1, "a failed start is no session")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
