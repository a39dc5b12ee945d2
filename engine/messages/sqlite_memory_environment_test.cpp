// Every database in these tests is opened as the program opens it: after SQLite's wiping memory
// methods are installed.
#include <gtest/gtest.h>

#include "engine/core/sqlite_memory.hpp"

namespace {

class SqliteMemory : public testing::Environment {
 public:
  void SetUp() override { tarnik::core::install_sqlite_memory(); }
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new SqliteMemory);

}  // namespace
