// Reading the one-line text files of sysfs, for the platform code that walks
// the block-device tree.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace aq {

// The first line of a sysfs file without its trailing blanks; empty when it
// cannot be read.
inline std::string ReadSysText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// A whole decimal number; false for anything else (empty, signs, trailing text).
inline bool ParseU64(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace aq
