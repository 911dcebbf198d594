// Base64 decoding of uploaded parts ("base64" content-transfer encoding).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kovra {

class EMimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes `text`: characters outside the alphabet (line breaks, blanks, stray "=") are
// dropped. The last `pad_count` bytes of the result are the zero bytes that the final
// "=" stood for; a caller that wants the exact data drops them. Raises EMimeError
// "Invalid Mime Code" for a second-to-last "=" before a last character that is not "=",
// and for a final group of 1 to 3 characters.
std::string MIMEDeCode(std::string_view text, int& pad_count);

}  // namespace kovra
