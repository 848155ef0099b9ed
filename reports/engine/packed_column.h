// Columns of numbers packed in as few whole bytes each as their largest value needs: most of a
// store's columns number a few dozen distinct values and take one byte a row, not four. A
// column starts at one byte and widens (rewriting what it holds) when a larger value comes, so
// it is built in one pass without knowing its values before. A read is one unaligned load, a
// mask and no branch.
#pragma once
#include <cstdint>
#include <cstring>

#include "reports/engine/huge_pages.h"

namespace vantelor {

// Unsigned values of up to 64 bits.
class PackedColumn {
 public:
  uint64_t get(size_t i) const {
    uint64_t v;
    std::memcpy(&v, bytes_.data() + i * width_, sizeof v);  // the padding keeps the load inside
    return v & mask_;
  }
  void push_back(uint64_t v) {
    if (v > mask_) widen(v);
    const size_t at = size_ * width_;
    if (bytes_.size() < at + width_ + kPadding) bytes_.resize(at + width_ + kPadding);
    std::memcpy(bytes_.data() + at, &v, sizeof v);  // the bytes past width_ are padding, left zero
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  unsigned width() const { return width_; }
  void reserve(size_t n) { bytes_.reserve(n * width_ + kPadding); }
  void shrink_to_fit() { bytes_.shrink_to_fit(); }
  size_t capacity_bytes() const { return bytes_.capacity(); }

 private:
  static constexpr size_t kPadding = sizeof(uint64_t);

  void widen(uint64_t v) {
    unsigned w = width_;
    while (w < 8 && (v >> (8 * w)) != 0) ++w;
    Column<uint8_t> wider;
    wider.reserve((bytes_.capacity() - kPadding) / width_ * w + kPadding);
    wider.resize(size_ * w + kPadding, 0);
    for (size_t i = 0; i < size_; ++i) {
      const uint64_t old = get(i);
      std::memcpy(wider.data() + i * w, &old, w);
    }
    bytes_ = std::move(wider);
    width_ = w;
    mask_ = w == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * w)) - 1;
  }

  Column<uint8_t> bytes_ = Column<uint8_t>(kPadding, 0);
  size_t size_ = 0;
  unsigned width_ = 1;
  uint64_t mask_ = 0xFF;
};

// Numbers of distinct values, or UINT32_MAX for a null: held as the number plus
// one, so that a null is zero and the narrowest width holds the most values.
class NumberColumn {
 public:
  uint32_t operator[](size_t i) const { return static_cast<uint32_t>(packed_.get(i)) - 1u; }
  void push_back(uint32_t no) { packed_.push_back(static_cast<uint32_t>(no + 1u)); }
  uint32_t front() const { return (*this)[0]; }
  uint32_t back() const { return (*this)[size() - 1]; }
  size_t size() const { return packed_.size(); }
  bool empty() const { return packed_.empty(); }
  unsigned width() const { return packed_.width(); }
  void reserve(size_t n) { packed_.reserve(n); }
  void shrink_to_fit() { packed_.shrink_to_fit(); }
  size_t capacity_bytes() const { return packed_.capacity_bytes(); }

 private:
  PackedColumn packed_;
};

// Signed 64-bit values (row ids): small non-negative ones take few bytes, any other eight.
class IdColumn {
 public:
  int64_t operator[](size_t i) const { return static_cast<int64_t>(packed_.get(i)); }
  void push_back(int64_t v) { packed_.push_back(static_cast<uint64_t>(v)); }
  size_t size() const { return packed_.size(); }
  unsigned width() const { return packed_.width(); }
  void reserve(size_t n) { packed_.reserve(n); }
  void shrink_to_fit() { packed_.shrink_to_fit(); }
  size_t capacity_bytes() const { return packed_.capacity_bytes(); }

 private:
  PackedColumn packed_;
};

}  // namespace vantelor
