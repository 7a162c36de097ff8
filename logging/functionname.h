#pragma once

#include <array>
#include <cstddef>

// Compile-time reduction of the compiler's pretty function name to
// "Class::Method" (the last two scope components, no return type, no
// parameters, no template arguments list of the function itself).
namespace zqlog {

template <std::size_t N>
struct FunctionNameText {
  std::array<char, N> text{};
  constexpr const char* data() const { return text.data(); }
};

constexpr bool IsPrefixAt(const char* s, std::size_t n, std::size_t at, const char* p) {
  std::size_t i = 0;
  for (; p[i] != '\0'; ++i) {
    if (at + i >= n || s[at + i] != p[i]) return false;
  }
  return true;
}

constexpr bool IsOperatorSymbol(char c) {
  for (const char* p = "+-*/%^&|~!=<>,()[]"; *p != '\0'; ++p) {
    if (*p == c) return true;
  }
  return false;
}

// The keyword "operator" (not the end of a longer identifier) ends at pos.
constexpr bool IsOperatorKeywordBefore(const char* s, std::size_t n, std::size_t pos) {
  if (pos < 8 || !IsPrefixAt(s, n, pos - 8, "operator")) return false;
  return pos == 8 || s[pos - 9] == ':' || s[pos - 9] == ' ';
}

template <std::size_t N>
constexpr FunctionNameText<N> ReduceFunctionName(const char (&pretty)[N]) {
  FunctionNameText<N> out{};
  std::size_t len = 0;
  while (len < N && pretty[len] != '\0') ++len;

  // Drop g++'s " [with T = ...]" suffix.
  for (std::size_t i = 0; i + 6 < len; ++i) {
    if (IsPrefixAt(pretty, len, i, " [with ")) {
      len = i;
      break;
    }
  }

  // The parameter list starts at the first '(' outside angle brackets. The
  // symbol of an operator's name ("()", "<", "<<=", ...) is no bracket: it is
  // skipped here and kept out of the backward scans, which end at nameEnd.
  std::size_t paren = len;
  std::size_t nameEnd = len;
  int depth = 0;
  for (std::size_t i = 0; i < len; ++i) {
    char c = pretty[i];
    if (depth == 0 && IsOperatorKeywordBefore(pretty, len, i) && IsOperatorSymbol(c)) {
      nameEnd = i;
      if (c == '(' || c == '[') {
        ++i;  // "()" and "[]"
      } else {
        while (i + 1 < len && IsOperatorSymbol(pretty[i + 1]) && pretty[i + 1] != '(') ++i;
      }
      continue;
    }
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == '(' && depth == 0) {
      paren = i;
      break;
    }
  }
  if (nameEnd > paren) nameEnd = paren;

  // The name starts after the last blank outside angle brackets.
  std::size_t start = 0;
  depth = 0;
  for (std::size_t i = nameEnd; i > 0; --i) {
    char c = pretty[i - 1];
    if (c == '>') ++depth;
    else if (c == '<' && depth > 0) --depth;
    else if (c == ' ' && depth == 0) {
      // "operator ()" style names keep their blank.
      if (i >= 9 && IsPrefixAt(pretty, len, i - 9, "operator")) continue;
      start = i;
      break;
    }
  }

  // Keep the last two "::" components.
  std::size_t seps = 0;
  depth = 0;
  for (std::size_t i = nameEnd; i > start + 1; --i) {
    char c = pretty[i - 1];
    if (c == '>') ++depth;
    else if (c == '<' && depth > 0) --depth;
    else if (c == ':' && pretty[i - 2] == ':' && depth == 0) {
      if (++seps == 2) {
        start = i;
        break;
      }
      --i;
    }
  }

  std::size_t o = 0;
  for (std::size_t i = start; i < paren && o + 1 < N; ++i) out.text[o++] = pretty[i];
  out.text[o] = '\0';
  return out;
}

}  // namespace zqlog

// "Class::Method" of the enclosing function, one static string per call site.
#define ZQ_FUNCTION                                                                   \
  ({                                                                                  \
    static constexpr auto zq_function_name_ = ::zqlog::ReduceFunctionName(__PRETTY_FUNCTION__); \
    zq_function_name_.data();                                                         \
  })
