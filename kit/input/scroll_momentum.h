// The coasting of a scroll after the fingers lift: the velocity decays to 0.006 of itself per
// second, and each step yields the distance covered, until the speed falls below 12 points per
// second. Plain value; any thread.
#pragma once

#include <optional>

namespace qm::input {

struct ScrollVector {
    double dx = 0;
    double dy = 0;
    friend bool operator==(const ScrollVector&, const ScrollVector&) = default;
};

class ScrollMomentum {
public:
    static constexpr double decayPerSecond = 0.006;
    static constexpr double stopSpeed = 12.0;  // points per second

    explicit ScrollMomentum(ScrollVector velocity) : velocity_(velocity) {}

    ScrollVector velocity() const { return velocity_; }
    bool isFinished() const;
    // The distance covered in the next `dt` seconds; nothing once finished or for a dt that is not
    // positive (the velocity then stays).
    std::optional<ScrollVector> step(double dt);

    friend bool operator==(const ScrollMomentum&, const ScrollMomentum&) = default;

private:
    ScrollVector velocity_;
};

}  // namespace qm::input
