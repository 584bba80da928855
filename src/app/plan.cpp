/*
 * Turns a manifest file into the two-day timeline for one instant, as JSON or as a picture.
 * RunPlan checks the argument count and picks the destination; plan reads, decodes and builds, and
 * returns the whole text or an error. Nothing therefore reaches standard output or the SVG file
 * until the timeline is complete.
 */
#include "app/plan.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "agent/playback/dayplan.h"
#include "app/timeline_svg.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/file.h"
#include "playout/calendar.h"
#include "playout/records_json.h"
#include "protocol/manifest.h"

namespace app {

namespace {

constexpr char kUsage[] = "usage: mirvane-agent plan [-svg FILE] MANIFEST.json [INSTANT] [CACHED.txt]\n";

base::Result<std::string> readFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return base::Error("open " + base::Quote(path) + ": cannot read the file");
  std::string s;
  // One allocation for a regular file instead of a doubling string's copies.
  std::error_code ec;
  // The size is only a hint: when it cannot be had, s grows as the loop below reads.
  if (auto size = std::filesystem::file_size(path, ec); !ec) s.reserve(static_cast<size_t>(size));
  // A read of 0 bytes ends the loop, at the end of the file or on an error: 100,000 bytes come as
  // 65,536, 34,464 and 0.
  char buf[1 << 16];
  while (size_t n = std::fread(buf, 1, sizeof buf, f.get())) s.append(buf, n);
  // A directory opens but fails on reading; so does a file on a failing disk.
  if (std::ferror(f.get())) return base::OSError("read", base::Quote(path), errno);
  return s;
}

// Digests separated by white space, one a line as a rule.
base::Status readCached(const std::string& path, std::unordered_set<std::string>& out) {
  auto text = readFile(path);
  if (!text) return text.error();
  std::istringstream in(*text);
  std::string word;
  int line = 0;
  for (std::string l; std::getline(in, l);) {
    // Blank lines count too, so the error names the line an editor shows.
    ++line;
    std::istringstream words(l);
    while (words >> word) {
      if (!base::IsContentID(word)) {
        return base::Error(path + ":" + std::to_string(line) + ": bad sha256 " + base::Quote(word));
      }
      out.insert(word);
    }
  }
  return base::Ok();
}

// The timeline as JSON, or drawn as SVG.
base::Result<std::string> plan(const std::vector<std::string>& args, bool svg) {
  auto text = readFile(args[0]);
  if (!text) return text.error();
  auto manifest = protocol::DecodeManifest(*text);
  if (!manifest) return manifest.error().Wrap("manifest");
  base::Time now = base::Now();
  if (args.size() > 1) {
    auto t = base::ParseRFC3339(args[1]);
    if (!t) return base::Error("bad instant " + base::Quote(args[1]));
    now = *t;
  }
  // No value means that no list was given; an empty CACHED.txt gives an empty set instead, in
  // which no file is cached.
  std::optional<std::unordered_set<std::string>> cached;
  if (args.size() > 2) {
    cached.emplace();
    if (auto st = readCached(args[2], *cached); !st) return st.error();
  }
  // The input takes the set; the picture hatches the files it lacks.
  std::optional<std::unordered_set<std::string>> cachedCopy;
  if (svg) cachedCopy = cached;
  auto in = agent::PlanInput(std::move(*manifest), now, {}, std::move(cached));
  if (!svg) return playout::ToJSON(agent::BuildTwoDays(std::move(in), now)).dump(2);

  // Filled before in is moved into BuildTwoDays below; cached points at the local copy, which
  // outlives the drawing.
  DayPicture pic{.outputs = in.Outputs,
                 .zone = in.Location,
                 .now = now,
                 .open = {},
                 .close = {},
                 .cached = cachedCopy ? &*cachedCopy : nullptr};
  if (auto hours = playout::openingHours(in)) {
    pic.open = hours->open;
    pic.close = hours->close;
  }
  return DrawTimeline(agent::BuildTwoDays(std::move(in), now), pic);
}

}  // namespace

int RunPlan(const CommandLine& line) {
  const auto& args = line.rest;
  if (args.empty() || args.size() > 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& svgPath = line.flags.svg;
  auto out = plan(args, !svgPath.empty());
  // An empty path means JSON and "-" means SVG, both on standard output; any other path names the
  // SVG file. A failed write puts its error into out, for the shared branch below.
  if (out && !svgPath.empty() && svgPath != "-") {
    if (auto st = platform::WriteFileAtomic(svgPath, *out, {.mode = 0644, .exactMode = false}); !st)
      out = st.error();
    else
      return 0;
  }
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().Text().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  // dump ends without a line break, so JSON gets one here; an SVG goes out exactly as drawn.
  if (svgPath.empty()) std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace app
