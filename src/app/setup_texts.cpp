// The wizard's texts. Where the original texts name Windows facilities and paths, these name
// their counterparts on this system; the paths are fixed texts, as there.
#include <cstdlib>

#include "app/setup.h"
#include "tray/tray_core.h"

namespace app {

namespace {

const SetupTexts kUk = {
    {"title", "Mirvane Player — встановлення"},
    {"version", "версія"},
    {"mode_service", "лише звук: системна служба, працює без входу користувача"},
    {"mode_session", "звук і екрани: у сеансі користувача (потрібен автоматичний вхід у систему)"},
    {"mode_remove", "видалити плеєр з цього комп'ютера"},
    {"choose", "Оберіть"},
    {"bad_choice", "потрібно 1, 2 або 3"},
    {"stopping", "Зупиняю попередню версію…"},
    {"removed", "Плеєр видалено. Дані підключення лишилися в /var/lib/Mirvane."},
    {"copying", "Копіюю файли в /opt/Mirvane…"},
    {"starting", "Запускаю плеєр…"},
    {"no_mpv", "Увага: mpv не знайдено — плеєр працюватиме без звуку."},
    {"code", "КОД ПІДКЛЮЧЕННЯ:"},
    {"code_hint", "Введіть його в адмінці: «Плеєри» → «Підключити плеєр», оберіть зону."},
    {"paired", "Плеєр уже підключено, він працює — код не потрібен."},
    {"paired_offline", "Плеєр уже підключено, але зв'язку із сервером поки немає (інтернет?). Журнал:"},
    {"no_code", "Плеєр не відповів за 40 секунд. Журнал:"},
    {"need_admin",
     "Потрібні права адміністратора: запустіть ще раз і введіть пароль адміністратора, коли система попросить."},
};

const SetupTexts kRu = {
    {"title", "Mirvane Player — установка"},
    {"version", "версия"},
    {"mode_service", "только звук: системная служба, работает без входа пользователя"},
    {"mode_session", "звук и экраны: в сеансе пользователя (нужен автоматический вход в систему)"},
    {"mode_remove", "удалить плеер с этого компьютера"},
    {"choose", "Выберите"},
    {"bad_choice", "нужно 1, 2 или 3"},
    {"stopping", "Останавливаю предыдущую версию…"},
    {"removed", "Плеер удалён. Данные подключения остались в /var/lib/Mirvane."},
    {"copying", "Копирую файлы в /opt/Mirvane…"},
    {"starting", "Запускаю плеер…"},
    {"no_mpv", "Внимание: mpv не найден — плеер будет работать без звука."},
    {"code", "КОД ПОДКЛЮЧЕНИЯ:"},
    {"code_hint", "Введите его в админке: «Плееры» → «Подключить плеер», выберите зону."},
    {"paired", "Плеер уже подключён и работает — код не нужен."},
    {"paired_offline", "Плеер уже подключён, но связи с сервером пока нет (интернет?). Журнал:"},
    {"no_code", "Плеер не ответил за 40 секунд. Журнал:"},
    {"need_admin",
     "Нужны права администратора: запустите ещё раз и введите пароль администратора, когда система попросит."},
};

const SetupTexts kEn = {
    {"title", "Mirvane Player — setup"},
    {"version", "version"},
    {"mode_service", "sound only: a system service, works without anyone logging in"},
    {"mode_session", "sound and screens: in the user's session (set up automatic log-in)"},
    {"mode_remove", "remove the player from this computer"},
    {"choose", "Choose"},
    {"bad_choice", "1, 2 or 3 expected"},
    {"stopping", "Stopping the previous version…"},
    {"removed", "The player is removed. Its pairing stays in /var/lib/Mirvane."},
    {"copying", "Copying files to /opt/Mirvane…"},
    {"starting", "Starting the player…"},
    {"no_mpv", "Warning: mpv not found — the player will run without sound."},
    {"code", "PAIRING CODE:"},
    {"code_hint", "Enter it in the admin: Players → Connect a player, and choose the zone."},
    {"paired", "The player is paired already and running — no code needed."},
    {"paired_offline", "The player is paired already but cannot reach the server yet (internet?). Log:"},
    {"no_code", "The player did not answer within 40 seconds. Log:"},
    {"need_admin", "Administrator rights are needed: run it again and enter the administrator's password when asked."},
};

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

const SetupTexts& setupExtras(const SetupTexts& t) {
  if (&t == &kUk) return kUkExtras;
  if (&t == &kRu) return kRuExtras;
  return kEnExtras;
}

const SetupTexts& setupTexts(std::string_view lang) {
  if (lang == "uk") return kUk;
  if (lang == "ru") return kRu;
  return kEn;
}

const SetupTexts& setupTexts() {
  return setupTexts(tray::trayLanguage([](const char* n) { return std::getenv(n); }));
}

}  // namespace app
