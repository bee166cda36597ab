// Precompiled for the util layer: the standard library set only (its one file on Asio, the task
// scope core, compiles alone).
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
