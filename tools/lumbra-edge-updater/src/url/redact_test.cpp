#include "url/redact.hpp"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(RedactPassword, HidesWhatLooksLikeAPassword) {
  EXPECT_EQ(redact_password("https://u:secret@h:99999/"), "https://u@h:99999/");
  EXPECT_EQ(redact_password("https://:secret@h/"), "https://@h/");
  EXPECT_EQ(redact_password("mirror.example/fw/"), "mirror.example/fw/");
  EXPECT_EQ(redact_password("https://h/a:b@c"), "https://h/a:b@c");
}

}  // namespace
}  // namespace lumbra
