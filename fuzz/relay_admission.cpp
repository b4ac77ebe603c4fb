// The admission a relay leg sends first, and the relay's check of it against
// the offers it holds: only an offer's exact token and session key get in,
// at most twice.

#include "fuzz_target.hpp"
#include "relay_offers.hpp"
#include "zelk/wire/relay_admission.hpp"

ZELK_FUZZ_TARGET(relay_admission) {
  using namespace zelk::rendezvous;
  auto admission = zelk::net::decode_relay_admission(data);
  if (!admission) {
    ZELK_FUZZ_CHECK(!admission.error().message().empty());
    return;
  }
  const std::vector<std::uint8_t> token{1, 2, 3, 4, 5, 6, 7, 8};
  const std::string key = "session-1";
  const auto now = RelayOffers::Clock::now();
  RelayOffers offers;
  offers.add(token, key, now + std::chrono::seconds(60), RelayParties{"111111111", "222222222"});
  const bool exact = admission->token == token && admission->session_key == key;
  ZELK_FUZZ_CHECK(offers.admit(admission->token, admission->session_key, now).has_value() == exact);
  ZELK_FUZZ_CHECK(offers.admit(admission->token, admission->session_key, now).has_value() == exact);
  ZELK_FUZZ_CHECK(!offers.admit(admission->token, admission->session_key, now));
}
