"""The program in its own window under WebKitWebDriver, with an app-data folder of its own: what
every real-window test starts from. Import it with app/window_tests on sys.path:

    with ProgramWindow(NUVELA) as w:       # starts WebKitWebDriver, the program and waits for the page
        w.session.execute("return 1")
        w.invoke("get_devices")            # {"ok": True, "value": ...} or {"ok": False, "error": "..."}
        w.wait_js("return document.title === 'NUVELA'", "the title")
        w.click("#enable-btn")             # a user's click through WebDriver
        w.restart()                        # same app-data folder, a new process

The app-data folder (w.app_data) is <scratch>/data/com.nuvela.desktop; the scratch folder and the
program go when the window is closed. The environment is the caller's (sound server, display, bus)
plus XDG_DATA_HOME and whatever is passed as `env`."""
import os
import tempfile

from desktop import DEADLINE, Driver, program_env, wait_for

IDENTIFIER = "com.nuvela.desktop"

INVOKE = """
window.__NUVELA__.core.invoke(arguments[0], arguments[1]).then(
  (value) => done({ok: true, value}),
  (error) => done({ok: false, error, type: typeof error}));
"""

# Records every policy violation from now on, in window.__violations.
WATCH_POLICY = """
window.__violations = window.__violations || [];
if (!window.__watchingPolicy) {
  window.__watchingPolicy = true;
  document.addEventListener('securitypolicyviolation',
    (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
}
"""


class ProgramWindow:
    def __init__(self, binary, args=("--automation",), prefix="nuvela-window-", env=None, open_now=True):
        self.binary = binary
        self.args = list(args)
        self.scratch = tempfile.TemporaryDirectory(prefix=prefix)
        self.data_home = os.path.join(self.scratch.name, "data")
        self.app_data = os.path.join(self.data_home, IDENTIFIER)
        self.session = None
        try:
            self.driver = Driver(program_env(self.data_home, **(env or {})))
        except BaseException:
            self.scratch.cleanup()
            raise
        if open_now:
            try:
                self.open()
            except BaseException:
                self.close()
                raise

    def open(self):
        """Starts the program in a new WebDriver session and waits for its page to load."""
        self.session = self.driver.new_session(self.binary, self.args)
        wait_for(lambda: self.session.execute("return document.readyState") == "complete", "the page to load")
        return self.session

    def restart(self):
        """Ends the program (the session closes its window) and starts it again on the same data."""
        if self.session:
            self.session.delete()
            self.session = None
        return self.open()

    def close(self):
        if self.session:
            self.session.delete()
            self.session = None
        self.driver.close()
        self.scratch.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- the page ------------------------------------------------------------------------------

    def invoke(self, cmd, args=None):
        """Calls a back-end command through the page's bridge: {"ok", "value"} or {"ok", "error", "type"}."""
        return self.session.execute_async(INVOKE, cmd, args or {})

    def js(self, script, *args):
        return self.session.execute(script, *args)

    def wait_js(self, script, what, *args, timeout=DEADLINE, step=0.2):
        """Waits until `script` returns something truthy, and returns it."""
        return wait_for(lambda: self.session.execute(script, *args), what, timeout=timeout, step=step)

    def wait_started(self, timeout=DEADLINE):
        """Waits for the program's page (not the test app's) to finish its start-up: the tray hint
        is written by one of its last set-up steps."""
        self.wait_js("return document.getElementById('tray-hint').textContent !== ''", "the page's start-up",
                     timeout=timeout)

    def click(self, css):
        """A user's click on the element matching `css` (refused when it is hidden or covered)."""
        self.session.click(css)

    def text(self, element_id):
        return self.session.execute("return document.getElementById(arguments[0]).textContent", element_id)

    def watch_policy(self):
        self.session.execute(WATCH_POLICY)

    def policy_violations(self):
        return self.session.execute("return window.__violations || []")

    def driver_log(self):
        """What WebKitWebDriver and the program wrote (the program's log goes there too)."""
        return self.driver.log_text()
