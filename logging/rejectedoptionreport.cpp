#include "rejectedoptionreport.h"

#include <cstring>
#include <utility>

#include "loggingoptions.h"
#include "stringutils.h"

namespace {

// How much of a word its count line shows.
constexpr size_t kShownWordLength = 32;

bool IsLongOptionWord(const char* word) {
  return word != nullptr && word[0] == '-' && word[1] == '-' && word[2] != '\0';
}

}  // namespace

RejectedOptionReport::RejectedOptionReport(std::string program, const char* shortOptions,
                                           const struct option* longOptions)
    : program_(std::move(program)), shortOptions_(shortOptions), longOptions_(longOptions) {}

void RejectedOptionReport::BeforeScan() {
  // The scanner takes an index of 0 as 1 (a new scan).
  indexBefore_ = optind > 0 ? optind : 1;
}

std::string RejectedOptionReport::AfterScan(int code, int argc, char** argv, bool* shown) {
  if (shown != nullptr) *shown = false;
  const bool rejection = code == '?' || code == ':';
  const char* previous = optind > 0 && optind <= argc ? argv[optind - 1] : nullptr;
  // A long option's rejection moves past its word; a short option's leaves
  // the index on its cluster, or moves past the cluster (its last letter) or
  // past words that are no options, never past a long option's word.
  const bool longRejection = rejection && (optopt == 0 || (optind > indexBefore_ && IsLongOptionWord(previous)));
  if (!rejection || longRejection) {
    std::string text = FinishWord();
    if (rejection) {
      text += RejectedOptionText(program_.c_str(), shortOptions_, longOptions_, previous, optopt);
      if (shown != nullptr) *shown = true;
    }
    return text;
  }

  // A letter of a cluster: the scanner goes on in the cluster it left off,
  // else it began the next one.
  std::string text;
  const char letter = static_cast<char>(optopt);
  if (word_ == nullptr || word_[next_] == '\0' || word_[next_] != letter) {
    text = FinishWord();
    word_ = ShortOptionWord(argc, argv, letter);
    next_ = 1;
    rejected_ = 0;
    if (word_ == nullptr) {
      if (shown != nullptr) *shown = true;
      return text + RejectedOptionText(program_.c_str(), shortOptions_, longOptions_, nullptr, optopt);
    }
  }
  ++next_;
  ++rejected_;
  if (rejected_ <= kShownPerWord) {
    text += RejectedOptionText(program_.c_str(), shortOptions_, longOptions_, word_, optopt);
    if (shown != nullptr) *shown = true;
  }
  if (word_[next_] == '\0') text += FinishWord();
  return text;
}

const char* RejectedOptionReport::ShortOptionWord(int argc, char** argv, int rejected) const {
  const char letter = static_cast<char>(rejected);
  auto startsWith = [letter](const char* word) { return word != nullptr && word[0] == '-' && word[1] == letter; };
  // The scanner moves past a cluster when it takes its last letter, and
  // past the words that are no options before a cluster it begins.
  if (optind > indexBefore_ && optind <= argc) {
    const char* passed = argv[optind - 1];
    if (startsWith(passed) && passed[2] == '\0') return passed;
  }
  const char* word = optind >= 0 && optind < argc ? argv[optind] : nullptr;
  return startsWith(word) ? word : nullptr;
}

std::string RejectedOptionReport::FinishWord() {
  const char* word = std::exchange(word_, nullptr);
  if (word == nullptr || rejected_ <= kShownPerWord) return std::string();
  const size_t more = rejected_ - kShownPerWord;
  return program_ + ": " + std::to_string(more) + " more rejected option" + (more == 1 ? "" : "s") + " in '" +
         LoggedText(word, kShownWordLength) + "'\n";
}
