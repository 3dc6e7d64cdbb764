// Tick type numbers of the market-data callbacks, and the live field each delayed tick fills, so a
// delayed quote reads exactly like a live one.
#pragma once

namespace zetrona::brokers::tws::tick {

inline constexpr int BID_SIZE = 0, BID = 1, ASK = 2, ASK_SIZE = 3, LAST = 4, LAST_SIZE = 5, HIGH = 6,
                     LOW = 7, VOLUME = 8, CLOSE = 9, OPEN = 14, LAST_TIMESTAMP = 45, SHORTABLE = 46,
                     RT_VOLUME = 48, RT_TRD_VOLUME = 77, SHORTABLE_SHARES = 89;
inline constexpr int DELAYED_BID = 66, DELAYED_ASK = 67, DELAYED_LAST = 68, DELAYED_BID_SIZE = 69,
                     DELAYED_ASK_SIZE = 70, DELAYED_LAST_SIZE = 71, DELAYED_HIGH = 72, DELAYED_LOW = 73,
                     DELAYED_VOLUME = 74, DELAYED_CLOSE = 75, DELAYED_OPEN = 76, DELAYED_LAST_TIMESTAMP = 88;

// The live tick type a delayed one stands for (itself when it is not a delayed type).
constexpr int live_equivalent(int t) {
  switch (t) {
    case DELAYED_BID: return BID;
    case DELAYED_ASK: return ASK;
    case DELAYED_LAST: return LAST;
    case DELAYED_BID_SIZE: return BID_SIZE;
    case DELAYED_ASK_SIZE: return ASK_SIZE;
    case DELAYED_LAST_SIZE: return LAST_SIZE;
    case DELAYED_HIGH: return HIGH;
    case DELAYED_LOW: return LOW;
    case DELAYED_VOLUME: return VOLUME;
    case DELAYED_CLOSE: return CLOSE;
    case DELAYED_OPEN: return OPEN;
    case DELAYED_LAST_TIMESTAMP: return LAST_TIMESTAMP;
    default: return t;
  }
}

}  // namespace zetrona::brokers::tws::tick
