#pragma once
/* The notification-area icon facility as the desktop module exports it. The module is a shared
 * object loaded by the tray role alone, so that no other role maps a desktop toolkit; an update
 * replaces the executable but not the module, so this interface is plain C and versioned. Bump
 * MIRVANE_SHELL_ABI with any change below. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIRVANE_SHELL_ABI 1
#define MIRVANE_SHELL_ENTRY "mirvane_shell_entry"

/* Called on the toolkit's thread. */
typedef struct mirvane_shell_callbacks {
  void* user;
  /* Once, when the icon is up: build the menu here. */
  void (*ready)(void* user);
  /* An item was clicked. */
  void (*clicked)(void* user, int item);
} mirvane_shell_callbacks;

/* Every operation but open and run may be called from any thread, also before run (it then takes
 * effect when run starts) and after quit (it then does nothing). Item 0 is the menu itself. */
typedef struct mirvane_shell {
  int abi;
  /* Starts the toolkit and checks that a notification host is there, waiting at most
   * host_wait_ms for one. 0 on success, else the reason in err (NUL-terminated, at most n bytes). */
  int (*open)(const char* id, const char* icon_dir, int host_wait_ms, char* err, size_t n);
  /* Runs the event loop until quit. */
  void (*run)(const mirvane_shell_callbacks* cb);
  void (*quit)(void);
  /* The icon: the name of a PNG (without ".png") in open's icon_dir. */
  void (*set_icon)(const char* name);
  void (*set_tooltip)(const char* text);
  /* Gives the new item's number. A submenu is an item that holds items. */
  int (*add_item)(int parent, const char* title, int enabled);
  void (*add_separator)(int parent);
  void (*set_title)(int item, const char* title);
  void (*set_enabled)(int item, int enabled);
  void (*set_visible)(int item, int visible);
  /* A message box with an information icon; blocks the caller until it is closed (or the loop
   * ends). Never call it on the toolkit's thread. */
  void (*box)(const char* title, const char* text);
} mirvane_shell;

/* The module's one exported function: its facility, or NULL when it does not speak abi. */
typedef const mirvane_shell* (*mirvane_shell_entry_fn)(int abi);

#ifdef __cplusplus
}
#endif
