// Where the launcher's own window goes: its one size in device-independent pixels (96 per inch)
// scaled to a monitor's DPI, centred on that monitor's work area.
#pragma once

namespace shell {

struct Size {
  int width = 0;
  int height = 0;
};

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// `width` x `height` at 96 DPI, at `dpi` (rounded to the nearest pixel).
Size ScaledSize(int width, int height, unsigned dpi);

// `size` centred on `work`; a work area smaller than the window keeps the window's top-left corner
// on it, so its header (by which it is dragged) stays reachable.
Rect CentredRect(const Rect& work, Size size);

}  // namespace shell
