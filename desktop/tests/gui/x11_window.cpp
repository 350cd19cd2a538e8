/*
 * Finds another program's top-level window by process id and title, sends it input and copies its
 * pixels, over one X connection that lasts as long as the XWindows object. A window id is a plain
 * number, so the window behind it may vanish between two calls; the queries then report failure.
 * The input methods flush and return without waiting for the program to react, so a caller polls
 * for the effect. savePng and hasContent work on a Frame alone, without a display.
 */
#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace tormel::desktop::gui {

// Xlib's default error handler ends the process, and the handler set here is process-wide. With
// it, a failed request shows up as a zero or null result, which the methods below test.
XWindows::XWindows() : d_(XOpenDisplay(nullptr)) {
  if (!d_) throw std::runtime_error("cannot open the X display");
  // A window may go away between listing and reading it: ignore such errors.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XWindows::~XWindows() { XCloseDisplay(d_); }

std::string XWindows::nameOf(unsigned long window) {
  // _NET_WM_NAME in UTF-8 first; WM_NAME in whatever encoding the program chose otherwise.
  for (const char* prop : {"_NET_WM_NAME", "WM_NAME"}) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length 1024 counts 32-bit units, so at most 4096 bytes of a title are read.
    if (XGetWindowProperty(d_, window, XInternAtom(d_, prop, False), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      std::string name(reinterpret_cast<char*>(data), count);
      XFree(data);
      if (format == 8) return name;
    }
  }
  return {};
}

std::optional<unsigned long> XWindows::find(pid_t pid, const std::string& title, int min) {
  Window root = DefaultRootWindow(d_), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d_, root, &root, &parent, &children, &n)) return std::nullopt;
  Atom pidAtom = XInternAtom(d_, "_NET_WM_PID", False);
  std::optional<unsigned long> found;
  // XQueryTree lists the root's direct children from the bottom of the stack to the top, so the
  // lowest of several matches wins.
  for (unsigned int i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success ||
        !data) {
      continue;
    }
    // Xlib returns 32-bit items as longs, even where a long has 64 bits. A property of another
    // type comes back with no items, which count == 1 rejects before the read.
    bool mine = count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    XFree(data);
    XWindowAttributes a;
    if (!mine || !XGetWindowAttributes(d_, children[i], &a) || a.width < min || a.height < min) continue;
    // "Foo" skips windows with another name; "!Foo" skips those named exactly Foo.
    if (!title.empty() && (title[0] == '!' ? nameOf(children[i]) == title.substr(1) : nameOf(children[i]) != title))
      continue;
    found = children[i];
  }
  if (children) XFree(children);
  return found;
}

std::optional<unsigned long> XWindows::waitFor(pid_t pid, const std::string& title, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The search comes before the clock, so even a zero limit gets one look.
    if (auto w = find(pid, title)) return w;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool XWindows::viewable(unsigned long window) {
  XWindowAttributes a;
  // A destroyed window counts as not viewable, so waiting for want == false succeeds on it too.
  return XGetWindowAttributes(d_, window, &a) && a.map_state == IsViewable;
}

bool XWindows::waitViewable(unsigned long window, bool want, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (viewable(window) == want) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void XWindows::requestClose(unsigned long window) {
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window.
  XSendEvent(d_, window, False, NoEventMask, &e);
  XFlush(d_);
}

void XWindows::pressKey(unsigned long window, const std::string& key) {
  // Fake keys go to whichever window has the focus, so it is set first. No modifier is held: "K"
  // presses the same key as "k".
  XSetInputFocus(d_, window, RevertToParent, CurrentTime);
  KeyCode code = XKeysymToKeycode(d_, XStringToKeysym(key.c_str()));
  XTestFakeKeyEvent(d_, code, True, CurrentTime);
  XTestFakeKeyEvent(d_, code, False, CurrentTime);
  XFlush(d_);
}

void XWindows::click(unsigned long window, int x, int y, unsigned button) {
  Window root = DefaultRootWindow(d_), child;
  int rx = 0, ry = 0;
  // XTest moves the pointer in root coordinates, and the click lands on whatever window is topmost
  // there.
  XTranslateCoordinates(d_, window, root, x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(d_, -1, rx, ry, CurrentTime);
  XTestFakeButtonEvent(d_, button, True, CurrentTime);
  XTestFakeButtonEvent(d_, button, False, CurrentTime);
  XFlush(d_);
}

int XWindows::popups() {
  Window root = DefaultRootWindow(d_), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d_, root, &root, &parent, &children, &n)) return 0;
  int shown = 0;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    // Windows of any program count, so compare with a number taken earlier.
    if (XGetWindowAttributes(d_, children[i], &a) && a.override_redirect && a.map_state == IsViewable) ++shown;
  }
  if (children) XFree(children);
  return shown;
}

std::optional<Frame> XWindows::grab(unsigned long window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d_, window, &a) || a.map_state != IsViewable) return std::nullopt;
  // From the screen: the web view may draw in a child window of another depth, which a grab of the
  // window itself leaves out.
  Window root = DefaultRootWindow(d_), child;
  int x = 0, y = 0;
  XTranslateCoordinates(d_, window, root, 0, 0, &x, &y, &child);
  // A rectangle reaching past the screen's edge is an X error and gives null here.
  XImage* img = XGetImage(d_, root, x, y, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  Frame f{a.width, a.height, std::vector<uint8_t>(size_t(a.width) * a.height * 3)};
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      // Expects 8-bit channels with red highest: 0x336699 becomes 0x33, 0x66, 0x99.
      unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &f.rgb[(size_t(y) * a.width + x) * 3];
      o[0] = (p >> 16) & 0xFF;
      o[1] = (p >> 8) & 0xFF;
      o[2] = p & 0xFF;
    }
  XDestroyImage(img);
  return f;
}

bool savePng(const Frame& f, const std::string& path) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = f.width;
  img.height = f.height;
  img.format = PNG_FORMAT_RGB;
  // A row stride of 0 means tightly packed rows, as Frame holds them.
  return png_image_write_to_file(&img, path.c_str(), 0, f.rgb.data(), 0, nullptr) != 0;
}

bool hasContent(const Frame& f) {
  size_t pixels = f.rgb.size() / 3;
  if (pixels == 0) return false;
  std::map<uint32_t, size_t> counts;
  // Every seventh pixel is enough to find the background; the inked count below reads them all.
  for (size_t i = 0; i < pixels; i += 7) {
    const uint8_t* p = &f.rgb[i * 3];
    ++counts[(uint32_t(p[0]) << 16) | (p[1] << 8) | p[2]];
  }
  uint32_t ground = 0;
  size_t most = 0;
  for (auto [c, n] : counts)
    if (n > most) most = n, ground = c;
  auto far = [&](const uint8_t* p) {
    int d = std::abs(int(p[0]) - int(ground >> 16)) + std::abs(int(p[1]) - int((ground >> 8) & 0xFF)) +
            std::abs(int(p[2]) - int(ground & 0xFF));
    // On white, grey 215 differs by 3 * 40 = 120 and is still background; grey 214 gives 123 and
    // counts.
    return d > 120;
  };
  size_t inked = 0;
  for (size_t i = 0; i < pixels; ++i) inked += far(&f.rgb[i * 3]);
  // In whole numbers: a 400 by 300 frame has 120000 pixels and needs 36 inked ones.
  return inked * 10000 >= pixels * 3;  // 0.03 %: a line of text
}

}  // namespace tormel::desktop::gui
