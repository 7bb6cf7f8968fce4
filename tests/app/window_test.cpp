// The application under a real X server and window manager (Xvfb and openbox): a second start raises the
// running instance's window, minimized or not, with its sheet.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "started_program.h"
#include "zorvan_test_home.h"

namespace fs = std::filesystem;

namespace {

StartedProgram spawn(std::vector<std::string> args, const std::string &logFile) {
  return startProgram(std::move(args), logFile, true);
}

bool onPath(const char *program) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= path.size()) {
    size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    if (::access((path.substr(from, to - from) + "/" + program).c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

// What the window manager says of the windows, read from the X server itself.
struct X {
  Display *dpy = nullptr;
  ~X() {
    if (dpy) XCloseDisplay(dpy);
  }
  Atom atom(const char *name) { return XInternAtom(dpy, name, False); }
  std::vector<unsigned long> windows(Window w, const char *property) {
    std::vector<unsigned long> out;
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, w, atom(property), 0, 4096, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
      auto *v = reinterpret_cast<unsigned long *>(data);
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  }
  std::string name(Window w) {
    XTextProperty p;
    std::string s;
    if (XGetWMName(dpy, w, &p) && p.value) {
      s.assign(reinterpret_cast<char *>(p.value), p.nitems);
      XFree(p.value);
    }
    return s;
  }
  // WM_STATE: 1 normal, 3 iconic, 0 withdrawn or none.
  long state(Window w) {
    std::vector<unsigned long> v = windows(w, "WM_STATE");
    return v.empty() ? 0 : long(v[0]);
  }
  Window named(const std::string &title) {
    XSync(dpy, False);
    for (unsigned long w : windows(DefaultRootWindow(dpy), "_NET_CLIENT_LIST"))
      if (name(w) == title) return w;
    return 0;
  }
  Window active() {
    std::vector<unsigned long> v = windows(DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : v[0];
  }
  // Position in the window manager's stacking order, bottom first; -1 when not managed.
  int stackPosition(Window w) {
    std::vector<unsigned long> v = windows(DefaultRootWindow(dpy), "_NET_CLIENT_LIST_STACKING");
    auto it = std::find(v.begin(), v.end(), w);
    return it == v.end() ? -1 : int(it - v.begin());
  }
};

}  // namespace

// Used to stay minimized: the handed-over files were converted out of sight.
TEST(ApplicationWindow, ASecondStartShowsAndRaisesTheMinimizedWindowWithItsSheet) {
  if (!onPath("Xvfb") || !onPath("openbox"))
    GTEST_SKIP() << "needs Xvfb and openbox (scripts/install-deps.sh installs them)";
  ZorvanTestHome home;
  const std::string root = home.root();

  // A display of the test's own: Xvfb writes the number it took.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StartedProgram xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten",
                      "tcp"},
                     root + "/xvfb.log");
  ::close(fds[1]);
  std::string number;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  X x;
  ASSERT_TRUE(waitFor([&] { return (x.dpy = XOpenDisplay(display.c_str())) != nullptr; }, 10));
  StartedProgram wm = spawn({"openbox", "--sm-disable"}, root + "/openbox.log");
  ASSERT_TRUE(waitFor([&] { return !x.windows(DefaultRootWindow(x.dpy), "_NET_SUPPORTING_WM_CHECK").empty(); }, 20));

  // The application with a file that it refuses: its preflight sheet is up on its window.
  fs::create_directories(root + "/home/Desktop");
  const std::string refused = root + "/notes.txt";
  { FILE *f = std::fopen(refused.c_str(), "w"); std::fputs("not a movie\n", f); std::fclose(f); }
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  StartedProgram running = spawn({ZORVAN_BINARY_DIR "/app/Zorvan", refused}, root + "/first.log");
  Window main = 0, sheet = 0;
  ASSERT_TRUE(waitFor([&] {
    main = x.named("Zorvan");
    sheet = x.named("Preflight Check");
    return main && sheet && x.state(main) == 1 && x.state(sheet) == 1;
  }, 30));

  // Minimized by the window manager, with another window active in front of where it was. A request made
  // while the window manager still settles the new window can go unheeded: it is repeated until it holds.
  bool minimized = false;
  for (int i = 0; i < 20 && !minimized; i++) {
    XIconifyWindow(x.dpy, main, DefaultScreen(x.dpy));
    XFlush(x.dpy);
    minimized = waitFor([&] { return x.state(main) == 3; }, 1);
  }
  ASSERT_TRUE(minimized);
  Window other = XCreateSimpleWindow(x.dpy, DefaultRootWindow(x.dpy), 0, 0, 1024, 768, 0, 0, 0);
  XStoreName(x.dpy, other, "another program");
  XMapRaised(x.dpy, other);
  XFlush(x.dpy);
  ASSERT_TRUE(waitFor([&] { return x.state(other) == 1; }, 10));

  // A second start, with nothing to convert: the running window comes back, in front, its sheet on it.
  StartedProgram second = spawn({ZORVAN_BINARY_DIR "/app/Zorvan"}, root + "/second.log");
  EXPECT_EQ(second.wait(30), 0);
  EXPECT_TRUE(waitFor([&] { return x.state(main) == 1 && x.state(sheet) == 1; }, 10))
      << "window state " << x.state(main) << ", sheet state " << x.state(sheet);
  EXPECT_TRUE(waitFor([&] { return x.stackPosition(main) > x.stackPosition(other); }, 10)) << "not raised";
  EXPECT_GT(x.stackPosition(sheet), x.stackPosition(main)) << "the sheet is behind its window";
  EXPECT_TRUE(waitFor([&] { return x.active() == sheet; }, 10)) << "active window " << x.active();
  ::unsetenv("DISPLAY");
}
