/*
 * Pins down the exact behaviour of the base library: errors, cancellation and waiting, text,
 * times, UUIDs, hashing and encoding, and JSON reads. Several tests walk a table that pairs an
 * input with its wanted result, and the parsers are also given malformed input that they must
 * refuse. The tests share no state, so their order doesn't matter. The waiting test runs real
 * threads, with short sleeps set against ten-second limits, so a wake-up that gets lost shows up
 * as a wrong result and not as a hang.
 */
#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"

using namespace std::chrono_literals;
using base::Error;

TEST(Error, SentinelsSeenThroughWrapping) {
  Error e = base::Unauthorized().Wrap("manifest").Wrap("sync");
  // Each wrap puts its text in front, so the outermost context comes first.
  EXPECT_EQ(e.Text(), "sync: manifest: unauthorized");
  EXPECT_TRUE(base::Is(e, base::Unauthorized()));
  EXPECT_FALSE(base::Is(e, base::PairingGone()));
  // A look-alike text is not the sentinel.
  EXPECT_FALSE(base::Is(Error("unauthorized"), base::Unauthorized()));
  // The identity of the sentinel also survives WrapAs.
  EXPECT_TRUE(base::Is(base::PairingGone().WrapAs("code expired"), base::PairingGone()));
}

// An error from the system keeps its code beside its text, through any wrapping, so a caller can
// ask what happened without reading the text.
TEST(Error, SystemCodesSeenThroughWrapping) {
  // The directory is missing too, so the open fails with "no such file" whatever the user's
  // rights.
  const std::string missing = "/nonexistent-dir/file";
  auto read = base::ReadFile(missing);
  ASSERT_FALSE(read);
  Error e = read.error().Wrap("manifest").WrapAs("store failed");
  EXPECT_EQ(read.error().Text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(base::Is(e, std::errc::no_such_file_or_directory));
  EXPECT_FALSE(base::Is(e, std::errc::permission_denied));

  // One case for each way to build a system error: with a path and an errno value, with an errno
  // value alone, and with a path and a std::error_code. Without a path the text goes straight from
  // the operation to the reason.
  const struct {
    Error err;
    std::errc code;
    std::string text;
  } cases[] = {
      {base::OSError("open", "/x", EACCES), std::errc::permission_denied, "open /x: permission denied"},
      {base::OSError("socket", EMFILE), std::errc::too_many_files_open, "socket: too many open files"},
      {base::OSError("rename", "/y", std::make_error_code(std::errc::no_space_on_device)),
       std::errc::no_space_on_device, "rename /y: no space left on device"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::Is(c.err.Wrap("outer"), c.code)) << c.text;
    EXPECT_EQ(c.err.Text(), c.text);
  }
  // Errors of our own carry no code, and a code is not a sentinel.
  EXPECT_FALSE(Error("no such file or directory").code());
  EXPECT_FALSE(base::Is(e, base::Unauthorized()));
}

// The contexts form a chain: root, run, paired, conn. Cancelling paired must reach conn below it
// and leave run above it alone.
TEST(Context, CancellingAParentCancelsDescendantsWithItsCause) {
  auto root = base::Context::Background();
  auto run = root.WithCancel();
  auto paired = run.WithCancel();
  auto conn = paired.WithCancel();
  int hooks = 0;
  conn.OnCancel([&] { ++hooks; });
  paired.Cancel(base::Unauthorized());
  // The first cause stands. The second call changes nothing and doesn't run the hook again, which
  // is why hooks is 1 at the end.
  paired.Cancel(Error("second cause is ignored"));
  EXPECT_TRUE(conn.Cancelled());
  EXPECT_FALSE(run.Cancelled());
  ASSERT_TRUE(conn.Cause().has_value());
  EXPECT_TRUE(base::Is(*conn.Cause(), base::Unauthorized()));
  // The counter is read right after Cancel, so the hook must have run by the time Cancel returns.
  EXPECT_EQ(hooks, 1);
  // A child made from a cancelled parent starts cancelled.
  EXPECT_TRUE(paired.WithCancel().Cancelled());
}

TEST(WakeQueue, PokesCollapseAndWaitEndsOnWhicheverComesFirst) {
  auto ctx = base::Context::Background().WithCancel();
  base::WakeQueue q;
  // A poke made before the wait is kept, but two of them count as one: the first wait uses it up
  // and the second runs into its deadline.
  q.Poke();
  q.Poke();
  EXPECT_EQ(base::WaitFor(ctx, &q, 10s), base::WaitResult::Woken);
  EXPECT_EQ(base::WaitFor(ctx, &q, 1ms), base::WaitResult::Deadline);

  // A jthread joins when it is destroyed. As it is declared after q and ctx, it ends before the
  // objects its lambda refers to.
  std::jthread poker([&] {
    std::this_thread::sleep_for(20ms);
    q.Poke();
  });
  EXPECT_EQ(base::WaitFor(ctx, &q, 10s), base::WaitResult::Woken);

  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_EQ(base::WaitFor(ctx, &q, 10s), base::WaitResult::Cancelled);
  // Sleep on a cancelled context returns false, without waiting out its ten seconds.
  EXPECT_FALSE(ctx.Sleep(10s));
}

TEST(Text, Quote) {
  // Control characters without a short escape and bytes that are not valid UTF-8 come out as \x
  // and two hex digits, while valid text beyond ASCII stays readable.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"Київ", "\"Київ\""},
      {"\xff", "\"\\xff\""},
  };
  for (auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

TEST(Text, DecodeUTF8TakesOnlyWellFormedSequences) {
  struct Case {
    const char* name;
    std::string in;
    // Length of the sequence in bytes; 0 means that it was refused. For example C3 A9 gives (3 <<
    // 6) | 0x29 = 0xE9, while C0 AF would give 0x2F, which fits in one byte and so is overlong. F4
    // 90 80 80 would give 0x110000, just past the last code point.
    size_t len;
    uint32_t cp;
  } cases[] = {
      {"ASCII", "a", 1, 'a'},
      {"two bytes", "\xc3\xa9", 2, 0xE9},
      {"three bytes", "\xe2\x82\xac", 3, 0x20AC},
      {"four bytes", "\xf0\x9f\x8e\xb5", 4, 0x1F3B5},
      {"last code point", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"overlong two", "\xc0\xaf", 0, 0},
      {"overlong three", "\xe0\x80\xaf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xf5\x80\x80\x80", 0, 0},
      {"cut short", "\xe2\x82", 0, 0},
      {"continuation alone", "\x80", 0, 0},
      {"bad continuation", "\xc3\x28", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(base::DecodeUTF8(c.in, 0, cp), c.len) << c.name;
    // The code point is compared just for accepted sequences; for a refused one the test asks
    // nothing of it.
    if (c.len) {
      EXPECT_EQ(cp, c.cp) << c.name;
    }
  }
}

TEST(Text, TrimSpace) {
  // White space inside the text stays, and text made of nothing else becomes empty.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"abc", "abc"},
      {"\r\n 1.2.3 \n", "1.2.3"},
      {"a b\tc", "a b\tc"},
      // Only ASCII white space: a no-break space is content.
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::TrimSpace(c.in), c.want) << base::Quote(c.in);
}

TEST(Text, DurationsInShortForm) {
  // Once a larger unit is shown, the smaller ones follow even at zero: 3630s is 1h0m30s. Hours are
  // the largest unit, so 36h is not turned into days. Below a second the unit changes to ms, µs or
  // ns.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},   {5s, "5s"},          {125s, "2m5s"}, {3630s, "1h0m30s"}, {1500ms, "1.5s"}, {250ms, "250ms"},
      {-5s, "-5s"}, {1us, "1\xC2\xB5s"}, {3ns, "3ns"},   {36h, "36h0m0s"},   {60s, "1m0s"},    {1001ms, "1.001s"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(base::FormatDuration(c.d), c.want);
    // Parsing the printed form must give back exactly the same duration, fractions and sign
    // included.
    auto back = base::ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
  // A number needs a known unit, and empty text is not zero.
  EXPECT_FALSE(base::ParseDuration("5").has_value());
  EXPECT_FALSE(base::ParseDuration("5x").has_value());
  EXPECT_FALSE(base::ParseDuration("").has_value());
}

TEST(Time, RFC3339KeepsOffsetsAndDropsTrailingZeros) {
  // The nano form keeps the fraction without its trailing zeros, so .250 becomes .25, and the
  // whole form drops the fraction. Both keep the offset, except that +00:00 is printed as Z.
  struct Case {
    const char* in;
    const char* nano;
    const char* whole;
  } cases[] = {
      {"2026-03-29T01:30:00Z", "2026-03-29T01:30:00Z", "2026-03-29T01:30:00Z"},
      {"2026-03-29T03:30:00.250+03:00", "2026-03-29T03:30:00.25+03:00", "2026-03-29T03:30:00+03:00"},
      {"2026-01-01T00:00:00.123456789-05:30", "2026-01-01T00:00:00.123456789-05:30", "2026-01-01T00:00:00-05:30"},
      {"2026-06-01T12:00:00+00:00", "2026-06-01T12:00:00Z", "2026-06-01T12:00:00Z"},
  };
  for (auto& c : cases) {
    auto t = base::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(base::FormatRFC3339Nano(*t), c.nano);
    EXPECT_EQ(base::FormatRFC3339(*t), c.whole);
  }
  // In turn: a day that doesn't exist, a space in place of the T, no offset, no date at all, an
  // offset without its colon, and hour 24.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00", "yesterday",
                          "2026-01-01T00:00:00+0100", "2026-01-01T24:00:00Z"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad).has_value()) << bad;
  }
  auto a = base::ParseRFC3339("2026-03-29T03:30:00+03:00");
  auto b = base::ParseRFC3339("2026-03-29T00:30:00Z");
  // Times compare by instant and not by offset: 03:30 at +03:00 is 00:30 UTC.
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(base::Time().IsZero());
  // A default time is earlier than a real one, so an unset time sorts first.
  EXPECT_LT(base::Time(), *a);
}

TEST(Time, ZoneOffsetFollowsDaylightSaving) {
  auto kyiv = base::LoadZone("Europe/Kyiv");
  ASSERT_TRUE(kyiv.has_value());
  // Kyiv's clocks go forward at 01:00 UTC on this date. The two instants are one hour apart, but
  // their local times, 02:30 and 04:30, are two hours apart.
  auto winter = base::ParseRFC3339("2026-03-29T00:30:00Z")->In(*kyiv);
  auto summer = base::ParseRFC3339("2026-03-29T01:30:00Z")->In(*kyiv);
  EXPECT_EQ(base::FormatRFC3339(winter), "2026-03-29T02:30:00+02:00");
  EXPECT_EQ(base::FormatRFC3339(summer), "2026-03-29T04:30:00+03:00");
  EXPECT_FALSE(base::LoadZone("Mars/Olympus").has_value());
}

TEST(UUID, ParsesStandardFormsAndPrintsCanonically) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Upper case, braces, the urn:uuid: prefix and missing hyphens are all accepted, and each form
  // prints as the same lower-case text with hyphens.
  for (std::string in : {canon, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "{" + canon + "}",
                         "urn:uuid:" + canon, std::string("6ba7b8109dad11d180b400c04fd430c8")}) {
    auto u = base::UUID::Parse(in);
    ASSERT_TRUE(u.has_value()) << in;
    EXPECT_EQ(u->String(), canon);
  }
  // Empty, one digit short, a letter where a hyphen belongs, and a digit that is not hex.
  for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                          "zba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(base::UUID::Parse(bad).has_value()) << bad;
  }
  auto v4 = base::UUID::NewV4();
  // The version digit opens the third group, after 8 digits, a hyphen, 4 digits and a hyphen:
  // index 14.
  EXPECT_EQ(v4.String()[14], '4');
  EXPECT_NE(v4, base::UUID::NewV4());
}

TEST(Crypto, Sha256AndStrictBase64) {
  EXPECT_EQ(base::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(base::IsContentID(base::Sha256Hex("")));
  // The digest checked first, but in upper case: a content ID has one spelling, so that equal
  // content can't have two IDs.
  EXPECT_FALSE(base::IsContentID("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_EQ(base::Base64Encode("ab"), "YWI=");
  EXPECT_EQ(*base::Base64Decode("YWI="), "ab");
  for (const char* bad : {"YWI", "YW I=", "YWJ=", "Y===", "YWI=YWI="}) {
    EXPECT_FALSE(base::Base64Decode(bad).has_value()) << bad;
  }
  // The bits 111110 111111 1111 give the values 62, 63 and, filled up with two zero bits, 60: "-",
  // "_" and "8". No padding is added.
  EXPECT_EQ(base::Base64URLEncode("\xfb\xff"), "-_8");
}

// Each platform has its own backend for these: the same digests, whole or in pieces, and random
// bytes that fill the whole buffer.
TEST(Crypto, Sha256InPiecesAndRandomBytes) {
  EXPECT_EQ(base::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string text(100000, 'q');
  base::Sha256 pieces;
  // The pieces grow as 1, 4, 13, 40, 121 and so on, so their ends fall at varied places within
  // SHA-256's 64-byte blocks. The position moves on by the size just used before the size changes,
  // and substr cuts the last piece to what is left.
  for (size_t at = 0, n = 1; at < text.size(); at += n, n = n * 3 + 1)
    pieces.Update(std::string_view(text).substr(at, n));
  EXPECT_EQ(pieces.HexDigest(), base::Sha256Hex(text));

  // Both buffers start as zeros, so a part that was not filled would still show as zeros.
  uint8_t a[4096] = {}, b[4096] = {};
  base::RandomBytes(a, sizeof a);
  base::RandomBytes(b, sizeof b);
  EXPECT_NE(std::string_view(reinterpret_cast<char*>(a), sizeof a),
            std::string_view(reinterpret_cast<char*>(b), sizeof b));
  // The last bytes are written too: 64 zero bits at the end of both draws would be a short fill.
  EXPECT_FALSE(std::all_of(a + 4088, a + 4096, [](uint8_t x) { return x == 0; }) &&
               std::all_of(b + 4088, b + 4096, [](uint8_t x) { return x == 0; }));
}

TEST(Json, WrongTypesFailMissingAndNullGiveZero) {
  auto doc = base::json::Parse(R"({"s":"x","n":3,"f":1.5,"b":true,"nul":null,"arr":["a","b"]})");
  ASSERT_TRUE(doc.has_value());
  std::string s = "keep";
  // A null or missing member is no error and leaves the target as it was, here "keep", so the
  // value set beforehand serves as the default.
  EXPECT_TRUE(base::json::Read(*doc, "nul", s).has_value());
  EXPECT_TRUE(base::json::Read(*doc, "missing", s).has_value());
  EXPECT_EQ(s, "keep");
  int64_t n = 0;
  EXPECT_TRUE(base::json::Read(*doc, "n", n).has_value());
  EXPECT_EQ(n, 3);
  // Numbers convert one way: 1.5 is refused for an integer, while the integer 3 can be read as a
  // double.
  EXPECT_FALSE(base::json::Read(*doc, "f", n).has_value());
  EXPECT_FALSE(base::json::Read(*doc, "s", n).has_value());
  double f = 0;
  EXPECT_TRUE(base::json::Read(*doc, "n", f).has_value());
  std::vector<std::string> arr;
  EXPECT_TRUE(base::json::Read(*doc, "arr", arr).has_value());
  EXPECT_EQ(arr.size(), 2u);
  EXPECT_FALSE(base::json::Read(*doc, "s", arr).has_value());
  EXPECT_FALSE(base::json::Parse("{").has_value());
}
