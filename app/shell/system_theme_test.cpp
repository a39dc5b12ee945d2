// The portal's colour-scheme answers, each read from memory of the test's own as an answer off the
// bus is: every value taken out of such an answer holds that memory, so the memory goes back only
// once each of them has been released.
#include "app/shell/system_theme.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tarnik::app {
namespace {

struct Memory {
  void* data = nullptr;
  bool released = false;
};

// `tree` (floating, taken) in the serialised form, over bytes whose release sets `memory.released`.
GVariant* serialised(GVariant* tree, Memory& memory) {
  g_variant_ref_sink(tree);
  const gsize size = g_variant_get_size(tree);
  memory.data = g_malloc(size);
  g_variant_store(tree, memory.data);
  GBytes* bytes = g_bytes_new_with_free_func(memory.data, size, [](gpointer data) {
    auto* held = static_cast<Memory*>(data);
    g_free(held->data);
    held->released = true;
  }, &memory);
  GVariant* value = g_variant_ref_sink(g_variant_new_from_bytes(g_variant_get_type(tree), bytes, TRUE));
  g_bytes_unref(bytes);
  g_variant_unref(tree);
  return value;
}

TEST(SystemTheme, PortalAnswersAreReadAndLetGo) {
  struct Case {
    std::string name;
    GVariant* (*answer)();
    std::optional<Theme> theme;
  };
  const std::vector<Case> cases = {
      {"ReadOne: prefers dark", [] { return g_variant_new_variant(g_variant_new_uint32(1)); }, Theme::Dark},
      {"Read, wrapped twice: prefers light",
       [] { return g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(2))); }, Theme::Light},
      {"no preference", [] { return g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(0))); },
       std::nullopt},
      {"a value of another type", [] { return g_variant_new_variant(g_variant_new_variant(g_variant_new_string("dark"))); },
       std::nullopt},
      {"unwrapped", [] { return g_variant_new_uint32(1); }, Theme::Dark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memory memory;
    GVariant* answer = serialised(c.answer(), memory);
    EXPECT_EQ(portal_choice(answer), c.theme);
    g_variant_unref(answer);
    EXPECT_TRUE(memory.released) << "a value read out of the answer was never released";
  }
  EXPECT_EQ(portal_choice(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tarnik::app
