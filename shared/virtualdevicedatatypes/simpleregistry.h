#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Name-keyed table of configuration objects. Registries share their
// objects: copies of a registry hold the same ones, and an object lives as
// long as some registry holds it or a caller keeps the handle that Register
// or Remove gave back, so what a request made and nothing keeps is freed.
// Find and GetAll lend plain pointers, valid while the entry stays (or the
// caller holds a handle).
template <class Key, class T>
class SimpleRegistry {
 public:
  using Handle = std::shared_ptr<T>;

  SimpleRegistry() = default;
  // Copies share the registered objects. No move: a moved registry is copied.
  SimpleRegistry(const SimpleRegistry& other) : entries_(other.entries_) {}
  SimpleRegistry& operator=(const SimpleRegistry& other) {
    entries_ = other.entries_;
    return *this;
  }
  virtual ~SimpleRegistry() = default;

  // Stores value under name; returns the object stored there before (kept
  // alive by the handle), or null.
  Handle Register(const Key& name, Handle value) {
    Handle previous;
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      if (KeepExisting(it->second.get(), value.get())) return nullptr;
      previous = std::move(it->second);
      entries_.erase(it);
    }
    T* stored = value.get();
    entries_.emplace(name, std::move(value));
    OnRegistered(stored);
    return previous;
  }

  T* Find(const Key& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second.get();
  }
  // The stored object with a share of its ownership, for another registry.
  Handle FindShared(const Key& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
  }

  // In the table's own order, which carries no meaning.
  std::vector<T*> GetAll() const {
    std::vector<T*> all;
    all.reserve(entries_.size());
    for (const auto& entry : entries_) all.push_back(entry.second.get());
    return all;
  }

  Handle Remove(const Key& name) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return nullptr;
    Handle value = std::move(it->second);
    entries_.erase(it);
    return value;
  }

 protected:
  // True refuses a redefinition and keeps the existing entry.
  virtual bool KeepExisting(const T* /*existing*/, const T* /*incoming*/) { return false; }
  virtual void OnRegistered(T* /*value*/) {}

 private:
  std::unordered_map<Key, Handle> entries_;
};

// A new configuration object for a registry.
template <class T>
std::shared_ptr<T> NewRegistryObject() {
  return std::make_shared<T>();
}
