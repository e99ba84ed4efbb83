"""The calibration and the microphone test in the program's own window, with the real back end on the
test sound server and spoken phrases played into the test microphone: a 15 s calibration from the
page ends with its results drawn and calibration.json written; a 10 s test recording and the
playback of its cleaned copy. Usage: real_window_calibration_test.py NUVELA"""
import json
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "window_tests"))
from desktop import wait_for  # noqa: E402
from program_window import ProgramWindow  # noqa: E402
from sound import MicPlayer, program_streams, record_level_db, server_lock, speech_signal  # noqa: E402

NUVELA = sys.argv[1] if len(sys.argv) > 1 else "nuvela"
MIC = "Test Microphone"
CIRCUMFERENCE = 2 * math.pi * 54

# Which calibration block shows: "hidden" (overlay closed), "recording", "analyzing", "results";
# with the error banner's text when it shows.
CAL_STATE = """
const banner = document.getElementById('error-banner');
const error = banner.classList.contains('hidden') ? null : banner.textContent;
if (document.getElementById('calibration-overlay').classList.contains('hidden')) return {state: 'hidden', error};
for (const s of ['recording', 'analyzing', 'results'])
  if (!document.getElementById('cal-' + s).classList.contains('hidden')) return {state: s, error};
return {state: 'none', error};
"""

RESULTS = """
const $ = (id) => document.getElementById(id);
return {
  score: $('cal-score-value').textContent, mini: $('cal-score-mini').textContent,
  subs: [$('cal-hw').textContent, $('cal-env').textContent, $('cal-sp').textContent],
  ring: $('cal-score-ring').style.strokeDashoffset,
  recs: Array.from($('cal-recommendations').children).map((b) => [b.className, b.textContent]),
  hint: $('cal-hint').textContent, suggested: $('calibrate-btn').classList.contains('suggested'),
};
"""

TEST_STATE = """
const $ = (id) => document.getElementById(id);
return {status: $('test-status').textContent, recording: $('test-record').classList.contains('recording'),
        playing: ['test-play-original', 'test-play-cleaned'].filter((id) => $(id).classList.contains('playing')),
        disabled: ['test-play-original', 'test-play-cleaned'].filter((id) => $(id).disabled)};
"""


class CalibrationAndTestRecording(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.window = ProgramWindow(NUVELA, prefix="nuvela-calibration-")
        w = cls.window
        w.watch_policy()
        w.wait_started()
        w.wait_js("return Array.from(document.getElementById('mic-select').options).some((o) => o.value === arguments[0])",
                  "the test microphone in the list", MIC)
        w.js("const m = document.getElementById('mic-select'); m.value = arguments[0];"
             "m.dispatchEvent(new Event('change'));", MIC)

    @classmethod
    def tearDownClass(cls):
        cls.window.close()

    def tearDown(self):
        self.assertEqual(self.window.policy_violations(), [])

    def cal_state(self):
        return self.window.js(CAL_STATE)

    def test_a_calibration_fed_by_speech_ends_with_its_results_and_report(self):
        w = self.window
        report_path = os.path.join(w.app_data, "calibration.json")
        self.assertFalse(os.path.exists(report_path))
        w.wait_js("return document.getElementById('cal-hint').textContent.startsWith('À faire une fois (15 s)')",
                  "the hint of a microphone not calibrated yet")
        self.assertTrue(w.js(RESULTS)["suggested"])

        with server_lock(), MicPlayer(speech_signal(25)) as player:
            w.click("#calibrate-btn")
            self.assertEqual(self.cal_state(), {"state": "recording", "error": None})
            self.assertNotEqual(w.text("cal-prompt"), "")
            # Progress events move the countdown and the bar.
            w.wait_js("return Number(document.getElementById('cal-timer').textContent) < 14"
                      " && parseFloat(document.getElementById('cal-progress-bar').style.width) > 0",
                      "the countdown to run", timeout=30)
            seen = set()
            end = wait_for(lambda: seen.add(self.cal_state()["state"]) or (
                self.cal_state() if self.cal_state()["state"] in ("results", "hidden") else None),
                "the calibration's end", timeout=90, step=0.2)
            self.assertEqual(end, {"state": "results", "error": None})
            self.assertTrue(player.playing(), "the speech ran out before the calibration ended")

        r = w.js(RESULTS)
        score = int(r["score"])
        self.assertTrue(0 <= score <= 100)
        self.assertEqual(r["mini"], str(score))
        for sub in r["subs"]:
            self.assertTrue(0 <= int(sub) <= 100, r["subs"])
        # The ring is drawn 50 ms after the results show.
        ring = float(w.wait_js("return document.getElementById('cal-score-ring').style.strokeDashoffset",
                               "the score ring"))
        self.assertAlmostEqual(ring, CIRCUMFERENCE * (1 - score / 100), places=3)
        self.assertGreater(len(r["recs"]), 0)
        for cls, text in r["recs"]:
            self.assertIn("cal-rec", cls.split())
            self.assertNotEqual(text, "")
        self.assertEqual(r["hint"], f"Micro réglé (qualité {score}/100). À refaire si vous changez de micro ou de pièce.")
        self.assertFalse(r["suggested"])

        # The back end wrote the same report into the app-data folder.
        with open(report_path, encoding="utf-8") as f:
            stored = json.load(f)
        self.assertEqual(stored["device_name"], MIC)
        self.assertEqual(stored["score"], score)
        self.assertEqual([stored["hardware_score"], stored["environment_score"], stored["speech_score"]],
                         [int(x) for x in r["subs"]])
        self.assertEqual([text for _, text in r["recs"]], stored["recommendations"])

        w.click("#cal-apply")
        w.wait_js("return document.getElementById('cal-apply').textContent === 'Optimisations appliquées ✓'",
                  "the apply button's confirmation")
        w.click("#cal-done")
        self.assertEqual(self.cal_state()["state"], "hidden")

    def test_a_test_recording_completes(self):
        w = self.window
        with server_lock():
            with MicPlayer(speech_signal(25)) as player:
                w.click("#test-record")
                s = w.js(TEST_STATE)
                self.assertEqual(s["status"], "Parlez normalement — enregistrement de 10 secondes…")
                self.assertTrue(s["recording"])
                self.assertEqual(s["disabled"], ["test-play-original", "test-play-cleaned"])
                s = wait_for(lambda: (lambda t: t if not t["recording"] else None)(w.js(TEST_STATE)),
                             "the recording and its cleaning to end", timeout=90, step=0.25)
                self.assertTrue(player.playing(), "the speech ran out before the recording ended")
            self.assertEqual(s["status"], "Enregistrement terminé (10.0 s). Comparez l’original et le nettoyé.")
            self.assertEqual(s["disabled"], [])

    def test_b_the_cleaned_copy_plays_on_the_speakers(self):
        # Follows the test recording above.
        w = self.window
        with server_lock():
            w.click("#test-play-cleaned")
            s = w.js(TEST_STATE)
            self.assertEqual(s["status"], "Lecture du signal nettoyé…")
            self.assertEqual(s["playing"], ["test-play-cleaned"])
            # The cleaned speech plays on the speakers (the default output).
            wait_for(lambda: "Speakers" in program_streams()["playback"], "the playback stream on the speakers")
            self.assertGreater(record_level_db("Speakers.monitor", 1.5), -50.0)
            # The end is watched on the sound server, then read once from the page.
            wait_for(lambda: program_streams()["playback"] == [], "the playback stream to close", timeout=60)
            s = wait_for(lambda: (lambda t: t if not t["playing"] else None)(w.js(TEST_STATE)),
                         "the page to show the playback's end", timeout=30, step=1.0)
            self.assertEqual(s["status"], "Terminé.")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
