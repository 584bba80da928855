// The wizard's texts that name Windows' facilities and paths; the paths are fixed texts.
#include "app/setup.h"

namespace app {

namespace {

// Merged over the shared texts by setupTexts, so the three tables here need the same keys as each
// other and as the Linux ones. The folders are words only: SetupMain works out the real ones, and
// a change there must be repeated here.
const SetupTexts kUk = {
    {"mode_service", "лише звук: служба Windows, працює без входу користувача"},
    {"mode_session", "звук і екрани: у сеансі користувача (потрібен автоматичний вхід у Windows)"},
    {"removed", "Плеєр видалено. Дані підключення лишилися в C:\\ProgramData\\Mirvane."},
    {"copying", "Копіюю файли в C:\\Program Files\\Mirvane…"},
    {"need_admin", "Потрібні права адміністратора: запустіть ще раз і погодьтеся у вікні Windows."},
};

// "copying" is printed by install() before the first folder is made, "removed" by runSetup after
// the program's folder was deleted.
const SetupTexts kRu = {
    {"mode_service", "только звук: служба Windows, работает без входа пользователя"},
    {"mode_session", "звук и экраны: в сеансе пользователя (нужен автоматический вход в Windows)"},
    {"removed", "Плеер удалён. Данные подключения остались в C:\\ProgramData\\Mirvane."},
    {"copying", "Копирую файлы в C:\\Program Files\\Mirvane…"},
    {"need_admin", "Нужны права администратора: запустите ещё раз и согласитесь в окне Windows."},
};

// "need_admin" is shown by elevate() when the elevated wizard could not be started.
const SetupTexts kEn = {
    {"mode_service", "sound only: a Windows service, works without anyone logging in"},
    {"mode_session", "sound and screens: in the user's session (set up automatic log-on)"},
    {"removed", "The player is removed. Its pairing stays in C:\\ProgramData\\Mirvane."},
    {"copying", "Copying files to C:\\Program Files\\Mirvane…"},
    {"need_admin", "Administrator rights are needed: run it again and accept the Windows prompt."},
};

}  // namespace

// Falls back to English exactly as setupTexts does, so the two halves of a merged table agree in
// language.
const SetupTexts& systemSetupTexts(std::string_view lang) {
  if (lang == "uk") return kUk;
  if (lang == "ru") return kRu;
  return kEn;
}

}  // namespace app
