/*
 * Turns a cancelled context into an error, preferring its recorded cause.
 */
#include "cache/pacer.h"

namespace cache {

base::Error CancelError(const base::Context& ctx) {
  if (auto cause = ctx.Cause()) return *cause;
  return base::Error("context canceled");
}

}  // namespace cache
