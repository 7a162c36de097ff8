#pragma once

// The figures of the benchmark table and their printing. Single-threaded:
// the harness fills and prints the table on its main thread.
#include <string>
#include <vector>

struct BenchFigure {
  std::string name;      // what is measured
  std::string value;     // the program's figure, as text
  std::string baseline;  // what it is measured against, as text
  std::string ratio;     // value against the baseline (or the value again)
  std::string budget;    // the budget, as text
  bool ran = false;      // false: the figure could not be measured at all
  bool pass = false;
  std::string note;     // why it did not run, or a detail
  std::string blindTo;  // what this run could not judge, said beside its verdict
};

// The result column: pass, FAIL or NOT RUN, and what the run could not judge.
std::string VerdictText(const BenchFigure& figure);

// Prints the table to standard output.
void PrintBenchTable(const std::vector<BenchFigure>& figures);

// Median and other quantiles of samples (sorted in place); 0 for none.
double Quantile(std::vector<double>& samples, double q);
std::string FormatDouble(double value, int decimals);
