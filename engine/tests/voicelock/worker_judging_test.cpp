// The Voice Lock worker's decisions: the rule that turns similarities into the published state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/src/voicelock/worker.h"

namespace nuvela::voicelock {
namespace {

TEST(VerdictTracker, OwnerAtOnceForeignAfterTwoInARow) {
  using S = SpeakerState;
  struct Case {
    std::vector<float> sims;
    std::vector<S> states;        // the state after each decision
    std::vector<bool> published;  // whether the verdict is rewritten
  };
  const Case cases[] = {
      {{0.62f}, {S::Owner}, {true}},
      {{0.40f, 0.45f}, {S::Unknown, S::Foreign}, {true, true}},
      {{0.62f, 0.40f, 0.45f}, {S::Owner, S::Owner, S::Foreign}, {true, true, true}},
      // An undecided comparison does not break the row; an owner's does.
      {{0.40f, 0.55f, 0.40f}, {S::Unknown, S::Unknown, S::Foreign}, {true, false, true}},
      {{0.40f, 0.70f, 0.40f}, {S::Unknown, S::Owner, S::Owner}, {true, true, true}},
      // Exactly `open` is the owner, exactly `close` is undecided, NaN is undecided.
      {{0.6f, 0.5f, NAN}, {S::Owner, S::Owner, S::Owner}, {true, false, false}},
      // Once established, the row carries on: every further foreign decision stays Foreign.
      {{0.1f, 0.1f, 0.1f}, {S::Unknown, S::Foreign, S::Foreign}, {true, true, true}},
  };
  for (const Case& c : cases) {
    VerdictTracker t;
    for (size_t i = 0; i < c.sims.size(); ++i) {
      const VerdictTracker::Outcome o = t.decide(c.sims[i], 0.6f, 0.5f);
      EXPECT_EQ(o.state, c.states[i]) << "decision " << i << " of case starting " << c.sims[0];
      EXPECT_EQ(o.publish, c.published[i]) << "decision " << i;
    }
  }
  VerdictTracker t;
  t.decide(0.1f, 0.6f, 0.5f);
  t.reset();  // a reset forgets the row
  EXPECT_EQ(t.decide(0.1f, 0.6f, 0.5f).state, SpeakerState::Unknown);
}

TEST(VerdictTracker, SimilarityForTheStatusIsTruncatedAndSaturated) {
  EXPECT_EQ(similarity_milli(0.7349f), 734);
  EXPECT_EQ(similarity_milli(-0.25f), -250);
  EXPECT_EQ(similarity_milli(NAN), 0);
  EXPECT_EQ(similarity_milli(1e10f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(similarity_milli(-1e10f), std::numeric_limits<int32_t>::min());
}

}  // namespace
}  // namespace nuvela::voicelock
