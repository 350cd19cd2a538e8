#pragma once
// The test's and the benchmark's view of a program's window on the X display.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace tormel::desktop::gui {

struct Frame {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
};

class XWindows {
 public:
  XWindows();  // the display named by DISPLAY; throws when it cannot be opened
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  // A top-level window of this process, at least min pixels wide and high, with this title when one is
  // given (or, with a title starting with "!", with any other title).
  std::optional<unsigned long> find(pid_t pid, const std::string& title = "", int min = 100);
  std::optional<unsigned long> waitFor(pid_t pid, const std::string& title, std::chrono::milliseconds limit);
  bool viewable(unsigned long window);
  // Waits until the window is (or is no longer) viewable.
  bool waitViewable(unsigned long window, bool want, std::chrono::milliseconds limit);
  // The close button: WM_DELETE_WINDOW.
  void requestClose(unsigned long window);
  // Gives the window the keyboard focus and presses one key there ("Return", "Escape"...).
  void pressKey(unsigned long window, const std::string& key);
  // Moves the pointer to (x, y) inside the window and clicks there with a button (3: the right one).
  void click(unsigned long window, int x, int y, unsigned button);
  // How many pop-up windows (menus) are shown on the screen.
  int popups();
  std::optional<Frame> grab(unsigned long window);

 private:
  std::string nameOf(unsigned long window);
  Display* d_;
};

// Writes the frame as a PNG file.
bool savePng(const Frame& f, const std::string& path);

// Whether the frame shows drawn content: enough pixels far from its most common colour (text, icons).
bool hasContent(const Frame& f);

}  // namespace tormel::desktop::gui
