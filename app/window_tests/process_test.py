"""The program as a process under a virtual display and a session bus: its first log line, its
window hidden or shown at start, closing that hides, a second start, and no app-data folder.
Usage: process_test.py NUVELA TEST_APP"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

from desktop import bus_name_owned, program_env, request_close, start, stop, wait_for, window_viewable

NUVELA = sys.argv[1] if len(sys.argv) > 1 else "nuvela"
BUS_NAME = "com.nuvela.desktop"


class Program(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="nuvela-process-")
        self.env = program_env(os.path.join(self.scratch.name, "data"))
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            stop(p)
        wait_for(lambda: not bus_name_owned(BUS_NAME), "the instance to leave the bus")
        self.scratch.cleanup()

    def launch(self, *args):
        p = start(NUVELA, args, self.env)
        self.procs.append(p)
        return p

    def test_starts_visible_hides_on_close_and_shows_for_a_second_start(self):
        first = self.launch()
        self.assertIn("NUVELA v0.3.3 starting", first.stdout.readline())
        wid = wait_for(window_viewable, "the window to show")
        self.assertTrue(os.path.isdir(os.path.join(self.scratch.name, "data", "com.nuvela.desktop")))
        self.assertEqual(os.stat(os.path.join(self.scratch.name, "data", "com.nuvela.desktop")).st_mode & 0o777, 0o700)

        request_close(wid)
        wait_for(lambda: not window_viewable(), "the window to hide")
        time.sleep(0.5)
        self.assertIsNone(first.poll(), "closing the window ended the program")

        # A second start, minimized or not, shows the running window and ends with 0.
        second = subprocess.run([NUVELA, "--minimized"], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for(window_viewable, "the running window to show again")
        self.assertIsNone(first.poll())

    def test_minimized_start_keeps_the_window_hidden(self):
        first = self.launch("--minimized")
        self.assertIn("NUVELA v0.3.3 starting", first.stdout.readline())
        wait_for(lambda: bus_name_owned(BUS_NAME), "the instance to own its bus name")
        time.sleep(2.0)  # the set-up step has long run by now
        self.assertIsNone(window_viewable())
        self.assertIsNone(first.poll())
        subprocess.run([NUVELA], env=self.env, capture_output=True, timeout=30, check=True)
        wait_for(window_viewable, "the hidden window to show for a second start")

    def test_no_app_data_folder_is_fatal(self):
        for env_change in ({"XDG_DATA_HOME": "relative/path", "HOME": ""}, {"XDG_DATA_HOME": "", "HOME": "not/absolute"}):
            env = dict(self.env, **env_change)
            r = subprocess.run([NUVELA], env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 101, r.stderr)
            self.assertIn("no app config dir", r.stderr)
            self.assertTrue(r.stdout.startswith("") and "NUVELA v0.3.3 starting" in r.stdout.splitlines()[0])

    def test_a_stricter_log_filter_hides_the_start_line(self):
        env = dict(self.env, XDG_DATA_HOME="relative", HOME="", NUVELA_LOG="warn")
        r = subprocess.run([NUVELA], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 101)
        self.assertNotIn("starting", r.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
