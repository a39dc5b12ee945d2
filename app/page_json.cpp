/*
 * Turns the engine's result records into JSON text for the page. Each public function starts its
 * own JsonWriter, makes the calls in the order the keys must appear, and hands the finished string
 * over with take(). The helpers that take a writer add one value to it, so a caller that is inside
 * an object writes the key first. An absent value takes one of two forms: the optional_ calls
 * leave the key out, while name, installer and dataFolder stay and hold null.
 */
#include "app/page_json.hpp"

namespace tarnik::app {

std::string json_text(std::string_view value) {
  JsonWriter w;
  w.text(value);
  return w.take();
}

std::string write_device_state(const device::DeviceState& state) {
  JsonWriter w;
  w.begin_object().key("state").text(device::state_word(state.state));
  // From here on a key is written only when its field has a value, so false and an empty text
  // still appear: an ownerName of "" is written, an unset one is not.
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
  // No default case, so a compiler that checks switches over enums can point out a phase added
  // without a word.
  switch (phase) {
    case WaitPasscode: return "waitPasscode";
    case Reading: return "reading";
    case CheckingPassword: return "checkingPassword";
    case Done: return "done";
    case CableOut: return "cableOut";
    case Error: return "error";
  }
  // Reached only by a value outside the six cases; the function must still return a word, and the
  // page gets "error".
  return "error";
}

}  // namespace

std::string write_read_progress(const session::ReadProgress& progress) {
  JsonWriter w;
  w.begin_object().key("phase").text(phase_word(progress.phase));
  // Written as a floating-point number even when whole: 100 becomes 100.0, 37.5 stays 37.5, and
  // NaN, which JSON has no number for, becomes null.
  w.key("percent").fraction(progress.percent);
  w.key("receivedBytes").number(progress.received_bytes);
  w.key("keptBytes").number(progress.kept_bytes);
  w.key("etaMinutes").number(progress.eta_minutes);
  // An empty list still gives "found":[]; the key is not dropped.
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
    // The object stays open after bytes because option, present on some items only, has to go
    // inside it as the last key.
    w.begin_object().key("key").text(item.key).key("label").text(item.label).key("bytes").number(item.bytes);
    w.optional_text("option", item.option);
    w.end_object();
  }
  w.end_array();
  return w.end_object().take();
}

namespace {

// Writes the array alone, so it serves both as the value after a key and, in write_texts, as the
// whole document.
void write_texts_into(JsonWriter& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& text : texts) w.text(text);
  w.end_array();
}

void write_handle_row(JsonWriter& w, const session::HandleRow& row) {
  w.begin_object().key("id").text(row.id).key("handle").text(row.handle);
  // The chain of calls breaks here because the array comes from a helper: key first, then
  // write_texts_into, and nothing between them.
  w.key("services");
  write_texts_into(w, row.services);
  w.key("messageCount").number(row.message_count).key("first").text(row.first).key("last").text(row.last);
  w.key("groups");
  write_texts_into(w, row.groups);
  w.key("matched").boolean(row.matched).end_object();
}

void write_conversation(JsonWriter& w, const session::Conversation& item) {
  // name is written for every conversation, as null when there is none; participants, inContacts,
  // handles and matchedMembers below are dropped instead. An optional list that is set but empty
  // still gives [].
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
  // total comes from the list record, not from the number of items written, so the two may differ:
  // two items can go with a total of 7.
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
  // Placed between readAt and readFrom because key order is part of the output; without a value
  // those two keys are simply neighbours.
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
  // The key is already written, so one of the two branches must supply a value, or the object
  // would be malformed.
  if (plan.installer) w.begin_object().key("name").text(plan.installer->name).key("bytes").number(plan.installer->bytes).end_object();
  else w.null();
  // The three flags are flat fields of the plan; only the JSON groups them under trust.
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
  // No key and no object around it: an empty vector gives [].
  write_texts_into(w, texts);
  return w.take();
}

}  // namespace tarnik::app
