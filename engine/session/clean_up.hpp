// The clean-up at the end of a run: a plan of what is there to remove, and the clean-up that
// removes what the user ticked, item by item, in the order "files", "copy", "installer",
// "untrust", "theme". With "files" ticked, the exports under way are stopped and awaited first.
// Each item is sent on the page's channel as soon as it is gone; the keys of the items still there
// are the answer. Neither step fails.
//
// A trust with the phone is undone only when this program made it and the phone's pair record is
// still that very record; a trust that was there before this run is never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/device/watch/device_facts.hpp"
#include "engine/core/expected.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_error.hpp"

namespace tarnik::session {

struct CleanUpInstaller {
  std::string name;  // the file name as it stands
  std::uint64_t bytes = 0;
  bool operator==(const CleanUpInstaller&) const = default;
};

struct CleanUpPlan {
  std::uint64_t files_count = 0;  // files made by this run's exports that still exist
  std::uint64_t files_bytes = 0;
  std::uint64_t copy_bytes = 0;   // everything under the work folder
  std::optional<CleanUpInstaller> installer;
  bool created_today = false;     // the trust with the phone was made in this run
  bool made_by_app = false;       // this program made the trust and it is still that record
  bool connected = false;         // made_by_app, and the phone is on the cable now
  bool theme = false;             // a saved light or dark choice exists
  bool operator==(const CleanUpPlan&) const = default;
};

struct CleanUpRequest {
  bool files = false;
  bool installer = false;
  bool untrust = false;
  bool remove_copy = false;
  bool theme = false;
};

// The item keys, in the order the clean-up handles them.
inline constexpr char kItemFiles[] = "files";
inline constexpr char kItemCopy[] = "copy";
inline constexpr char kItemInstaller[] = "installer";
inline constexpr char kItemUntrust[] = "untrust";
inline constexpr char kItemTheme[] = "theme";

// Called with each item key as soon as that item is gone.
using ItemSender = std::function<void(std::string)>;

// How long the clean-up waits on the phone, and for stopped exports to end; tests shorten them.
struct CleanUpLimits {
  std::chrono::steady_clock::duration listing = std::chrono::seconds(5);
  std::chrono::steady_clock::duration unpair = std::chrono::seconds(20);
  std::chrono::steady_clock::duration delete_record = std::chrono::seconds(5);
  std::chrono::steady_clock::duration exports = std::chrono::seconds(30);
};

// The sum of the sizes of everything under `folder` that is not a folder, links not followed;
// what cannot be read adds nothing.
std::uint64_t folder_size(const std::filesystem::path& folder);

// The newest installer in `downloads` for `kind`, as its full path and size; none for kind None.
struct FoundInstaller {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};
std::optional<FoundInstaller> find_installer(const std::filesystem::path& downloads, device::InstallerKind kind);

// The host id of the trust this program made with the phone `udid`, as the open copy or the kept
// key knows it.
std::optional<std::string> made_trust_host_id(SessionShared& shared, const std::string& udid);

// A copy of the connected phone's facts, else of the last connected phone's.
std::optional<device::DeviceFacts> clone_watch_facts(SessionShared& shared);

// The steps behind clean_up_plan and clean_up; neither fails.
Task<Expected<CleanUpPlan, SessionError>> plan_clean_up(std::shared_ptr<SessionShared> shared, CleanUpLimits limits = {});
Task<Expected<std::vector<std::string>, SessionError>> clean_up_step(std::shared_ptr<SessionShared> shared,
                                                                    CleanUpRequest request, ItemSender on_item,
                                                                    CleanUpLimits limits = {});

}  // namespace tarnik::session
