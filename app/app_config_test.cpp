/*
 * Checks the compiled-in context and page files against what they were made from: file bytes and
 * script digests against the source tree, the version in four places, and the window, policy and
 * grant by value. The first test reads the page sources and installed font packages and runs
 * openssl and base64, so it needs them on the machine.
 */
#include "app/app_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/source_paths.hpp"

namespace tarnik::app {
namespace {

const std::filesystem::path kPages = test_support::source_file("app/pages");

// Where a page file's bytes come from: app/pages, or for a web font its npm package.
std::filesystem::path source_of(std::string_view key) {
  // Drops the leading slash. A font's package is its name up to the first hyphen:
  // "/abc-latin.woff2" is looked for under "abc".
  const std::string name(key.substr(1));
  if (!name.ends_with(".woff2")) return kPages / name;
  const std::string family = name.substr(0, name.find('-'));
  return test_support::source_file("node_modules/@fontsource/" + family + "/files/" + name);
}

TEST(AppConfig, EmbeddedFilesDecompressToTheirSourcesAndScriptDigestsMatchOpenssl) {
  const auto files = embedded_page_files();
  // Filled in the page table's order. The comparison below is ordered too, so the embedded digests
  // must follow the order in which the table lists its scripts.
  std::vector<std::string> scripts;
  for (const auto& file : files) {
    const std::filesystem::path source = source_of(file.key);
    auto bytes = read_page_file(files, file.key);
    ASSERT_TRUE(bytes) << file.key;
    EXPECT_EQ(*bytes, test_support::read_file(source)) << file.key;
    if (source.extension() == ".js") {
      // The digest's raw bytes go through base64 because a content security policy names a script
      // as "sha256-" and the base64 text; the line end is cut off below.
      auto sum = test_support::command_output("openssl dgst -sha256 -binary '" + source.string() + "' | base64");
      scripts.push_back("sha256-" + sum.substr(0, sum.find('\n')));
    }
  }
  const auto& digests = embedded_script_digests();
  EXPECT_EQ(std::vector<std::string>(digests.begin(), digests.end()), scripts);
  // Every font the style sheet names is there.
  const auto sheet = test_support::read_file(kPages / "styles.css");
  const std::string css(sheet.begin(), sheet.end());
  // The name runs from just after "url(" to the next ")": with "url(a.woff2)" at 10, the ")" is at
  // 21 and 21 - 10 - 4 = 7 characters are taken. Quotes would count as part of the name.
  for (std::size_t at = css.find("url("); at != std::string::npos; at = css.find("url(", at + 1)) {
    const std::string name = css.substr(at + 4, css.find(')', at) - at - 4);
    EXPECT_TRUE(read_page_file(files, "/" + name)) << name;
  }
  EXPECT_FALSE(read_page_file(files, "/nothing.js"));
  EXPECT_FALSE(read_page_file(files, "index.html"));  // keys start with a slash
}

TEST(AppConfig, TheVersionAgreesInAllFourPlaces) {
  // Built through the start-up thread, so this test covers that path as well.
  const AppContext context = build_app_context_on_startup_thread(embedded_page_files());
  EXPECT_EQ(context.identity.version, "1.0.7");
  EXPECT_EQ(context.identity.semantic_version, (SemanticVersion{1, 0, 7}));
  EXPECT_EQ(context.package.version, "1.0.7");
  auto version_js = read_page_file(context.assets.files, "/version.js");
  ASSERT_TRUE(version_js);
  EXPECT_NE(std::string(version_js->begin(), version_js->end()).find("export const APP_VERSION = \"1.0.7\";"),
            std::string::npos);
  EXPECT_EQ(make_engine_config(app_paths("/d"), "/dl", {}).app_version, "1.0.7");
}

TEST(AppConfig, WindowPolicyAndPermissions) {
  const AppContext context = build_app_context(embedded_page_files());
  const WindowSettings* main = context.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Tarnik Import");
  EXPECT_EQ(main->inner_size, (Size{1000, 720}));
  EXPECT_EQ(main->min_size, (Size{900, 640}));
  EXPECT_EQ(context.window("other"), nullptr);
  EXPECT_EQ(context.security.content_security_policy.size(), 74u);
  EXPECT_EQ(context.assets.script_digests.size(), 6u);
  EXPECT_TRUE(context.assets.index_inline_digests.empty());
  EXPECT_EQ(context.identity.identifier, "com.tarnik.import");
  EXPECT_EQ(context.icon->size(), 4096u);

  // The grant holds the dispatcher's 25 commands and the two window operations, for "main" showing
  // the local page; the catalogue names an allow and a deny for each command.
  ASSERT_EQ(context.permissions.commands.size(), 25u);
  // Each granted name must also be one the dispatcher finds; otherwise the page would be allowed a
  // call that no command answers.
  for (const auto& name : context.permissions.commands) {
    EXPECT_NE(find_command(name), nullptr) << name;
    EXPECT_TRUE(context.permissions.allows(name, "main", true));
    EXPECT_FALSE(context.permissions.allows(name, "other", true));
    EXPECT_FALSE(context.permissions.allows(name, "main", false));
  }
  EXPECT_EQ(context.permissions.window_operations.size(), 2u);
  EXPECT_FALSE(context.permissions.allows("close-window", "main", true));
  EXPECT_EQ(context.catalogue.size(), 50u);
  EXPECT_EQ(context.catalogue.front().identifier, "allow-check-password");
  EXPECT_EQ(context.catalogue[1].identifier, "deny-check-password");
  EXPECT_FALSE(context.catalogue[1].allow);
}

}  // namespace
}  // namespace tarnik::app
