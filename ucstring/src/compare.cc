// GUserText's comparisons: the C library's locale collation (wcscoll) on the texts as code points,
// and the case-insensitive form on both lower-cased first.
#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "code_points.h"
#include "ucstring/user_text.h"

using ucstring_internal::CodePointText;

namespace {

int CollatePrefixes(const GUserText& a, const GUserText& b, int count, bool ignoreCase) {
  int na = std::min(count, a.GetLength());
  int nb = std::min(count, b.GetLength());
  const WCHAR* ua = a.GetUnicodeBuffer();
  const WCHAR* ub = b.GetUnicodeBuffer();
  // Identical units collate equal in every locale; skip the conversion for them.
  if (na == nb && std::equal(ua, ua + na, ub)) return 0;
  wint_t (*map)(wint_t) = nullptr;
  if (ignoreCase) map = [](wint_t c) { return std::towlower(c); };
  CodePointText left(ua, na, map);
  CodePointText right(ub, nb, map);
  return std::wcscoll(left.c_str(), right.c_str());
}

}  // namespace

int Collate(const GUserText& a, const GUserText& b) {
  return CollatePrefixes(a, b, std::max(a.GetLength(), b.GetLength()), false);
}

int Collate(const GUserText& a, const GUserText& b, int count) {
  return count < 0 ? 0 : CollatePrefixes(a, b, count, false);
}

int CollateNoCase(const GUserText& a, const GUserText& b, int count) {
  return count < 0 ? 0 : CollatePrefixes(a, b, count, true);
}

int operator==(const GUserText& left, const GUserText& right) { return Collate(left, right) == 0; }
int operator!=(const GUserText& left, const GUserText& right) { return Collate(left, right) != 0; }
int operator<(const GUserText& left, const GUserText& right) { return Collate(left, right) < 0; }
int operator<=(const GUserText& left, const GUserText& right) { return Collate(left, right) <= 0; }
int operator>(const GUserText& left, const GUserText& right) { return Collate(left, right) > 0; }
int operator>=(const GUserText& left, const GUserText& right) { return Collate(left, right) >= 0; }
