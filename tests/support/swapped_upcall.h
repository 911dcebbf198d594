// A test's own function in an upcall slot (engine/core/kvr_upcall.h) while the holder
// lives, to observe or steer the calls through it; what the slot held is put back when
// it ends.
#pragma once

namespace kovra::test {

template <typename Slot>
class SwappedUpcall {
 public:
  SwappedUpcall(Slot& slot, typename Slot::Function function) : slot_(slot), saved_(slot.current()) {
    slot.install(function);
  }
  ~SwappedUpcall() { slot_.install(saved_); }
  SwappedUpcall(const SwappedUpcall&) = delete;
  SwappedUpcall& operator=(const SwappedUpcall&) = delete;

 private:
  Slot& slot_;
  const typename Slot::Function saved_;
};

}  // namespace kovra::test
