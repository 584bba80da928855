#pragma once
// A headless desktop for the tray's end-to-end test: an X server (Xvfb), a D-Bus session bus, and
// a StatusNotifierItem host that draws the icons in a bar; plus what the test reads from them: the
// items registered with the watcher, their D-Bus menus, and a screenshot.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "platform/process.h"

namespace e2e {

// The programs the desktop needs that are not on the search path.
inline std::vector<std::string> missingDesktopPrograms() {
  std::vector<std::string> missing;
  for (const char* p : {"Xvfb", "dbus-daemon", "gtk-sni-tray-standalone", "xwd"}) {
    if (!platform::LookPath(p)) missing.push_back(p);
  }
  return missing;
}

// The first line a child writes to fd, waiting at most limit.
inline std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string s;
  auto end = std::chrono::steady_clock::now() + limit;
  while (s.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return "";
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    s.append(buf, size_t(n));
  }
  return s.substr(0, s.find('\n'));
}

// A child whose first line of standard output the caller needs (the display, the bus address).
inline std::pair<std::shared_ptr<platform::Process>, std::string> startReporting(const std::string& bin,
                                                                                 const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  platform::StartOptions o;
  o.stdoutFd = p[1];
  o.nullStderr = true;
  auto proc = platform::Process::Start(bin, args, o);
  ::close(p[1]);
  std::string line = proc ? readLine(p[0], std::chrono::seconds(20)) : "";
  ::close(p[0]);
  return {proc ? *proc : nullptr, line};
}

// A D-Bus session bus of its own, ended with the object.
class Bus {
 public:
  bool start() {
    auto [proc, addr] = startReporting("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    daemon_ = proc;
    address_ = addr;
    if (address_.empty()) return false;
    GError* e = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(address_.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &e);
    if (e) g_error_free(e);
    return conn_ != nullptr;
  }
  ~Bus() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (daemon_) (void)daemon_->Kill();
  }
  const std::string& address() const { return address_; }

  // A method call's answer, or null (after at most 5 s).
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, args,
                                       type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                       nullptr, nullptr);
  }
  // A property's value (to unref), or null.
  GVariant* property(const std::string& dest, const std::string& path, const char* iface, const char* name) {
    GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string StringProperty(const std::string& dest, const std::string& path, const char* iface, const char* name) {
    GVariant* v = property(dest, path, iface, name);
    std::string s =
        v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
            ? g_variant_get_string(v, nullptr)
            : "";
    if (v) g_variant_unref(v);
    return s;
  }

 private:
  std::shared_ptr<platform::Process> daemon_;
  std::string address_;
  GDBusConnection* conn_ = nullptr;
};

inline const char* kWatcher = "org.kde.StatusNotifierWatcher";
inline const char* kItem = "org.kde.StatusNotifierItem";

struct SniItem {
  std::string service, path;
};

// The items registered with the watcher: (bus name, object path) each. The host used here lists
// them with their paths apart; others write "name/path", or a bare name for the usual path.
inline std::vector<SniItem> registeredItems(Bus& bus) {
  std::vector<SniItem> out;
  if (GVariant* v = bus.property(kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisteredSNIEntries")) {
    GVariantIter it;
    g_variant_iter_init(&it, v);
    const char *name, *path;
    while (g_variant_iter_next(&it, "(&s&s)", &name, &path)) out.push_back({name, path});
    g_variant_unref(v);
    return out;
  }
  GVariant* v = bus.property(kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisteredStatusNotifierItems");
  if (!v) return out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const char* entry;
  while (g_variant_iter_next(&it, "&s", &entry)) {
    std::string e = entry;
    auto slash = e.find('/');
    if (slash == std::string::npos)
      out.push_back({e, "/StatusNotifierItem"});
    else
      out.push_back({e.substr(0, slash), e.substr(slash)});
  }
  g_variant_unref(v);
  return out;
}

inline bool hostRegistered(Bus& bus) {
  GVariant* v = bus.property(kWatcher, "/StatusNotifierWatcher", kWatcher, "IsStatusNotifierHostRegistered");
  bool yes = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  return yes;
}

// An item's D-Bus menu, com.canonical.dbusmenu.
class DbusMenu {
 public:
  DbusMenu(Bus& bus, std::string service, std::string path)
      : bus_(bus), service_(std::move(service)), path_(std::move(path)) {}

  struct Entry {
    int id = 0;
    std::string label;
    bool enabled = true, visible = true;
  };
  // Every item of the menu and its submenus, depth first.
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    const gchar* none[] = {nullptr};
    GVariant* r = bus_.call(service_, path_, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    walk(root, out);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }
  std::optional<Entry> find(const std::string& label) {
    for (const auto& e : entries())
      if (e.label == label) return e;
    return std::nullopt;
  }
  bool click(const std::string& label) {
    auto e = find(label);
    if (!e) return false;
    GVariant* r = bus_.call(service_, path_, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", e->id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  static void walk(GVariant* node, std::vector<Entry>& out) {
    Entry e;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &e.id, &props, &children);
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    gboolean b;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b;
    if (e.id != 0) out.push_back(e);
    GVariantIter it;
    g_variant_iter_init(&it, children);
    GVariant* child;
    while ((child = g_variant_iter_next_value(&it))) {
      GVariant* inner = g_variant_get_variant(child);
      walk(inner, out);
      g_variant_unref(inner);
      g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
  }

  Bus& bus_;
  std::string service_, path_;
};

struct Rgb {
  uint8_t r, g, b;
};

// The root window of display as xwd writes it: its pixels as RGB, row by row.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  size_t count(Rgb c) const {
    size_t n = 0;
    for (const auto& p : pixels) n += p.r == c.r && p.g == c.g && p.b == c.b;
    return n;
  }
  // The five commonest colours with their counts, for a failure's message.
  std::string summary() const {
    std::map<uint32_t, size_t> n;
    for (const auto& p : pixels) ++n[uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b];
    std::vector<std::pair<size_t, uint32_t>> byCount;
    for (const auto& [c, k] : n) byCount.push_back({k, c});
    std::sort(byCount.rbegin(), byCount.rend());
    std::string s;
    for (size_t i = 0; i < byCount.size() && i < 5; ++i) {
      auto [k, c] = byCount[i];
      s += " (" + std::to_string(c >> 16) + "," + std::to_string(c >> 8 & 255) + "," + std::to_string(c & 255) + ")x" +
           std::to_string(k);
    }
    return s;
  }
};

inline std::optional<Screenshot> screenshot(const std::string& display, const std::string& file) {
  auto out =
      platform::RunCaptured("xwd", {"-root", "-silent", "-display", display, "-out", file}, std::chrono::seconds(20));
  if (!out || out->status != 0) return std::nullopt;
  auto bytes = base::ReadFile(file);
  if (!bytes || bytes->size() < 100) return std::nullopt;
  auto u32 = [&](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  // The header's fields are big-endian 32-bit words.
  uint32_t headerSize = u32(0), width = u32(16), height = u32(20), byteOrder = u32(28), bpp = u32(44),
           bytesPerLine = u32(48), red = u32(56), green = u32(60), blue = u32(64), ncolors = u32(76);
  // Xvfb's 24-bit screens come as 3 or 4 bytes a pixel, rows as long as bytes_per_line says.
  if (bpp != 24 && bpp != 32) return std::nullopt;
  const size_t step = bpp / 8;
  size_t at = headerSize + size_t(ncolors) * 12;
  if (bytes->size() < at + size_t(bytesPerLine) * height || bytesPerLine < width * step) return std::nullopt;
  auto channel = [](uint32_t px, uint32_t mask) { return uint8_t((px & mask) >> __builtin_ctz(mask)); };
  Screenshot s{int(width), int(height), {}};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + at + y * bytesPerLine + x * step);
      uint32_t px = 0;
      for (size_t i = 0; i < step; ++i) px |= uint32_t(p[byteOrder == 0 ? i : step - 1 - i]) << (8 * i);
      s.pixels.push_back({channel(px, red), channel(px, green), channel(px, blue)});
    }
  }
  return s;
}

}  // namespace e2e
