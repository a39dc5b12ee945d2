// The export manifest: a JSON record of where a transcript came from and how it was made, with the
// fingerprints of the two transcript files and Apple's own identifiers and raw dates per message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/expected.hpp"
#include "engine/messages/errors.hpp"
#include "engine/messages/export_options.hpp"
#include "engine/messages/store.hpp"
#include "engine/transcript/transcript.hpp"

namespace tarnik::transcript {

struct OutputFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// 2024-03-05T14:07:09Z, with .250 (3, 6 or 9 digits, the fewest that are exact) when a fraction is past.
std::string format_utc_timestamp(const messages::UtcTime& moment);

// The manifest bytes: two-space JSON, keys in their fixed order, no line feed after the final "}".
// Fails with MessagesError::stopped() once the options' stop is set.
Expected<std::string, messages::MessagesError> build_manifest(const Transcript& transcript,
                                                              const messages::Store& store,
                                                              const messages::ExportOptions& options,
                                                              const messages::UtcTime& made_at,
                                                              const OutputFile& text_file, const OutputFile& pdf_file);

}  // namespace tarnik::transcript
