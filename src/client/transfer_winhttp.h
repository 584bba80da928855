#pragma once
// The transfer on Windows' own HTTP stack (from transfer.h): the system's proxy settings and
// certificate store, which shops' networks rely on. WinHTTP runs asynchronously and the calling
// thread waits for each step, so that a cancellation or the total limit ends the wait at once
// (a blocking WinHTTP call ends on neither under Wine); the request's handle is then closed, and
// what WinHTTP still does with it finishes on buffers of its own. WinHTTP fetches the body only
// as it is read, so a slow reader holds the transfer back.
#include <windows.h>

#include <winhttp.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace client {

// One WinHTTP session; it keeps connections between the requests of all threads.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  HINTERNET Session() const { return session_; }

 private:
  HINTERNET session_ = nullptr;
};

class Transfer {
 public:
  Transfer(Pool& pool, const base::Context& ctx, Request req);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the headers of the final response.
  base::Status Start();
  int Status() const { return status_; }
  // A response header by lower-case name; empty when absent.
  std::string Header(const std::string& name) const;

  // The next bytes of the body; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t n);
  // The rest of the body (up to the request's bodyLimit).
  base::Result<std::string> ReadAll();
  // Reads the rest of the body and drops it.
  void Discard();

 private:
  // What WinHTTP's callbacks reach; it lives until the request's handle has closed.
  struct Step;
  // Starts one step (start returns whether WinHTTP took it) and waits for its end; the error
  // code of a failure.
  template <class F>
  DWORD run(F start);
  // Closes the request's handle once; any thread. timedOut: the total limit ran out.
  void abort(bool timedOut);
  base::Error failure(std::string_view why) const;
  base::Error failure(DWORD err) const;
  // How much of the body's declared length has not come; 0 when nothing is declared.
  size_t missing() const;
  static void CALLBACK onTimer(void* self, BOOLEAN);
  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length);

  Pool& pool_;
  base::Context ctx_;
  Request req_;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;  // set by Start; closed by abort or the destructor
  std::shared_ptr<Step> step_;
  std::optional<base::CancelHook> hook_;
  HANDLE timer_ = nullptr;

  int status_ = 0;
  std::map<std::string, std::string> headers_;
  size_t total_ = 0;
  bool done_ = false;
};

}  // namespace client
