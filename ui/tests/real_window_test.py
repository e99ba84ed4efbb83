"""The page in the program's own window, driven through WebKitWebDriver on the test sound server:
the compiled-in page loads, its style sheet, script and logo all pass the policy, and the
microphone list shows the test microphone. Usage: real_window_test.py NUVELA"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "window_tests"))
from desktop import Driver, program_env, wait_for  # noqa: E402

NUVELA = sys.argv[1] if len(sys.argv) > 1 else "nuvela"

WATCH_POLICY = """
window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
"""

LOGO = """
const img = document.querySelector('.about-head img');
img.decode().then(() => done([img.naturalWidth, img.naturalHeight]), () => done(null));
"""


class RealWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="nuvela-page-")
        cls.driver = Driver(program_env(os.path.join(cls.scratch.name, "data")))
        cls.session = cls.driver.new_session(NUVELA, ["--automation"])
        wait_for(lambda: cls.session.execute("return document.readyState") == "complete", "the page to load")

    @classmethod
    def tearDownClass(cls):
        cls.session.delete()
        cls.driver.close()
        cls.scratch.cleanup()

    def test_page_loads_under_its_policy_and_lists_the_test_microphone(self):
        s = self.session
        s.execute(WATCH_POLICY)
        # The script ran to the end of its start-up (the tray hint is written by its last set-ups).
        wait_for(lambda: s.execute("return document.getElementById('tray-hint').textContent") != "", "the page's start-up")
        self.assertEqual(s.execute("return document.getElementById('enable-btn').textContent"), "off")
        # The style sheet applied.
        self.assertEqual(s.execute("return getComputedStyle(document.querySelector('.app')).display"), "flex")
        names = wait_for(lambda: s.execute(
            "return Array.from(document.querySelectorAll('#mic-select option')).map((o) => o.value)"), "the microphone list")
        self.assertIn("Test Microphone", names)
        self.assertNotIn("CABLE Output", names)
        # The logo loads from the compiled-in assets.
        s.execute("document.getElementById('about-btn').click()")
        self.assertEqual(s.execute_async(LOGO), [128, 128])
        self.assertEqual(s.execute("return window.__violations"), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
