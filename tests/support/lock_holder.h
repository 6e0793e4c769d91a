// Another process holding one of our named locks: child_helper takes the lock as the program does
// and keeps it for 60 s, or until it is ended.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sys/child.h"
#include "sys/process.h"

namespace varnel::test {

// The helper once it says it holds the lock; none (with a test failure) if it never does. On
// POSIX the lock files live in $XDG_RUNTIME_DIR, which both sides must agree on: the helper gets
// `env`, or ours.
inline std::optional<sys::Child> hold_lock_in_child(
    const std::string& name,
    std::optional<sys::Environment> env = std::nullopt) {
  const auto self = sys::current_executable_path();
  EXPECT_TRUE(self);
  if (!self)
    return std::nullopt;
  sys::ChildOptions options;
  options.program = self->parent_path() / ("child_helper" + self->extension().string());
  options.args = {"lock", name, "60000"};
  options.env = std::move(env);
  auto child = sys::Child::spawn(options);
  EXPECT_TRUE(child) << child.error().to_string();
  if (!child)
    return std::nullopt;
  std::string said;
  char buffer[64];
  while (said.find('\n') == std::string::npos) {
    auto got = child->out().read(buffer, sizeof buffer);
    if (!got || *got == 0)
      break;
    said.append(buffer, *got);
  }
  EXPECT_EQ(said, "locked\n") << "the helper ended without taking the lock";
  if (said != "locked\n")
    return std::nullopt;
  return std::move(*child);
}

}  // namespace varnel::test
