/*
 * Reduces a run's times to medians, sorting a copy so the caller's frame order survives; an empty
 * list gives 0, which TimeOverFloor then reads as no floor.
 */
#include "frame_demo_result.h"

#include <algorithm>

namespace skarp::host {

double FrameDemoResult::Median(const std::vector<double>& values) const {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

double FrameDemoResult::TimeOverFloor(const std::vector<double>& ms, const std::vector<double>& floorMs) const {
  const double floor = Median(floorMs);
  return floor > 0 ? Median(ms) / floor : 0;
}

}  // namespace skarp::host
