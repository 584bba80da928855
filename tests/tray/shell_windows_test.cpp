// The Windows shell with the notification area recorded: its hidden window gets the icon's clicks
// and the menu's commands as the shell would send them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/helpers.h"
#include "tray/tray_app.h"
#include "tray/windows/shell_windows.h"

namespace {

using namespace std::chrono_literals;
using tray::windows::WindowsShell;

struct Call {
  DWORD message;
  UINT flags, callback;
  HICON icon;
  std::wstring tip;
};

// The shell on a thread of its own, opened and run there as the tray's main thread does.
class ShellOnThread {
 public:
  explicit ShellOnThread(std::function<void(WindowsShell&)> ready = {}) {
    std::promise<WindowsShell*> opened;
    auto got = opened.get_future();
    loop_ = std::thread([this, &opened, ready = std::move(ready)] {
      auto s = WindowsShell::Open(
          [this](DWORD msg, NOTIFYICONDATAW& nid) {
            std::lock_guard lk(mu_);
            calls_.push_back({msg, nid.uFlags, nid.uCallbackMessage, nid.hIcon, nid.szTip});
            return true;
          },
          1s);
      if (!s) {
        error_ = s.error().Text();
        opened.set_value(nullptr);
        return;
      }
      WindowsShell& shell = **s;
      opened.set_value(&shell);
      shell.Run(
          [&] {
            if (ready) ready(shell);
            ready_ = true;
          },
          [this](int item) {
            std::lock_guard lk(mu_);
            clicks_.push_back(item);
          });
      ended_ = true;
      // Icons live as long as the shell: the test looks at them before letting it go.
      while (!release_) std::this_thread::sleep_for(10ms);
    });
    shell_ = got.get();
  }
  ~ShellOnThread() {
    if (shell_) shell_->Quit();
    release_ = true;
    loop_.join();
  }
  WindowsShell* shell() { return shell_; }
  const std::string& error() const { return error_; }
  bool ready() const { return ready_; }
  bool ended() const { return ended_; }
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<int> clicks() {
    std::lock_guard lk(mu_);
    return clicks_;
  }

 private:
  std::thread loop_;
  WindowsShell* shell_ = nullptr;
  std::string error_;
  std::atomic<bool> ready_{false}, ended_{false}, release_{false};
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<int> clicks_;
};

std::wstring text(HMENU m, int pos) {
  wchar_t buf[256] = L"";
  GetMenuStringW(m, UINT(pos), buf, 256, MF_BYPOSITION);
  return buf;
}
bool grayed(HMENU m, int pos) { return (GetMenuState(m, UINT(pos), MF_BYPOSITION) & MF_GRAYED) != 0; }

// The icon's pixel as red, green, blue and alpha.
std::array<int, 4> pixel(HICON icon, int x, int y) {
  ICONINFO ii{};
  if (!GetIconInfo(icon, &ii)) return {-1, -1, -1, -1};
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = 32;
  bi.bmiHeader.biHeight = -32;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<uint8_t> px(32 * 32 * 4);
  HDC dc = GetDC(nullptr);
  GetDIBits(dc, ii.hbmColor, 0, 32, px.data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
  const uint8_t* p = &px[size_t((y * 32 + x) * 4)];
  return {p[2], p[1], p[0], p[3]};
}

TEST(WindowsShell, MenuIsMadeFromTheItemsAndItsCommandsAreClicks) {
  int line, louder, unmute, technical, sync, separator = -1;
  ShellOnThread t([&](WindowsShell& s) {
    line = s.AddItem(0, "Starting", false);
    s.AddSeparator(0);
    separator = line + 1;
    louder = s.AddItem(0, "Louder & more", true);
    unmute = s.AddItem(0, "Unmute", true);
    s.SetVisible(unmute, false);
    technical = s.AddItem(0, "Технічне", true);
    s.AddItem(technical, "", false);
    sync = s.AddItem(technical, "Sync", true);
  });
  ASSERT_NE(t.shell(), nullptr) << t.error();
  ASSERT_TRUE(testutil::eventually([&] { return t.ready(); }));
  WindowsShell& s = *t.shell();

  HMENU m = s.BuildMenu();
  ASSERT_EQ(GetMenuItemCount(m), 4);  // the hidden item is left out
  EXPECT_EQ(text(m, 0), L"Starting");
  EXPECT_TRUE(grayed(m, 0));
  EXPECT_TRUE(GetMenuState(m, 1, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_EQ(text(m, 2), L"Louder && more");  // shown as written, not as an underline
  EXPECT_FALSE(grayed(m, 2));
  EXPECT_EQ(GetMenuItemID(m, 2), tray::windows::kFirstCommand + UINT(louder));
  EXPECT_EQ(text(m, 3), L"Технічне");
  HMENU sub = GetSubMenu(m, 3);
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(GetMenuItemCount(sub), 2);
  EXPECT_TRUE(grayed(sub, 0));
  EXPECT_EQ(text(sub, 1), L"Sync");
  DestroyMenu(m);

  // Changes from another thread show at the next click.
  s.SetTitle(line, "On schedule");
  s.SetEnabled(louder, false);
  s.SetVisible(unmute, true);
  m = s.BuildMenu();
  ASSERT_EQ(GetMenuItemCount(m), 5);
  EXPECT_EQ(text(m, 0), L"On schedule");
  EXPECT_TRUE(grayed(m, 2));
  EXPECT_EQ(text(m, 3), L"Unmute");
  DestroyMenu(m);

  // The menu's commands, as TrackPopupMenu posts them, reach the click handler; a separator's
  // number and one past the items do not. The window takes them in order: once the last one is
  // in, the others have been handled.
  for (int id : {sync, separator, 99, unmute})
    PostMessageW(s.Window(), WM_COMMAND, tray::windows::kFirstCommand + UINT(id), 0);
  ASSERT_TRUE(testutil::eventually([&] {
    auto c = t.clicks();
    return !c.empty() && c.back() == unmute;
  }));
  EXPECT_EQ(t.clicks(), (std::vector<int>{sync, unmute}));
}

TEST(WindowsShell, IconAndTooltipGoToTheNotificationArea) {
  ShellOnThread t;
  ASSERT_NE(t.shell(), nullptr) << t.error();
  WindowsShell& s = *t.shell();
  ASSERT_TRUE(testutil::eventually([&] { return t.ready(); }));
  auto calls = t.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, DWORD(NIM_ADD));
  EXPECT_EQ(calls[0].flags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(calls[0].callback, tray::windows::kIconMessage);
  EXPECT_EQ(pixel(calls[0].icon, 15, 15), (std::array<int, 4>{138, 143, 153, 255}));  // grey until told

  // From another thread, as the poller does; the tooltip keeps what fits the shell's 127 places.
  s.SetIcon(tray::iconName(tray::kRed));
  s.SetTooltip("Mirvane — " + std::string(130, 'x'));
  ASSERT_TRUE(testutil::eventually([&] {
    calls = t.calls();
    return calls.size() >= 2 && calls.back().tip.size() == 127;
  }));
  const Call& c = calls.back();
  EXPECT_EQ(c.message, DWORD(NIM_MODIFY));
  EXPECT_EQ(c.tip, L"Mirvane — " + std::wstring(117, L'x'));
  EXPECT_EQ(pixel(c.icon, 15, 15), (std::array<int, 4>{196, 48, 43, 255}));
  EXPECT_EQ(pixel(c.icon, 15, 1), (std::array<int, 4>{255, 255, 255, 255}));  // the ring
  EXPECT_EQ(pixel(c.icon, 0, 0)[3], 0);                                       // outside it, clear

  // The notification area coming back (a restarted shell) gets the icon again.
  PostMessageW(s.Window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(testutil::eventually([&] { return t.calls().back().message == DWORD(NIM_ADD); }));

  s.Quit();
  ASSERT_TRUE(testutil::eventually([&] { return t.ended(); }));
  EXPECT_EQ(t.calls().back().message, DWORD(NIM_DELETE));
}

TEST(WindowsShell, QuitClosesAnOpenBox) {
  ShellOnThread t;
  ASSERT_NE(t.shell(), nullptr) << t.error();
  WindowsShell& s = *t.shell();
  std::atomic<DWORD> boxThread{0};
  std::atomic<bool> boxReturned{false};
  std::thread box([&] {
    boxThread = GetCurrentThreadId();
    s.Box("Mirvane Player", "Could not do it.");
    boxReturned = true;
  });
  // The box is a dialog of that thread.
  auto boxes = [&] {
    int n = 0;
    EnumThreadWindows(
        boxThread,
        [](HWND w, LPARAM p) {
          wchar_t cls[16] = L"";
          GetClassNameW(w, cls, 16);
          if (std::wstring(cls) == L"#32770") ++*reinterpret_cast<int*>(p);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&n));
    return n;
  };
  ASSERT_TRUE(testutil::eventually([&] { return boxThread != 0 && boxes() > 0; }));
  EXPECT_FALSE(boxReturned);
  s.Quit();
  EXPECT_TRUE(testutil::eventually([&] { return boxReturned.load(); }));
  box.join();
  // After the end a box shows nothing and returns at once.
  s.Box("Mirvane Player", "late");
}

TEST(WindowsShell, AQuitBeforeTheBoxIsUpStillEndsIt) {
  // Boxes opened while the shell ends: whichever moment the end meets, no box stays.
  for (int i = 0; i < 4; ++i) {
    ShellOnThread t;
    ASSERT_NE(t.shell(), nullptr) << t.error();
    std::atomic<bool> returned{false};
    std::thread box([&] {
      t.shell()->Box("Mirvane Player", "Could not do it.");
      returned = true;
    });
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    t.shell()->Quit();
    EXPECT_TRUE(testutil::eventually([&] { return returned.load(); })) << i;
    box.join();
  }
}

TEST(WindowsShell, WithoutANotificationAreaTheOpenFailsAfterItsWait) {
  auto s = WindowsShell::Open([](DWORD, NOTIFYICONDATAW&) { return false; }, 300ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no notification area: the shell did not take the icon");
}

}  // namespace
