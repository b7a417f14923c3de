#include "shell/window_layout.hpp"

#include <algorithm>

namespace shell {
namespace {

constexpr unsigned kBaseDpi = 96;

int Scale(int length, unsigned dpi) {
  const long long scaled = static_cast<long long>(length) * dpi;
  return static_cast<int>((scaled + kBaseDpi / 2) / kBaseDpi);
}

int Centre(int from, int to, int length) {
  return from + std::max(0, (to - from - length) / 2);
}

}  // namespace

Size ScaledSize(int width, int height, unsigned dpi) {
  if (dpi == 0) dpi = kBaseDpi;
  return {Scale(width, dpi), Scale(height, dpi)};
}

Rect CentredRect(const Rect& work, Size size) {
  const int left = Centre(work.left, work.right, size.width);
  const int top = Centre(work.top, work.bottom, size.height);
  return {left, top, left + size.width, top + size.height};
}

}  // namespace shell
