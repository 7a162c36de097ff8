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
