#include "app/page_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace tarnik::app {

namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the eight bytes of `word` is below 0x20, '"' or '\\'. Each test is exact for the word
// as a whole (a borrow only ever marks bytes above one that already matched), whatever the order of
// the bytes in it.
bool word_needs_escape(std::uint64_t word) {
  auto has_zero = [](std::uint64_t v) { return (v - kEachByte) & ~v & kHighBits; };
  const std::uint64_t below_space = (word - kEachByte * 0x20) & ~word & kHighBits;
  return (below_space | has_zero(word ^ (kEachByte * '"')) | has_zero(word ^ (kEachByte * '\\'))) != 0;
}

// The length of the start of `value` that is written as it is. Eight bytes are tried at a time: a
// shorter text as one word filled out with plain bytes, the last part of a longer one as the word that
// ends it (overlapping the one before); the word that holds the first byte to escape is then looked
// through byte by byte.
[[gnu::always_inline]] inline std::size_t plain_length(std::string_view value) {
  const char* p = value.data();
  const std::size_t n = value.size();
  std::uint64_t word;
  if (n == 0) return 0;
  if (n < 8) {
    word = kEachByte * 'a';
    std::memcpy(&word, p, n);
    if (!word_needs_escape(word)) return n;
  } else {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      if (word_needs_escape(word)) break;
    }
    if (i == n) return n;
    if (i + 8 > n) {
      std::memcpy(&word, p + n - 8, 8);
      if (!word_needs_escape(word)) return n;
      i = n - 8;  // the bytes before were plain already; looking at them again finds nothing
    }
    p += i;
    for (std::size_t j = 0;; ++j)
      if (needs_escape(static_cast<unsigned char>(p[j]))) return i + j;
  }
  for (std::size_t i = 0;; ++i)
    if (needs_escape(static_cast<unsigned char>(p[i]))) return i;
}

// Writes the escape of `c` (one of those plain_length stops at) at `p`: at most six bytes.
char* write_escape(char* p, unsigned char c) {
  *p++ = '\\';
  switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\f': *p++ = 'f'; break;
    case '\n': *p++ = 'n'; break;
    case '\r': *p++ = 'r'; break;
    case '\t': *p++ = 't'; break;
    default:
      for (char d : {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}) *p++ = d;
  }
  return p;
}

}  // namespace

void JsonWriter::grow(std::size_t n) {
  const std::size_t size = std::max({out_.size() * 2, length_ + n, std::size_t{64}});
  // The new bytes are left as they are: each is written before the text counts it.
  out_.resize_and_overwrite(size, [](char*, std::size_t all) { return all; });
}

void JsonWriter::reserve(std::size_t bytes) {
  if (bytes > out_.size()) grow(bytes - length_);
}

std::string JsonWriter::take() {
  out_.resize(length_);
  std::string text = std::move(out_);
  out_.clear();
  length_ = 0;
  first_ = true;
  return text;
}

void JsonWriter::put(std::string_view literal) {
  char* p = room(literal.size() + 1);
  if (!first_) *p++ = ',';
  first_ = false;
  std::memcpy(p, literal.data(), literal.size());
  set_end(p + literal.size());
}

void JsonWriter::put_text(std::string_view value) {
  std::size_t plain = plain_length(value);
  // Room for the comma, the quotes, the plain run and one escape.
  char* p = room(plain + 9);
  if (!first_) *p++ = ',';
  first_ = false;
  *p++ = '"';
  for (;;) {
    if (plain > 0) std::memcpy(p, value.data(), plain);  // an empty view may have no bytes at all
    p += plain;
    if (plain == value.size()) break;
    p = write_escape(p, static_cast<unsigned char>(value[plain]));
    value.remove_prefix(plain + 1);
    set_end(p);
    plain = plain_length(value);
    p = room(plain + 7);
  }
  *p++ = '"';
  set_end(p);
}

JsonWriter& JsonWriter::begin_object() {
  put("{");
  first_ = true;
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  *room(1) = '}';
  ++length_;
  first_ = false;
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  put("[");
  first_ = true;
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  *room(1) = ']';
  ++length_;
  first_ = false;
  return *this;
}
JsonWriter& JsonWriter::text(std::string_view value) {
  put_text(value);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool value) {
  using namespace std::string_view_literals;
  put(value ? "true"sv : "false"sv);
  return *this;
}
JsonWriter& JsonWriter::number(std::uint64_t value) {
  char* p = room(1 + std::numeric_limits<std::uint64_t>::digits10 + 1);
  if (!first_) *p++ = ',';
  first_ = false;
  set_end(std::to_chars(p, p + std::numeric_limits<std::uint64_t>::digits10 + 1, value).ptr);
  return *this;
}
JsonWriter& JsonWriter::fraction(double value) {
  // The JSON library's shortest round-trip form, which keeps ".0" on whole values.
  if (std::isfinite(value)) put(nlohmann::json(value).dump());
  else put("null");
  return *this;
}
JsonWriter& JsonWriter::null() {
  put(std::string_view("null", 4));
  return *this;
}
JsonWriter& JsonWriter::optional_text(JsonKey name, const std::optional<std::string>& value) {
  if (value) key(name).text(*value);
  return *this;
}
JsonWriter& JsonWriter::optional_boolean(JsonKey name, const std::optional<bool>& value) {
  if (value) key(name).boolean(*value);
  return *this;
}
JsonWriter& JsonWriter::optional_number(JsonKey name, const std::optional<std::uint64_t>& value) {
  if (value) key(name).number(*value);
  return *this;
}

std::string json_text(std::string_view value) {
  JsonWriter w;
  w.text(value);
  return w.take();
}

std::string write_device_state(const device::DeviceState& state) {
  JsonWriter w;
  w.begin_object().key("state").text(device::state_word(state.state));
  w.optional_number("count", state.count);
  w.optional_text("model", state.model);
  w.optional_text("ios", state.ios);
  w.optional_number("usedGB", state.used_gb);
  w.optional_boolean("trustedBefore", state.trusted_before);
  w.optional_boolean("trustMadeByApp", state.trust_made_by_app);
  w.optional_text("ownerName", state.owner_name);
  w.optional_number("since", state.since);
  w.optional_boolean("listed", state.listed);
  return w.end_object().take();
}

namespace {

std::string_view phase_word(session::ReadPhase phase) {
  using enum session::ReadPhase;
  switch (phase) {
    case WaitPasscode: return "waitPasscode";
    case Reading: return "reading";
    case CheckingPassword: return "checkingPassword";
    case Done: return "done";
    case CableOut: return "cableOut";
    case Error: return "error";
  }
  return "error";
}

}  // namespace

std::string write_read_progress(const session::ReadProgress& progress) {
  JsonWriter w;
  w.begin_object().key("phase").text(phase_word(progress.phase));
  w.key("percent").fraction(progress.percent);
  w.key("receivedBytes").number(progress.received_bytes);
  w.key("keptBytes").number(progress.kept_bytes);
  w.key("etaMinutes").number(progress.eta_minutes);
  w.key("found").begin_array();
  for (const auto& item : progress.found)
    w.begin_object().key("key").text(item.key).key("label").text(item.label).key("bytes").number(item.bytes).end_object();
  w.end_array();
  w.optional_text("code", progress.code);
  w.optional_text("message", progress.message);
  w.optional_text("waitingSince", progress.waiting_since);
  return w.end_object().take();
}

std::string write_preflight(const session::Preflight& preflight) {
  JsonWriter w;
  w.begin_object();
  w.key("estimateMinutes").number(preflight.estimate_minutes);
  w.key("estimateLowMinutes").number(preflight.estimate_low_minutes);
  w.key("estimateHighMinutes").number(preflight.estimate_high_minutes);
  w.key("needBytes").number(preflight.need_bytes);
  w.key("freeBytes").number(preflight.free_bytes);
  w.key("hasBackupPassword").boolean(preflight.has_backup_password);
  w.key("usedGB").number(preflight.used_gb);
  w.key("keep").begin_array();
  for (const auto& item : preflight.keep) {
    w.begin_object().key("key").text(item.key).key("label").text(item.label).key("bytes").number(item.bytes);
    w.optional_text("option", item.option);
    w.end_object();
  }
  w.end_array();
  return w.end_object().take();
}

namespace {

void write_texts_into(JsonWriter& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& text : texts) w.text(text);
  w.end_array();
}

void write_handle_row(JsonWriter& w, const session::HandleRow& row) {
  w.begin_object().key("id").text(row.id).key("handle").text(row.handle);
  w.key("services");
  write_texts_into(w, row.services);
  w.key("messageCount").number(row.message_count).key("first").text(row.first).key("last").text(row.last);
  w.key("groups");
  write_texts_into(w, row.groups);
  w.key("matched").boolean(row.matched).end_object();
}

void write_conversation(JsonWriter& w, const session::Conversation& item) {
  w.begin_object().key("id").text(item.id).key("name");
  if (item.name) w.text(*item.name);
  else w.null();
  w.key("handle").text(item.handle).key("isGroup").boolean(item.is_group);
  if (item.participants) {
    w.key("participants").begin_array();
    for (const auto& member : *item.participants) {
      w.begin_object().key("name");
      if (member.name) w.text(*member.name);
      else w.null();
      w.key("handle").text(member.handle).end_object();
    }
    w.end_array();
  }
  w.optional_boolean("inContacts", item.in_contacts);
  w.key("messageCount").number(item.message_count).key("first").text(item.first).key("last").text(item.last);
  if (item.handles) {
    w.key("handles").begin_array();
    for (const auto& row : *item.handles) write_handle_row(w, row);
    w.end_array();
  }
  if (item.matched_members) {
    w.key("matchedMembers");
    write_texts_into(w, *item.matched_members);
  }
  w.end_object();
}

void write_handle_counts(JsonWriter& w, const std::vector<session::HandleCount>& counts) {
  w.begin_array();
  for (const auto& c : counts) w.begin_object().key("handle").text(c.handle).key("messageCount").number(c.message_count).end_object();
  w.end_array();
}

}  // namespace

std::string write_conversation_list(const session::ConversationList& list) {
  JsonWriter w;
  // More than most conversations' JSON takes, so the text is seldom moved as it grows.
  w.reserve(64 + list.items.size() * 384);
  w.begin_object().key("items").begin_array();
  for (const auto& item : list.items) write_conversation(w, item);
  w.end_array().key("total").number(list.total).key("contactNames").boolean(list.contact_names);
  return w.end_object().take();
}

std::string write_export_result(const session::ExportResult& result) {
  JsonWriter w;
  w.begin_object().key("files").begin_array();
  for (const auto& file : result.files) w.begin_object().key("name").text(file.name).key("bytes").number(file.bytes).end_object();
  w.end_array();
  const auto& c = result.counts;
  w.key("counts").begin_object();
  w.key("total").number(c.total).key("fromMe").number(c.from_me).key("fromThem").number(c.from_them);
  w.key("edited").number(c.edited).key("unsent").number(c.unsent).key("attachments").number(c.attachments);
  w.key("recentlyDeleted").number(c.recently_deleted).end_object();
  w.key("hashes").begin_object();
  w.key("source").text(result.hashes.source).key("transcript").text(result.hashes.transcript);
  w.key("pdf").text(result.hashes.pdf).end_object();
  w.key("first").text(result.first).key("last").text(result.last).key("readAt").text(result.read_at);
  w.optional_text("readStarted", result.read_started);
  w.key("readFrom").text(result.read_from);
  w.key("included");
  write_handle_counts(w, result.included);
  w.key("leftOut");
  write_handle_counts(w, result.left_out);
  w.key("groups");
  write_texts_into(w, result.groups);
  return w.end_object().take();
}

std::string write_kept_copy(const session::KeptCopy& copy) {
  JsonWriter w;
  w.begin_object().key("kept").boolean(copy.kept);
  w.optional_text("keptOn", copy.kept_on);
  w.key("readable").boolean(copy.readable).key("unlocked").boolean(copy.unlocked).key("open").boolean(copy.open);
  w.key("openKept").boolean(copy.open_kept).key("openEarlier").boolean(copy.open_earlier);
  w.optional_text("readAt", copy.read_at);
  w.optional_text("readStarted", copy.read_started);
  w.optional_number("readingSeconds", copy.reading_seconds);
  w.optional_text("iphone", copy.iphone);
  return w.end_object().take();
}

std::string write_leftovers(const session::Leftovers& leftovers) {
  JsonWriter w;
  w.begin_object().key("found").boolean(leftovers.found).key("copyLeft").boolean(leftovers.copy_left);
  w.key("partsLeft").boolean(leftovers.parts_left).key("ended").boolean(leftovers.ended);
  return w.end_object().take();
}

std::string write_clean_up_plan(const session::CleanUpPlan& plan, const std::optional<std::string>& data_folder) {
  JsonWriter w;
  w.begin_object().key("files").begin_object().key("count").number(plan.files_count);
  w.key("bytes").number(plan.files_bytes).end_object();
  w.key("copyBytes").number(plan.copy_bytes);
  w.key("installer");
  if (plan.installer) w.begin_object().key("name").text(plan.installer->name).key("bytes").number(plan.installer->bytes).end_object();
  else w.null();
  w.key("trust").begin_object().key("createdToday").boolean(plan.created_today);
  w.key("madeByApp").boolean(plan.made_by_app).key("connected").boolean(plan.connected).end_object();
  w.key("theme").boolean(plan.theme);
  w.key("dataFolder");
  if (data_folder) w.text(*data_folder);
  else w.null();
  return w.end_object().take();
}

std::string write_texts(const std::vector<std::string>& texts) {
  JsonWriter w;
  write_texts_into(w, texts);
  return w.take();
}

}  // namespace tarnik::app
