/*
 * Gives an automation's value at a time: the end points hold outside their range, and straight
 * lines join the points inside it.
 */
#include "score.h"

#include <algorithm>

namespace torvu::host {

float Automation::value_at(double seconds) const {
    if (points.empty()) return 0.0f;
    if (seconds <= points.front().first) return points.front().second;
    if (seconds >= points.back().first) return points.back().second;
    auto it = std::upper_bound(points.begin(), points.end(), seconds,
                               [](double t, const auto &p) { return t < p.first; });
    // Here `seconds` lies strictly between the end points, so both neighbours exist.
    const auto &b = *it;
    const auto &a = *(it - 1);
    if (b.first <= a.first) return b.second;
    const double u = (seconds - a.first) / (b.first - a.first);
    return static_cast<float>(a.second + (double(b.second) - a.second) * u);
}

}  // namespace torvu::host
