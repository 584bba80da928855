#pragma once
// A decoded manifest written as bytes. The agent keeps it beside the stored text: a start reads
// it back in a fraction of the text's decode, and the first sound waits for the manifest.
// Texts are written once each and shared again when read, as the text's decode shares them.
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/manifest.h"

namespace protocol {

// stamp names the build that writes it; a packed manifest with another stamp does not decode, so a
// build whose records differ never reads another's.
std::string PackManifest(const Manifest& m, std::string_view stamp);
base::Result<Manifest> UnpackManifest(std::string_view bytes, std::string_view stamp);

}  // namespace protocol
