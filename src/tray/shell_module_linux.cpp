// The desktop module is a shared object loaded here, so that only the tray maps a toolkit.
#include <dlfcn.h>

#include "tray/shell.h"
#include "tray/shell_abi.h"

namespace tray {
namespace {

class ModuleShell : public Shell {
 public:
  // s is borrowed, not owned. The table lives in the loaded module, which stays mapped until the
  // process ends.
  explicit ModuleShell(const mirvane_shell* s) : s_(s) {}

  // The C interface carries only plain function pointers and one void*, so the handlers are kept
  // in members and reached through user. The lambdas capture nothing, which is what lets them
  // convert to function pointers. cb may live on this stack frame because run returns only after
  // quit.
  void Run(std::function<void()> ready, std::function<void(int)> clicked) override {
    ready_ = std::move(ready);
    clicked_ = std::move(clicked);
    mirvane_shell_callbacks cb{};
    cb.user = this;
    cb.ready = [](void* u) { static_cast<ModuleShell*>(u)->ready_(); };
    cb.clicked = [](void* u, int item) { static_cast<ModuleShell*>(u)->clicked_(item); };
    s_->run(&cb);
  }
  void Quit() override { s_->quit(); }
  void SetIcon(const std::string& name) override { s_->set_icon(name.c_str()); }
  void SetTooltip(const std::string& text) override { s_->set_tooltip(text.c_str()); }
  int AddItem(int parent, const std::string& title, bool enabled) override {
    return s_->add_item(parent, title.c_str(), enabled);
  }
  void AddSeparator(int parent) override { s_->add_separator(parent); }
  void SetTitle(int item, const std::string& title) override { s_->set_title(item, title.c_str()); }
  void SetEnabled(int item, bool enabled) override { s_->set_enabled(item, enabled); }
  void SetVisible(int item, bool visible) override { s_->set_visible(item, visible); }
  void Box(const std::string& title, const std::string& text) override { s_->box(title.c_str(), text.c_str()); }

 private:
  const mirvane_shell* s_;
  std::function<void()> ready_;
  std::function<void(int)> clicked_;
};

}  // namespace

// "/opt/m/app" gives "/opt/m/mirvane-tray-gtk.so", and a bare "app" gives "./mirvane-tray-gtk.so".
// The result has a slash in either case, so dlopen takes it as a path and does not search the
// library directories.
std::string desktopModulePath(const std::string& executable) {
  auto slash = executable.rfind('/');
  std::string dir = slash == std::string::npos ? "." : executable.substr(0, slash);
  return dir + "/mirvane-tray-gtk.so";
}

base::Result<std::unique_ptr<Shell>> openDesktopShell(const std::string& path, const std::string& iconDir,
                                                      std::chrono::milliseconds hostWait) {
  // Never closed: the toolkit keeps threads and handlers of its own until the process ends.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return base::Error(std::string("desktop module: ") + ::dlerror());
  // A module without the entry symbol and one that refuses this ABI number both leave s null and
  // end in the same error.
  auto entry = reinterpret_cast<mirvane_shell_entry_fn>(::dlsym(h, MIRVANE_SHELL_ENTRY));
  const mirvane_shell* s = entry ? entry(MIRVANE_SHELL_ABI) : nullptr;
  if (!s) return base::Error("desktop module " + path + ": not of this build");
  // Starts as an empty string, so it is a valid C string even if open fails without writing a
  // reason.
  char err[512] = "";
  if (s->open("mirvane-tray", iconDir.c_str(), int(hostWait.count()), err, sizeof err) != 0) {
    return base::Error(err);
  }
  return std::unique_ptr<Shell>(new ModuleShell(s));
}

}  // namespace tray
