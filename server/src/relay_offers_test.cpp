#include "relay_offers.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace zelk::rendezvous {
namespace {

using namespace std::chrono_literals;
using Clock = RelayOffers::Clock;

const std::vector<std::uint8_t> kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::string kKey = "5f0c2a";

struct Attempt {
  std::vector<std::uint8_t> token;
  std::string key;
  Clock::duration at;  // after the offer was made
  bool admitted;
};

struct OfferCase {
  std::string name;
  std::vector<Attempt> attempts;

  friend void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<std::uint8_t> with_last_byte(std::uint8_t b) {
  auto t = kToken;
  t.back() = b;
  return t;
}

class RelayOffersAdmission : public ::testing::TestWithParam<OfferCase> {};

TEST_P(RelayOffersAdmission, AdmitsExactlyTheTwoLegsOfALiveOffer) {
  RelayOffers offers;
  const auto t0 = Clock::now();
  const RelayParties parties{"111111111", "222222222"};
  offers.add(kToken, kKey, t0 + 60s, parties);
  int i = 0;
  for (const auto& a : GetParam().attempts) {
    const auto admitted = offers.admit(a.token, a.key, t0 + a.at);
    EXPECT_EQ(admitted.has_value(), a.admitted) << "attempt " << i;
    if (admitted) {
      EXPECT_EQ(*admitted, parties) << "attempt " << i;
    }
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayOffersAdmission,
    ::testing::Values(
        OfferCase{"BothLegsThenNoThird", {{kToken, kKey, 1s, true}, {kToken, kKey, 2s, true}, {kToken, kKey, 3s, false}}},
        OfferCase{"WrongTokenIsRefusedAndUsesNothingUp",
                  {{with_last_byte(0), kKey, 1s, false}, {kToken, kKey, 2s, true}, {kToken, kKey, 3s, true}}},
        OfferCase{"TokenPrefixIsRefused", {{{1, 2, 3, 4}, kKey, 1s, false}, {{}, kKey, 1s, false}}},
        OfferCase{"UnknownSessionKey", {{kToken, "other", 1s, false}}},
        OfferCase{"ExpiredOfferAdmitsNobody", {{kToken, kKey, 60s, false}, {kToken, kKey, 61s, false}}},
        OfferCase{"SecondLegAfterExpiryIsRefused", {{kToken, kKey, 59s, true}, {kToken, kKey, 60s, false}}}));

// A viewer waiting at the relay for its turn keeps the offer open for the
// host, which may come long after the offer itself would have expired.
TEST(RelayOffers, AFirstLegKeepsTheOfferOpenForItsPartnerAsLongAsItWaits) {
  RelayOffers offers;
  const auto t0 = Clock::now();
  offers.add(kToken, kKey, t0 + 60s, {});
  offers.add(kToken, "other", t0 + 60s, {});
  EXPECT_TRUE(offers.admit(kToken, kKey, t0 + 50s, t0 + 140s));
  EXPECT_EQ(offers.pending(t0 + 100s), 1u);
  EXPECT_FALSE(offers.admit(with_last_byte(0), kKey, t0 + 100s)) << "still only for its own token";
  EXPECT_TRUE(offers.admit(kToken, kKey, t0 + 139s));
  EXPECT_FALSE(offers.admit(kToken, kKey, t0 + 139s)) << "used up";

  offers.add(kToken, kKey, t0 + 60s, {});
  EXPECT_TRUE(offers.admit(kToken, kKey, t0 + 1s, t0 + 30s)) << "a shorter wait does not shorten the offer";
  EXPECT_TRUE(offers.admit(kToken, kKey, t0 + 59s));
  EXPECT_EQ(offers.pending(t0 + 141s), 0u);
}

// A first leg that ended without its partner ends its session: the partner
// is refused however long the offer was kept open for it, and the check the
// relay makes before any room is taken says so too. Other offers stand.
TEST(RelayOffers, AnEndedOfferAdmitsNoOneElse) {
  RelayOffers offers;
  const auto t0 = Clock::now();
  offers.add(kToken, kKey, t0 + 60s, {});
  offers.add(kToken, "other", t0 + 60s, {});
  ASSERT_TRUE(offers.admit(kToken, kKey, t0 + 1s, t0 + 90s));
  EXPECT_TRUE(offers.end(kKey, t0 + 2s));
  EXPECT_FALSE(offers.check(kToken, kKey, t0 + 2s));
  EXPECT_FALSE(offers.admit(kToken, kKey, t0 + 2s));
  EXPECT_FALSE(offers.end(kKey, t0 + 2s)) << "ended once";
  EXPECT_EQ(offers.pending(t0 + 2s), 1u);
  EXPECT_TRUE(offers.admit(kToken, "other", t0 + 2s));
}

// Ending an offer tells whether it was still live, by the rule check() and
// admit() go by: one a first leg keeps open lives until that leg's wait runs
// out, even past its own expiry, and is gone from then on.
TEST(RelayOffers, EndingSaysWhetherTheOfferWasStillLive) {
  struct Leg {
    Clock::duration at;
    Clock::duration waits_until;
  };
  struct Case {
    std::string name;
    std::vector<Leg> legs;  // admitted before the end; the offer expires at 60 s
    Clock::duration end_at;
    bool live;
  };
  const Case cases[] = {
      {"NoLegYet", {}, 59s, true},
      {"ExpiredWithNoLegIn", {}, 60s, false},
      {"KeptOpenPastItsExpiryByItsFirstLeg", {{1s, 90s}}, 89s, true},
      {"ItsFirstLegsWaitRanOut", {{1s, 90s}}, 90s, false},
      {"AFirstLegsShorterWaitLeavesItsExpiry", {{1s, 30s}}, 59s, true},
      {"UsedUp", {{1s, 90s}, {2s, 0s}}, 3s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    auto made = [&] {
      auto offers = std::make_unique<RelayOffers>();
      offers->add(kToken, kKey, t0 + 60s, {});
      for (const auto& leg : c.legs) {
        if (!offers->admit(kToken, kKey, t0 + leg.at, t0 + leg.waits_until)) ADD_FAILURE() << "a leg was refused";
      }
      return offers;
    };
    EXPECT_EQ(made()->check(kToken, kKey, t0 + c.end_at).has_value(), c.live);
    auto offers = made();
    EXPECT_EQ(offers->end(kKey, t0 + c.end_at), c.live);
    EXPECT_FALSE(offers->check(kToken, kKey, t0 + c.end_at));
  }
}

TEST(RelayOffers, ExpiredAndUsedUpOffersAreForgotten) {
  RelayOffers offers;
  const auto t0 = Clock::now();
  offers.add(kToken, "a", t0 + 10s, {});
  offers.add(kToken, "b", t0 + 20s, {});
  offers.add(kToken, "c", t0 + 30s, {});
  EXPECT_EQ(offers.pending(t0), 3u);
  EXPECT_TRUE(offers.admit(kToken, "c", t0));
  EXPECT_TRUE(offers.admit(kToken, "c", t0));
  EXPECT_EQ(offers.pending(t0), 2u);
  EXPECT_EQ(offers.pending(t0 + 15s), 1u);
  EXPECT_EQ(offers.pending(t0 + 31s), 0u);
}

}  // namespace
}  // namespace zelk::rendezvous
