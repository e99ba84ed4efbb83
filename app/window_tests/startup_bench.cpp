// Start-up time to a visible window: starts the program several times (each with a fresh app-data
// folder) and prints the time from launch until its window is mapped and viewable on the display.
// Run under a display and session bus:
//   tools/testing/with_desktop.sh build/app/nv_startup_bench build/app/nuvela [runs]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Depth-first search below `w`. A window manager may wrap the program's window in a frame of its
// own, so children are searched even when the parent is hidden or has another title. A window that
// disappears midway makes XQueryTree return 0 and counts as not found.
bool viewable_window_named(Display* dpy, Window w, const char* title) {
  XWindowAttributes attrs;
  // IsViewable requires all ancestors to be mapped too, not just the window itself.
  if (XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
      bool match = std::strcmp(name, title) == 0;
      XFree(name);
      if (match) return true;
    }
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) found = viewable_window_named(dpy, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nv_startup_bench PROGRAM [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no display (run under tools/testing/with_desktop.sh)\n");
    return 2;
  }
  // Xlib's default handler would end the program on such an error; with this one the failing call
  // just returns 0.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows may vanish while we look
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    // Declared inside the loop because mkdtemp overwrites the X's in place, and each run needs
    // them again.
    char dir[] = "/tmp/nv-startup-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // Taken before the fork, so process creation and exec are part of the result.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_DATA_HOME", dir, 1);
      setenv("NUVELA_LOG", "warn", 1);
      execl(argv[1], argv[1], static_cast<char*>(nullptr));
      _exit(127);
    }
    bool seen = false;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
      if (viewable_window_named(dpy, DefaultRootWindow(dpy), "NUVELA")) {
        seen = true;
        break;
      }
      // The polling interval limits precision: a window can be noticed about 5 ms late, plus the
      // time of one tree search.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read before the shutdown and clean-up below, which must not count.
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    kill(pid, SIGTERM);
    // Waiting for the exit keeps the program from using its folder while it is deleted, and from
    // overlapping with the next run.
    waitpid(pid, nullptr, 0);
    std::system((std::string("rm -rf ") + dir).c_str());
    if (!seen) {
      std::fprintf(stderr, "run %d: no visible window within 30 s\n", i + 1);
      return 1;
    }
    ms.push_back(elapsed);
    std::printf("run %d: window visible after %.0f ms\n", i + 1, elapsed);
  }
  std::sort(ms.begin(), ms.end());
  // With 5 runs the median is index 2, the middle value; with 4 it is also index 2, the upper of
  // the two middle ones.
  std::printf("start-up to a visible window: median %.0f ms, min %.0f ms, max %.0f ms (%d runs)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), runs);
  XCloseDisplay(dpy);
  return 0;
}
