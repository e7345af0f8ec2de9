// The glass-to-glass bench's table: one row a path, its figures beside the bare pipeline's.
#pragma once

#include "bench/host/glass_to_glass/picture_reader.h"

#include <string>

namespace qm::bench::glass {

void print(const char* path, const char* codec, const std::string& size, const Figures& f, const Figures* against,
           bool againstDrawing = false);

}  // namespace qm::bench::glass
