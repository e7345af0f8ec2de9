// Precompiled ahead of every module's sources (cmake/QuillmereTargets.cmake): the standard
// library headers most files use. Nothing of the project belongs here.
#pragma once

#ifdef __cplusplus
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
#else
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#endif
