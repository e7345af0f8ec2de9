// The glass-to-glass bench's table: one row a path, its figures beside the bare pipeline's.
#pragma once

#include "bench/host/glass_to_glass/away_road.h"
#include "bench/host/glass_to_glass/picture_reader.h"

#include <string>

namespace qm::bench::glass {

void print(const char* path, const char* codec, const std::string& size, const Figures& f, const Figures* against,
           bool againstDrawing = false);

// What a road away from home asks of a path's pictures: the longest freeze (ms, the start and the
// end of the measurement counted as pictures), the time from a capacity drop until the median of
// the last second's pictures stays within 1.2 times its steady value before the drop (s; negative
// when it never did before the capacity came back), and the time from the end of a blackout to
// the first picture after it (ms; negative when none came).
struct RoadFigures {
    double longestFreezeMs = 0;
    double backAfterDropS = NAN, steadyMedianMs = NAN;
    double pictureAfterBlackoutMs = NAN;
};
RoadFigures roadFigures(const Figures& f, const RoadPlan& plan);

// The header of a road's table, and a row (beside the bare pipeline at the fitting bitrate, with
// the aims it meets).
void printRoadHeader();
void printRoadRow(const std::string& label, const Figures& f, const RoadPlan& plan, const Figures* against);

}  // namespace qm::bench::glass
