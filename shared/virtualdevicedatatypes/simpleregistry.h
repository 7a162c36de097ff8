#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Name-keyed table of configuration objects. The registry lends pointers and
// owns nothing: a replaced or removed object stays valid for whoever holds it.
template <class Key, class T>
class SimpleRegistry {
 public:
  SimpleRegistry() = default;
  // Copies share the registered objects. No move: a moved registry is copied.
  SimpleRegistry(const SimpleRegistry& other) : entries_(other.entries_) {}
  SimpleRegistry& operator=(const SimpleRegistry& other) {
    entries_ = other.entries_;
    return *this;
  }
  virtual ~SimpleRegistry() = default;

  // Stores value under name; returns the object stored there before, or null.
  T* Register(const Key& name, T* value) {
    T* previous = nullptr;
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      if (KeepExisting(it->second, value)) return nullptr;
      previous = it->second;
      entries_.erase(it);
    }
    entries_.emplace(name, value);
    OnRegistered(value);
    return previous;
  }

  T* Find(const Key& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
  }

  // In the table's own order, which carries no meaning.
  std::vector<T*> GetAll() const {
    std::vector<T*> all;
    all.reserve(entries_.size());
    for (const auto& entry : entries_) all.push_back(entry.second);
    return all;
  }

  T* Remove(const Key& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return nullptr;
    T* value = it->second;
    entries_.erase(it);
    return value;
  }

 protected:
  // True refuses a redefinition and keeps the existing entry.
  virtual bool KeepExisting(const T* /*existing*/, const T* /*incoming*/) { return false; }
  virtual void OnRegistered(T* /*value*/) {}

 private:
  std::unordered_map<Key, T*> entries_;
};

// Configuration objects are made on the heap and live until the process ends
// (registries and their copies lend them out freely). The pool keeps them
// reachable so leak checkers do not count them.
inline void RetainUntilExit(const void* object) {
  static std::mutex* mutex = new std::mutex;
  static std::vector<const void*>* pool = new std::vector<const void*>;
  std::lock_guard<std::mutex> lock(*mutex);
  pool->push_back(object);
}

template <class T>
T* NewRegistryObject() {
  T* object = new T();
  RetainUntilExit(object);
  return object;
}
