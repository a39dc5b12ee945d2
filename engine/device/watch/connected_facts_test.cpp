#include "engine/device/watch/connected_facts.hpp"

#include <gtest/gtest.h>

namespace tarnik::device {
namespace {

TEST(TrustMadeByApp, MadeInThisRunOrByAKnownHostIdOfTheCurrentRecord) {
  struct Case {
    bool trusted_before;
    std::optional<std::string> host_id;
    bool made;
  };
  const Case cases[] = {
      {false, std::nullopt, true},     // this run made the trust
      {false, "OTHER", true},
      {true, std::nullopt, false},     // trusted before, no host id of ours known
      {true, "", false},               // an empty host id names nothing, even beside an empty record's
      {true, "HOST-A", true},          // the current record is the one we made
      {true, "host-a", false},         // bytes, not letters
      {true, "HOST-A ", false},
      {true, "HOST-B", false},
  };
  for (const Case& c : cases) {
    for (const char* record_host : {"HOST-A", ""}) {
      ConnectedFacts facts;
      facts.trusted_before = c.trusted_before;
      facts.pairing.host_id = record_host;
      const bool expected = c.made && (!c.trusted_before || *c.host_id == record_host);
      EXPECT_EQ(trust_made_by_app(facts, c.host_id), expected)
          << c.trusted_before << " " << c.host_id.value_or("(none)") << " " << record_host;
    }
  }
}

}  // namespace
}  // namespace tarnik::device
