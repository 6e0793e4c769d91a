// Shared by the Windows implementations only: UTF-16 conversion and a handle owner.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/text.h"

namespace varnel::sys {

inline std::wstring widen(std::string_view utf8) {
  const auto u16 = utf8_to_utf16(utf8);
  return std::wstring(u16.begin(), u16.end());
}

inline std::string narrow(std::wstring_view wide) {
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

// Appends one argument to a command line so that the program gets it back as it was
// (child_win.cpp).
void append_command_arg(std::wstring& line, std::wstring_view arg);

// Owns a kernel handle; both null and INVALID_HANDLE_VALUE mean "none".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this)
      CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace varnel::sys
