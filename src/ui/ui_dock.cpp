/*
 * Pure arithmetic for the docked window. It computes the eased slide position, keeps a panel
 * inside the work area horizontally, and gives the signed distance to a rounded rectangle.
 * shadow_alpha turns that distance into shadow opacity.
 */
#include "ui/ui_dock.h"

#include <algorithm>
#include <cmath>

namespace varnel {

SlideStep slide_step(int start_y, int target_y, double elapsed, double duration) {
  // The duration floor of 1 ms prevents division by zero. The clamp holds a negative elapsed time
  // at the start and an overrun at the target.
  const double t = std::clamp(elapsed / std::max(duration, 0.001), 0.0, 1.0);
  // Ease-out cubic. For a slide from 0 to -100 at half the duration, eased is 0.875, y is -87.5
  // and the result truncates to -87.
  const double eased = 1.0 - std::pow(1.0 - t, 3.0);
  const double y = start_y + (target_y - start_y) * eased;
  return {static_cast<int>(std::trunc(y)), t >= 1.0};
}

int clamp_panel_x(int x, int width, int work_left, int work_right) {
  // When the panel is wider than the area, the upper bound falls below work_left, and max() makes
  // the left edge win.
  return std::clamp(x, work_left, std::max(work_left, work_right - width));
}

double rounded_rect_distance(double px, double py, double w, double h, double r) {
  // The radius is capped at half the shorter side, so opposite corners can meet but not overlap.
  r = std::clamp(r, 0.0, std::min(w, h) / 2);
  // Distance to the rectangle shrunk by r, minus r.
  const double qx = std::abs(px - w / 2) - (w / 2 - r);
  const double qy = std::abs(py - h / 2) - (h / 2 - r);
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  // Inside the shrunk rectangle, the larger of qx and qy is the (negative) distance to the nearest
  // edge.
  const double inside = std::min(std::max(qx, qy), 0.0);
  return outside + inside - r;
}

std::uint8_t shadow_alpha(double d, double margin) {
  // Distances are rescaled to 100 % terms: with margin 48 at 200 %, d = 10 counts as 5.
  const double v = d / (margin / 24.0);
  const double a = 255.0 * (0.13 * std::exp(-std::pow(v / 8.0, 2) / 2) +
                            0.1 * std::exp(-std::pow(v / 2.5, 2) / 2));
  // At the edge, d = 0 gives 255 × 0.23 = 58.65, rounded to 59.
  return static_cast<std::uint8_t>(std::clamp(std::lround(a), 0L, 255L));
}

}  // namespace varnel
