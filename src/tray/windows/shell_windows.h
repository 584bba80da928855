#pragma once
// The notification-area icon on Windows: Shell_NotifyIconW, with a hidden window that receives the
// icon's mouse messages and the menu's commands. Declared here for its tests.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tray/shell.h"

namespace tray::windows {

// The icon's mouse messages to the hidden window.
inline constexpr UINT kIconMessage = WM_APP + 1;
// A change of the icon or tooltip, from any thread, for the loop to hand to the shell.
inline constexpr UINT kUpdateMessage = WM_APP + 2;
inline constexpr UINT kQuitMessage = WM_APP + 3;
// A menu item's command is this plus its number.
inline constexpr UINT kFirstCommand = 100;
inline constexpr wchar_t kWindowClass[] = L"MirvaneTrayWindow";

// Shell_NotifyIconW, or a test's stand-in.
using NotifyFn = std::function<bool(DWORD message, NOTIFYICONDATAW& data)>;

class WindowsShell : public Shell {
 public:
  // On the thread that then calls Run: makes the hidden window and adds the icon (grey), trying
  // again for at most hostWait while the notification area is not there yet (at log-on).
  static base::Result<std::unique_ptr<WindowsShell>> Open(NotifyFn notify, std::chrono::milliseconds hostWait);
  ~WindowsShell() override;

  void Run(std::function<void()> ready, std::function<void(int item)> clicked) override;
  void Quit() override;
  void SetIcon(const std::string& name) override;
  void SetTooltip(const std::string& text) override;
  int AddItem(int parent, const std::string& title, bool enabled) override;
  void AddSeparator(int parent) override;
  void SetTitle(int item, const std::string& title) override;
  void SetEnabled(int item, bool enabled) override;
  void SetVisible(int item, bool visible) override;
  void Box(const std::string& title, const std::string& text) override;

  HWND Window() const { return hwnd_; }
  // The menu as a click shows it now; the caller destroys it.
  HMENU BuildMenu() const;

 private:
  struct Item {
    int parent = 0;
    std::string title;
    bool enabled = true, visible = true, separator = false;
  };

  explicit WindowsShell(NotifyFn notify) : notify_(std::move(notify)) {}
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  // On the loop's thread.
  bool addIcon();
  void updateIcon();
  void showMenu();
  HMENU buildMenu(int parent) const;
  HICON iconFor(const std::string& name);
  void post(UINT msg);

  NotifyFn notify_;
  HWND hwnd_ = nullptr;
  UINT taskbarCreated_ = 0;
  // The loop's thread alone.
  std::map<std::string, HICON> icons_;
  std::function<void()> ready_;
  std::function<void(int)> clicked_;

  // guarded by mu_
  mutable std::mutex mu_;
  bool quit_ = false;
  std::string icon_, tooltip_;
  std::vector<Item> items_{Item{}};  // item 0 is the menu itself
  std::set<DWORD> boxThreads_;
};

}  // namespace tray::windows
