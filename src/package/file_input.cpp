// Reading files and standard input into padded buffers.
#include "package/internal/file_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <simdjson.h>

#include "korvel/package/packed_profile.h"

namespace korvel_package::internal {

namespace {

// Buffers from 2 MiB up are mappings of their own, in huge pages: a read
// window of a few MiB would otherwise fault in a thousand small pages.
constexpr std::size_t kMappedBytes = std::size_t{2} << 20;

// Rounds up to a whole number of 2 MiB pages, so 3 MiB becomes 4 MiB and exactly 2 MiB stays 2
// MiB; allocate and release both use it so that they map and unmap the same length.
std::size_t mapped_bytes(std::size_t bytes) { return (bytes + kMappedBytes - 1) / kMappedBytes * kMappedBytes; }

// Below 2 MiB the memory comes from malloc, otherwise from an anonymous mapping; either way a
// failure returns nullptr. The madvise result is ignored, since huge pages are only a speed hint.
char* allocate(std::size_t bytes) {
  if (bytes < kMappedBytes) return static_cast<char*>(std::malloc(bytes));
  void* p = ::mmap(nullptr, mapped_bytes(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  (void)::madvise(p, mapped_bytes(bytes), MADV_HUGEPAGE);
#endif
  return static_cast<char*>(p);
}

// `bytes` must be the count that was given to allocate, or release would pick the wrong path or
// unmap the wrong length.
void release(char* p, std::size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kMappedBytes) {
    std::free(p);
  } else {
    ::munmap(p, mapped_bytes(bytes));
  }
}

std::string errno_text(int error) { return std::strerror(error); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads everything from `fd`; `size_hint` is the expected size (0 if
// unknown). Stops early, keeping what it has, once the first byte that is not
// space is known not to open an object and 64 bytes after it are in: the
// parse then fails on those bytes as it would on the whole.
Status read_all(int fd, std::size_t size_hint, std::size_t max_bytes, PaddedBuffer& buffer) {
  // With a known size, a buffer of size_hint + 1 leaves one spare byte after the whole file, so
  // the next read returns 0 without growing the buffer first.
  std::size_t want = size_hint + 1;  // one more byte, to see the end without a second pass
  // Unknown or small inputs start at 64 KiB.
  if (want < (std::size_t{1} << 16)) want = std::size_t{1} << 16;
  if (!buffer.reserve(want + simdjson::SIMDJSON_PADDING)) return Status::failure("not enough memory to read the file");
  std::size_t first = 0;  // bytes before it are known to be space
  for (;;) {
    // The buffer grows only when the space before the padding is full, doubling each time: 65536 +
    // 64 bytes becomes 131200.
    if (buffer.size + simdjson::SIMDJSON_PADDING == buffer.capacity()) {
      const std::size_t grown = buffer.capacity() * 2;
      if (!buffer.reserve(grown)) return Status::failure("not enough memory to read the file");
    }
    // The read never writes into the padding.
    const std::size_t room = buffer.capacity() - simdjson::SIMDJSON_PADDING - buffer.size;
    const ssize_t got = ::read(fd, buffer.data() + buffer.size, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::failure("cannot read: " + errno_text(errno));
    }
    if (got == 0) break;
    buffer.size += static_cast<std::size_t>(got);
    while (first < buffer.size && is_space(buffer.data()[first])) ++first;
    // A file that looks packed is read on even when it does not start with '{'.
    if (first < buffer.size && buffer.data()[first] != '{' && buffer.size - first > 64 &&
        !looks_packed({buffer.data(), buffer.size})) {
      break;
    }
    // The limit is checked only after a read, so the buffer can hold up to one read past max_bytes
    // before this fails; regular files pass the largest size_t.
    if (buffer.size > max_bytes) {
      return Status::failure("more than " + std::to_string(max_bytes) +
                             " bytes from a pipe or device, which is read whole into memory; give the path of a "
                             "regular file instead");
    }
  }
  // Everything from size to the end of the capacity is zeroed, not just SIMDJSON_PADDING bytes.
  buffer.zero_padding();
  return Status::success();
}

}  // namespace

// capacity_ is the count last passed to allocate, as release needs.
PaddedBuffer::~PaddedBuffer() { release(data_, capacity_); }

// Grows to exactly `bytes`. Only the first `size` bytes survive the move, and released_ resets
// because the new memory has no pages handed back.
bool PaddedBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return true;
  char* grown = allocate(bytes);
  if (grown == nullptr) return false;
  if (size != 0) std::memcpy(grown, data_, size);
  release(data_, capacity_);
  data_ = grown;
  capacity_ = bytes;
  released_ = 0;
  return true;
}

void PaddedBuffer::zero_padding() { std::memset(data_ + size, 0, capacity_ - size); }

// Only whole 2 MiB pages between the end of what was released before and `end` are given back,
// since a mapping need not start on a huge page. For example, with the mapping starting on a
// boundary, released_ 0 and end 5 MiB, the first 4 MiB go and released_ becomes 4 MiB; a later end
// of 5.5 MiB releases nothing.
void PaddedBuffer::release_front(std::size_t end) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (capacity_ < kMappedBytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data_);
  const std::uintptr_t from = (begin + released_ + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (begin + end) & ~(kHugePage - 1);
  if (to <= from) return;
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  released_ = to - begin;
}

bool copy_to_buffer(std::string_view json, PaddedBuffer& buffer) {
  // On failure the buffer is left as it was.
  if (!buffer.reserve(json.size() + simdjson::SIMDJSON_PADDING)) return false;
  if (!json.empty()) std::memcpy(buffer.data(), json.data(), json.size());
  buffer.size = json.size();
  buffer.zero_padding();
  return true;
}

std::string source_of(const std::string& path) { return path == "-" ? std::string("<stdin>") : path; }

// Standard input is never closed.
InputFile::~InputFile() {
  if (owned) ::close(fd);
}

Status open_input(const std::string& path, std::string_view noun, InputFile& file) {
  const bool from_stdin = path == "-";
  const std::string source = source_of(path);
  int fd = STDIN_FILENO;
  if (!from_stdin) {
    // The open is retried when a signal interrupts it.
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Status::failure(source + ": cannot open: " + errno_text(errno));
  }
  // fd and owned are set before the checks, so a directory is still closed by the destructor.
  file.fd = fd;
  file.owned = !from_stdin;
  struct stat info {};
  // If fstat fails, the input stays non-regular and is read as a stream with a cap.
  if (::fstat(fd, &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Status::failure(source + ": is a directory, expected a " + std::string(noun) + " file");
    if (S_ISREG(info.st_mode)) {
      file.regular = true;
      file.size = static_cast<std::size_t>(info.st_size);
    }
  }
  return Status::success();
}

Status read_input(const InputFile& file, const std::string& path, std::string_view noun, PaddedBuffer& buffer,
                  std::size_t max_stream_bytes) {
  const std::string source = source_of(path);
  const std::size_t max_bytes = file.regular ? static_cast<std::size_t>(-1) : max_stream_bytes;
  if (Status read = read_all(file.fd, file.size, max_bytes, buffer); !read.ok()) return Status::failure(source + ": " + read.error);
  // An input of zero bytes is an error, not an empty document.
  if (buffer.size == 0) return Status::failure(source + ": the file is empty, expected a JSON " + std::string(noun));
  return Status::success();
}

Status read_input(const std::string& path, std::string_view noun, PaddedBuffer& buffer) {
  // The file is closed when this InputFile goes out of scope after the read.
  InputFile file;
  if (Status opened = open_input(path, noun, file); !opened.ok()) return opened;
  return read_input(file, path, noun, buffer);
}

}  // namespace korvel_package::internal
