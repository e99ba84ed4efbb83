"""Helpers of the window tests: starting the program, finding and closing its window on the X
display, and a small WebDriver client. Every wait has a deadline."""
import ctypes
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import urllib.request

DEADLINE = 20.0


def wait_for(predicate, what, timeout=DEADLINE, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


def program_env(data_home, **extra):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = data_home
    env["NO_COLOR"] = "1"
    env.update(extra)
    return env


def start(binary, args=(), env=None):
    return subprocess.Popen([binary, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
    for pipe in (proc.stdout, proc.stderr):
        if pipe:
            pipe.close()


# ---- X display ---------------------------------------------------------------------------------

def _x_windows_named(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    return [int(m.group(1), 16) for m in re.finditer(r'^\s*(0x[0-9a-f]+) "' + re.escape(title) + r'"', out, re.M)]


def window_viewable(title="NUVELA"):
    for wid in _x_windows_named(title):
        info = subprocess.run(["xwininfo", "-id", hex(wid)], capture_output=True, text=True, timeout=10).stdout
        if "IsViewable" in info:
            return wid
    return None


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 24)]


def request_close(wid):
    """Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    assert dpy, "cannot open the display"
    ev = _ClientMessage()
    ev.type = 33  # ClientMessage
    ev.window = wid
    ev.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.format = 32
    ev.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.l[1] = 0  # CurrentTime
    x.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def bus_name_owned(name):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
                       capture_output=True, text=True, timeout=10)
    return "true" in r.stdout


# ---- WebDriver ---------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """WebKitWebDriver, which starts the program itself for each session."""

    def __init__(self, env):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile("w+", prefix="webdriver-", suffix=".log")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self._up, "WebKitWebDriver to listen")

    def _up(self):
        try:
            self._request("GET", "/status")
            return True
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def new_session(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {"browserName": "nuvela", "webkitgtk:browserOptions": {
            "binary": binary, "args": list(args)}}}}
        value = self._request("POST", "/session", caps)
        return Session(self, value["sessionId"])

    def close(self):
        stop(self.proc)
        self.log.close()

    def log_text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()


class Session:
    def __init__(self, driver, sid):
        self.driver = driver
        self.path = f"/session/{sid}"

    def get(self, what):
        return self.driver._request("GET", f"{self.path}/{what}")

    def execute(self, script, *args):
        return self.driver._request("POST", f"{self.path}/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs `script` with `done` bound to the completion callback; returns what it passes to done."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self.driver._request("POST", f"{self.path}/execute/async", {"script": wrapped, "args": list(args)})

    def find(self, css):
        """The id of the first element matching a CSS selector (WebDriverError when none does)."""
        value = self.driver._request("POST", f"{self.path}/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css):
        """Clicks an element the way a user does: WebDriver scrolls it into view and refuses an
        element that is hidden, disabled or covered by another one."""
        self.driver._request("POST", f"{self.path}/element/{self.find(css)}/click", {})

    def delete(self):
        try:
            self.driver._request("DELETE", self.path)
        except WebDriverError:
            pass
