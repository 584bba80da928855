// The tray's texts in its three languages and the choice among them.
#include "tray/tray_core.h"

namespace tray {
namespace {

// The three tables hold the same 29 keys. A new key belongs in each of them, because trayTexts
// hands out one table and nothing here falls back to another language for a missing entry. A
// translation keeps its placeholder, %s or %d, of which fill replaces only the first.
const TrayTexts kUk = {
    {"title", "Mirvane Player"},
    {"starting", "Підключення до плеєра…"},
    {"no_player", "Плеєр не запущено"},
    {"on_schedule", "Ефір за розкладом"},
    {"emergency", "Аварійний плейлист"},
    {"silence", "Тиша в робочі години"},
    {"closed", "Поза годинами роботи"},
    {"not_paired", "Плеєр не підключено"},
    {"muted_until", "Без звуку до %s"},
    {"now", "Зараз"},
    {"ad", "реклама"},
    {"online", "Зв'язок із сервером є"},
    {"offline", "Немає зв'язку (грає збережений розклад)"},
    {"downloading", "завантажується файлів: %d"},
    {"louder", "Гучніше"},
    {"quieter", "Тихіше"},
    {"mute", "Вимкнути звук"},
    {"mute_n", "Вимкнути звук на %d хв"},
    {"unmute", "Увімкнути звук"},
    {"skip", "Пропустити трек"},
    {"technical", "Технічне"},
    {"code", "Код підключення"},
    {"version", "Версія"},
    {"sync", "Синхронізувати"},
    {"restart", "Перезапустити плеєр"},
    {"log", "Відкрити журнал"},
    {"close", "Закрити значок (ефір триває)"},
    {"failed", "Не вдалося виконати."},
    {"forbidden", "Заборонено налаштуваннями в адмінці."},
};

// Like its neighbours, this map is built during static initialisation, so another file's static
// initialiser must not rely on it being filled already.
const TrayTexts kRu = {
    {"title", "Mirvane Player"},
    {"starting", "Подключение к плееру…"},
    {"no_player", "Плеер не запущен"},
    {"on_schedule", "Эфир по расписанию"},
    {"emergency", "Аварийный плейлист"},
    {"silence", "Тишина в рабочие часы"},
    {"closed", "Вне часов работы"},
    {"not_paired", "Плеер не подключён"},
    {"muted_until", "Без звука до %s"},
    {"now", "Сейчас"},
    {"ad", "реклама"},
    {"online", "Связь с сервером есть"},
    {"offline", "Нет связи (играет сохранённое расписание)"},
    {"downloading", "загружается файлов: %d"},
    {"louder", "Громче"},
    {"quieter", "Тише"},
    {"mute", "Выключить звук"},
    {"mute_n", "Выключить звук на %d мин"},
    {"unmute", "Включить звук"},
    {"skip", "Пропустить трек"},
    {"technical", "Техническое"},
    {"code", "Код подключения"},
    {"version", "Версия"},
    {"sync", "Синхронизировать"},
    {"restart", "Перезапустить плеер"},
    {"log", "Открыть журнал"},
    {"close", "Закрыть значок (эфир продолжится)"},
    {"failed", "Не удалось выполнить."},
    {"forbidden", "Запрещено настройками в админке."},
};

// Also the table for languages that have no texts of their own.
const TrayTexts kEn = {
    {"title", "Mirvane Player"},
    {"starting", "Connecting to the player…"},
    {"no_player", "The player is not running"},
    {"on_schedule", "On schedule"},
    {"emergency", "Emergency playlist"},
    {"silence", "Silence during opening hours"},
    {"closed", "Outside opening hours"},
    {"not_paired", "Not paired"},
    {"muted_until", "Muted until %s"},
    {"now", "Now"},
    {"ad", "ad"},
    {"online", "Connected to the server"},
    {"offline", "Offline (playing the stored schedule)"},
    {"downloading", "downloading %d files"},
    {"louder", "Louder"},
    {"quieter", "Quieter"},
    {"mute", "Mute"},
    {"mute_n", "Mute for %d min"},
    {"unmute", "Unmute"},
    {"skip", "Skip track"},
    {"technical", "Technical"},
    {"code", "Pairing code"},
    {"version", "Version"},
    {"sync", "Sync"},
    {"restart", "Restart the player"},
    {"log", "Open the log"},
    {"close", "Close the icon (broadcast goes on)"},
    {"failed", "Could not do it."},
    {"forbidden", "Not allowed by the admin settings."},
};

}  // namespace

// The first variable that is set and not empty decides, even when its language has no table:
// LANGUAGE "de:uk" gives "en", without a look at "uk" or at LANG. With none set, the name stays
// empty and the result is "en" too.
std::string trayLanguage(const std::function<const char*(const char*)>& getenv) {
  std::string name;
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(var);
    // An unset variable comes back as null, so that test has to precede the look at the first
    // character. An empty one is passed over like an unset one: LANGUAGE "" with LC_ALL
    // "ru_RU.UTF-8" gives "ru".
    if (v && *v) {
      name = v;
      break;
    }
  }
  // LANGUAGE lists preferences separated by colons; only the first counts.
  return TrayLanguageOf(name.substr(0, name.find(':')));
}

// Comparing only the beginning lets one test take both "uk-UA" and "uk_UA.UTF-8". Case counts, and
// names such as "C" or an empty one end in English.
std::string TrayLanguageOf(std::string_view name) {
  if (name.starts_with("uk")) return "uk";
  if (name.starts_with("ru")) return "ru";
  return "en";
}

// Compares the whole code, so a name like "uk-UA" has to pass through TrayLanguageOf first. The
// reference is to a constant table that lives as long as the program.
const TrayTexts& trayTexts(std::string_view lang) {
  if (lang == "uk") return kUk;
  if (lang == "ru") return kRu;
  return kEn;
}

}  // namespace tray
