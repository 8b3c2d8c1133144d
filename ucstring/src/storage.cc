// GUserText's storage: the unit array with its exact growth, construction, assignment, appending
// and MultiCat, and the library's load-time locale. Every other file changes the array only
// through these operations or in place within the capacity.
#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>

#include "allocation.h"
#include "ucstring/user_text.h"
#include "units.h"

using ucstring_internal::AllocateUnits;
using ucstring_internal::FreeBytes;
using ucstring_internal::UnitLength;

namespace {

// When the library is loaded, the C library's locale becomes the user's, so that collation, case
// mapping and classification follow it.
struct LibraryAttach {
  LibraryAttach() { std::setlocale(LC_ALL, ""); }
} library_attach;

// A new array of capacity + 1 units holding `count` units of `source` and the NUL.
WCHAR* NewArray(const WCHAR* source, int count, int capacity) {
  WCHAR* array = AllocateUnits(static_cast<size_t>(capacity) + 1);
  if (count > 0) std::memcpy(array, source, static_cast<size_t>(count) * sizeof(WCHAR));
  array[count] = 0;
  return array;
}

int CheckedSum(int64_t total) {
  if (total > INT32_MAX) throw GMemoryException();  // no array can hold it
  return static_cast<int>(total);
}

}  // namespace

const WCHAR GUserText::kEmptyUnits[1] = {0};

GUserText::GUserText() : text_(nullptr), castBuffer_(nullptr), length_(0), capacity_(0) {
  text_ = NewArray(nullptr, 0, 0);
}

GUserText::GUserText(const char* source, int minCapacity, UINT codePage)
    : text_(nullptr), castBuffer_(nullptr), length_(0), capacity_(0) {
  BuildFromBytes(source, minCapacity, codePage);
}

GUserText::GUserText(const WCHAR* source, int minCapacity, int count)
    : text_(nullptr), castBuffer_(nullptr), length_(0), capacity_(0) {
  BuildFromUnits(source, minCapacity, count);
}

GUserText::GUserText(const GUserText& other)
    : text_(nullptr), castBuffer_(nullptr), length_(0), capacity_(0) {
  BuildFromUnits(other.GetUnicodeBuffer(), 0, other.length_);
}

GUserText::~GUserText() { FreeBuffers(); }

void GUserText::ClearTypeCastBuffer() {
  FreeBytes(castBuffer_);
  castBuffer_ = nullptr;
}

void GUserText::FreeBuffers() {
  ClearTypeCastBuffer();
  FreeBytes(text_);
  text_ = nullptr;
}

void GUserText::BecomeEmpty() {
  FreeBuffers();
  length_ = 0;
  capacity_ = 0;
}

void GUserText::TakeArray(WCHAR* array, int length, int capacity) {
  FreeBuffers();
  text_ = array;
  length_ = length;
  capacity_ = capacity;
}

// Builds into a fresh array first and only then lets the old ones go, so that a source inside this
// text stays readable; a failure leaves the object empty, as a failed constructor would.
void GUserText::BuildFromUnits(const WCHAR* source, int minCapacity, int count) {
  int length = count < 0 ? UnitLength(source) : UnitLength(source, count);
  int capacity = std::max(minCapacity, length);
  WCHAR* array;
  try {
    array = NewArray(source, length, capacity);
  } catch (const GMemoryException&) {
    BecomeEmpty();
    throw;
  }
  TakeArray(array, length, capacity);
}

void GUserText::BuildFromBytes(const char* source, int minCapacity, UINT codePage) {
  codePage = ucstring_internal::ResolvePage(codePage);
  int needed = source ? MultiByteToWideChar(codePage, MB_PRECOMPOSED, source, -1, nullptr, 0) : 0;
  int length = needed > 0 ? needed - 1 : 0;
  int capacity = std::max(minCapacity, length);
  WCHAR* array;
  try {
    array = NewArray(nullptr, 0, capacity);
  } catch (const GMemoryException&) {
    BecomeEmpty();
    throw;
  }
  if (length > 0) {
    int converted = MultiByteToWideChar(codePage, MB_PRECOMPOSED, source, -1, array, length + 1);
    length = converted > 0 ? UnitLength(array, converted - 1) : 0;
    array[length] = 0;
  }
  TakeArray(array, length, capacity);
}

void GUserText::AssignUnits(const WCHAR* source, int count) {
  if (source && source == text_ && (count < 0 || count == length_)) return;  // itself
  BuildFromUnits(source, 0, count);
}

void GUserText::AssignBytes(const char* source) {
  // A source in our own type-cast buffer must outlive the build: keep it until then.
  char* cast = castBuffer_;
  bool own = ucstring_internal::PointsInto(source, cast, cast ? std::strlen(cast) + 1 : 0);
  if (own) castBuffer_ = nullptr;
  try {
    BuildFromBytes(source, 0, CP_ACP);
  } catch (const GMemoryException&) {
    if (own) FreeBytes(cast);
    throw;
  }
  if (own) FreeBytes(cast);
}

GUserText& GUserText::operator=(const GUserText& other) {
  if (&other != this) AssignUnits(other.GetUnicodeBuffer(), other.length_);
  return *this;
}

GUserText& GUserText::operator=(const WCHAR* source) {
  AssignUnits(source, -1);
  return *this;
}

GUserText& GUserText::operator=(const char* source) {
  AssignBytes(source);
  return *this;
}

int GUserText::ReallocateToNumChars(int count) {
  int capacity = std::max(count, length_);
  WCHAR* array;
  try {
    array = NewArray(GetUnicodeBuffer(), length_, capacity);
  } catch (const GMemoryException&) {
    BecomeEmpty();
    throw;
  }
  FreeBytes(text_);
  text_ = array;
  capacity_ = capacity;
  return capacity;
}

void GUserText::AppendUnits(const WCHAR* source, int count) {
  ClearTypeCastBuffer();
  if (count <= 0) return;
  int needed = CheckedSum(int64_t{length_} + count);
  if (capacity_ < needed) {
    if (ucstring_internal::PointsInto(source, text_, (static_cast<size_t>(capacity_) + 1) * 2)) {
      // The source is this text: take its offset, which survives the move to the new array.
      size_t offset = static_cast<size_t>(source - text_);
      ReallocateToNumChars(needed);
      source = text_ + offset;
    } else {
      ReallocateToNumChars(needed);
    }
  }
  std::memmove(text_ + length_, source, static_cast<size_t>(count) * sizeof(WCHAR));
  length_ = needed;
  text_[length_] = 0;
}

GUserText& GUserText::operator+=(const GUserText& other) {
  AppendUnits(other.GetUnicodeBuffer(), other.length_);
  return *this;
}

GUserText& GUserText::operator+=(const WCHAR* source) {
  AppendUnits(source, UnitLength(source));
  return *this;
}

GUserText& GUserText::operator+=(const char* source) {
  UINT page = ucstring_internal::ResolvePage(CP_ACP);
  int needed = source ? MultiByteToWideChar(page, MB_PRECOMPOSED, source, -1, nullptr, 0) : 0;
  if (needed > 1) {
    int total = CheckedSum(int64_t{length_} + needed - 1);
    if (capacity_ < total) ReallocateToNumChars(total);
    int converted = MultiByteToWideChar(page, MB_PRECOMPOSED, source, -1, text_ + length_, needed);
    if (converted > 0) {
      length_ += UnitLength(text_ + length_, converted - 1);
    }
    text_[length_] = 0;
  }
  // Last, because the source may be this text's own type-cast buffer.
  ClearTypeCastBuffer();
  return *this;
}

namespace {

int ItemsToAppend(int count, int available) { return count <= 1 ? 1 : std::min(count, available); }

}  // namespace

GUserText& GUserText::MultiCatTexts(int count, const GUserText* const* items, int available) {
  int n = ItemsToAppend(count, available);
  int64_t total = length_;
  for (int i = 0; i < n; ++i) total += items[i] ? items[i]->length_ : 0;
  ReallocateToNumChars(CheckedSum(total));
  for (int i = 0; i < n; ++i) {
    if (items[i]) *this += *items[i];
  }
  return *this;
}

GUserText& GUserText::MultiCatNarrow(int count, const char* const* items, int available) {
  int n = ItemsToAppend(count, available);
  int64_t total = length_;
  for (int i = 0; i < n; ++i) total += items[i] ? static_cast<int64_t>(std::strlen(items[i])) : 0;
  ReallocateToNumChars(CheckedSum(total));
  for (int i = 0; i < n; ++i) {
    if (items[i]) *this += items[i];
  }
  return *this;
}

GUserText& GUserText::MultiCatWide(int count, const WCHAR* const* items, int available) {
  int n = ItemsToAppend(count, available);
  int64_t total = length_;
  for (int i = 0; i < n; ++i) total += UnitLength(items[i]);
  ReallocateToNumChars(CheckedSum(total));
  for (int i = 0; i < n; ++i) {
    if (items[i]) *this += items[i];
  }
  return *this;
}
