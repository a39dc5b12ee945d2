// The kept index: what is written reads back (and reads in Python's plistlib with the keys in
// order), every fault of the index or of the files it lists is caught by one table, paths are held
// inside the run folder, and whole files are checked against their fingerprints.
#include "engine/kept/kept_index.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/core/plist/plist.hpp"
#include "engine/kept/index_format.hpp"
#include "tests/support/kept_files.hpp"

namespace tarnik::kept {
namespace {

using namespace testing;
using core::plist::Array;
using core::plist::Data;
using core::plist::Dictionary;
using core::plist::Value;

// The "3d" folder puts the file one level below "Backup", so keep has a nested directory to
// create.
const std::string kSmsPath = "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28";
const std::string kManifestXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>IsEncrypted</key><true/></dict></plist>\n";

// A run folder with two kept files and their entries, sealed under one key.
struct RunFolder {
  // Holds the sealed files and, once one is written, the index. The constructor writes no index,
  // so a new RunFolder reads as a missing one.
  TempDir dir;
  CopyKey key = test_key(20);
  // Entry 0 is Manifest.plist and entry 1 the messages file. The fault helpers and several tests
  // address them by these numbers, so the order of the two keep calls in the constructor matters.
  std::vector<KeptEntry> entries;

  RunFolder() {
    keep("Manifest.plist", "Backup/Manifest.plist", Bytes(kManifestXml.begin(), kManifestXml.end()), FileKind::Index);
    keep(kSmsPath, "Backup/" + kSmsPath, pattern(10), FileKind::Messages);
  }

  // Seals the plaintext in memory under the run's key, writes the sealed bytes to the physical
  // path and records an entry whose size, fingerprint and FileId come from the writer itself. A
  // test that wants a wrong entry changes `entries` afterwards and then writes the index.
  KeptEntry keep(const std::string& path, const std::string& physical, const Bytes& plaintext, FileKind kind) {
    fs::create_directories((dir.path / physical).parent_path());
    auto writer = KeptFileWriter::to_memory(key);
    EXPECT_TRUE(writer->write(plaintext));
    auto finished = writer->finish();
    write_file(dir.path / physical, to_bytes(writer->take_sealed().span()));
    // Filled by position, in the order KeptEntry declares its fields, so a field moved or inserted
    // there has to be moved here too. Confirmed is true, unlike its default, so a flag lost on the
    // way would show.
    KeptEntry entry{path, physical, "HomeDomain-" + path, kind, "a label", finished->plaintext_length,
                    finished->sha256, finished->file_id, true};
    entries.push_back(entry);
    return entry;
  }

  // Takes any bytes, not just a written index, so a test can seal an edited property list or plain
  // garbage under the right key and reach the faults that lie behind the seal.
  void seal_index(std::span<const std::uint8_t> plaintext) {
    write_file(dir.path / index_format::kFileName, seal(plaintext, key));
  }

  // Lists whatever `entries` holds at the time of the call. The ASSERT leaves just this helper:
  // after a failed write the test is marked as failed but still runs on to its own checks.
  void write_index(const KeptIndexFields& fields, std::optional<std::span<const std::uint8_t>> record = std::nullopt) {
    auto plaintext = write_kept_index(fields, entries, record);
    ASSERT_TRUE(plaintext);
    seal_index(plaintext->span());
  }

  Expected<KeptIndex, core::IoError> read() const { return read_kept_index(dir.path, key); }
};

// Each field differs from its default, so a value dropped in writing or reading cannot pass for
// one that was kept.
const KeptIndexFields kFields{"Backup", ReadingEnd::EarlyStop, true};

TEST(KeptIndex, WritesAndReadsBack) {
  RunFolder run;
  const Bytes record = pattern(40);
  // Both rounds use one run folder, the second index replacing the first. The round without a
  // record also leaves the phone's answer unknown, so the two optional parts of an index are
  // covered both absent and present.
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept);
    KeptIndexFields fields = kept ? kFields : KeptIndexFields{"Backup", ReadingEnd::After205, std::nullopt};
    run.write_index(fields, kept ? std::optional<std::span<const std::uint8_t>>(record) : std::nullopt);
    auto index = run.read();
    ASSERT_TRUE(index) << index.error().text();
    EXPECT_EQ(index->fields, fields);
    ASSERT_EQ(index->files.size(), 2u);
    // Compares whole entries through the defaulted operator==, so a field added to KeptEntry is
    // compared here without a change to this line.
    for (const auto& entry : run.entries) EXPECT_EQ(index->files.at(entry.path).entry, entry);
    EXPECT_EQ(index->files.begin()->first, kSmsPath);  // byte order: digits before capitals
    EXPECT_EQ(index->record.has_value(), kept);
    if (kept) {
      EXPECT_EQ(to_bytes(index->record->span()), record);
    }
    // Reads through the reader opened with the index. Success also shows that the recorded
    // fingerprint is that of the plaintext and not of the sealed bytes on disk.
    auto sms = read_verified(*index, kSmsPath);
    ASSERT_TRUE(sms);
    EXPECT_EQ(to_bytes(sms->span()), pattern(10));
  }
}

// The expected texts run across neighbouring keys, so a key out of order, or an extra one between
// two others, makes the search fail. Data values appear in the oracle's output as hex.
TEST(KeptIndexOracle, PlistlibReadsTheKeysInOrder) {
  RunFolder run;
  run.write_index({"Backup", ReadingEnd::Complete, std::nullopt});
  // The file on disk is sealed, so the oracle is given the key as well as the path.
  std::string unkept = oracle("index " + key_hex(run.key) + " " + (run.dir.path / index_format::kFileName).string());
  const Bytes record = {1, 2, 3};
  run.write_index(kFields, record);
  std::string kept = oracle("index " + key_hex(run.key) + " " + (run.dir.path / index_format::kFileName).string());

  // The last entry written, so what follows its closing brace is the end of the Files array.
  const auto& e = run.entries[1];
  std::string sms_entry = "{\"Path\": \"" + kSmsPath + "\", \"Physical\": \"Backup/" + kSmsPath +
                          "\", \"Name\": \"HomeDomain-" + kSmsPath + "\", \"Kind\": \"messages\", \"Label\": \"a label\", "
                          "\"Size\": 10, \"SHA256\": \"" + core::hex_encode(e.sha256) + "\", \"FileId\": \"" +
                          core::hex_encode(e.file_id) + "\", \"Confirmed\": true}";
  // Files comes straight after Finished: an unknown AppleEncryptedAtStart is left out, not written
  // as false.
  EXPECT_NE(unkept.find("{\"Format\": \"tarnik-kept-index\", \"Version\": 1, \"BackupFolder\": \"Backup\", "
                        "\"Finished\": \"complete\", \"Files\": [{\"Path\": \"Manifest.plist\""),
            std::string::npos) << unkept;
  // The closing "]}" right after the entry shows that no Record key is written when there is no
  // record.
  EXPECT_NE(unkept.find(sms_entry + "]}"), std::string::npos) << unkept;
  EXPECT_NE(kept.find("\"Finished\": \"early-stop\", \"AppleEncryptedAtStart\": true, \"Files\": ["), std::string::npos) << kept;
  EXPECT_NE(kept.find(sms_entry + "], \"Record\": \"010203\"}"), std::string::npos) << kept;
}

// A change to a written index (its dictionary, or the files on disk) and the error it must give;
// an empty `want` means the index still reads.
struct Fault {
  std::string name;
  // Receives both the decoded index and the run folder. Changes to the index take effect when the
  // loop seals it again; changes to the files take effect at once.
  std::function<void(Value& index, RunFolder& run)> apply;
  std::string want;
};

// Dereferences without a check, so it suits an index that is still a dictionary. The case that
// turns the top level into an array assigns to the Value directly instead.
Dictionary& top(Value& index) { return *index.dictionary(); }
// Looks the entry up anew on each call. Files must still be an array with a dictionary at position
// i.
Dictionary& entry(Value& index, std::size_t i) { return *(*top(index).find("Files")->array())[i].dictionary(); }

// Removes the key and leaves the others in their order. An absent key changes nothing, so a
// misspelt name in a fault leaves the index readable and its case fails.
void erase(Dictionary& dict, std::string_view key) {
  std::erase_if(dict.entries(), [&](const auto& e) { return e.key == key; });
}

// The closure captures by copy because it runs long after the arguments of this call are gone. A
// key the index lacks is added: the Record case depends on that, since the loop writes its index
// without a record.
auto set_top(std::string key, Value value) {
  return [=](Value& index, RunFolder&) { top(index).set(key, value); };
}
auto drop_top(std::string key) {
  return [=](Value& index, RunFolder&) { erase(top(index), key); };
}
// Changes the messages entry and leaves entry 0 as written, so the fault is the one difference
// from a sound index.
auto set_entry(std::string key, Value value) {
  return [=](Value& index, RunFolder&) { entry(index, 1).set(key, value); };
}
auto drop_entry(std::string key) {
  return [=](Value& index, RunFolder&) { erase(entry(index, 1), key); };
}

TEST(KeptIndex, EveryFaultIsCaught) {
  const std::string sms = kSmsPath;
  // The Size cases fix the edges of the number: 2^64 - 1 is read as unsigned and compared with the
  // 10 bytes on disk, while -1 and 10.0 count as no size at all. The Physical with a NUL is given
  // its length, 10, because a string built from the bare literal would end at the NUL after
  // "Backup/a".
  const std::vector<Fault> faults = {
      {"as written", [](Value&, RunFolder&) {}, ""},
      {"top level an array", [](Value& index, RunFolder&) { index = Array{}; }, "the index is not a dictionary"},
      {"Version 2", set_top("Version", 2), "not a version 1 kept-copy index"},
      {"Version a string", set_top("Version", "1"), "not a version 1 kept-copy index"},
      {"Format in capitals", set_top("Format", "Tarnik-Kept-Index"), "not a version 1 kept-copy index"},
      {"Format missing", drop_top("Format"), "not a version 1 kept-copy index"},
      {"BackupFolder missing", drop_top("BackupFolder"), "the index has no backup folder"},
      {"BackupFolder not a string", set_top("BackupFolder", 1), "the index has no backup folder"},
      {"BackupFolder outside", set_top("BackupFolder", "../elsewhere"), "the index names an unsafe path: ../elsewhere"},
      {"Finished missing", drop_top("Finished"), "the index does not say how the reading finished"},
      {"Finished in capitals", set_top("Finished", "Complete"), "the index does not say how the reading finished"},
      {"Files missing", drop_top("Files"), "the index lists no files"},
      {"Files a dictionary", set_top("Files", Dictionary()), "the index lists no files"},
      {"an entry not a dictionary", [](Value& index, RunFolder&) { top(index).find("Files")->array()->push_back("x"); },
       "an index entry is not a dictionary"},
      {"Path missing", drop_entry("Path"), "index entry without Path"},
      {"Path with ..", set_entry("Path", "3d/../../x"), "the index names an unsafe path: 3d/../../x"},
      {"Physical absolute", set_entry("Physical", "/etc/passwd"), "the index names an unsafe path: /etc/passwd"},
      {"Physical with a NUL", set_entry("Physical", std::string("Backup/a\0b", 10)),
       "the index names an unsafe path: Backup/a\\x00b"},
      {"SHA256 missing", drop_entry("SHA256"), "index entry without SHA256"},
      {"SHA256 of 31 bytes", set_entry("SHA256", Data(31)), "index entry SHA256 has the wrong length"},
      {"FileId a string", set_entry("FileId", "0123456789abcdef"), "index entry without FileId"},
      {"Name missing", drop_entry("Name"), "index entry without Name"},
      {"Kind unknown", set_entry("Kind", "Messages"), "index entry with an unknown kind"},
      {"Label missing", drop_entry("Label"), "index entry without Label"},
      {"Size missing", drop_entry("Size"), "index entry without Size"},
      {"Size negative", set_entry("Size", -1), "index entry without Size"},
      {"Size a real", set_entry("Size", 10.0), "index entry without Size"},
      {"Size 2^64 - 1", set_entry("Size", UINT64_MAX), sms + ": size 10 on disk, 18446744073709551615 in the index"},
      {"Size 12", set_entry("Size", 12), sms + ": size 10 on disk, 12 in the index"},
      {"FileId of another file", [](Value& index, RunFolder&) { entry(index, 1).set("FileId", *entry(index, 0).find("FileId")); },
       sms + ": the file on disk is not the one the index recorded"},
      {"file replaced by another of the reading", [](Value&, RunFolder& run) {
         // The replacement is intact and sealed under the same key, so its own checks pass and it
         // is the FileId that gives it away. Its size differs from 10 as well, yet the wanted text
         // is the FileId one: the FileId is compared before the size.
         fs::copy_file(run.dir.path / "Backup/Manifest.plist", run.dir.path / ("Backup/" + kSmsPath),
                       fs::copy_options::overwrite_existing);
       }, sms + ": the file on disk is not the one the index recorded"},
      {"file missing", [](Value&, RunFolder& run) { fs::remove(run.dir.path / ("Backup/" + kSmsPath)); },
       "No such file or directory"},
      {"file cut", [](Value&, RunFolder& run) { fs::resize_file(run.dir.path / ("Backup/" + kSmsPath), 50); },
       "kept file failed its integrity check (changed, truncated or reordered)"},
      {"a Path listed twice", [](Value& index, RunFolder&) {
         // Copied into a value of its own first, so the array does not grow from a reference to
         // one of its own elements.
         Value copy = entry(index, 1);
         top(index).find("Files")->array()->push_back(copy);
       }, sms + " is listed twice"},
      {"Record a string", set_top("Record", "abc"), "the index's record is not data"},
  };
  // Each case gets a new run folder, so a file removed, cut or replaced by one case cannot disturb
  // the next.
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    RunFolder run;
    auto plaintext = write_kept_index(kFields, run.entries, std::nullopt);
    // Starts from the real writer's output, which makes every fault a change to a valid index. The
    // case "as written" shows that decoding and encoding again causes no error by itself.
    auto value = core::plist::read_binary(plaintext->span());
    f.apply(*value, run);
    run.seal_index(*core::plist::write_binary(*value));
    auto index = run.read();
    if (f.want.empty()) {
      EXPECT_TRUE(index) << index.error().text();
      continue;
    }
    ASSERT_FALSE(index);
    // Compares the whole text, so a case cannot pass because of a different error that happens to
    // begin alike.
    EXPECT_EQ(index.error().text(), f.want);
  }
}

TEST(KeptIndex, LenientFieldsReadAsUnknownOrFalse) {
  RunFolder run;
  auto value = core::plist::read_binary(write_kept_index(kFields, run.entries, std::nullopt)->span());
  // A string where a boolean belongs reads as unknown instead of failing the index. A later
  // backup_is_encrypted then has no answer from the phone to fall back on.
  top(*value).set("AppleEncryptedAtStart", "true");
  erase(entry(*value, 1), "Confirmed");
  run.seal_index(*core::plist::write_binary(*value));
  auto index = run.read();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->fields.apple_encrypted_at_start, std::nullopt);
  EXPECT_FALSE(index->files.at(kSmsPath).entry.confirmed);

  // An empty array is a valid list of no files, unlike a missing Files or one of another type,
  // which the fault table refuses.
  top(*value).set("Files", Array{});
  run.seal_index(*core::plist::write_binary(*value));
  index = run.read();
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->files.empty());

  // These bytes open under the key but are no property list. The check covers the start of the
  // text, since the rest is the parser's own message.
  run.seal_index(pattern(100));
  EXPECT_EQ(error_of(run.read()).text().rfind("unreadable index: ", 0), 0u);
}

TEST(KeptIndex, TheSealedIndexFailsAsAKeptFile) {
  RunFolder run;
  auto missing = run.read();
  ASSERT_FALSE(missing);
  // The system's error number survives, so a caller can tell a folder without an index from a
  // damaged one.
  EXPECT_EQ(missing.error().error_number(), ENOENT);
  run.write_index(kFields);
  // A wrong key gives the same text as a cut file, so the message alone does not tell the two
  // apart.
  auto other_key = read_kept_index(run.dir.path, test_key(21));
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().text(), "kept file failed its integrity check (changed, truncated or reordered)");
}

TEST(KeptIndex, RelativePathsStayInside) {
  // Dots are refused only when they make up the whole piece: "..a", "a.." and ".a/b." contain them
  // and pass. The path comes back unchanged.
  for (std::string_view good : {"a", "a/b", "3d/3d0d", "..a", "a..", ".a/b.", "a b/c"}) {
    auto checked = check_relative_path(good);
    ASSERT_TRUE(checked) << good;
    EXPECT_EQ(*checked, good);
  }
  // Each refused text, then as the error shows it: control characters escaped, nothing else.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"", ""},
      {"/", "/"},
      {"/a", "/a"},
      {"a/", "a/"},
      {"a//b", "a//b"},
      {".", "."},
      {"..", ".."},
      {"./a", "./a"},
      {"a/.", "a/."},
      {"a/../b", "a/../b"},
      {"../a", "../a"},
      {"../a\\b", "../a\\b"},
      {std::string_view("a\0b", 3), "a\\x00b"},
      {std::string_view("\0", 1), "\\x00"},
      {"../\x1b[2J\n\x7f", "../\\x1b[2J\\x0a\\x7f"},
  };
  // In the last case ESC, newline and DEL become \x1b, \x0a and \x7f while "[2J" stays as it is. A
  // backslash is not escaped either, and "../a\b" is refused for its "..", not for the backslash.
  for (auto [bad, text] : refused) {
    auto checked = check_relative_path(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().kind(), core::IoError::Kind::InvalidData);
    EXPECT_EQ(checked.error().text(), "the index names an unsafe path: " + std::string(text));
  }
}

TEST(KeptIndex, WholeFilesAreCheckedAgainstTheirFingerprints) {
  RunFolder run;
  // Flips one bit of the recorded fingerprint before the index is written. The file itself stays
  // intact, so its header, FileId and size still match and the index opens.
  run.entries[1].sha256[0] ^= 1;
  run.write_index(kFields);
  auto index = run.read();
  ASSERT_TRUE(index);  // fingerprints are not read at opening
  auto changed = read_verified(*index, kSmsPath);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), kSmsPath + " does not match the fingerprint taken as it arrived");
  auto absent = read_verified(*index, "Manifest.db");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), core::IoError::Kind::NotFound);
  EXPECT_EQ(absent.error().text(), "Manifest.db was not kept");
}

TEST(KeptIndex, BackupIsEncryptedAsTheManifestOrThePhoneSays) {
  struct Case {
    std::optional<std::string> manifest;  // none: no Manifest.plist kept
    std::optional<bool> at_start;
    // "true", "false" or the start of an error's text. The result is cut to this length before
    // comparing, which spares the table the parser's own words after "unreadable Manifest.plist:
    // ".
    std::string want;
  };
  auto manifest = [](std::string body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
  };
  const Case cases[] = {
      {manifest("<dict><key>IsEncrypted</key><false/></dict>"), true, "false"},
      {manifest("<dict><key>IsEncrypted</key><true/></dict>"), std::nullopt, "true"},
      {manifest("<dict><key>IsEncrypted</key><string>yes</string></dict>"), false, "false"},
      {manifest("<array/>"), true, "true"},
      {manifest("<dict/>"), std::nullopt, "neither Manifest.plist nor the iPhone said whether the backup is encrypted"},
      {std::nullopt, true, "true"},
      {std::nullopt, std::nullopt, "neither Manifest.plist nor the iPhone said whether the backup is encrypted"},
      {"not a plist", true, "unreadable Manifest.plist: "},
  };
  // An IsEncrypted of another type, or a manifest that is no dictionary, falls back to the phone's
  // answer. A manifest that cannot be parsed is an error even when the phone gave one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest.value_or("none"));
    RunFolder run;
    // Drops the two entries made by the constructor. Their files stay on disk but are not listed,
    // so they play no part.
    run.entries.clear();
    // The physical name "m" differs from the Path, so the manifest has to be found by its Path.
    if (c.manifest) run.keep("Manifest.plist", "m", Bytes(c.manifest->begin(), c.manifest->end()), FileKind::Index);
    run.write_index({"Backup", ReadingEnd::Complete, c.at_start});
    auto index = run.read();
    ASSERT_TRUE(index) << index.error().text();
    auto encrypted = backup_is_encrypted(*index);
    std::string got = encrypted ? (*encrypted ? "true" : "false") : encrypted.error().text();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

}  // namespace
}  // namespace tarnik::kept
