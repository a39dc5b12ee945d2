/*
 * Implements the ordered dictionary and the tagged value that hold a property list in memory. A
 * dictionary is a plain vector searched from the front, which keeps entry order at the price of
 * linear lookup. Its insert and set keep keys unique, while code that appends through entries()
 * has to call has_duplicate_key afterwards. A value is a variant whose index is cast straight to
 * Kind, so the two lists in the header must stay in the same order.
 */
#include "engine/core/plist/value.hpp"

#include <bit>
#include <unordered_set>

namespace tarnik::core::plist {

// Defined here because DictEntry is still incomplete inside the class: it holds a Value, which in
// turn holds a Dictionary.
Dictionary::Dictionary() = default;
Dictionary::~Dictionary() = default;
Dictionary::Dictionary(const Dictionary&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;

// The returned pointer goes into the entry vector, so adding an entry may invalidate it.
const Value* Dictionary::find(std::string_view key) const {
  for (const auto& entry : entries_)
    if (entry.key == key) return &entry.value;
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& entry : entries_)
    if (entry.key == key) return &entry.value;
  return nullptr;
}

bool Dictionary::insert(std::string key, Value value) {
  // The key is looked up before it is moved into the new entry.
  if (contains(key)) return false;
  entries_.push_back({std::move(key), std::move(value)});
  return true;
}

void Dictionary::set(std::string key, Value value) {
  if (Value* existing = find(key)) *existing = std::move(value);
  else entries_.push_back({std::move(key), std::move(value)});
}

std::size_t Dictionary::size() const { return entries_.size(); }
bool Dictionary::empty() const { return entries_.empty(); }
// Order counts: the same entries in another order make an unequal dictionary.
bool Dictionary::operator==(const Dictionary& other) const { return entries_ == other.entries_; }

bool has_duplicate_key(const Dictionary& dict) {
  const auto& entries = dict.entries();
  // Up to 16 keys take at most 16 * 15 / 2 = 120 comparisons and no allocation. Larger
  // dictionaries use a hash set, so the time does not grow with the square of the size.
  if (entries.size() <= 16) {
    for (std::size_t i = 1; i < entries.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (entries[i].key == entries[j].key) return true;
    return false;
  }
  // The views point at the keys inside dict, which stays unchanged while the set lives.
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : entries)
    if (!seen.insert(entry.key).second) return true;
  return false;
}

Value::Value() = default;
Value::Value(Dictionary v) : storage_(std::move(v)) {}
Value::Value(Array v) : storage_(std::move(v)) {}
Value::Value(std::string v) : storage_(std::move(v)) {}
Value::Value(Data v) : storage_(std::move(v)) {}
Value::Value(Date v) : storage_(v) {}
Value::Value(Uid v) : storage_(v) {}
Value::Value(double v) : storage_(v) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

std::optional<Date> Value::date() const {
  if (auto* v = std::get_if<Date>(&storage_)) return *v;
  return std::nullopt;
}
std::optional<bool> Value::boolean() const {
  if (auto* v = std::get_if<bool>(&storage_)) return *v;
  return std::nullopt;
}
std::optional<double> Value::real() const {
  if (auto* v = std::get_if<double>(&storage_)) return *v;
  return std::nullopt;
}
std::optional<Uid> Value::uid() const {
  if (auto* v = std::get_if<Uid>(&storage_)) return *v;
  return std::nullopt;
}

std::optional<std::int64_t> Value::signed_integer() const {
  if (auto* v = std::get_if<std::int64_t>(&storage_)) return *v;
  // Only the upper half of the unsigned range has no signed counterpart: 5 is returned, 2^63 gives
  // nullopt.
  if (auto* v = std::get_if<std::uint64_t>(&storage_); v && *v <= INT64_MAX)
    return static_cast<std::int64_t>(*v);
  return std::nullopt;
}

std::optional<std::uint64_t> Value::unsigned_integer() const {
  if (auto* v = std::get_if<std::uint64_t>(&storage_)) return *v;
  if (auto* v = std::get_if<std::int64_t>(&storage_); v && *v >= 0) return static_cast<std::uint64_t>(*v);
  return std::nullopt;
}

bool Value::operator==(const Value& other) const {
  if (is_integer() && other.is_integer()) {
    // If either side fits the signed type, they are equal only when both fit and match, so -1 and
    // 2^64 - 1 differ. If neither fits, both are above INT64_MAX and the unsigned values decide.
    auto a = signed_integer(), b = other.signed_integer();
    if (a || b) return a == b;
    return unsigned_integer() == other.unsigned_integer();
  }
  if (kind() != other.kind()) return false;
  // Comparing bits also keeps 0.0 and -0.0 apart. Dates get the same treatment below, as Date's
  // own comparison would make a NaN date unequal to itself.
  if (auto a = real()) return std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*other.real());
  if (auto a = date())
    return std::bit_cast<std::uint64_t>(a->seconds) == std::bit_cast<std::uint64_t>(other.date()->seconds);
  // Arrays and dictionaries come back to this operator for each element they hold.
  return storage_ == other.storage_;
}

}  // namespace tarnik::core::plist
