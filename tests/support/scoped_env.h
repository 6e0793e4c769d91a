// Sets one variable of this process's environment for the lifetime of the object and restores it
// afterwards. Children inherit our environment, so this is how tests hand them settings. Not
// thread-safe: use it only while no other thread reads the environment.
#pragma once

#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "base/text.h"
#else
#include <stdlib.h>
#endif

#include "sys/env.h"

namespace varnel::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), saved_(sys::get_env(name_)) {
    set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(saved_); }

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // The Win32 block, not the C runtime's copy: children are started from that block.
    const std::u16string name = utf8_to_utf16(name_);
    const std::u16string text = value ? utf8_to_utf16(*value) : std::u16string();
    SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(name.c_str()),
                            value ? reinterpret_cast<const wchar_t*>(text.c_str()) : nullptr);
#else
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace varnel::test
