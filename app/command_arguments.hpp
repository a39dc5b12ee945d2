// Reading a command's arguments: each by its exact key and as the command's type (text, boolean,
// channel or record). A key that is missing, given twice, or whose value cannot be read as that
// type gives the one sentence the call is rejected with (a CommandError of kind Argument), naming
// the key and the command and the reason; keys a command does not read are ignored. No reason
// quotes a value: a value may be a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/arguments.hpp"
#include "app/command_error.hpp"
#include "engine/core/expected.hpp"

namespace tarnik::app {

class Channel;
class Shell;

// The text the page passes for a channel: this tag, a colon and the number it registered.
inline constexpr char kChannelTag[] = "tarnik-channel";
// The number of a channel reference; none for any other text.
std::optional<std::uint32_t> parse_channel_reference(std::string_view text);

struct StartOptions {
  bool contacts = false;
  std::string password;  // empty: none
};

// The longest `myName` or `theirName` an export takes, in characters once white space is trimmed
// from both ends (the text the export stores): every message's heading repeats the names.
inline constexpr std::size_t kLongestName = 1000;

struct ExportRequest {
  std::string id;
  std::optional<std::string> from, to;
  std::string my_name, their_name, time_zone;
  std::optional<std::vector<std::string>> handles;
};

struct CleanUpRequest {
  bool files = false, installer = false, untrust = false, remove_copy = false, theme = false;
};

struct KeepRequest {
  std::string password;
  bool same_password = false;
};

class ArgumentReader {
 public:
  ArgumentReader(std::string_view command, const Arguments& arguments, Shell& shell)
      : command_(command), arguments_(arguments), shell_(shell) {}

  Expected<std::string, CommandError> text(std::string_view key) const;
  Expected<bool, CommandError> boolean(std::string_view key) const;
  Expected<std::shared_ptr<Channel>, CommandError> channel(std::string_view key) const;
  Expected<StartOptions, CommandError> start_options(std::string_view key) const;
  Expected<ExportRequest, CommandError> export_request(std::string_view key) const;
  Expected<CleanUpRequest, CommandError> clean_up_request(std::string_view key) const;
  Expected<KeepRequest, CommandError> keep_request(std::string_view key) const;

 private:
  // The value under `key`, or the sentence for a key that is missing or given twice.
  Expected<const Json*, CommandError> value(std::string_view key) const;
  CommandError refusal(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const Arguments& arguments_;
  Shell& shell_;
};

// "argument `<key>` of command `<command>` cannot be read: <reason>"
std::string argument_sentence(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace tarnik::app
