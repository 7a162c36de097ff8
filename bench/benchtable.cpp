/*
 * Reduces samples to quantiles and prints the finished figures as a table with aligned columns.
 * The cells arrive as text, so the rows are built first, the column widths are taken from them,
 * and only then is a line printed. Notes follow below the table, where their length cannot widen a
 * column.
 */
#include "benchtable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

double Quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Nearest rank: the smallest sample with at least q of the samples at or below it.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
  // Turns the rank, counted from 1, into an index: 5 samples at q 0.5 give ceil(2.5) = 3, so index
  // 2, the middle one. A q of 0 stays at index 0.
  if (rank > 0) --rank;
  return samples[std::min(rank, samples.size() - 1)];
}

std::string FormatDouble(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string VerdictText(const BenchFigure& figure) {
  std::string verdict = !figure.ran ? "NOT RUN" : (figure.pass ? "pass" : "FAIL");
  // The suffix needs a figure that ran: NOT RUN already says that nothing was judged.
  if (figure.ran && !figure.blindTo.empty()) verdict += " (" + figure.blindTo + " unseen)";
  return verdict;
}

void PrintBenchTable(const std::vector<BenchFigure>& figures) {
  const std::vector<std::string> header = {"figure",      "program", "baseline",
                                           "ratio/value", "budget",  "result"};
  std::vector<std::vector<std::string>> rows;
  for (const BenchFigure& f : figures) {
    rows.push_back({f.name, f.value, f.baseline, f.ratio, f.budget, VerdictText(f)});
  }
  std::vector<size_t> widths(header.size());
  for (size_t c = 0; c < header.size(); ++c) {
    widths[c] = header[c].size();
    // Indexes each row by the header's columns, so a row needs as many cells as the header.
    for (const auto& row : rows) widths[c] = std::max(widths[c], row[c].size());
  }
  auto printRow = [&](const std::vector<std::string>& row) {
    printf("|");
    for (size_t c = 0; c < row.size(); ++c) printf(" %-*s |", static_cast<int>(widths[c]), row[c].c_str());
    printf("\n");
  };
  printRow(header);
  printf("|");
  for (size_t w : widths) printf("%s|", std::string(w + 2, '-').c_str());
  printf("\n");
  for (const auto& row : rows) printRow(row);
  for (const BenchFigure& f : figures) {
    if (!f.note.empty()) printf("  %s: %s\n", f.name.c_str(), f.note.c_str());
  }
  fflush(stdout);
}
