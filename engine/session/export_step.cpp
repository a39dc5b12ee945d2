#include "engine/session/export_step.hpp"

namespace tarnik::session {

Task<Expected<ExportResult, SessionError>> export_step(std::shared_ptr<SessionShared>, ExportRequest, StageSink) {
  co_return unexpected(SessionError::not_ready());
}

Expected<WrittenExport, std::string> write_export_files(const std::filesystem::path&, const messages::ExportSelection&,
                                                        const messages::ExportOptions&,
                                                        const std::shared_ptr<LockedStore>&) {
  return unexpected(std::string(kFilesNotMade));
}

void end_making_files(SessionShared&) {}

Expected<std::chrono::year_month_day, std::string> parse_day(std::string_view) {
  return unexpected(std::string(kDateUnreadable));
}

std::optional<messages::UtcTime> start_of_day(messages::TimeZone, std::chrono::year_month_day) { return std::nullopt; }

std::vector<HandleCount> handle_counts(const std::vector<messages::HandleShare>&) { return {}; }

}  // namespace tarnik::session
