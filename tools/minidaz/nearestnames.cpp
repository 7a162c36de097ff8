/*
 * Finds the candidates that resemble a mistyped name, and joins names for a message. Comparison
 * ignores case, while results keep the candidates' own spelling.
 */
#include "nearestnames.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "stringutils.h"

namespace {

std::string Lower(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

size_t EditDistance(const std::string& a, const std::string& b) {
  // One row of the edit distance table is enough: before step i, row[j] is the distance from the
  // first i - 1 characters of a to the first j of b. diagonal keeps the upper-left value that the
  // previous step overwrote.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> NearestNames(const std::string& wanted, const std::vector<std::string>& candidates,
                                      size_t limit) {
  const std::string needle = Lower(wanted);
  if (needle.empty()) return {};
  // Few edits for a short name, more for a long one.
  const size_t allowed = std::max<size_t>(1, needle.size() / 2);
  std::vector<std::tuple<int, size_t, std::string>> ranked;
  for (const std::string& candidate : candidates) {
    const std::string hay = Lower(candidate);
    const size_t distance = EditDistance(needle, hay);
    int rank = 3;
    if (hay == needle) {
      rank = 0;
    } else if (hay.find(needle) != std::string::npos ||
               (hay.size() >= 3 && needle.find(hay) != std::string::npos)) {
      rank = 1;
    } else if (distance <= allowed) {
      rank = 2;
    }
    if (rank < 3) ranked.emplace_back(rank, distance, candidate);
  }
  // Tuples sort by rank, then distance, then name, so the limit cuts off the weakest matches.
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> names;
  for (const auto& entry : ranked) {
    if (names.size() >= limit) break;
    if (std::find(names.begin(), names.end(), std::get<2>(entry)) == names.end())
      names.push_back(std::get<2>(entry));
  }
  return names;
}

std::string JoinNames(const std::vector<std::string>& names, const std::string& separator) {
  std::vector<std::string> shown;
  shown.reserve(names.size());
  for (const std::string& name : names) shown.push_back(LoggedText(name));
  return Join(shown, separator);
}
