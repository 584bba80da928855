// The notification-area icon facility on a Linux desktop: a StatusNotifierItem through
// libayatana-appindicator3 with a GTK 3 menu, and GTK message dialogs. Built as a module of its
// own that only the tray role loads.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tray/shell_abi.h"

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// A message box another thread waits on.
struct Box {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void finish() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
};

struct Shell {
  AppIndicator* indicator = nullptr;
  mirvane_shell_callbacks cb{};
  GThread* loopThread = nullptr;  // the thread that opened the toolkit and runs its loop
  std::atomic<bool> ended{false};
  std::atomic<int> nextItem{1};
  // Toolkit thread only: the widgets by item number (0 the menu).
  std::vector<GtkWidget*> items;
  // The boxes that threads wait on, released when the loop ends; guarded by boxMu.
  std::mutex boxMu;
  std::vector<std::shared_ptr<Box>> boxes;
};
Shell& shell() {
  static Shell* s = new Shell();  // lives as long as the process: callbacks may still be queued
  return *s;
}

// Runs f on the toolkit's thread: at once when called there, else queued (never run on the
// caller's thread, even while the loop is not running), and never after the loop ended.
void onLoop(std::function<void()> f) {
  Shell& s = shell();
  if (s.ended) return;
  if (g_thread_self() == s.loopThread) {
    f();
    return;
  }
  auto* p = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        if (!shell().ended) (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

GtkWidget* item(int id) {
  auto& items = shell().items;
  return id >= 0 && size_t(id) < items.size() ? items[size_t(id)] : nullptr;
}

// The menu that items of parent go into: the menu itself, or the item's submenu, made on first use.
GtkWidget* menuOf(int parent) {
  GtkWidget* w = item(parent);
  if (!w || parent == 0) return w;
  GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w));
  if (!sub) {
    sub = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
  }
  return sub;
}

void place(int id, int parent, GtkWidget* w) {
  auto& items = shell().items;
  if (items.size() <= size_t(id)) items.resize(size_t(id) + 1, nullptr);
  items[size_t(id)] = w;
  if (GtkWidget* m = menuOf(parent)) gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  gtk_widget_show(w);
}

void fail(char* err, size_t n, const std::string& text) {
  if (n) std::snprintf(err, n, "%s", text.c_str());
}

// Whether a notification host is registered with the watcher on the session bus.
bool hostRegistered(GDBusConnection* bus) {
  GVariant* r =
      g_dbus_connection_call_sync(bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (!r) return false;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  bool yes = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  g_variant_unref(r);
  return yes;
}

int shellOpen(const char* id, const char* iconDir, int hostWaitMs, char* err, size_t n) {
  // GLib would otherwise start a bus of its own through X11 and find no host on it.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string runBus = run ? std::string(run) + "/bus" : "";
  if ((!addr || !*addr) && (runBus.empty() || !g_file_test(runBus.c_str(), G_FILE_TEST_EXISTS))) {
    fail(err, n, "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    return -1;
  }
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    fail(err, n, std::string("no D-Bus session bus: ") + (e ? e->message : "unknown error"));
    if (e) g_error_free(e);
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hostWaitMs);
  bool host;
  while (!(host = hostRegistered(bus)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  g_object_unref(bus);
  if (!host) {
    fail(err, n,
         "no notification host: no StatusNotifierItem host is registered on the D-Bus session bus "
         "(the desktop's panel shows none)");
    return -1;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    fail(err, n, "cannot open the display (DISPLAY or WAYLAND_DISPLAY)");
    return -1;
  }
  Shell& s = shell();
  s.loopThread = g_thread_self();
  s.indicator = app_indicator_new(id, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(s.indicator, iconDir);
  GtkWidget* menu = gtk_menu_new();
  s.items.assign(1, menu);
  app_indicator_set_menu(s.indicator, GTK_MENU(menu));
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return 0;
}

void shellRun(const mirvane_shell_callbacks* cb) {
  Shell& s = shell();
  s.cb = *cb;
  g_idle_add(
      [](gpointer) -> gboolean {
        if (shell().cb.ready) shell().cb.ready(shell().cb.user);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  std::lock_guard lk(s.boxMu);
  s.ended = true;
  for (auto& b : s.boxes) b->finish();
}

void shellQuit() {
  onLoop([] {
    shell().ended = true;
    gtk_main_quit();
  });
}

void setIcon(const char* name) {
  onLoop([n = std::string(name)] { app_indicator_set_icon_full(shell().indicator, n.c_str(), "Mirvane Player"); });
}

// The indicator has no tooltip of its own: hosts show its title there.
void setTooltip(const char* text) {
  onLoop([t = std::string(text)] { app_indicator_set_title(shell().indicator, t.c_str()); });
}

int addItem(int parent, const char* title, int enabled) {
  int id = shell().nextItem++;
  onLoop([=, t = std::string(title)] {
    GtkWidget* w = gtk_menu_item_new_with_label(t.c_str());
    gtk_widget_set_sensitive(w, enabled != 0);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                       const auto& cb = shell().cb;
                       if (cb.clicked) cb.clicked(cb.user, GPOINTER_TO_INT(d));
                     }),
                     GINT_TO_POINTER(id));
    place(id, parent, w);
  });
  return id;
}

void addSeparator(int parent) {
  int id = shell().nextItem++;
  onLoop([=] { place(id, parent, gtk_separator_menu_item_new()); });
}

void setTitle(int id, const char* title) {
  onLoop([=, t = std::string(title)] {
    if (GtkWidget* w = item(id)) gtk_menu_item_set_label(GTK_MENU_ITEM(w), t.c_str());
  });
}

void setEnabled(int id, int enabled) {
  onLoop([=] {
    if (GtkWidget* w = item(id)) gtk_widget_set_sensitive(w, enabled != 0);
  });
}

void setVisible(int id, int visible) {
  onLoop([=] {
    if (GtkWidget* w = item(id)) gtk_widget_set_visible(w, visible != 0);
  });
}

void box(const char* title, const char* text) {
  Shell& s = shell();
  auto b = std::make_shared<Box>();
  {
    std::lock_guard lk(s.boxMu);
    if (s.ended) return;
    s.boxes.push_back(b);
  }
  onLoop([b, t = std::string(title), x = std::string(text)] {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", x.c_str());
    gtk_window_set_title(GTK_WINDOW(d), t.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    auto* held = new std::shared_ptr<Box>(b);
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint, gpointer p) {
          (*static_cast<std::shared_ptr<Box>*>(p))->finish();
          gtk_widget_destroy(GTK_WIDGET(dlg));
        }),
        held, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Box>*>(p); }, GConnectFlags(0));
    gtk_widget_show_all(d);
  });
  {
    std::unique_lock lk(b->mu);
    b->cv.wait(lk, [&] { return b->done; });
  }
  std::lock_guard lk(s.boxMu);
  std::erase(s.boxes, b);
}

const mirvane_shell kShell = {MIRVANE_SHELL_ABI, shellOpen,    shellRun, shellQuit,  setIcon,    setTooltip,
                              addItem,           addSeparator, setTitle, setEnabled, setVisible, box};

}  // namespace

extern "C" __attribute__((visibility("default"))) const mirvane_shell* mirvane_shell_entry(int abi) {
  return abi == MIRVANE_SHELL_ABI ? &kShell : nullptr;
}
