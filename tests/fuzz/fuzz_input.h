#pragma once
// One arbitrary input through every decoder of outside data and, when it is a manifest, through
// plan. A crash, an abort or a sanitizer report is a fault; so is the streaming manifest decoder
// disagreeing with the tree decode (it aborts with both results).
#include <string_view>

namespace fuzz {

void CheckInput(std::string_view data);

}  // namespace fuzz
