// A table of at most a fixed number of entries keyed by 64-bit hashes, where
// the entry touched least recently makes room for a new one. Used for the
// per-client counters that no client may make grow.
//
// Contract: not thread-safe; the owner locks. Entry needs a member
// `std::list<uint64_t>::iterator in_order`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

namespace vh::util {

// The entry of `key` in `table`, whose `order` lists keys most recently
// touched first; a new one past `max` entries drops the least recently
// touched. Returns the entry and whether it is new (value-initialised).
template <class Entry>
std::pair<Entry&, bool> Touch(std::unordered_map<uint64_t, Entry>& table,
                              std::list<uint64_t>& order, uint64_t key, size_t max) {
  auto [it, added] = table.try_emplace(key);
  if (added) {
    if (table.size() > max) {
      table.erase(order.back());
      order.pop_back();
    }
    order.push_front(key);
    it->second.in_order = order.begin();
  } else {
    order.splice(order.begin(), order, it->second.in_order);
  }
  return {it->second, added};
}

}  // namespace vh::util
