/*
 * Draws the tray's picture as raw pixels, packs it as PNG and ICO, and writes the tray's log
 * lines. Pixels go from trayIconPixels through EncodePNG into trayIconPNG, and trayIcon puts an
 * ICO header before that PNG; an encoding error is handed up. TrayLog chooses between the file and
 * standard error once, in its constructor, and line follows that choice.
 */
#include "tray/tray_icon.h"

#include <fmt/format.h>
#include <chrono>
#include <cstdio>

#include "platform/file.h"

namespace tray {
namespace {

// Low byte first whatever the machine's byte order, as ICO fields need: 0x1234 goes out as 34 12.
void put16(std::string& out, uint16_t v) {
  out += char(v & 0xFF);
  out += char(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  put16(out, uint16_t(v & 0xFFFF));
  put16(out, uint16_t(v >> 16));
}

}  // namespace

std::vector<uint8_t> trayIconPixels(Colour c) {
  std::vector<uint8_t> px(kIconSize * kIconSize * 4, 0);
  auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &px[size_t((y * kIconSize + x) * 4)];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // The middle of 32 pixels lies between 15 and 16, hence 15.5. The limits are squared radii,
      // 13 and 15; pixels beyond both keep alpha 0 and stay transparent.
      double d2 = (x - 15.5) * (x - 15.5) + (y - 15.5) * (y - 15.5);
      if (d2 <= 169) {
        set(x, y, c.r, c.g, c.b);
      } else if (d2 <= 225) {
        set(x, y, 255, 255, 255);
      }
      // Drawn after the disc so that it overwrites it. Rows count downwards, so the head sits at
      // the stem's lower left.
      bool stem = x >= 17 && x <= 18 && y >= 9 && y <= 22;
      bool head = x >= 12 && x <= 17 && y >= 19 && y <= 23 && (x - 14) * (x - 14) + (y - 21) * (y - 21) <= 6;
      if (stem || head) set(x, y, 255, 255, 255);
    }
  }
  return px;
}

base::Result<std::string> trayIconPNG(Colour c) { return EncodePNG(trayIconPixels(c), kIconSize, kIconSize); }

base::Result<std::string> trayIcon(Colour c) {
  auto png = trayIconPNG(c);
  if (!png) return png.error();
  std::string ico;
  // The directory takes 6 bytes and its single entry 16, so the PNG starts at offset 22.
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 1);
  ico += char(32);
  ico += char(32);
  ico += char(0);
  ico += char(0);
  put16(ico, 1);
  put16(ico, 32);
  put32(ico, uint32_t(png->size()));
  put32(ico, 22);
  return ico + *png;
}

std::string trayLogPrefix(const base::Time& t, const date::time_zone* zone) {
  // Cutting to microseconds first makes the fraction fit its six digits.
  auto wall = std::chrono::floor<std::chrono::microseconds>(t.In(zone ? zone : base::LocalZone()).Wall());
  auto day = std::chrono::floor<std::chrono::days>(wall);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(wall - day);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

TrayLog::TrayLog(const std::string& dir) : path_(dir + "/mirvane-tray.log") {
  auto f = platform::File::Open(path_, {.write = true, .create = true, .append = true, .noFollow = true, .mode = 0600});
  if (!f) return;
  // Checked only at opening; a file of exactly 1048576 bytes is kept.
  if (auto size = f->Size(); size && *size > 1048576) (void)f->Resize(0);
  f_ = std::make_unique<platform::File>(std::move(*f));
}

// Defined here because unique_ptr needs the complete platform::File to delete it.
TrayLog::~TrayLog() = default;

void TrayLog::line(const std::string& text) {
  std::string l = trayLogPrefix(base::Now()) + text + "\n";
  if (f_) {
    (void)f_->Write(l);
    return;
  }
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tray
