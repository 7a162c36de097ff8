#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "channeldatatypes.h"

template <typename T>
class ProtoMessageDataTemplate;

// Class names of the typed channels for their log lines, written as the
// rest of the system writes template names:
// "ChannelProducerTemplate<class zq::ch::IntegerChannelDataEvent,class ProtoMessageDataTemplate<class
// zq::ch::IntegerChannelDataEvent> >".
template <typename D>
struct ChannelDataClassName {
  static std::string Get() {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(D).name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(D).name());
  }
};

template <typename T>
struct ChannelDataClassName<ProtoMessageDataTemplate<T>> {
  static std::string Get() { return std::string("ProtoMessageDataTemplate<class ") + ChannelDataType<T>::kClassName + ">"; }
};

// "<Template><class T-name,class D-name>", with a blank between closing
// brackets.
template <typename T, typename D>
std::string ChannelTemplateName(const char* templateName) {
  std::string name = std::string(templateName) + "<class " + ChannelDataType<T>::kClassName + ",class " +
                     ChannelDataClassName<D>::Get();
  name += name.back() == '>' ? " >" : ">";
  return name;
}
