"""The page in the program's own window, driven through WebKitWebDriver on the test sound server:
the compiled-in page loads, its style sheet, script and logo all pass the policy, and the
microphone list shows the test microphone; the switch starts and stops the real engine, whose
meters follow speech played into the test microphone. Usage: real_window_test.py NUVELA"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "window_tests"))
from desktop import wait_for  # noqa: E402
from program_window import ProgramWindow  # noqa: E402
from sound import MicPlayer, program_streams, record_level_db, server_lock, speech_signal  # noqa: E402

NUVELA = sys.argv[1] if len(sys.argv) > 1 else "nuvela"

LOGO = """
const img = document.querySelector('.about-head img');
img.decode().then(() => done([img.naturalWidth, img.naturalHeight]), () => done(null));
"""


class RealWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.window = ProgramWindow(NUVELA, prefix="nuvela-page-")
        cls.session = cls.window.session

    @classmethod
    def tearDownClass(cls):
        cls.window.close()

    def test_page_loads_under_its_policy_and_lists_the_test_microphone(self):
        s = self.session
        self.window.watch_policy()
        # The script ran to the end of its start-up (the tray hint is written by its last set-ups).
        self.window.wait_started()
        self.assertEqual(s.execute("return document.getElementById('enable-btn').textContent"), "off")
        # The style sheet applied.
        self.assertEqual(s.execute("return getComputedStyle(document.querySelector('.app')).display"), "flex")
        names = wait_for(lambda: s.execute(
            "return Array.from(document.querySelectorAll('#mic-select option')).map((o) => o.value)"), "the microphone list")
        self.assertIn("Test Microphone", names)
        self.assertNotIn("CABLE Output", names)
        # The logo loads from the compiled-in assets.
        s.execute("document.getElementById('about-btn').click()")  # it sits in the folded advanced section
        self.assertEqual(s.execute_async(LOGO), [128, 128])
        self.window.click("#about-close")
        self.assertEqual(self.window.policy_violations(), [])


    def test_switch_runs_the_real_engine_and_the_meters_follow_the_microphone(self):
        w = self.window
        w.watch_policy()
        w.wait_started()
        w.wait_js("return Array.from(document.getElementById('mic-select').options).some((o) => o.value === arguments[0])",
                  "the test microphone in the list", "Test Microphone")
        w.js("const m = document.getElementById('mic-select'); m.value = arguments[0];"
             "m.dispatchEvent(new Event('change'));", "Test Microphone")
        figures = lambda: w.js("return ['input-db', 'output-db', 'latency', 'cpu'].map("  # noqa: E731
                               "(id) => document.getElementById(id).textContent)")
        with server_lock():
            self.assertEqual(program_streams(), {"playback": [], "capture": []})
            w.click("#enable-btn")
            w.wait_js(ON_OR_ERROR, "the switch to turn on", timeout=60)
            self.assertEqual(w.js(ON_OR_ERROR), "on", "switching on failed")
            self.assertIn("on", w.js("return document.getElementById('status-line').className"))
            # The engine reads the test microphone and plays into the virtual cable.
            wait_for(lambda: program_streams() == {"playback": ["CABLE_Input"], "capture": ["TestMic"]},
                     "the engine's streams on the sound server")
            # Silence in: no level, but the engine's own figures come.
            w.wait_js("return /^\\d+\\.\\d ms$/.test(document.getElementById('latency').textContent)", "the latency figure")
            self.assertEqual(figures()[0], "--")
            self.assertRegex(figures()[3], r"^\d+\.\d%$")

            with MicPlayer(speech_signal(12)) as player:
                w.wait_js("return /^-?\\d+ dB$/.test(document.getElementById('input-db').textContent)"
                          " && /^-?\\d+ dB$/.test(document.getElementById('output-db').textContent)",
                          "both level figures to show the speech", timeout=30)
                seen = set()
                widths = set()
                wait_for(lambda: seen.add(figures()[0]) or widths.add(w.js(
                    "return document.getElementById('input-meter').style.width")) or (len(seen) >= 3 and len(widths) >= 3),
                    "the input figure and meter to move with the speech", timeout=30)
                # What the engine plays into the cable is the speech, not silence.
                self.assertGreater(record_level_db("CABLE_Output", 1.5), -50.0)
                self.assertTrue(player.playing(), "the speech ran out before the checks ended")

            w.click("#enable-btn")
            w.wait_js("return document.getElementById('enable-btn').textContent === 'off'", "the switch to turn off")
            self.assertEqual(figures(), ["--", "--", "--", "--"])
            self.assertEqual(w.js("return [document.getElementById('input-meter').style.width,"
                                  " document.getElementById('output-meter').style.width]"), ["0%", "0%"])
            wait_for(lambda: program_streams() == {"playback": [], "capture": []},
                     "the engine's streams to close")
        self.assertTrue(w.js("return document.getElementById('error-banner').classList.contains('hidden')"),
                        w.text("error-banner"))
        self.assertEqual(w.policy_violations(), [])


# "on" once switched on, the error banner's text when switching on failed, else nothing yet.
ON_OR_ERROR = """
const banner = document.getElementById('error-banner');
if (!banner.classList.contains('hidden')) return 'error: ' + banner.textContent;
return document.getElementById('enable-btn').textContent === 'on' ? 'on' : '';
"""


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
