#include "engine/src/voicelock/state.h"

namespace nuvela::voicelock {

const char* speaker_state_name(SpeakerState s) {
  switch (s) {
    case SpeakerState::Owner: return "Owner";
    case SpeakerState::Foreign: return "Foreign";
    default: return "Unknown";
  }
}

}  // namespace nuvela::voicelock
