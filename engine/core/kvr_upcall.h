// A call from a lower layer into a higher one. The layer that makes the call declares the
// slot, one named object per call, with an honest minimal behaviour; the program that
// owns the higher layer installs the real function once at its start (the engine installs
// the runtime's, a daemon installs none). Every slot is listed (upcall_slots), so that the
// tests can name the slots still at their minimal behaviour and nothing silently stays a
// no-op.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace kovra {

class UpcallSlot;

// Every slot of the process, in the order they were made.
inline std::vector<const UpcallSlot*>& upcall_slots() {
  static std::vector<const UpcallSlot*> all;
  return all;
}

class UpcallSlot {
 public:
  const char* name() const { return name_; }
  virtual bool installed() const = 0;

 protected:
  explicit UpcallSlot(const char* name);
  ~UpcallSlot() = default;

 private:
  const char* name_;
};

template <typename Signature>
class Upcall;

template <typename Result, typename... Args>
class Upcall<Result(Args...)> final : public UpcallSlot {
 public:
  using Function = Result (*)(Args...);

  Upcall(const char* name, Function minimal) : UpcallSlot(name), minimal_(minimal), current_(minimal) {}
  Upcall(const Upcall&) = delete;
  Upcall& operator=(const Upcall&) = delete;

  Result operator()(Args... args) const { return current_.load(std::memory_order_relaxed)(args...); }

  // The owner's function; installing it again is harmless.
  void install(Function real) { current_.store(real, std::memory_order_relaxed); }
  bool installed() const override { return current_.load(std::memory_order_relaxed) != minimal_; }

  // What is in the slot now, so that a test can put in an observer and restore it.
  Function current() const { return current_.load(std::memory_order_relaxed); }

 private:
  const Function minimal_;
  std::atomic<Function> current_;
};

}  // namespace kovra
