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
  EXPECT_EQ(zq::detail::SparseDevice::RegisterChannel("a"), zq::detail::SparseDevice::RegisterChannel("b"));
}

TEST(FunctionName, ParsesTrickyDeclarations) {
  constexpr auto a = zqlog::ReduceFunctionName("std::map<int, std::pair<int, int> > ns::Cls<int, float>::Get(int) const");
  EXPECT_STREQ(a.data(), "Cls<int, float>::Get");
  constexpr auto c = zqlog::ReduceFunctionName("ns::Cls::Cls(const std::string&)");
  EXPECT_STREQ(c.data(), "Cls::Cls");
}

// An operator's symbol is part of its name, not a bracket or a parameter list
// (texts as g++ writes them).
TEST(FunctionName, OperatorNames) {
  constexpr auto less = zqlog::ReduceFunctionName("bool ns::S::operator<(const ns::S&) const");
  EXPECT_STREQ(less.data(), "S::operator<");
  constexpr auto greater = zqlog::ReduceFunctionName("bool ns::S::operator>(const ns::S&) const");
  EXPECT_STREQ(greater.data(), "S::operator>");
  constexpr auto shift = zqlog::ReduceFunctionName("ns::S& ns::S::operator<<=(int)");
  EXPECT_STREQ(shift.data(), "S::operator<<=");
  constexpr auto arrow = zqlog::ReduceFunctionName("int ns::S::operator->*(int)");
  EXPECT_STREQ(arrow.data(), "S::operator->*");
  constexpr auto index = zqlog::ReduceFunctionName("int ns::S::operator[](int) const");
  EXPECT_STREQ(index.data(), "S::operator[]");
  constexpr auto call = zqlog::ReduceFunctionName("int ns::S::operator()(int) const");
  EXPECT_STREQ(call.data(), "S::operator()");
  constexpr auto stream = zqlog::ReduceFunctionName("std::ostream& operator<<(std::ostream&, const ns::S&)");
  EXPECT_STREQ(stream.data(), "operator<<");
  constexpr auto conversion = zqlog::ReduceFunctionName("ns::S::operator int() const");
  EXPECT_STREQ(conversion.data(), "S::operator int");
  // A class whose name merely ends in "operator" has template brackets.
  constexpr auto named = zqlog::ReduceFunctionName("void ns::Xoperator<U>::Get() [with U = int]");
  EXPECT_STREQ(named.data(), "Xoperator<U>::Get");
}
