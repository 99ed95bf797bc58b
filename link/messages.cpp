/*
 * Looks up user-facing texts by message id in one of two tables, Russian in code page 1251 or
 * English, chosen by Language. Both tables are checked at compile time to have kMsgCount entries
 * with matching ids in the same order. Ids are not contiguous: 16-20 and 26-30 are absent. An id
 * found in neither table gives a shared fallback buffer that reports the caller-supplied line
 * number. SetMsgLanguage switches the table used by every later GetMsg call.
 */
#include "link/messages.h"

#include <cstdio>
#include <iterator>

#include "link/cp1251_literal.h"

namespace {

using kvl::text::kCp1251;

// Russian, stored in code page 1251 (one byte per character).
constexpr MsgEntry kRussianMessages[] = {
    {0, kCp1251<u8"Ошибка">.Text},
    {1, kCp1251<u8"Предупреждение">.Text},
    {2, kCp1251<u8"Информация">.Text},
    {3, kCp1251<u8"Подтверждение">.Text},
    {4, kCp1251<u8"Загрузчик прибора KVL-5140">.Text},
    {5, kCp1251<u8"Не удалось создать поток обмена">.Text},
    {6, kCp1251<u8"\tНе найдено подключенных устройств.\r\nПроверьте соединительные кабели USB и повторите попытку.">.Text},
    {7, kCp1251<u8"Ошибка при поиске устройств (статус = %d)">.Text},
    {8, kCp1251<u8"    Найдено более одного устройства KVL-5140.\r\nОтсоедините лишние устройства KVL-5140 от USB,\r\n\tа затем повторите попытку.">.Text},
    {9, kCp1251<u8"Запрос на запись">.Text},
    {10, kCp1251<u8"Передача файла">.Text},
    {11, kCp1251<u8"Верификация данных">.Text},
    {12, kCp1251<u8"Не удалось открыть файл, ошибка: %s">.Text},
    {13, kCp1251<u8"\tЗагрузочный образ успешно передан в прибор.\r\nЗа ходом обновления прошивки следите по дисплею прибора.">.Text},
    {14, kCp1251<u8" из ">.Text},
    {15, kCp1251<u8"Прервать процесс загрузки?">.Text},
    {21, kCp1251<u8"Несовпадение проверяемых данных">.Text},
    {22, kCp1251<u8"Не найден ресурс содержащий загрузочный образ">.Text},
    {23, kCp1251<u8"Невозможно загрузить ресурс загрузочного образа">.Text},
    {24, kCp1251<u8"Невозможно получить указатель на загрузочный образ">.Text},
    {25, kCp1251<u8"Неизвестный размер загрузочного образа">.Text},
    {31, kCp1251<u8"Ошибка записи в файл FTDI код ">.Text},
    {32, kCp1251<u8"Переполнение файла FTDI">.Text},
    {33, kCp1251<u8"Ошибка чтения файла FTDI код ">.Text},
    {34, kCp1251<u8"Невозможно получить статус FTDI код ">.Text},
    {35, kCp1251<u8"Принят пакет неразрешенной длины">.Text},
    {36, kCp1251<u8"Попытка инициализации передачи с ненулевого блока">.Text},
    {37, kCp1251<u8"Принят пакет с неразрешенным кодом подтверждения = 0x%02x">.Text},
    {38, kCp1251<u8"Попытка инициализации приема блоком с номером не равным 1">.Text},
    {39, kCp1251<u8"Недостаточно места для записи в файл">.Text},
    {40, kCp1251<u8"Попытка перезапустить текущую транзакцию">.Text},
    {41, kCp1251<u8"Неверный тип передаваемого файла">.Text},
    {42, kCp1251<u8"Попытка перезапустить незавершенную транзакцию">.Text},
    {43, kCp1251<u8"Неверный тип принимаемого файла">.Text},
    {44, kCp1251<u8"Не могу получить идентификатор устройства.">.Text},
    {45, kCp1251<u8"Прервано пользователем">.Text},
    {46, kCp1251<u8"Поиск">.Text},
    {47, kCp1251<u8"Загрузить">.Text},
    {48, kCp1251<u8"Выход">.Text},
    {49, kCp1251<u8"Прошивка...">.Text},
    {50, kCp1251<u8"Прошивка прибора успешно завершена">.Text},
};

// Texts are plain ASCII, so no conversion is needed; entries must stay in the same id order as the
// Russian table.
constexpr MsgEntry kEnglishMessages[] = {
    {0, "Error"},
    {1, "Warning"},
    {2, "Information"},
    {3, "Confirmation"},
    {4, "KVL-5140 Loader"},
    {5, "Failed to create traffic control thread"},
    {6, "\tNo device connected.\r\nCheck USB cable connection and try again."},
    {7, "Error while searching devices (status = %d)"},
    {8, "    Found more than one KVL-5140.\r\nDisconnect unnecessary KVL-5140 from USB port\r\n\tand try again."},
    {9, "Write request"},
    {10, "File transfer"},
    {11, "Data verification"},
    {12, "Failed to open file. Error: %s"},
    {13, "\tBoot image transferred into device successfully.\r\nThe firmware update progress is shown on the screen."},
    {14, " from "},
    {15, "Interrupt load process?"},
    {21, "Verified data mismatch"},
    {22, "Resource with boot image not found"},
    {23, "Failed to load boot image resource"},
    {24, "Failed to get boot image pointer"},
    {25, "Unknown size of boot image"},
    {31, "Error while writing into FTDI file code"},
    {32, "FTDI file overflow"},
    {33, "Error while reading FTDI file code"},
    {34, "Failed to retrieve FTDI status code"},
    {35, "The length of received packet is invalid"},
    {36, "Attempt to initialize transfer from non-zero block"},
    {37, "Received packet with invalid confirm code = 0x%02x"},
    {38, "Attempt to initialize receiving by block not equal to 1"},
    {39, "Insufficient space to write into file"},
    {40, "Attempt to restart current transaction"},
    {41, "Invalid type of file to be transferred"},
    {42, "Attempt to restart incomplete transaction"},
    {43, "Invalid type of received file"},
    {44, "Failed to retrieve device ID."},
    {45, "Aborted by user"},
    {46, "Find"},
    {47, "Download"},
    {48, "Exit"},
    {49, "Flashing..."},
    {50, "The firmware is successfully completed"},
};

// Both tables hold the same ids in the same order.
constexpr bool SameIds() {
  // Relies on both tables having kMsgCount entries, which the size assertion below enforces.
  for (int i = 0; i < kMsgCount; ++i)
    if (kRussianMessages[i].Id != kEnglishMessages[i].Id) return false;
  return true;
}
// Adding a message to one table but not the other, or changing the count, stops the build here.
static_assert(std::size(kRussianMessages) == kMsgCount && std::size(kEnglishMessages) == kMsgCount);
static_assert(SameIds());

// The fallback's number goes behind "UNKNOWN MESSAGE" and one blank.
constexpr int kFallbackNumberOffset = 16;

} // namespace

// Index 0 is Russian and 1 English; Language selects the row.
const MsgEntry *const MsgTables[2] = {kRussianMessages, kEnglishMessages};

// Starts at 0, so messages are Russian until SetMsgLanguage(1) is called.
int Language = 0;

// "UNKNOWN MESSAGE", 20 blanks, NUL: room for any int behind offset 16.
char MsgFallback[36] = "UNKNOWN MESSAGE" "                    ";

// Linear search over the current table; the returned text lives in static storage for a known id.
// For an unknown id the result is the shared MsgFallback, which the next miss overwrites.
const char *GetMsg(int id, int line) {
  const MsgEntry *table = MsgTables[Language];
  for (int i = 0; i < kMsgCount; ++i)
    if (table[i].Id == id) return table[i].Text;
  // Writes the line number at offset 16 with at most 20 bytes, NUL included, which fits any int.
  // For example, GetMsg(99, 120) returns "UNKNOWN MESSAGE 120", and the written NUL hides the
  // remaining blanks.
  std::snprintf(MsgFallback + kFallbackNumberOffset, sizeof MsgFallback - kFallbackNumberOffset, "%i", line);
  return MsgFallback;
}

// Any value other than 0 or 1 is ignored, so Language always stays a valid index into MsgTables.
void SetMsgLanguage(int lang) {
  if (lang == 0 || lang == 1) Language = lang;
}
