// The wizard's texts that name the system's facilities and paths, as the Linux installation says
// them: where the original texts name Windows facilities and paths, these name their counterparts
// here (the paths are fixed texts, as there).
#include "app/setup.h"

namespace app {

namespace {

const SetupTexts kUk = {
    {"mode_service", "лише звук: системна служба, працює без входу користувача"},
    {"mode_session", "звук і екрани: у сеансі користувача (потрібен автоматичний вхід у систему)"},
    {"removed", "Плеєр видалено. Дані підключення лишилися в /var/lib/Mirvane."},
    {"copying", "Копіюю файли в /opt/Mirvane…"},
    {"need_admin",
     "Потрібні права адміністратора: запустіть ще раз і введіть пароль адміністратора, коли система попросить."},
};

const SetupTexts kRu = {
    {"mode_service", "только звук: системная служба, работает без входа пользователя"},
    {"mode_session", "звук и экраны: в сеансе пользователя (нужен автоматический вход в систему)"},
    {"removed", "Плеер удалён. Данные подключения остались в /var/lib/Mirvane."},
    {"copying", "Копирую файлы в /opt/Mirvane…"},
    {"need_admin",
     "Нужны права администратора: запустите ещё раз и введите пароль администратора, когда система попросит."},
};

const SetupTexts kEn = {
    {"mode_service", "sound only: a system service, works without anyone logging in"},
    {"mode_session", "sound and screens: in the user's session (set up automatic log-in)"},
    {"removed", "The player is removed. Its pairing stays in /var/lib/Mirvane."},
    {"copying", "Copying files to /opt/Mirvane…"},
    {"need_admin", "Administrator rights are needed: run it again and enter the administrator's password when asked."},
};

}  // namespace

const SetupTexts& systemSetupTexts(std::string_view lang) {
  if (lang == "uk") return kUk;
  if (lang == "ru") return kRu;
  return kEn;
}

}  // namespace app
