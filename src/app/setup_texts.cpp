// The wizard's texts that every system shares; each system's file adds those that name its
// facilities and paths (systemSetupTexts).
#include "app/setup.h"

namespace app {

namespace {

// The three shared tables must hold the same keys, as text() has no fallback for a missing one.
// The title also identifies the language for setupExtras, so it must differ between the tables.
// "paired_offline" and "no_code" end in a colon because waitForCode prints the log's path on the
// line below.
const SetupTexts kUkShared = {
    {"title", "Mirvane Player — встановлення"},
    {"version", "версія"},
    {"mode_remove", "видалити плеєр з цього комп'ютера"},
    {"choose", "Оберіть"},
    {"bad_choice", "потрібно 1, 2 або 3"},
    {"stopping", "Зупиняю попередню версію…"},
    {"starting", "Запускаю плеєр…"},
    {"no_mpv", "Увага: mpv не знайдено — плеєр працюватиме без звуку."},
    {"code", "КОД ПІДКЛЮЧЕННЯ:"},
    {"code_hint", "Введіть його в адмінці: «Плеєри» → «Підключити плеєр», оберіть зону."},
    {"paired", "Плеєр уже підключено, він працює — код не потрібен."},
    {"paired_offline", "Плеєр уже підключено, але зв'язку із сервером поки немає (інтернет?). Журнал:"},
    {"no_code", "Плеєр не відповів за 40 секунд. Журнал:"},
};

// "choose" has no colon here or in the other languages: runSetup adds the default answer and the
// colon itself, as in "[1]: ".
const SetupTexts kRuShared = {
    {"title", "Mirvane Player — установка"},
    {"version", "версия"},
    {"mode_remove", "удалить плеер с этого компьютера"},
    {"choose", "Выберите"},
    {"bad_choice", "нужно 1, 2 или 3"},
    {"stopping", "Останавливаю предыдущую версию…"},
    {"starting", "Запускаю плеер…"},
    {"no_mpv", "Внимание: mpv не найден — плеер будет работать без звука."},
    {"code", "КОД ПОДКЛЮЧЕНИЯ:"},
    {"code_hint", "Введите его в админке: «Плееры» → «Подключить плеер», выберите зону."},
    {"paired", "Плеер уже подключён и работает — код не нужен."},
    {"paired_offline", "Плеер уже подключён, но связи с сервером пока нет (интернет?). Журнал:"},
    {"no_code", "Плеер не ответил за 40 секунд. Журнал:"},
};

// Used for every language other than "uk" and "ru". The 40 seconds in "no_code" are plain words in
// all three tables; waitForCode does not work them out from its attempts, so a change of the
// waiting time means changing them too.
const SetupTexts kEnShared = {
    {"title", "Mirvane Player — setup"},
    {"version", "version"},
    {"mode_remove", "remove the player from this computer"},
    {"choose", "Choose"},
    {"bad_choice", "1, 2 or 3 expected"},
    {"stopping", "Stopping the previous version…"},
    {"starting", "Starting the player…"},
    {"no_mpv", "Warning: mpv not found — the player will run without sound."},
    {"code", "PAIRING CODE:"},
    {"code_hint", "Enter it in the admin: Players → Connect a player, and choose the zone."},
    {"paired", "The player is paired already and running — no code needed."},
    {"paired_offline", "The player is paired already but cannot reach the server yet (internet?). Log:"},
    {"no_code", "The player did not answer within 40 seconds. Log:"},
};

// These keys are not merged into what setupTexts returns: they are reached through setupExtras(t),
// as pauseUntilPaired does for "paired_now". Looking one up in t itself would find nothing.
const SetupTexts kUkExtras = {
    {"removed_package",
     "Плеєр зупинено, його служби видалено. Файли пакета лишилися: щоб завершити, виконайте  sudo apt-get remove "
     "mirvane-agent"},
    {"no_desktop_user",
     "Для звуку й екранів потрібен користувач робочого столу: увійдіть у систему як цей користувач і запустіть  sudo "
     "mirvane-agent setup  (або  pkexec mirvane-agent setup). Нічого не змінено."},
    {"tray_next_login", "Трей запуститься під час наступного входу в систему."},
    {"session_next_login", "Плеєр запуститься, коли цей користувач наступного разу увійде в систему."},
    {"paired_now", "Плеєр підключено, він працює. Вікно можна закрити."},
};

// Adjacent literals are joined as they stand, so the space that ends one piece is needed to keep
// the command's words apart.
const SetupTexts kRuExtras = {
    {"removed_package",
     "Плеер остановлен, его службы удалены. Файлы пакета остались: чтобы завершить, выполните  sudo apt-get remove "
     "mirvane-agent"},
    {"no_desktop_user",
     "Для звука и экранов нужен пользователь рабочего стола: войдите в систему как этот пользователь и запустите  sudo "
     "mirvane-agent setup  (или  pkexec mirvane-agent setup). Ничего не изменено."},
    {"tray_next_login", "Трей запустится при следующем входе в систему."},
    {"session_next_login", "Плеер запустится, когда этот пользователь в следующий раз войдёт в систему."},
    {"paired_now", "Плеер подключён и работает. Окно можно закрыть."},
};

// Must keep the same keys as the two tables above.
const SetupTexts kEnExtras = {
    {"removed_package",
     "The player is stopped and its services are removed. The package's files stay: to finish, run  sudo apt-get "
     "remove mirvane-agent"},
    {"no_desktop_user",
     "Sound and screens need the desktop's user: log in as that user and run  sudo mirvane-agent setup  (or  pkexec "
     "mirvane-agent setup). Nothing was changed."},
    {"tray_next_login", "The tray starts at the next log-in."},
    {"session_next_login", "The player starts at that user's next log-in."},
    {"paired_now", "The player is paired and running. You can close this window."},
};

}  // namespace

// Lets a function that was handed only t find the further texts in the same language. It works on
// the merged tables as long as no system table has a "title" of its own, since that would replace
// the shared one.
const SetupTexts& setupExtras(const SetupTexts& t) {
  // By the title: every language has its own.
  auto title = t.find("title");
  // A table without a title falls through to English rather than fail.
  if (title != t.end() && title->second == kUkShared.at("title")) return kUkExtras;
  if (title != t.end() && title->second == kRuShared.at("title")) return kRuExtras;
  return kEnExtras;
}

// The returned references stay valid for the rest of the program, as the merged tables are static.
const SetupTexts& setupTexts(std::string_view lang) {
  auto both = [](const SetupTexts& shared, std::string_view l) {
    SetupTexts t = shared;
    // The system's entries go in last, so on an equal key they win over the shared text. The work
    // is done on a copy, which leaves the shared tables as setupExtras compares them.
    for (const auto& [key, value] : systemSetupTexts(l)) t[key] = value;
    return t;
  };
  // All three are built on the first call, whatever lang is. The system tables live in another
  // source file, so a call made before main could find them not yet constructed.
  static const SetupTexts uk = both(kUkShared, "uk"), ru = both(kRuShared, "ru"), en = both(kEnShared, "en");
  if (lang == "uk") return uk;
  if (lang == "ru") return ru;
  return en;
}

}  // namespace app
