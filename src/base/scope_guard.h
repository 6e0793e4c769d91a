// Runs a function when the scope ends, however it ends: for clean-up that has no owner type of
// its own.
#pragma once

#include <utility>

namespace varnel {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_)
      f_();
  }
  // The clean-up is no longer wanted.
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace varnel
