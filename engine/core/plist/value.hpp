// Property-list values: an ordered dictionary, array, string, data, date, Boolean, signed and
// unsigned 64-bit integers (kept apart: readers give the signed kind wherever the value fits),
// real and UID. Strings hold UTF-8.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnik::core::plist {

class Value;
struct DictEntry;

using Array = std::vector<Value>;
using Data = std::vector<std::uint8_t>;

// Seconds since 2001-01-01 00:00:00 UTC, as the binary form stores them.
struct Date {
  double seconds = 0;
  bool operator==(const Date&) const = default;
};

// A keyed-archive object reference.
struct Uid {
  std::uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

// Keys keep the order in which they were read or inserted; a key stands at most once.
class Dictionary {
 public:
  Dictionary();
  ~Dictionary();
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Appends the entry; false (and nothing changed) when the key is already there.
  bool insert(std::string key, Value value);
  // Replaces the value of an existing key in place, or appends.
  void set(std::string key, Value value);
  std::size_t size() const;
  bool empty() const;
  const std::vector<DictEntry>& entries() const { return entries_; }
  std::vector<DictEntry>& entries() { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const Dictionary&) const;

 private:
  std::vector<DictEntry> entries_;
};

class Value {
 public:
  enum class Kind { Dictionary, Array, String, Data, Date, Boolean, Integer, UnsignedInteger, Real, Uid };

  Value();  // an empty dictionary
  Value(Dictionary v);
  Value(Array v);
  Value(std::string v);
  Value(std::string_view v) : Value(std::string(v)) {}
  Value(const char* v) : Value(std::string(v)) {}
  Value(Data v);
  Value(Date v);
  Value(Uid v);
  Value(double v);
  template <class T>
    requires std::same_as<T, bool>
  Value(T v) : storage_(v) {}
  template <std::signed_integral T>
  Value(T v) : storage_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : storage_(static_cast<std::uint64_t>(v)) {}

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(storage_.index()); }

  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage_); }
  Dictionary* dictionary() { return std::get_if<Dictionary>(&storage_); }
  const Array* array() const { return std::get_if<Array>(&storage_); }
  Array* array() { return std::get_if<Array>(&storage_); }
  const std::string* string() const { return std::get_if<std::string>(&storage_); }
  std::string* string() { return std::get_if<std::string>(&storage_); }
  const Data* data() const { return std::get_if<Data>(&storage_); }
  Data* data() { return std::get_if<Data>(&storage_); }
  std::optional<Date> date() const;
  std::optional<bool> boolean() const;
  std::optional<double> real() const;
  std::optional<Uid> uid() const;
  // An integer of either kind whose value fits the asked type.
  std::optional<std::int64_t> signed_integer() const;
  std::optional<std::uint64_t> unsigned_integer() const;
  bool is_integer() const { return kind() == Kind::Integer || kind() == Kind::UnsignedInteger; }

  // Integers compare by value across the two kinds; reals compare by bits, so NaN equals itself.
  bool operator==(const Value& other) const;

 private:
  std::variant<Dictionary, Array, std::string, Data, Date, bool, std::int64_t, std::uint64_t, double, Uid>
      storage_;
};

struct DictEntry {
  std::string key;
  Value value;
  bool operator==(const DictEntry&) const = default;
};

// The signed kind wherever the value fits, else the unsigned kind: how readers give integers.
inline Value integer_value(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(v));
  return Value(v);
}

// True when a key stands twice (readers refuse such dictionaries).
bool has_duplicate_key(const Dictionary& dict);

}  // namespace tarnik::core::plist
