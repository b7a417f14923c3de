#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

namespace core {
namespace {

// Decodes one UTF-8 sequence at `pos`; an invalid byte decodes as itself plus 0x110000 so that
// it only ever equals the same invalid byte.
char32_t NextRune(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  auto invalid = [&] {
    ++pos;
    return static_cast<char32_t>(0x110000 + b0);
  };
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (length == 0 || b0 > 0xF4 || pos + length > s.size()) return invalid();
  char32_t rune = b0 & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid();
    rune = (rune << 6) | (b & 0x3F);
  }
  if ((length == 3 && rune < 0x800) || (length == 4 && (rune < 0x10000 || rune > 0x10FFFF)) ||
      (rune >= 0xD800 && rune <= 0xDFFF)) {
    return invalid();
  }
  pos += length;
  return rune;
}

struct FoldRun {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t stride;
  std::int32_t delta;
};

// Built in, so every system folds the same way (C libraries differ: some fold ASCII only).
constexpr FoldRun kFoldRuns[] = {
#include "core/case_fold_table.inc"
};

// The rune every member of its case class maps to: the lower case of its upper case.
char32_t Fold(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + 32 : rune;
  const auto* run = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), rune,
                                     [](char32_t r, const FoldRun& f) { return r < f.first; });
  if (run == std::begin(kFoldRuns)) return rune;
  --run;
  if (rune > run->last || (rune - run->first) % run->stride != 0) return rune;
  return static_cast<char32_t>(static_cast<std::int32_t>(rune) + run->delta);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ra = NextRune(a, i);
    const char32_t rb = NextRune(b, j);
    if (ra != rb && Fold(ra) != Fold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace core
