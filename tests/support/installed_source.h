// A test's own source in place of one the engine installs (the clock source, the
// KILL's journal writer, a flush's step observer...) while the holder lives; what was
// installed is put back when it ends.
#pragma once

namespace kovra::test {

template <typename Source>
class InstalledSource {
 public:
  InstalledSource(Source& installed, const Source& replacement) : installed_(installed), saved_(installed) {
    installed_ = replacement;
  }
  ~InstalledSource() { installed_ = saved_; }
  InstalledSource(const InstalledSource&) = delete;
  InstalledSource& operator=(const InstalledSource&) = delete;

 private:
  Source& installed_;
  const Source saved_;
};

}  // namespace kovra::test
