// The arithmetic of docking to the top edge, of the slide in and out, and of the soft shadow
// drawn around the frameless window. Pure, so that the curve and the alpha are tested natively.
#pragma once

#include <cstdint>

namespace varnel {

inline constexpr double kSlideSeconds = 0.180;

// Where a slide from `start_y` to `target_y` stands after `elapsed` seconds: an ease-out cubic,
// rounded toward zero. `done` once the whole duration has passed.
struct SlideStep {
  int y = 0;
  bool done = false;
};
SlideStep slide_step(int start_y, int target_y, double elapsed, double duration = kSlideSeconds);

// The x of a panel `width` wide kept inside a work area: never left of its left edge and flush
// with its right edge when it would stick out (the left edge wins on a too-narrow work area).
int clamp_panel_x(int x, int width, int work_left, int work_right);

// The signed distance from a point to a rectangle (0, 0, w, h) with corners of radius `r`:
// negative inside.
double rounded_rect_distance(double px, double py, double w, double h, double r);

// The shadow's opacity at distance `d` (pixels) outside the window, for a margin of `margin`
// pixels (24 at 100 %): two Gaussian falloffs, a wide faint one and a tight darker one.
std::uint8_t shadow_alpha(double d, double margin);

}  // namespace varnel
