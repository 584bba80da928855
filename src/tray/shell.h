#pragma once
// The notification-area icon facility as the tray drives it: an icon with a tooltip, a menu whose
// items can be retitled, enabled and hidden, clicks as events, and message boxes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tray {

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop on this thread until Quit: ready once the icon is up, clicked for each
  // click on an item (both on the loop's thread).
  virtual void Run(std::function<void()> ready, std::function<void(int item)> clicked) = 0;
  // Any of these from any thread; after Quit they do nothing.
  virtual void Quit() = 0;
  // The icon: a PNG's name (without ".png") in the icon folder the shell was opened with (on
  // Windows the shell draws the icon of that name itself).
  virtual void SetIcon(const std::string& name) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Items go into the menu (parent 0) or into another item's submenu.
  virtual int AddItem(int parent, const std::string& title, bool enabled) = 0;
  virtual void AddSeparator(int parent) = 0;
  virtual void SetTitle(int item, const std::string& title) = 0;
  virtual void SetEnabled(int item, bool enabled) = 0;
  virtual void SetVisible(int item, bool visible) = 0;
  // An information box; returns when it is closed or the loop has ended. Not on the loop's thread.
  virtual void Box(const std::string& title, const std::string& text) = 0;
};

// The desktop module's file beside the executable (Windows has none: its shell is the system's).
std::string desktopModulePath(const std::string& executable);
// Loads the desktop module at path and opens its facility with the icons in iconDir; fails when
// the module is missing or of another build, or the desktop has no session bus, no notification
// host (after waiting at most hostWait for one) or no display. On Windows the icons are drawn, not
// read, and the notification area is the host waited for.
base::Result<std::unique_ptr<Shell>> openDesktopShell(const std::string& path, const std::string& iconDir,
                                                      std::chrono::milliseconds hostWait);

// Opens a file in the desktop's viewer (xdg-open; on Windows notepad.exe) without waiting.
base::Status OpenInViewer(const std::string& path);

}  // namespace tray
