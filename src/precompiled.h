#pragma once
// The third-party and standard headers most of the agent's sources include, parsed once for all
// of its libraries.
#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
