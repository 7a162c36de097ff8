/*
 * Checks the text that ZQ_FUNCTION yields inside several kinds of function, then checks
 * ReduceFunctionName on literal signatures. The first two tests call small functions that return
 * the macro's value from their own bodies. The later ones pass signature text to EXPECT_REDUCES,
 * so awkward forms need no real declaration.
 */
#include <gtest/gtest.h>

#include <string>

#include "functionname.h"

namespace zq {
namespace detail {
struct SparseDevice {
  static const char* RegisterChannel(const std::string&) { return ZQ_FUNCTION; }
  template <class T>
  static const char* Templated(T) { return ZQ_FUNCTION; }
  const char* operator()() const { return ZQ_FUNCTION; }
  static const char* InLambda() {
    // The macro expands inside the lambda's own call operator, yet the expected name is that of
    // the enclosing method.
    auto f = [] { return ZQ_FUNCTION; };
    return f();
  }
};
}  // namespace detail
}  // namespace zq

const char* FreeFunction() { return ZQ_FUNCTION; }

TEST(FunctionName, ReducesPrettyNamesToClassAndMethod) {
  EXPECT_STREQ(zq::detail::SparseDevice::RegisterChannel(""), "SparseDevice::RegisterChannel");
  EXPECT_STREQ(zq::detail::SparseDevice::Templated(1), "SparseDevice::Templated");
  EXPECT_STREQ(zq::detail::SparseDevice()(), "SparseDevice::operator()");
  EXPECT_STREQ(zq::detail::SparseDevice::InLambda(), "SparseDevice::InLambda");
  EXPECT_STREQ(FreeFunction(), "FreeFunction");
}

TEST(FunctionName, OneStaticStringPerCallSite) {
  // Both sides are const char*, so EXPECT_EQ compares addresses, not text: a fresh buffer per call
  // would fail even with equal contents.
  EXPECT_EQ(zq::detail::SparseDevice::RegisterChannel("a"), zq::detail::SparseDevice::RegisterChannel("b"));
}

// Reduced at compile time, compared at run time.
#define EXPECT_REDUCES(pretty, expected)                              \
  do {                                                                \
    constexpr auto zq_reduced_ = zqlog::ReduceFunctionName(pretty);   \
    EXPECT_STREQ(zq_reduced_.data(), expected) << pretty;             \
  } while (0)

TEST(FunctionName, ParsesTrickyDeclarations) {
  // Spaces and commas inside template brackets must not end the return type, and the class keeps
  // its own arguments.
  EXPECT_REDUCES("std::map<int, std::pair<int, int> > ns::Cls<int, float>::Get(int) const", "Cls<int, float>::Get");
  EXPECT_REDUCES("ns::Cls::Cls(const std::string&)", "Cls::Cls");
}

// An operator's symbol is part of its name, not a bracket or a parameter list
// (texts as g++ writes them).
TEST(FunctionName, OperatorNames) {
  EXPECT_REDUCES("bool ns::S::operator<(const ns::S&) const", "S::operator<");
  EXPECT_REDUCES("bool ns::S::operator>(const ns::S&) const", "S::operator>");
  EXPECT_REDUCES("ns::S& ns::S::operator<<=(int)", "S::operator<<=");
  EXPECT_REDUCES("int ns::S::operator->*(int)", "S::operator->*");
  EXPECT_REDUCES("int ns::S::operator[](int) const", "S::operator[]");
  EXPECT_REDUCES("int ns::S::operator()(int) const", "S::operator()");
  EXPECT_REDUCES("std::ostream& operator<<(std::ostream&, const ns::S&)", "operator<<");
  // A conversion operator has no return type and a space within its name, so cutting at the last
  // space would leave just "int".
  EXPECT_REDUCES("ns::S::operator int() const", "S::operator int");
  // A class whose name merely ends in "operator" has template brackets.
  EXPECT_REDUCES("void ns::Xoperator<U>::Get() [with U = int]", "Xoperator<U>::Get");
}
