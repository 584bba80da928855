/*
 * Checks the tray's generated files byte by byte. The icon is unwrapped from its ICO container,
 * decoded by the platform's own PNG reader and compared with the drawn pixels. The log and the log
 * view are written to temporary folders, then checked for length, line format and privacy.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/helpers.h"
#include "tray/control_client.h"
#include "tray/tray_icon.h"
#include "tray_test_support.h"

namespace {

using namespace tray;

struct RGBA {
  uint8_t r, g, b, a;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

TEST(TrayIcon, IcoWrapsAPNGOfTheGeometry) {
  auto ico = trayIcon(kAmber);
  ASSERT_TRUE(ico) << ico.error().Text();
  const std::string& b = *ico;
  // An ICO with one image has a 6-byte header and a 16-byte entry, 22 bytes before the PNG.
  // Stopping here also keeps the readers below inside the string.
  ASSERT_GT(b.size(), 22u);
  // Goes through unsigned char, because a plain char may be signed and bytes from 0x80 up would
  // turn negative.
  auto u8 = [&](size_t i) { return unsigned(static_cast<unsigned char>(b[i])); };
  // ICO numbers are little-endian: the bytes 20 00 read as 32.
  auto u16 = [&](size_t i) { return u8(i) | u8(i + 1) << 8; };
  auto u32 = [&](size_t i) { return u16(i) | u16(i + 2) << 16; };
  EXPECT_EQ(u16(0), 0u);
  EXPECT_EQ(u16(2), 1u);
  EXPECT_EQ(u16(4), 1u);
  EXPECT_EQ(u8(6), 32u);
  EXPECT_EQ(u8(7), 32u);
  EXPECT_EQ(u8(8), 0u);
  EXPECT_EQ(u8(9), 0u);
  EXPECT_EQ(u16(10), 1u);
  EXPECT_EQ(u16(12), 32u);
  // The single image must fill the file from byte 22 to the end, with nothing after it.
  EXPECT_EQ(u32(14), b.size() - 22);
  EXPECT_EQ(u32(18), 22u);

  unsigned w = 0, h = 0;
  auto px = decodePNG(b.substr(22), w, h);
  ASSERT_EQ(w, 32u);
  ASSERT_EQ(h, 32u);
  auto at = [&](int x, int y) {
    // Rows are packed RGBA, so (15, 15) starts at byte (15 * 32 + 15) * 4 = 1980.
    const uint8_t* p = &px[size_t((y * 32 + x) * 4)];
    return RGBA{p[0], p[1], p[2], p[3]};
  };
  const RGBA amber{224, 155, 0, 255}, white{255, 255, 255, 255}, clear{0, 0, 0, 0};
  // The sums in the notes are squared distances from (14, 21): (12, 20) gives 4 + 1 = 5 and is
  // white, (12, 19) gives 4 + 4 = 8 and is amber.
  struct Case {
    int x, y;
    RGBA want;
    const char* why;
  } cases[] = {
      {0, 0, clear, "corner"},        {15, 15, amber, "centre"},     {2, 15, white, "ring"},
      {15, 0, clear, "top edge"},     {15, 1, white, "ring top"},    {15, 3, amber, "disc top"},
      {17, 9, white, "stem top"},     {18, 22, white, "stem foot"},  {17, 8, amber, "above the stem"},
      {19, 15, amber, "beside stem"}, {14, 21, white, "head"},       {12, 21, white, "head left, 4 ≤ 6"},
      {12, 20, white, "5 ≤ 6"},       {12, 19, amber, "8 > 6"},      {16, 23, amber, "8 > 6"},
      {14, 23, white, "head bottom"}, {14, 24, amber, "below head"}, {11, 21, amber, "left of head"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(c.x, c.y), c.want) << c.x << "," << c.y << " " << c.why;
  }
  // Every pixel against the rule, for each colour.
  for (Colour col : {kGreen, kAmber, kRed, kGrey}) {
    auto raw = trayIconPixels(col);
    auto png = trayIconPNG(col);
    ASSERT_TRUE(png);
    unsigned pw, ph;
    // A PNG that cannot be read decodes to an empty vector, so it fails here too.
    EXPECT_EQ(decodePNG(*png, pw, ph), raw);
  }
}

TEST(TrayLog, LinePrefixAndSizeCut) {
  auto zone = base::UTCZone();
  // The seventh digit is cut off: .1234567 becomes .123456. The prefix ends with a space and is 27
  // characters long.
  EXPECT_EQ(trayLogPrefix(*base::ParseRFC3339("2026-03-10T09:04:05.1234567Z"), zone), "2026/03/10 09:04:05.123456 ");

  testutil::TempDir tmp("tray-log");
  const std::filesystem::path dir = tmp.path();
  const auto path = dir / "mirvane-tray.log";
  // A log of exactly 1048576 bytes is kept and appended to; one byte more and it starts again.
  for (size_t size : {size_t(1048576), size_t(1048577)}) {
    SCOPED_TRACE(size);
    std::ofstream(path, std::ios::trunc) << std::string(size, 'x');
    { TrayLog(dir.string()).line("tray dev pid 1: start"); }
    auto got = std::filesystem::file_size(path);
    // 27 for the prefix plus 22 for the text is 49, so the files end at 1048625 and 49 bytes.
    const size_t line = 27 + std::string("tray dev pid 1: start\n").size();
    EXPECT_EQ(got, size > 1048576 ? line : size + line);
  }
  // Removed so that TrayLog creates the file itself; the mode would otherwise be the one the
  // test's stream gave it.
  std::filesystem::remove(path);
  { TrayLog(dir.string()).line("x"); }
  expectOwnerOnly(path.string());
}

TEST(TrayLogView, WritesPrivateFileWithCRLF) {
  testutil::TempDir tmp("tray-view");
  const std::filesystem::path dir = tmp.path();
  auto path = writeLogView(dir.string(), {"one", "two", "three"});
  ASSERT_TRUE(path) << path.error().Text();
  // Binary, since text mode on Windows would turn CRLF into LF before the comparison.
  std::ifstream f(*path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // CRLF stands between lines only; the last one has none.
  EXPECT_EQ(text, "one\r\ntwo\r\nthree");
  f.close();
  expectOwnerOnly(*path);
  EXPECT_FALSE(writeLogView((dir / "missing").string(), {"x"}));
}

}  // namespace
