/*
 * Turns the bytes of one keyed archive into a FileRecord by walking inward: the property list, its
 * archiver name, the object array, the root object, the root's class, then the fields. Each check
 * relies on those before it, and the first failure ends the parse with a Damaged error, so a
 * half-filled record never gets out. The pointers passed between the steps all lead into the
 * decoded archive, which lives only as long as the parse, so whatever the record keeps is copied.
 */
#include "engine/backup-crypto/file_record.hpp"

#include <fmt/format.h>

#include "engine/core/plist/plist.hpp"

namespace tarnik::backup {
namespace {

using core::plist::Dictionary;
using core::plist::Value;

Expected<const Dictionary*, BackupError> expect_dictionary(const Value& value, std::string_view name) {
  // The pointer leads into `value`, so it holds only while the archive does; `name` serves the
  // error text alone.
  if (const Dictionary* dict = value.dictionary()) return dict;
  return unexpected(damaged(fmt::format("{} is not a dictionary", name)));
}

// The object a UID refers to; null for UID 0, the archive's $null.
Expected<const Value*, BackupError> resolve_reference(const Value& value, const core::plist::Array& objects,
                                                      std::string_view name) {
  auto uid = value.uid();
  if (!uid) return unexpected(damaged(fmt::format("{} is not a reference", name)));
  // The range is tested before null, so even UID 0 is refused when $objects is empty. With four
  // objects, UIDs 1 to 3 give an object, 0 gives null and 4 is out of range.
  if (uid->value >= objects.size()) return unexpected(damaged(fmt::format("{} reference out of range", name)));
  if (uid->value == 0) return nullptr;
  return &objects[uid->value];
}

}  // namespace

Expected<FileRecord, BackupError> parse_file_record(std::span<const std::uint8_t> bytes) {
  auto archive = core::plist::read(bytes);
  if (!archive) return unexpected(damaged("not a property list"));
  const Dictionary* top = TRY(expect_dictionary(*archive, "the archive"));

  const Value* archiver = top->find("$archiver");
  if (archiver == nullptr || archiver->string() == nullptr || *archiver->string() != "NSKeyedArchiver")
    return unexpected(damaged("not an NSKeyedArchiver archive"));
  const Value* objects_value = top->find("$objects");
  if (objects_value == nullptr || objects_value->array() == nullptr)
    return unexpected(damaged("the archive has no $objects"));
  const auto& objects = *objects_value->array();
  const Value* top_value = top->find("$top");
  if (top_value == nullptr) return unexpected(damaged("the archive has no $top"));
  const Dictionary* top_dict = TRY(expect_dictionary(*top_value, "$top"));
  const Value* root_ref = top_dict->find("root");
  if (root_ref == nullptr) return unexpected(damaged("$top has no root"));
  const Value* root_value = TRY(resolve_reference(*root_ref, objects, "$top.root"));
  // What null means is left to the caller: an error for the root and for $class, an absent field
  // for RelativePath and EncryptionKey.
  if (root_value == nullptr) return unexpected(damaged("$top.root is $null"));
  const Dictionary* root = TRY(expect_dictionary(*root_value, "the root object"));

  const Value* class_ref = root->find("$class");
  if (class_ref == nullptr) return unexpected(damaged("the root object has no $class"));
  const Value* class_value = TRY(resolve_reference(*class_ref, objects, "$class"));
  if (class_value == nullptr) return unexpected(damaged("$class is $null"));
  const Dictionary* class_dict = TRY(expect_dictionary(*class_value, "$class"));
  const Value* class_name = class_dict->find("$classname");
  // Tested before any field is read, so an archive of another class is reported as such and not as
  // an MBFile with a missing Size.
  if (class_name == nullptr || class_name->string() == nullptr || *class_name->string() != "MBFile")
    return unexpected(damaged("the root object is not an MBFile"));

  FileRecord record;
  const Value* size = root->find("Size");
  if (size == nullptr) return unexpected(damaged("MBFile has no Size"));
  if (!size->unsigned_integer()) return unexpected(damaged("Size is not a non-negative integer"));
  record.size = *size->unsigned_integer();

  if (const Value* protection = root->find("ProtectionClass")) {
    auto value = protection->unsigned_integer();
    // Must come before the cast: 4294967296 would be cut down to 0 and pass for a real class,
    // while 4294967295 still fits.
    if (!value || *value > UINT32_MAX) return unexpected(damaged("ProtectionClass is not a small integer"));
    record.protection_class = static_cast<std::uint32_t>(*value);
  }

  // A missing entry and a reference to $null both leave the path unset; anything else must lead to
  // a string.
  if (const Value* path_ref = root->find("RelativePath")) {
    const Value* path = TRY(resolve_reference(*path_ref, objects, "RelativePath"));
    if (path != nullptr) {
      if (path->string() == nullptr) return unexpected(damaged("RelativePath is not a string"));
      record.relative_path = *path->string();
    }
  }

  if (const Value* key_ref = root->find("EncryptionKey")) {
    const Value* key = TRY(resolve_reference(*key_ref, objects, "EncryptionKey"));
    if (key != nullptr) {
      // Both forms end in the same field. The length is not checked here: bare data of 3 bytes
      // comes back as those 3 bytes.
      if (const Dictionary* dict = key->dictionary()) {
        const Value* data = dict->find("NS.data");
        if (data == nullptr || data->data() == nullptr) return unexpected(damaged("EncryptionKey has no NS.data"));
        record.encryption_key = *data->data();
      } else if (key->data() != nullptr) {
        record.encryption_key = *key->data();
      } else {
        return unexpected(damaged("EncryptionKey is not data"));
      }
    }
  }
  return record;
}

}  // namespace tarnik::backup
