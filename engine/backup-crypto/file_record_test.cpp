// MBFile records: what the builder archives reads back in both property-list forms, and every
// fault of the archive is caught, in the order of the checks, by one table of mutations.
#include "engine/backup-crypto/file_record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/backup-crypto/test_sources.hpp"
#include "engine/core/plist/plist.hpp"

namespace tarnik::backup {
namespace {

using namespace testing;
using core::plist::Dictionary;
using core::plist::Uid;
using core::plist::Value;

// Every field is set, so each edit below has something to break. The key's 44 bytes match the real
// form, 4 of class and 40 wrapped.
const test_support::FileRecordSpec kSpec{4096, 3, "Library/SMS/sms.db", Bytes(44, 0x5A)};

Bytes binary(const Value& v) { return *core::plist::write_binary(v); }

// One archive goes through both encodings and must give the same record; the variants after that
// are edited copies of it.
TEST(FileRecord, ReadsTheArchive) {
  FileRecord expected{4096, 3, "Library/SMS/sms.db", Bytes(44, 0x5A)};
  Value archive = test_support::file_record_archive(kSpec);
  auto record = parse_file_record(binary(archive));
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(*record, expected);
  auto xml = *core::plist::write_xml(archive);
  EXPECT_EQ(parse_file_record(core::as_bytes(xml)).value(), expected);

  // Optional fields may be left out, or be $null; the key may be bare data.
  EXPECT_EQ(parse_file_record(test_support::file_record_bytes({.size = 0})).value(), FileRecord{});
  // Edited as a copy because the bare-data case further down starts from `archive` again and needs
  // the EncryptionKey reference that is overwritten here.
  Value nulls = archive;
  auto& root = *(*nulls.dictionary()->find("$objects")->array())[1].dictionary();
  // UID 0 is a valid reference that resolves to null, so this takes another path through the
  // parser than leaving the entry out, with the same result. Size and ProtectionClass must
  // survive.
  root.set("RelativePath", Uid{0});
  root.set("EncryptionKey", Uid{0});
  EXPECT_EQ(parse_file_record(binary(nulls)).value(), (FileRecord{4096, 3, std::nullopt, std::nullopt}));
  Value bare = archive;
  auto& objects = *bare.dictionary()->find("$objects")->array();
  // Object 3 is the one EncryptionKey refers to. Replacing the object and leaving the reference
  // alone leads the parser past the dictionary form to the bare-data branch.
  objects[3] = Value(core::plist::Data{1, 2, 3});
  EXPECT_EQ(parse_file_record(binary(bare)).value().encryption_key, (Bytes{1, 2, 3}));
}

TEST(FileRecord, RefusesFaultyArchives) {
  using Edit = std::function<void(Dictionary& top, core::plist::Array& objects, Dictionary& root)>;
  // One fault per case, with the whole error detail it must give. The edits count on the builder's
  // layout: object 1 is the root, object 3 the key and the last object the class dictionary, while
  // object 2 serves as something that is not a dictionary. The number in "big class" is one more
  // than 32 bits can hold, so it fails only if the range is tested before the value is narrowed.
  struct Case {
    const char* name;
    Edit edit;
    std::string text;
  } cases[] = {
      {"archiver", [](auto& t, auto&, auto&) { t.set("$archiver", "NSArchiver"); }, "not an NSKeyedArchiver archive"},
      {"no objects", [](auto& t, auto&, auto&) { t.set("$objects", Dictionary{}); }, "the archive has no $objects"},
      {"no top", [](auto& t, auto&, auto&) { std::erase_if(t.entries(), [](auto& e) { return e.key == "$top"; }); },
       "the archive has no $top"},
      {"top not a dictionary", [](auto& t, auto&, auto&) { t.set("$top", 1); }, "$top is not a dictionary"},
      {"no root", [](auto& t, auto&, auto&) { t.set("$top", Dictionary{}); }, "$top has no root"},
      {"root not a reference", [](auto& t, auto&, auto&) { t.find("$top")->dictionary()->set("root", 1); },
       "$top.root is not a reference"},
      {"root out of range", [](auto& t, auto&, auto&) { t.find("$top")->dictionary()->set("root", Uid{99}); },
       "$top.root reference out of range"},
      {"root null", [](auto& t, auto&, auto&) { t.find("$top")->dictionary()->set("root", Uid{0}); }, "$top.root is $null"},
      {"root a string", [](auto& t, auto&, auto&) { t.find("$top")->dictionary()->set("root", Uid{2}); },
       "the root object is not a dictionary"},
      {"no class", [](auto&, auto&, auto& r) { std::erase_if(r.entries(), [](auto& e) { return e.key == "$class"; }); },
       "the root object has no $class"},
      {"class null", [](auto&, auto&, auto& r) { r.set("$class", Uid{0}); }, "$class is $null"},
      {"class a string", [](auto&, auto&, auto& r) { r.set("$class", Uid{2}); }, "$class is not a dictionary"},
      {"not an MBFile", [](auto&, auto& o, auto&) { (*o.back().dictionary()).set("$classname", "NSObject"); },
       "the root object is not an MBFile"},
      {"no Size", [](auto&, auto&, auto& r) { std::erase_if(r.entries(), [](auto& e) { return e.key == "Size"; }); },
       "MBFile has no Size"},
      {"negative Size", [](auto&, auto&, auto& r) { r.set("Size", -1); }, "Size is not a non-negative integer"},
      {"Size a string", [](auto&, auto&, auto& r) { r.set("Size", "1"); }, "Size is not a non-negative integer"},
      {"big class", [](auto&, auto&, auto& r) { r.set("ProtectionClass", std::int64_t{4294967296}); },
       "ProtectionClass is not a small integer"},
      {"path not a string", [](auto&, auto&, auto& r) { r.set("RelativePath", Uid{1}); }, "RelativePath is not a string"},
      {"path not a reference", [](auto&, auto&, auto& r) { r.set("RelativePath", "Library"); },
       "RelativePath is not a reference"},
      {"key without data", [](auto&, auto& o, auto&) { o[3] = Value(Dictionary{}); }, "EncryptionKey has no NS.data"},
      {"key a string", [](auto&, auto& o, auto&) { o[3] = Value("key"); }, "EncryptionKey is not data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no edit carries over into the next.
    Value archive = test_support::file_record_archive(kSpec);
    Dictionary& top = *archive.dictionary();
    auto& objects = *top.find("$objects")->array();
    // All three references are taken before the edit runs. An edit that replaces $objects may
    // leave `objects` and `root` without a target, so such an edit must touch only `top`.
    c.edit(top, objects, *objects[1].dictionary());
    // The edited tree is written out and parsed from bytes, so the fault has to survive the
    // encoding, as it would in a real file.
    auto record = parse_file_record(binary(archive));
    // Guards the calls to error() below. A failure here leaves the whole test, so the later cases
    // do not run; the trace names the case that stopped it.
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), BackupError::Kind::Damaged);
    EXPECT_EQ(record.error().detail(), c.text);
  }
  // These two stand outside the table because its edits need an archive whose top is a dictionary,
  // and here the input fails before or at that very check.
  EXPECT_EQ(error_of(parse_file_record(core::as_bytes("not a plist"))).detail(), "not a property list");
  EXPECT_EQ(error_of(parse_file_record(binary(Value(core::plist::Array{})))).detail(), "the archive is not a dictionary");
}

}  // namespace
}  // namespace tarnik::backup
