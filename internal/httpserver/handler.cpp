/*
 * Keeps header fields in a vector and does every lookup by a linear scan with ASCII case folding.
 * Set and Del remove all duplicates of a name; Add keeps them. Request path values are looked up
 * the same way, but by exact name.
 */
#include "internal/httpserver/handler.h"

#include <algorithm>

namespace pelorin::httpserver {

namespace {

// Only A..Z fold, so bytes at or above 0x80 must match exactly, whatever the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second = std::string(value);
  // Removal starts after the kept entry so that it stays in place. For example, [A:1, b:2, a:3]
  // after Set("a", "x") becomes [A:x, b:2], keeping the stored spelling "A".
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  // No merging happens, so Get returns only the first of several values.
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); }),
      fields_.end());
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [n, v] : path_values) {
    // Unlike header names, capture names compare case-sensitively. The first match wins, and a
    // missing name looks the same as an empty capture.
    if (n == name) return v;
  }
  return {};
}

}  // namespace pelorin::httpserver
