"""The page in the real window, driven through WebKitWebDriver: the compiled-in page under its
policy, the bridge's commands and events, the platform-call grant, and local storage across a
restart. Usage: webdriver_test.py NUVELA TEST_APP"""
import sys
import unittest

from program_window import ProgramWindow

NUVELA = sys.argv[1] if len(sys.argv) > 1 else "nuvela"
TEST_APP = sys.argv[2] if len(sys.argv) > 2 else "nuvela_window_test_app"

class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.window = ProgramWindow(TEST_APP, prefix="nuvela-webdriver-")
        cls.session = cls.window.session

    @classmethod
    def tearDownClass(cls):
        cls.window.close()

    def invoke(self, cmd, args=None):
        return self.window.invoke(cmd, args)

    def test_the_compiled_in_page_loads_under_its_policy(self):
        s = self.session
        self.assertEqual(s.get("url"), "nuvela://localhost/index.html")
        self.assertEqual(s.get("title"), "NUVELA window test")
        self.assertTrue(s.execute("return window.pageScriptRan === true"))
        self.assertTrue(s.execute("return window.bridgeAtStart"), "the bridge was not there when the page's script ran")
        self.assertTrue(s.execute("return window.inlineScriptRan === undefined"), "an inline script ran")
        # A script added later without the policy's consent is refused too.
        self.assertTrue(s.execute("""
            const el = document.createElement('script');
            el.textContent = 'window.lateInlineRan = true';
            document.body.appendChild(el);
            return window.lateInlineRan === undefined;"""))

    def test_commands_answer_through_the_bridge(self):
        self.assertEqual(self.invoke("account_status"), {"ok": True, "value": {"logged_in": False, "email": None}})
        for name in ("no_such_command", "Account_status"):
            r = self.invoke(name)
            self.assertFalse(r["ok"])
            self.assertEqual(r["type"], "string")
            self.assertIn(name, r["error"])
        r = self.invoke("set_enabled", {})
        self.assertFalse(r["ok"])
        self.assertEqual(r["type"], "string")
        self.assertIn("enabled", r["error"])

    def test_platform_calls_are_limited_to_the_grant(self):
        self.assertEqual(self.session.execute_async("window.__NUVELA__.app.getVersion().then(done)"), "0.3.3")
        self.assertEqual(self.session.execute_async(
            "window.__NUVELA__.window.getCurrentWindow().show().then(() => done('shown'), done)"), "shown")
        for key in ("plugin:window|hide", "plugin:updater|check", "plugin:autostart|enable", "plugin:app|exit",
                    "plugin:shell|open"):
            r = self.invoke(key)
            self.assertFalse(r["ok"], key)
            self.assertEqual(r["type"], "string")

    def test_an_event_from_a_worker_thread_reaches_its_listener(self):
        hostile = "</script><b>'\"\\u2028 é ${x}"
        r = self.session.execute_async("""
            const api = window.__NUVELA__;
            api.event.listen('worker-event', (e) => done(e)).then(() =>
              api.core.invoke('test_emit_from_worker', {event: 'worker-event', payload: {text: arguments[0], n: 1}}));
            """, hostile)
        self.assertEqual(r["event"], "worker-event")
        self.assertEqual(r["payload"], {"text": hostile, "n": 1})

    def test_an_update_offer_waits_for_the_first_listener(self):
        r = self.session.execute_async("""
            const api = window.__NUVELA__;
            const seen = [];
            api.core.invoke('test_emit_from_worker', {event: 'update-available', payload: {version: '9.9.9', body: null}})
              .then(() => new Promise((ok) => setTimeout(ok, 500)))
              .then(() => api.event.listen('update-available', (e) => seen.push(['first', e.payload])))
              .then(() => api.event.listen('update-available', (e) => seen.push(['second', e.payload])))
              .then(() => setTimeout(() => done(seen), 500));
            """)
        self.assertEqual(r, [["first", {"version": "9.9.9", "body": None}]])


class ProgramPage(unittest.TestCase):
    def test_the_program_shows_its_own_page(self):
        with ProgramWindow(NUVELA, prefix="nuvela-page-") as w:
            s = w.session
            self.assertEqual(s.get("url"), "nuvela://localhost/index.html")
            self.assertEqual(s.get("title"), "NUVELA")
            self.assertEqual(s.execute_async("window.__NUVELA__.app.getVersion().then(done)"), "0.3.3")


class Storage(unittest.TestCase):
    def test_local_storage_survives_a_restart(self):
        with ProgramWindow(TEST_APP, prefix="nuvela-storage-") as w:
            w.js("localStorage.setItem('nuvela-settings', JSON.stringify({strength: 'high'}))")
            w.restart()
            self.assertEqual(w.js("return localStorage.getItem('nuvela-settings')"), '{"strength":"high"}')


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
