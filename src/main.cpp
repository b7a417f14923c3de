#include <cstdio>

#include "app/app.hpp"

int main() {
  app::App application;
  std::puts("kestrune-launcher: the window is not built yet");
  return 0;
}
