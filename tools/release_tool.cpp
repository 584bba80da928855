// Makes release key pairs and signs agent builds for the manifest's "agent" release.
//
//   mirvane-release keygen DIR             DIR/release.key (private, 0600) and DIR/release.pub
//   mirvane-release sign KEYFILE BUILD URL the "agent" object for a manifest, on standard output
//
// The build's version is the one it prints for its `version` word, as the agent checks before
// installing it.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/update/update_state.h"
#include "base/crypto.h"
#include "platform/file.h"
#include "platform/process.h"
#include "release/release.h"

namespace {

int usage() {
  // Exit status 2 marks a malformed command line, while fail() gives 1 for a command that was
  // understood but could not finish.
  std::fputs("usage: mirvane-release keygen DIR\n       mirvane-release sign KEYFILE BUILD URL\n", stderr);
  return 2;
}

// Returns the exit status so that callers can report and leave in one statement, as in return
// fail(...). Messages go to stderr, which keeps standard output for the key or the JSON.
int fail(const std::string& text) {
  std::fprintf(stderr, "mirvane-release: %s\n", text.c_str());
  return 1;
}

std::string b64(const uint8_t* p, size_t n) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(p), n));
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  // The stream is tested after close() because buffered text may not reach the file until then, so
  // a full disk can show up only at that point. The mode is set last, and a failed chmod counts as
  // a failed write.
  return f && ::chmod(path.c_str(), mode) == 0;
}

int keygen(const std::string& dir) {
  if (auto st = platform::MakeDirs(dir, 0700); !st) return fail(st.error().Text());
  std::string priv = dir + "/release.key", pub = dir + "/release.pub";
  struct stat sb;
  // An existing private key stops the run before a new pair is generated. release.pub has no such
  // check and is replaced.
  if (::stat(priv.c_str(), &sb) == 0) return fail(priv + " exists already; not overwritten");
  auto kp = release::GenerateKey();
  if (!kp) return fail(kp.error().Text());
  std::string pubText = b64(kp->publicKey.data(), kp->publicKey.size());
  if (!writeFile(priv, b64(kp->privateKey.data(), kp->privateKey.size()) + "\n", 0600))
    return fail("cannot write " + priv);
  if (!writeFile(pub, pubText + "\n", 0644)) return fail("cannot write " + pub);
  // Only the public key goes to standard output, so a script can capture it without the hints
  // below.
  std::printf("%s\n", pubText.c_str());
  std::fprintf(stderr, "private key: %s (keep it secret, never commit it)\nbuild with: -DMIRVANE_RELEASE_KEY=%s\n",
               priv.c_str(), pubText.c_str());
  return 0;
}

int sign(const std::string& keyFile, const std::string& build, const std::string& url) {
  std::ifstream f(keyFile);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto raw = base::Base64Decode(text);
  // The length must be checked before the copy below, since the array holds exactly 32 bytes and a
  // longer input would run past its end. In base64 that is 44 characters, and the newline keygen()
  // adds has been stripped by now.
  if (!f || !raw || raw->size() != 32) return fail("cannot read a private key from " + keyFile);
  std::array<uint8_t, 32> priv{};
  std::copy(raw->begin(), raw->end(), priv.begin());

  // The build is really executed, so it has to be runnable on the machine that signs it.
  auto ran = platform::RunCaptured(build, {"version"}, std::chrono::seconds(30));
  if (!ran || ran->status != 0) return fail("cannot run " + build + " version");
  std::string version = ran->output;
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.pop_back();
  auto sha = agent::fileSHA256(build);
  if (!sha) return fail(sha.error().Text());
  struct stat sb;
  if (::stat(build.c_str(), &sb) != 0) return fail("cannot read " + build);
  // The signature is made from the version, platform and hash; the URL and size are not passed in.
  // The version must be trimmed first, so that "1.2\n" is signed as the same "1.2" that the
  // manifest shows.
  auto sig = release::Sign(priv, version, agent::kPlatform, *sha);
  if (!sig) return fail(sig.error().Text());

  nlohmann::ordered_json file = {{"url", url}, {"sha256", *sha}, {"size", int64_t(sb.st_size)}, {"sig", *sig}};
  // The doubled braces make "files" an object with one platform key; with a single pair the
  // library would build a two-element array.
  nlohmann::ordered_json out = {{"version", version}, {"files", {{agent::kPlatform, file}}}};
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "keygen") return keygen(a[1]);
  // The count leaves out the program name, so 4 means the command word and its three operands.
  if (a.size() == 4 && a[0] == "sign") return sign(a[1], a[2], a[3]);
  return usage();
}
