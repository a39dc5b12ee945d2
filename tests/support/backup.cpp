/*
 * Builds a phone backup in memory as a map from path to bytes, which can then be written out as a
 * folder or sealed, file by file, into a run folder. For an encrypted backup, a key derived from
 * the password wraps the class keys, a class key wraps each file's own key, and that wrapped key
 * sits in the file's Manifest.db row. Manifest.db is encrypted once its rows are complete, and its
 * own wrapped key goes into Manifest.plist. A step that fails throws, so a test stops at the
 * fixture instead of reading a half-built backup.
 */
#include "tests/support/backup.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>

#include "engine/core/bytes.hpp"
#include "engine/core/hash.hpp"
#include "engine/core/plist/plist.hpp"
#include "engine/kept/index_format.hpp"
#include "engine/kept/kept_file.hpp"

namespace tarnik::test_support {
namespace {

namespace fs = std::filesystem;
using core::plist::Array;
using core::plist::Data;
using core::plist::Dictionary;
using core::plist::Uid;
using core::plist::Value;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("backup fixture: " + what); }

// The same seed gives the same bytes, one draw of the engine for each byte. Every salt, id and key
// in a backup comes from one such sequence, so adding, removing or moving a call changes all
// values drawn after it.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  Bytes bytes(std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(engine_());
    return out;
  }

 private:
  std::mt19937_64 engine_;
};

// Frees the context on every way out, including when fail throws halfway through an encryption.
struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx;
};

// AES-256-CBC with PKCS#7 padding and an all-zero initial vector.
Bytes encrypt_cbc(const Bytes& key, const Bytes& plaintext) {
  CipherContext c;
  const std::uint8_t iv[16] = {};
  // Padding adds 1 to 16 bytes, so 16 spare bytes are enough: 5 bytes become 16, 32 become 48, and
  // empty input becomes 16.
  Bytes out(plaintext.size() + 16);
  int n = 0, tail = 0;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + n, &tail) != 1)
    fail("AES-256-CBC failed");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// RFC 3394 key wrap with the default initial value.
Bytes wrap_key(const Bytes& kek, const Bytes& key) {
  CipherContext c;
  // OpenSSL refuses the key wrap ciphers on a context without this flag, so it has to be set
  // before the init call.
  EVP_CIPHER_CTX_set_flags(c.ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // The wrapped form is one 8-byte block longer than the key: 32 bytes become 40.
  Bytes out(key.size() + 8);
  int n = 0;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data(), &n, key.data(), static_cast<int>(key.size())) != 1 ||
      static_cast<std::size_t>(n) != out.size())
    fail("AES key wrap failed");
  return out;
}

// The result is 32 bytes whatever the digest, which is the size wrap_key needs for AES-256 and
// also what the second stage takes as its password.
Bytes pbkdf2(const EVP_MD* md, const Bytes& password, const Bytes& salt, std::uint32_t rounds) {
  Bytes out(32);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(rounds), md, 32, out.data()) != 1)
    fail("PBKDF2 failed");
  return out;
}

Bytes u32_be(std::uint32_t v) {
  Bytes out(4);
  core::write_be(out.data(), v);
  return out;
}

Bytes u32_le(std::uint32_t v) {
  Bytes out(4);
  core::write_le(out.data(), v);
  return out;
}

// Appends the tag's four letters without the terminating zero, the value's length as 4 big-endian
// bytes, then the value. "TYPE" with u32_be(1) gives 54 59 50 45, 00 00 00 04, 00 00 00 01.
void add_entry(Bytes& keybag, const char (&tag)[5], const Bytes& value) {
  keybag.insert(keybag.end(), tag, tag + 4);
  Bytes length = u32_be(static_cast<std::uint32_t>(value.size()));
  keybag.insert(keybag.end(), length.begin(), length.end());
  keybag.insert(keybag.end(), value.begin(), value.end());
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes binary_plist(const Value& value) {
  auto bytes = core::plist::write_binary(value);
  if (!bytes) fail("property list: " + bytes.error().text());
  return *bytes;
}

// The keep-list: kind and label of each file a reading keeps, by its key (fileID or name).
struct KeepItem {
  // Set for files stored under a hashed name; seal_run_folder then puts the two-digit folder in
  // front of the name. Index files leave it unset and lie at the top of the backup.
  std::optional<std::string> domain_path;
  std::string name;
  kept::FileKind kind;
  std::string label;
};

std::vector<KeepItem> keep_list(bool contacts) {
  std::vector<KeepItem> items;
  // This must hash the same string as backup_file_id, domain, hyphen and path. If the two
  // differed, seal_run_folder would not find the file and would skip it without an error.
  auto home = [&](const std::string& path, kept::FileKind kind, const std::string& label) {
    std::string domain_path = std::string(kHomeDomain) + "-" + path;
    items.push_back({domain_path, core::sha1_hex(domain_path).value(), kind, label});
  };
  home("Library/SMS/sms.db", kept::FileKind::Messages, "Messages database");
  home("Library/SMS/sms.db-wal", kept::FileKind::Messages, "Messages database (recent changes)");
  home("Library/SMS/sms.db-shm", kept::FileKind::Messages, "Messages database (index of changes)");
  if (contacts) {
    home("Library/AddressBook/AddressBook.sqlitedb", kept::FileKind::Contacts, "Contacts database");
    home("Library/AddressBook/AddressBook.sqlitedb-wal", kept::FileKind::Contacts, "Contacts database (recent changes)");
    home("Library/AddressBook/AddressBook.sqlitedb-shm", kept::FileKind::Contacts, "Contacts database (index of changes)");
  }
  for (const char* name : {"Manifest.db", "Manifest.db-wal", "Manifest.db-shm", "Manifest.plist"})
    items.push_back({std::nullopt, name, kept::FileKind::Index, std::string("Backup index (") + name + ")"});
  items.push_back({std::nullopt, "Status.plist", kept::FileKind::Index, "Backup status (Status.plist)"});
  return items;
}

Bytes sealed(std::span<const std::uint8_t> plaintext, const kept::CopyKey& key, kept::FinishedKeptFile& finished) {
  auto writer = kept::KeptFileWriter::to_memory(key);
  if (!writer || !writer->write(plaintext)) fail("sealing a kept file failed");
  auto done = writer->finish();
  if (!done) fail("sealing a kept file failed: " + done.error().text());
  finished = *done;
  auto bytes = writer->take_sealed();
  return Bytes(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace

std::string backup_file_id(const std::string& domain, const std::string& path) {
  return core::sha1_hex(domain + "-" + path).value();
}

// The first two hex digits of the id name the folder, so an id that starts with 3d0d lies at
// 3d/3d0d and so on.
std::string backup_file_path(const std::string& domain, const std::string& path) {
  std::string id = backup_file_id(domain, path);
  return id.substr(0, 2) + "/" + id;
}

// A Uid here is an index into objects. Slot 0 is "$null" and slot 1 is held for the root, which is
// stored last because it refers to objects added after it. With a path and a key, the path is 2,
// the key data 3, its class 4 and the MBFile class 5; with neither, the MBFile class is 2.
Value file_record_archive(const FileRecordSpec& spec) {
  Array objects;
  objects.push_back(Value("$null"));
  Dictionary root;
  root.insert("$class", Uid{0});  // set below, once the class's index is known
  root.insert("Size", core::plist::integer_value(spec.size));
  if (spec.protection_class) root.insert("ProtectionClass", core::plist::integer_value(*spec.protection_class));
  objects.push_back(Value(Dictionary{}));
  if (spec.relative_path) {
    root.insert("RelativePath", Uid{objects.size()});
    objects.push_back(Value(*spec.relative_path));
  }
  if (spec.encryption_key) {
    root.insert("EncryptionKey", Uid{objects.size()});
    Dictionary data;
    data.insert("NS.data", Data(*spec.encryption_key));
    // The data object itself takes the current index and its class is pushed right after it, hence
    // one more. Nothing may be pushed between the two.
    data.insert("$class", Uid{objects.size() + 1});
    objects.push_back(Value(std::move(data)));
    Dictionary data_class;
    data_class.insert("$classname", "NSMutableData");
    data_class.insert("$classes", Array{Value("NSMutableData"), Value("NSData"), Value("NSObject")});
    objects.push_back(Value(std::move(data_class)));
  }
  root.set("$class", Uid{objects.size()});
  Dictionary file_class;
  file_class.insert("$classname", "MBFile");
  file_class.insert("$classes", Array{Value("MBFile"), Value("NSObject")});
  objects.push_back(Value(std::move(file_class)));
  objects[1] = Value(std::move(root));

  Dictionary top;
  top.insert("root", Uid{1});
  Dictionary archive;
  archive.insert("$version", 100000);
  archive.insert("$archiver", "NSKeyedArchiver");
  archive.insert("$top", std::move(top));
  archive.insert("$objects", std::move(objects));
  return Value(std::move(archive));
}

Bytes file_record_bytes(const FileRecordSpec& spec) { return binary_plist(file_record_archive(spec)); }

BuiltBackup build_backup(const std::vector<BackupFileSpec>& files, const BackupOptions& options) {
  Random random(options.seed);
  BuiltBackup backup;
  backup.encrypted = options.password.has_value();

  // The keybag, and the keys it wraps.
  if (backup.encrypted) {
    Bytes dpsl = random.bytes(20), salt = random.bytes(20);
    Bytes password(options.password->begin(), options.password->end());
    // The password is stretched with DPSL through SHA-256, and the result with SALT through SHA-1.
    // Both salts and both round counts go into the keybag below, so that a reader can repeat the
    // stages.
    backup.apple_key = pbkdf2(EVP_sha1(), pbkdf2(EVP_sha256(), password, dpsl, options.first_stage_rounds), salt,
                              options.second_stage_rounds);
    add_entry(backup.keybag, "UUID", random.bytes(16));
    add_entry(backup.keybag, "TYPE", u32_be(1));
    add_entry(backup.keybag, "WRAP", u32_be(0));
    add_entry(backup.keybag, "SALT", salt);
    add_entry(backup.keybag, "ITER", u32_be(options.second_stage_rounds));
    add_entry(backup.keybag, "DPIC", u32_be(options.first_stage_rounds));
    add_entry(backup.keybag, "DPSL", dpsl);
    // Each class adds a group of five entries that opens with its own UUID, after the entries that
    // describe the whole keybag, so the order of the calls is part of the format.
    for (std::uint32_t clas : options.classes) {
      Bytes key = random.bytes(32);
      add_entry(backup.keybag, "UUID", random.bytes(16));
      add_entry(backup.keybag, "CLAS", u32_be(clas));
      add_entry(backup.keybag, "WRAP", u32_be(3));
      add_entry(backup.keybag, "KTYP", u32_be(0));
      add_entry(backup.keybag, "WPKY", wrap_key(backup.apple_key, key));
      backup.class_keys[clas] = key;
    }
  }
  auto class_key = [&](std::uint32_t clas) -> const Bytes& {
    auto found = backup.class_keys.find(clas);
    // A file or Manifest.db given a class that is not in options.classes stops the build here, as
    // the keybag would hold no key to unwrap its key with.
    if (found == backup.class_keys.end()) fail("no class key " + std::to_string(clas));
    return found->second;
  };

  // The files, and Manifest.db's rows for them.
  FixtureDatabase manifest_db("Manifest.db", {});
  // As fileID is the primary key, two specs with the same domain and path cannot both get a row.
  manifest_db.exec(
      "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
      "CREATE INDEX FilesDomainIdx ON Files(domain);"
      "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);");
  for (const auto& spec : files) {
    const std::string path = backup_file_path(spec.domain, spec.relative_path);
    // The recorded size is that of the plain contents, not of the padded ciphertext: 5 bytes are
    // recorded as 5 though the encrypted file has 16.
    FileRecordSpec record{spec.contents.size(), spec.protection_class, spec.relative_path, std::nullopt};
    BackupFolderFile file{spec.contents, spec.domain + "-" + spec.relative_path};
    if (backup.encrypted) {
      Bytes key = random.bytes(32);
      // The class number is little-endian here, unlike the numbers in the keybag. With the 40-byte
      // wrapped key after it, the field is 44 bytes long.
      record.encryption_key = concat(u32_le(spec.protection_class), wrap_key(class_key(spec.protection_class), key));
      file.bytes = encrypt_cbc(key, spec.contents);
      backup.file_keys[path] = key;
    }
    manifest_db.insert("Files", {{"fileID", backup_file_id(spec.domain, spec.relative_path)},
                                 {"domain", spec.domain},
                                 {"relativePath", spec.relative_path},
                                 {"flags", std::int64_t{1}},
                                 {"file", file_record_bytes(record)}});
    backup.files[path] = std::move(file);
  }
  // The edit comes after the last row and before the bytes are taken, so it shows in both the
  // plain copy and the stored one.
  if (options.edit_manifest_db) options.edit_manifest_db(manifest_db);
  backup.manifest_db_plain = manifest_db.bytes();

  Dictionary manifest;
  manifest.insert("IsEncrypted", backup.encrypted);
  manifest.insert("Date", core::plist::Date{options.date});
  if (backup.encrypted) {
    backup.manifest_db_key = random.bytes(32);
    manifest.insert("BackupKeyBag", Data(backup.keybag));
    manifest.insert("ManifestKey", concat(u32_le(options.manifest_db_class),
                                          wrap_key(class_key(options.manifest_db_class), backup.manifest_db_key)));
    backup.files["Manifest.db"] = {encrypt_cbc(backup.manifest_db_key, backup.manifest_db_plain), std::nullopt};
  } else {
    backup.files["Manifest.db"] = {backup.manifest_db_plain, std::nullopt};
  }
  // The plist stays unencrypted even in an encrypted backup, since it carries the keybag and the
  // wrapped key a reader needs before it can decrypt Manifest.db.
  backup.files["Manifest.plist"] = {binary_plist(Value(std::move(manifest))), std::nullopt};
  Dictionary status;
  status.insert("Date", core::plist::Date{options.date});
  backup.files["Status.plist"] = {binary_plist(Value(std::move(status))), std::nullopt};
  return backup;
}

// The reference points into the backup, so the rewritten plist replaces the stored one. Nothing
// else is rebuilt: the keybag and keys held in the backup's own fields stay as they were, even if
// the edit changes their copies in the plist.
void edit_manifest_plist(BuiltBackup& backup, const std::function<void(Dictionary&)>& edit) {
  auto& bytes = backup.files.at("Manifest.plist").bytes;
  auto manifest = core::plist::read(bytes);
  if (!manifest || manifest->dictionary() == nullptr) fail("Manifest.plist does not read");
  edit(*manifest->dictionary());
  bytes = binary_plist(*manifest);
}

void write_backup_folder(const BuiltBackup& backup, const fs::path& folder) {
  for (const auto& [path, file] : backup.files) {
    fs::create_directories((folder / path).parent_path());
    write_file(folder / path, file.bytes);
  }
}

// Files are sealed as the backup holds them, so those of an encrypted backup are still ciphertext
// inside the seal, and the plaintext_length recorded is the length of that ciphertext.
void seal_run_folder(const BuiltBackup& backup, const fs::path& run_folder, const kept::CopyKey& key,
                     const RunOptions& options) {
  std::vector<kept::KeptEntry> entries;
  for (const auto& item : keep_list(options.contacts)) {
    std::string path = item.domain_path ? item.name.substr(0, 2) + "/" + item.name : item.name;
    auto found = backup.files.find(path);
    // A kept file that the backup lacks, or that the options leave out, gets neither a sealed file
    // nor an index entry.
    if (found == backup.files.end() || options.leave_out.contains(path)) continue;
    kept::FinishedKeptFile finished;
    Bytes bytes = sealed(found->second.bytes, key, finished);
    std::string physical = options.backup_folder + "/" + path;
    fs::create_directories((run_folder / physical).parent_path());
    write_file(run_folder / physical, bytes);
    entries.push_back({path, physical, item.name, item.kind, item.label, finished.plaintext_length, finished.sha256,
                       finished.file_id, true});
  }
  // The keep-list is not in path order. Compared by character, a path in 3d/ comes before
  // Manifest.db, and one in cd/ after it.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  auto index = kept::write_kept_index({options.backup_folder, options.finished, options.apple_encrypted_at_start},
                                      entries, std::nullopt);
  if (!index) fail("the kept index: " + index.error().text());
  kept::FinishedKeptFile finished;
  // The index is sealed last because it lists the lengths, hashes and file ids that sealing the
  // other files gives. Its own such values are dropped, as no entry describes the index.
  write_file(run_folder / kept::index_format::kFileName, sealed(index->span(), key, finished));
}

}  // namespace tarnik::test_support
