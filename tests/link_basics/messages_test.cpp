/*
 * Checks the message catalogue: every id, in both languages, against the expected table. Language
 * 1 gives English and language 0 gives Russian in code page 1251; other language values are
 * ignored. An absent id gives "UNKNOWN MESSAGE " plus the line argument, written into one shared
 * buffer. The fixture resets Language to 0 after each test.
 */
#include "link/messages.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

#include "tests/link_basics/utf8_to_cp1251.h"

namespace {

using link_basics_test::Utf8ToCp1251;

// The expected texts for one id in each language.
struct ExpectedMessage {
  int Id;
  const char *English;
  const char8_t *Russian; // UTF-8 here; the catalogue holds code page 1251
};

// Sorted by id with gaps (16 to 20, 26 to 30); the fallback tests use ids from those gaps.
constexpr ExpectedMessage kExpected[] = {
    {0, "Error",
     u8"Ошибка"},
    {1, "Warning",
     u8"Предупреждение"},
    {2, "Information",
     u8"Информация"},
    {3, "Confirmation",
     u8"Подтверждение"},
    {4, "KVL-5140 Loader",
     u8"Загрузчик прибора KVL-5140"},
    {5, "Failed to create traffic control thread",
     u8"Не удалось создать поток обмена"},
    {6, "\tNo device connected.\r\nCheck USB cable connection and try again.",
     u8"\tНе найдено подключенных устройств.\r\nПроверьте соединительные кабели USB и повторите попытку."},
    {7, "Error while searching devices (status = %d)",
     u8"Ошибка при поиске устройств (статус = %d)"},
    {8, "    Found more than one KVL-5140.\r\nDisconnect unnecessary KVL-5140 from USB port\r\n\tand try again.",
     u8"    Найдено более одного устройства KVL-5140.\r\nОтсоедините лишние устройства KVL-5140 от USB,\r\n\tа затем повторите попытку."},
    {9, "Write request",
     u8"Запрос на запись"},
    {10, "File transfer",
     u8"Передача файла"},
    {11, "Data verification",
     u8"Верификация данных"},
    {12, "Failed to open file. Error: %s",
     u8"Не удалось открыть файл, ошибка: %s"},
    {13, "\tBoot image transferred into device successfully.\r\nThe firmware update progress is shown on the screen.",
     u8"\tЗагрузочный образ успешно передан в прибор.\r\nЗа ходом обновления прошивки следите по дисплею прибора."},
    {14, " from ",
     u8" из "},
    {15, "Interrupt load process?",
     u8"Прервать процесс загрузки?"},
    {21, "Verified data mismatch",
     u8"Несовпадение проверяемых данных"},
    {22, "Resource with boot image not found",
     u8"Не найден ресурс содержащий загрузочный образ"},
    {23, "Failed to load boot image resource",
     u8"Невозможно загрузить ресурс загрузочного образа"},
    {24, "Failed to get boot image pointer",
     u8"Невозможно получить указатель на загрузочный образ"},
    {25, "Unknown size of boot image",
     u8"Неизвестный размер загрузочного образа"},
    {31, "Error while writing into FTDI file code",
     u8"Ошибка записи в файл FTDI код "},
    {32, "FTDI file overflow",
     u8"Переполнение файла FTDI"},
    {33, "Error while reading FTDI file code",
     u8"Ошибка чтения файла FTDI код "},
    {34, "Failed to retrieve FTDI status code",
     u8"Невозможно получить статус FTDI код "},
    {35, "The length of received packet is invalid",
     u8"Принят пакет неразрешенной длины"},
    {36, "Attempt to initialize transfer from non-zero block",
     u8"Попытка инициализации передачи с ненулевого блока"},
    {37, "Received packet with invalid confirm code = 0x%02x",
     u8"Принят пакет с неразрешенным кодом подтверждения = 0x%02x"},
    {38, "Attempt to initialize receiving by block not equal to 1",
     u8"Попытка инициализации приема блоком с номером не равным 1"},
    {39, "Insufficient space to write into file",
     u8"Недостаточно места для записи в файл"},
    {40, "Attempt to restart current transaction",
     u8"Попытка перезапустить текущую транзакцию"},
    {41, "Invalid type of file to be transferred",
     u8"Неверный тип передаваемого файла"},
    {42, "Attempt to restart incomplete transaction",
     u8"Попытка перезапустить незавершенную транзакцию"},
    {43, "Invalid type of received file",
     u8"Неверный тип принимаемого файла"},
    {44, "Failed to retrieve device ID.",
     u8"Не могу получить идентификатор устройства."},
    {45, "Aborted by user",
     u8"Прервано пользователем"},
    {46, "Find",
     u8"Поиск"},
    {47, "Download",
     u8"Загрузить"},
    {48, "Exit",
     u8"Выход"},
    {49, "Flashing...",
     u8"Прошивка..."},
    {50, "The firmware is successfully completed",
     u8"Прошивка прибора успешно завершена"},
};

class Catalogue : public ::testing::Test {
protected:
  void TearDown() override { Language = 0; }
};

TEST_F(Catalogue, EveryEntryInBothLanguages) {
  // Equal counts make the loop cover every catalogue entry, not just the ones listed.
  ASSERT_EQ(std::size(kExpected), static_cast<std::size_t>(kMsgCount));
  for (const ExpectedMessage &m : kExpected) {
    SCOPED_TRACE(m.Id);
    SetMsgLanguage(1);
    EXPECT_STREQ(GetMsg(m.Id, __LINE__), m.English);
    SetMsgLanguage(0);
    EXPECT_EQ(std::string(GetMsg(m.Id, __LINE__)), Utf8ToCp1251(m.Russian));
  }
}

// Both language tables list the same ids, at the same index, in the same order as kExpected.
TEST_F(Catalogue, TablesHoldTheIdsInAscendingOrder) {
  for (int lang = 0; lang < 2; ++lang)
    for (int i = 0; i < kMsgCount; ++i) EXPECT_EQ(MsgTables[lang][i].Id, kExpected[i].Id) << lang << " " << i;
}

TEST_F(Catalogue, RussianTextsAreCodePage1251Bytes) {
  SetMsgLanguage(0);
  struct Case {
    int Id;
    std::string_view Bytes;
  };
  const Case cases[] = {
      {46, "\xCF\xEE\xE8\xF1\xEA"},         // Поиск
      {0, "\xCE\xF8\xE8\xE1\xEA\xE0"},      // Ошибка
      {14, " \xE8\xE7 "},                    // " из "
  };
  // Exact byte checks on the Russian texts, so the comparison does not depend on Utf8ToCp1251
  // being right.
  for (const Case &c : cases) EXPECT_EQ(std::string_view(GetMsg(c.Id, __LINE__)), c.Bytes) << c.Id;
  // Message 31 ends in "код " with its blank, ready for a status number.
  EXPECT_TRUE(std::string_view(GetMsg(31, __LINE__)).ends_with("\xEA\xEE\xE4 "));
}

TEST_F(Catalogue, FindInEachLanguage) {
  SetMsgLanguage(1);
  EXPECT_STREQ(MSG(46), "Find");
  SetMsgLanguage(0);
  EXPECT_STREQ(MSG(46), "\xCF\xEE\xE8\xF1\xEA");
}

// Each start language is kept after setting 2 or -1, and the texts still come in that language.
TEST_F(Catalogue, OtherLanguageValuesAreIgnored) {
  for (int start : {0, 1}) {
    for (int other : {2, -1}) {
      SetMsgLanguage(start);
      SetMsgLanguage(other);
      EXPECT_EQ(Language, start) << other;
      EXPECT_STREQ(GetMsg(0, __LINE__), start == 1 ? "Error" : "\xCE\xF8\xE8\xE1\xEA\xE0");
    }
  }
}

TEST_F(Catalogue, AbsentIdGivesTheLineNumber) {
  struct Case {
    int Id;
    int Line;
    const char *Text;
  };
  const Case cases[] = {
      {26, 123, "UNKNOWN MESSAGE 123"},   {30, 0, "UNKNOWN MESSAGE 0"},
      {51, -45, "UNKNOWN MESSAGE -45"},   {-1, 7, "UNKNOWN MESSAGE 7"},
      {16, INT_MAX, "UNKNOWN MESSAGE 2147483647"},
      {INT_MIN, INT_MIN, "UNKNOWN MESSAGE -2147483648"},
  };
  for (int lang : {0, 1}) {
    SetMsgLanguage(lang);
    for (const Case &c : cases) EXPECT_STREQ(GetMsg(c.Id, c.Line), c.Text) << lang << " " << c.Id;
  }
}

// Each fallback call rewrites the one buffer MsgFallback, so the pointer from the first call now
// reads the second call's text.
TEST_F(Catalogue, FallbackIsOneSharedBuffer) {
  const char *first = GetMsg(27, 1234);
  const char *second = GetMsg(28, -9);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, MsgFallback);
  EXPECT_STREQ(first, "UNKNOWN MESSAGE -9");
}

TEST_F(Catalogue, MsgPassesItsOwnLine) {
  // MSG sits on the next line, so the line it passes is __LINE__ + 1.
  const int line = __LINE__ + 1;
  const std::string text = MSG(29);
  EXPECT_EQ(text, "UNKNOWN MESSAGE " + std::to_string(line));
}

} // namespace
