#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace oxel {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// A bounded map from text keys to values that each expire after their own
// lifetime. When full, the entry used least recently makes room. Safe to
// share between threads; values are handed out as copies.
template <class Value>
class ExpiringCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ExpiringCache(std::size_t capacity, SteadyClock now) : capacity_(capacity), now_(std::move(now)) {}

  std::optional<Value> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    auto entry = found->second;
    if (now_() >= entry->expires) {
      entries_.erase(entry);
      index_.erase(found);
      return std::nullopt;
    }
    entries_.splice(entries_.begin(), entries_, entry);
    return entry->value;
  }

  void put(const std::string& key, Value value, std::chrono::steady_clock::duration lifetime) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    TimePoint expires = now_() + lifetime;
    if (auto found = index_.find(key); found != index_.end()) {
      found->second->value = std::move(value);
      found->second->expires = expires;
      entries_.splice(entries_.begin(), entries_, found->second);
      return;
    }
    if (entries_.size() >= capacity_) {
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
    entries_.push_front(Entry{key, std::move(value), expires});
    index_.emplace(key, entries_.begin());
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string key;
    Value value;
    TimePoint expires;
  };

  std::size_t capacity_;
  SteadyClock now_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace oxel
