/*
 * Pins the wording of platform error texts: the system's message for a known code, "LastError="
 * and the number otherwise, and for a file that cannot be created because its folder is missing, a
 * text naming that folder.
 */
#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace kovra {
namespace {

TEST(ErrorText, SystemTextOrCode) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {99999, "LastError=99999"},
      {-5, "LastError=-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform_error_text(c.code), c.text) << c.code;
}

TEST(ErrorText, AFileMadeWhenMissingNamesTheFolderThatIsNot) {
  EXPECT_EQ(platform_create_error_text("/no/such/kovra.log", ENOENT), "its folder /no/such/ does not exist");
  EXPECT_EQ(platform_create_error_text("/no/such/kovra.log", EACCES), "Permission denied");
}

}  // namespace
}  // namespace kovra
