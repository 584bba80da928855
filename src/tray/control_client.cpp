/*
 * Talks to the agent's control API over loopback HTTP and turns its log answer into a file for a
 * viewer. Do performs one request with a fresh connection, and decodeLogLines and writeLogView
 * handle a log body in turn: the first extracts the lines, the second writes them out. They share
 * no state.
 */
#include "tray/control_client.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "agent/control/control_file.h"
#include "base/fs.h"
#include "platform/file.h"

namespace tray {

base::Result<std::string> ControlClient::Do(std::string_view method, std::string_view path,
                                            std::string_view body) const {
  auto info = agent::ReadControl(dataDir_);
  if (!info) return info.error();
  httplib::Client cli("127.0.0.1", info->port);
  // The timeout applies to connecting, reading and writing separately, so a whole call can last
  // longer than timeout_.
  cli.set_connection_timeout(timeout_);
  cli.set_read_timeout(timeout_);
  cli.set_write_timeout(timeout_);
  httplib::Request req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.headers.emplace("Authorization", "Bearer " + info->token);
  if (!body.empty()) {
    req.body = std::string(body);
    req.headers.emplace("Content-Type", "application/json");
  }
  auto res = cli.send(req);
  const std::string url = "http://127.0.0.1:" + std::to_string(info->port) + std::string(path);
  if (!res) return base::Error(std::string(method) + " \"" + url + "\": " + httplib::to_string(res.error()));
  if (res->status == 200) return std::move(res->body);
  std::string text;
  // Parsing without exceptions: a body that is not JSON gives a value that is no object, so text
  // stays empty and a 500 reads "500 ".
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_string()) text = e->get<std::string>();
  }
  return base::Error(std::to_string(res->status) + " " + text);
}

base::Result<std::vector<std::string>> decodeLogLines(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("lines") || !j["lines"].is_array())
    return base::Error("log: no lines in the answer");
  std::vector<std::string> lines;
  for (const auto& l : j["lines"]) {
    // Entries that are not strings are skipped without an error.
    if (l.is_string()) lines.push_back(l.get<std::string>());
  }
  return lines;
}

base::Result<std::string> writeLogView(const std::string& dir, const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\r\n";
    text += lines[i];
  }
  const std::string path = dir + "/mirvane-agent-log.txt";
  // Not through a link another user planted in a shared temporary directory.
  auto f =
      platform::File::Open(path, {.write = true, .create = true, .truncate = true, .noFollow = true, .mode = 0600});
  if (!f) return f.error();
  // The mode given to Open counts only when the file is created. An existing file is tightened
  // here, before any log text goes into it.
  if (auto st = f->SetMode(0600); !st) return st.error();
  if (auto st = f->Write(text); !st) return st.error();
  if (auto st = f->Close(); !st) return st.error();
  return path;
}

}  // namespace tray
