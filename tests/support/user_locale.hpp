#pragma once
// The ICU default locale set to a user's language for the scope of a test
// (the one the desktop session's LANG would give), and put back after.
#include <unicode/locid.h>

#include <string>

namespace corvane::test {

class ScopedIcuLocale {
 public:
  ScopedIcuLocale(const char* language, const char* country) : before_(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(language, country), status);
    ok_ = U_SUCCESS(status);
  }
  ~ScopedIcuLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(before_, status);
  }
  ScopedIcuLocale(const ScopedIcuLocale&) = delete;
  ScopedIcuLocale& operator=(const ScopedIcuLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  icu::Locale before_;
  bool ok_ = false;
};

}  // namespace corvane::test
