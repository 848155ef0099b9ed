// TextIndex: numbers distinct texts 0, 1, 2, ... in order of first sight. One open-addressing
// array of (hash, number) and one buffer holding the texts: several times faster than a
// node-based map for the hundreds of thousands of lookups a report makes per request.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reports/engine/huge_pages.h"

namespace vantelor {

class TextIndex {
 public:
  explicit TextIndex(size_t expected = 0) { rehash(std::bit_ceil(std::max<size_t>(16, expected * 2))); }

  // The number of key, adding it when new (then added is set).
  uint32_t add(std::string_view key, bool* added = nullptr) {
    if (slots_.empty()) throw std::logic_error("TextIndex: add after its lookup was dropped");
    uint64_t h = hash(key);
    size_t i = slot_of(key, h);
    if (slots_[i].hash != 0) {
      if (added) *added = false;
      return slots_[i].no;
    }
    if ((offsets_.size() + 1) * 2 > slots_.size()) {
      rehash(slots_.size() * 2);
      i = slot_of(key, h);
    }
    if (text_.size() + key.size() > UINT32_MAX || offsets_.size() >= UINT32_MAX - 1)
      throw std::length_error("TextIndex: more text than 32-bit offsets hold");
    uint32_t no = static_cast<uint32_t>(offsets_.size());
    offsets_.push_back(Span{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(key.size())});
    text_.insert(text_.end(), key.begin(), key.end());
    slots_[i] = Slot{h, no};
    if (added) *added = true;
    return no;
  }

  // The number of key, or nothing when it was never added.
  std::optional<uint32_t> find(std::string_view key) const {
    if (slots_.empty()) throw std::logic_error("TextIndex: find after its lookup was dropped");
    size_t i = slot_of(key, hash(key));
    if (slots_[i].hash == 0) return std::nullopt;
    return slots_[i].no;
  }

  // Frees the lookup by text (most of the memory of many distinct texts), keeping the texts by
  // number: for an index that is only read by number from then on.
  void drop_lookup() {
    slots_ = Column<Slot>();
    offsets_.shrink_to_fit();
    text_.shrink_to_fit();
  }

  // Makes the lookup by text again, after drop_lookup.
  void restore_lookup() {
    if (!slots_.empty()) return;
    slots_.assign(std::bit_ceil(std::max<size_t>(16, offsets_.size() * 2)), Slot{});
    const size_t mask = slots_.size() - 1;
    for (uint32_t no = 0; no < offsets_.size(); ++no) {
      const uint64_t h = hash(text(no));
      for (size_t i = h & mask;; i = (i + 1) & mask)
        if (slots_[i].hash == 0) {
          slots_[i] = Slot{h, no};
          break;
        }
    }
  }

  size_t size() const { return offsets_.size(); }
  size_t bytes() const {
    return slots_.capacity() * sizeof(Slot) + offsets_.capacity() * sizeof(Span) + text_.capacity();
  }
  // The text of a number (valid until the next add).
  std::string_view text(uint32_t no) const {
    return std::string_view(text_.data() + offsets_[no].off, offsets_[no].len);
  }

 private:
  struct Slot {
    uint64_t hash = 0;  // 0 marks an empty slot
    uint32_t no = 0;
  };
  struct Span {
    uint32_t off, len;
  };
  // Short keys (most of a store's texts) hash from two overlapping loads; longer ones fully.
  static uint64_t hash(std::string_view key) {
    const size_t n = key.size();
    if (n > 16) return std::hash<std::string_view>{}(key) | 1;
    uint64_t a = 0, b = 0;
    if (n >= 8) {
      std::memcpy(&a, key.data(), 8);
      std::memcpy(&b, key.data() + n - 8, 8);
    } else {
      for (size_t i = 0; i < n; ++i) a |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
    }
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (n * 0x165667B19E3779F9ull);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 29;
    return h | 1;
  }
  // The slot holding key, or the empty slot where it would go.
  size_t slot_of(std::string_view key, uint64_t h) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.hash == 0 || (s.hash == h && text(s.no) == key)) return i;
    }
  }
  void rehash(size_t n) {
    Column<Slot> old = std::move(slots_);
    slots_.assign(n, Slot{});
    for (const Slot& s : old)
      if (s.hash != 0)
        for (size_t i = s.hash & (n - 1);; i = (i + 1) & (n - 1))
          if (slots_[i].hash == 0) {
            slots_[i] = s;
            break;
          }
  }

  Column<Slot> slots_;
  Column<Span> offsets_;
  Column<char> text_;
};

// NumberIndex: numbers distinct 64-bit values 0, 1, 2, ... in order of first sight.
class NumberIndex {
 public:
  NumberIndex() : slots_(16) {}
  // The number of key, adding it when new (then added is set).
  uint32_t add(uint64_t key, bool* added) {
    size_t i = slot_of(key);
    if (slots_[i].used) {
      *added = false;
      return slots_[i].no;
    }
    if ((static_cast<size_t>(count_) + 1) * 2 > slots_.size()) {
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(old.size() * 2, Slot{});
      for (const Slot& s : old)
        if (s.used) slots_[slot_of(s.key)] = s;
      i = slot_of(key);
    }
    slots_[i] = Slot{key, count_, true};
    *added = true;
    return count_++;
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t no = 0;
    bool used = false;
  };
  size_t slot_of(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    for (size_t i = static_cast<size_t>(h ^ (h >> 29)) & mask;; i = (i + 1) & mask)
      if (!slots_[i].used || slots_[i].key == key) return i;
  }
  std::vector<Slot> slots_;
  uint32_t count_ = 0;
};

// TextMemo: numbers by text for the few distinct texts of a column (genders, cameras, sites),
// as a memo in front of a slower lookup: a fixed open-addressing table hashed from a few loads
// and compared inline, several times cheaper per row than TextIndex. It keeps views, not
// copies. Once half full it adds nothing more; texts not in it then take the caller's slow
// path each time, which stays correct.
class TextMemo {
 public:
  TextMemo() : slots_(kSlots) {}

  std::optional<uint32_t> find(std::string_view s) const {
    for (size_t i = hash(s);; i = (i + 1) & (kSlots - 1)) {
      const Slot& slot = slots_[i];
      if (!slot.used) return std::nullopt;
      if (equal(slot.text, s)) return slot.value;
    }
  }
  // s must outlive the memo (a view into the Selection's rows).
  void put(std::string_view s, uint32_t value) {
    if (used_ * 2 >= kSlots || find(s)) return;
    size_t i = hash(s);
    while (slots_[i].used) i = (i + 1) & (kSlots - 1);
    slots_[i] = Slot{s, value, true};
    ++used_;
  }

 private:
  static constexpr size_t kSlots = 1024;
  struct Slot {
    std::string_view text;
    uint32_t value = 0;
    bool used = false;
  };

  // The first and the last eight bytes (or all of a shorter text), read without a library call.
  static void ends(std::string_view s, uint64_t& a, uint64_t& b) {
    a = b = 0;
    if (s.size() >= 8) {
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + s.size() - 8, 8);
    } else {
      for (size_t i = 0; i < s.size(); ++i) a |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
    }
  }
  static size_t hash(std::string_view s) {
    uint64_t a, b;
    ends(s, a, b);
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (s.size() * 0x165667B19E3779F9ull);
    return static_cast<size_t>(h ^ (h >> 31)) & (kSlots - 1);
  }
  static bool equal(std::string_view x, std::string_view y) {
    if (x.size() != y.size()) return false;
    if (x.size() > 16) return x == y;
    uint64_t xa, xb, ya, yb;
    ends(x, xa, xb);
    ends(y, ya, yb);
    return xa == ya && xb == yb;
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace vantelor
