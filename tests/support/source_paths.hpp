// Where the tests find the project's own files (scripts they run as oracles and peers, the page
// files) and the programs the build makes. The two folders are compiled into source_paths.cpp alone,
// so no other file's compiled form depends on where the project was cloned and a compiler cache can
// share it between clones in different folders.
#pragma once

#include <string>
#include <string_view>

namespace tarnik::test_support {

// `relative` under the project's source folder, e.g. "engine/kept/kept_oracle.py".
std::string source_file(std::string_view relative);
// `relative` under the build folder, e.g. "app/tarnik-import".
std::string built_file(std::string_view relative);

}  // namespace tarnik::test_support
