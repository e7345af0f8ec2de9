#include "kit/input/scroll_momentum.h"

#include <cmath>

namespace qm::input {

namespace {
// ln 0.006: the velocity integrates to v (f - 1) / ln 0.006 over a step whose decay factor is f.
const double lnDecay = std::log(ScrollMomentum::decayPerSecond);
}  // namespace

bool ScrollMomentum::isFinished() const { return !(std::hypot(velocity_.dx, velocity_.dy) >= stopSpeed); }

std::optional<ScrollVector> ScrollMomentum::step(double dt) {
    if (isFinished() || !(dt > 0)) return std::nullopt;
    double f = std::pow(decayPerSecond, dt);
    ScrollVector moved{velocity_.dx * (f - 1) / lnDecay, velocity_.dy * (f - 1) / lnDecay};
    velocity_ = {velocity_.dx * f, velocity_.dy * f};
    return moved;
}

}  // namespace qm::input
