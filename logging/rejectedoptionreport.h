#pragma once

#include <getopt.h>

#include <cstddef>
#include <string>

// The complaints of one getopt_long scan whose own complaints are off
// (opterr 0), in the scanner's wording (RejectedOptionText), at most a few
// per word: a cluster of unknown short options ("-qqqq...") is rejected one
// letter at a time, and a complaint per letter would make a word's output
// many times the word. After the first ones, one line says how many more of
// the word were rejected.
//
// It follows the scanner through a cluster by the position of its letters,
// which holds while every accepted short option takes an argument (the rest
// of the cluster, or the next word), as the logging options' one does: an
// accepted flag letter inside a cluster would lose its place, and each
// rejected letter after it would be complained about again.
//
// Per scan, on the scanning thread (getopt_long's state is the process's).
class RejectedOptionReport {
 public:
  // How many rejected letters of one word are complained about one by one.
  static constexpr size_t kShownPerWord = 3;

  // The pointers are kept: the scan's option tables.
  RejectedOptionReport(std::string program, const char* shortOptions, const struct option* longOptions);

  // Call right before each getopt_long of the scan.
  void BeforeScan();

  // Call after each getopt_long with its result, before acting on it: what
  // to write on standard error now (may be empty). shown tells whether a
  // rejection ('?' or ':') was complained about; those past a word's first
  // few are not, and their word's count line follows its last one.
  std::string AfterScan(int code, int argc, char** argv, bool* shown);

 private:
  // The count line of the tracked word, when it had rejections not shown;
  // forgets the word.
  std::string FinishWord();
  // The word a short option's rejection came from, or null when the
  // scanner's position does not tell.
  const char* ShortOptionWord(int argc, char** argv, int rejected) const;

  std::string program_;
  const char* shortOptions_;
  const struct option* longOptions_;
  int indexBefore_ = 0;            // optind before the present getopt_long
  const char* word_ = nullptr;     // the cluster whose letters are being rejected
  size_t next_ = 0;                // index in word_ of the letter the scanner takes next
  size_t rejected_ = 0;            // rejections counted in word_
};
