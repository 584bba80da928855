#include "tray/windows/shell_windows.h"

#include <thread>

#include "platform/windows/wide.h"
#include "tray/tray_app.h"
#include "tray/tray_icon.h"

namespace tray {
namespace windows {
namespace {

using platform::windows::Wide;

// The icon drawn in memory: a 32-bit colour bitmap whose alpha Windows honours, and an empty mask.
HICON drawIcon(Colour c) {
  auto px = trayIconPixels(c);
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = kIconSize;
  bi.bV5Height = -kIconSize;  // top-down, as the pixels are
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour) return nullptr;
  auto* out = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i < px.size(); i += 4) {
    out[i] = px[i + 2];
    out[i + 1] = px[i + 1];
    out[i + 2] = px[i];
    out[i + 3] = px[i + 3];
  }
  std::vector<uint8_t> zeros(kIconSize * kIconSize / 8, 0);
  HBITMAP mask = CreateBitmap(kIconSize, kIconSize, 1, 1, zeros.data());
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmMask = mask;
  ii.hbmColor = colour;
  HICON icon = CreateIconIndirect(&ii);
  DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}

// A menu shows "&" as the underline of the next letter; a track's title means it as a letter.
std::wstring menuText(const std::string& title) {
  std::wstring w = Wide(title), out;
  for (wchar_t c : w) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

void copyTip(NOTIFYICONDATAW& nid, const std::string& text) {
  std::wstring w = Wide(text);
  const size_t n = std::min(w.size(), std::size(nid.szTip) - 1);
  std::copy_n(w.data(), n, nid.szTip);
  nid.szTip[n] = L'\0';
}

bool registerClass() {
  static const bool ok = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<WindowsShell>> WindowsShell::Open(NotifyFn notify, std::chrono::milliseconds hostWait) {
  if (!registerClass()) return base::Error("tray window class: error " + std::to_string(GetLastError()));
  std::unique_ptr<WindowsShell> s(new WindowsShell(std::move(notify)));
  // Top-level but never shown: a message-only window would miss the shell's broadcast when the
  // notification area comes back (TaskbarCreated).
  s->hwnd_ = CreateWindowExW(0, kWindowClass, L"Mirvane Player", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  if (!s->hwnd_) return base::Error("tray window: error " + std::to_string(GetLastError()));
  SetWindowLongPtrW(s->hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s.get()));
  SetWindowLongPtrW(s->hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowsShell::windowProc));
  s->taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  s->icon_ = iconName(kGrey);
  const auto deadline = std::chrono::steady_clock::now() + hostWait;
  while (!s->addIcon()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Error("no notification area: the shell did not take the icon");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return s;
}

WindowsShell::~WindowsShell() {
  if (hwnd_) DestroyWindow(hwnd_);
  for (auto& [name, icon] : icons_) DestroyIcon(icon);
}

void WindowsShell::Run(std::function<void()> ready, std::function<void(int)> clicked) {
  ready_ = std::move(ready);
  clicked_ = std::move(clicked);
  ready_();
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = 1;
  notify_(NIM_DELETE, nid);
}

void WindowsShell::Quit() {
  std::set<DWORD> boxes;
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    quit_ = true;
    boxes = boxThreads_;
  }
  PostMessageW(hwnd_, kQuitMessage, 0, 0);
  // An open box would keep its caller, and so the tray's end, waiting for the staff. A box's loop
  // ends on WM_QUIT, also one that came before the box itself.
  for (DWORD tid : boxes) PostThreadMessageW(tid, WM_QUIT, 0, 0);
}

void WindowsShell::SetIcon(const std::string& name) {
  std::lock_guard lk(mu_);
  if (icon_ == name) return;
  icon_ = name;
  post(kUpdateMessage);
}

void WindowsShell::SetTooltip(const std::string& text) {
  std::lock_guard lk(mu_);
  if (tooltip_ == text) return;
  tooltip_ = text;
  post(kUpdateMessage);
}

int WindowsShell::AddItem(int parent, const std::string& title, bool enabled) {
  std::lock_guard lk(mu_);
  items_.push_back(Item{parent, title, enabled, true, false});
  return int(items_.size() - 1);
}

void WindowsShell::AddSeparator(int parent) {
  std::lock_guard lk(mu_);
  items_.push_back(Item{parent, "", false, true, true});
}

void WindowsShell::SetTitle(int item, const std::string& title) {
  std::lock_guard lk(mu_);
  if (item > 0 && size_t(item) < items_.size()) items_[size_t(item)].title = title;
}

void WindowsShell::SetEnabled(int item, bool enabled) {
  std::lock_guard lk(mu_);
  if (item > 0 && size_t(item) < items_.size()) items_[size_t(item)].enabled = enabled;
}

void WindowsShell::SetVisible(int item, bool visible) {
  std::lock_guard lk(mu_);
  if (item > 0 && size_t(item) < items_.size()) items_[size_t(item)].visible = visible;
}

void WindowsShell::Box(const std::string& title, const std::string& text) {
  const DWORD tid = GetCurrentThreadId();
  // The thread's message queue, made now, takes Quit's WM_QUIT even before the box is up.
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    boxThreads_.insert(tid);
  }
  MessageBoxW(nullptr, Wide(text).c_str(), Wide(title).c_str(), MB_ICONINFORMATION);
  std::lock_guard lk(mu_);
  boxThreads_.erase(tid);
}

HMENU WindowsShell::BuildMenu() const {
  std::lock_guard lk(mu_);
  return buildMenu(0);
}

// The menu is made anew at each click from the items' state, so changes from other threads need
// no message of their own.
HMENU WindowsShell::buildMenu(int parent) const {
  HMENU menu = CreatePopupMenu();
  for (size_t id = 1; id < items_.size(); ++id) {
    const Item& it = items_[id];
    if (it.parent != parent || !it.visible) continue;
    if (it.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    bool holds = false;
    for (size_t j = 1; j < items_.size() && !holds; ++j) holds = items_[j].parent == int(id);
    const UINT state = it.enabled ? MF_ENABLED : MF_GRAYED;
    if (holds) {
      AppendMenuW(menu, MF_POPUP | state, reinterpret_cast<UINT_PTR>(buildMenu(int(id))), menuText(it.title).c_str());
    } else {
      AppendMenuW(menu, MF_STRING | state, kFirstCommand + id, menuText(it.title).c_str());
    }
  }
  return menu;
}

LRESULT CALLBACK WindowsShell::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<WindowsShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return s ? s->handle(msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT WindowsShell::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kIconMessage:
      if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) showMenu();
      return 0;
    case WM_COMMAND: {
      if (HIWORD(wp) != 0 || LOWORD(wp) < kFirstCommand) return 0;
      const size_t id = LOWORD(wp) - kFirstCommand;
      bool known;
      {
        std::lock_guard lk(mu_);
        known = id > 0 && id < items_.size() && !items_[id].separator;
      }
      if (known && clicked_) clicked_(int(id));
      return 0;
    }
    case kUpdateMessage:
      updateIcon();
      return 0;
    case kQuitMessage:
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends: the icon closes as its menu would close it.
      if (wp) Quit();
      return 0;
  }
  // The notification area came back (the shell restarted): the icon goes in again.
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
    addIcon();
    return 0;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

bool WindowsShell::addIcon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = 1;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kIconMessage;
  std::string icon, tip;
  {
    std::lock_guard lk(mu_);
    icon = icon_;
    tip = tooltip_;
  }
  nid.hIcon = iconFor(icon);
  copyTip(nid, tip);
  return notify_(NIM_ADD, nid);
}

void WindowsShell::updateIcon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = 1;
  nid.uFlags = NIF_ICON | NIF_TIP;
  std::string icon, tip;
  {
    std::lock_guard lk(mu_);
    icon = icon_;
    tip = tooltip_;
  }
  nid.hIcon = iconFor(icon);
  copyTip(nid, tip);
  notify_(NIM_MODIFY, nid);
}

void WindowsShell::showMenu() {
  HMENU menu = BuildMenu();
  POINT pt{};
  GetCursorPos(&pt);
  // Without it the menu would stay open after a click elsewhere.
  SetForegroundWindow(hwnd_);
  TrackPopupMenuEx(menu, TPM_RIGHTBUTTON, pt.x, pt.y, hwnd_, nullptr);
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

HICON WindowsShell::iconFor(const std::string& name) {
  if (auto it = icons_.find(name); it != icons_.end()) return it->second;
  Colour colour = kGrey;
  for (Colour c : {kGreen, kAmber, kRed, kGrey}) {
    if (iconName(c) == name) colour = c;
  }
  HICON icon = drawIcon(colour);
  icons_[name] = icon;
  return icon;
}

void WindowsShell::post(UINT msg) {
  if (!quit_) PostMessageW(hwnd_, msg, 0, 0);
}

}  // namespace windows

std::string desktopModulePath(const std::string&) { return ""; }

base::Result<std::unique_ptr<Shell>> openDesktopShell(const std::string&, const std::string&,
                                                      std::chrono::milliseconds hostWait) {
  // Started by a double click or the Run key, the tray got a console window of its own: the icon
  // is its only face, so that window goes. A console shared with others (a terminal) stays.
  DWORD attached[2];
  if (GetConsoleProcessList(attached, 2) == 1) FreeConsole();
  auto s = windows::WindowsShell::Open(
      [](DWORD msg, NOTIFYICONDATAW& nid) { return Shell_NotifyIconW(msg, &nid) != FALSE; }, hostWait);
  if (!s) return s.error();
  return std::unique_ptr<Shell>(std::move(*s));
}

}  // namespace tray
