// profile/internal/chunked_list.h
//
// Internal to korvel (target korvel_internal, not installed). A list that
// grows in chunks: what a group keeps per sample (durations, intervals,
// calibration cycles) while a pass adds to many groups at once.
#ifndef KORVEL_PROFILE_INTERNAL_CHUNKED_LIST_H_
#define KORVEL_PROFILE_INTERNAL_CHUNKED_LIST_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvel_profile::internal {

// A list of values that grows by chunks of kFirstChunk values, doubling up to
// kLastChunk. A vector that doubles copies its values at each step and, past
// a few hundred KB, gets fresh pages from the system each time, which for a
// pass over millions of samples costs more than the pass; here nothing is
// copied, a chunk is at most kLastChunk values, and clear() keeps the chunks
// for the next group to reuse. Read it back with for_each_chunk or copy_to.
template <typename T>
class ChunkedList {
 public:
  static constexpr std::uint32_t kFirstChunk = 8;
  static constexpr std::uint32_t kLastChunk = 4096;

  [[gnu::always_inline]] void push_back(T value) {
    if (fill_ == capacity_) next_chunk();
    tail_[fill_++] = value;
    ++size_;
  }

  // Pushes `count` values in order, a chunk's worth at a time.
  void append(const T* values, std::size_t count) {
    while (count > 0) {
      if (fill_ == capacity_) next_chunk();
      const auto step = static_cast<std::uint32_t>(std::min<std::size_t>(count, capacity_ - fill_));
      std::copy_n(values, step, tail_ + fill_);
      fill_ += step;
      size_ += step;
      values += step;
      count -= step;
    }
  }

  // The value pushed last; the list must not be empty.
  T& back() noexcept { return tail_[fill_ - 1]; }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  // Empties the list and keeps its chunks.
  void clear() noexcept {
    used_ = 0;
    tail_ = nullptr;
    fill_ = capacity_ = 0;
    size_ = 0;
  }

  // Empties the list and gives its chunks back, for a list that has served.
  void release() noexcept {
    clear();
    std::vector<std::unique_ptr<T[]>>().swap(chunks_);
  }

  // Calls visit(values, count) for each chunk in use, in the order pushed.
  template <typename Visit>
  void for_each_chunk(Visit&& visit) const {
    std::uint32_t capacity = kFirstChunk;
    for (std::size_t i = 0; i < used_; ++i) {
      visit(static_cast<const T*>(chunks_[i].get()), i + 1 == used_ ? fill_ : capacity);
      capacity = std::min(capacity * 2, kLastChunk);
    }
  }

  // Replaces `out`'s contents with the values, in the order pushed.
  void copy_to(std::vector<T>& out) const {
    out.clear();
    out.reserve(size_);
    for_each_chunk([&](const T* values, std::uint32_t count) { out.insert(out.end(), values, values + count); });
  }

 private:
  [[gnu::noinline]] void next_chunk() {
    capacity_ = capacity_ == 0 ? kFirstChunk : std::min(capacity_ * 2, kLastChunk);
    if (used_ == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<T[]>(capacity_));
    tail_ = chunks_[used_++].get();
    fill_ = 0;
  }

  std::vector<std::unique_ptr<T[]>> chunks_;  // chunk i holds min(kFirstChunk << i, kLastChunk) values
  std::size_t used_ = 0;                      // chunks in use
  T* tail_ = nullptr;                         // the last chunk in use
  std::uint32_t fill_ = 0;                    // values in the last chunk
  std::uint32_t capacity_ = 0;                // of the last chunk
  std::size_t size_ = 0;
};

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_CHUNKED_LIST_H_
