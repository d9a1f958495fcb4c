#include "editor/input_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vellora {
namespace {

struct Seen
{
    quint64 stamp;
    qint64 receivedMs;
    bool fromWindowSystem;
};

// What the clock of input events reads at a moment, from the events seen before it.
TEST(InputClock, ReadsTheClockOfInputEventsFromTheEventsSeen)
{
    struct Case
    {
        const char *name;
        std::vector<Seen> seen;
        qint64 atMs;
        std::optional<quint32> expected;
    };
    const Case cases[] = {
        {"no input yet", {}, 1000, std::nullopt},
        {"unstamped events tell nothing", {{0, 10, true}}, 1000, std::nullopt},
        // The test library's counter does not run with time: its latest stamp is all there is.
        {"stamps of the program's own events", {{500, 0, false}, {1001, 10, false}}, 90000, 1001},
        // Each event's stamp less its delivery gives the clocks' difference less its delay; the
        // promptest tells it best, and an event held in a stall changes nothing.
        {"the window system's clock runs on",
         {{5000, 100, true}, {5150, 200, true}, {5160, 400, true}},
         1000,
         5950},
        {"a later stamp of the program's own counts",
         {{5000, 100, true}, {9000, 120, false}},
         200,
         9000},
        {"across the wrap of 32 bits", {{0xFFFFFF00u, 0, true}}, 0x200, 0x100},
        // A remote server's clock drifts: evidence older than a period before the current one
        // goes.
        {"drift over a minute",
         {{10000, 0, true}, {49000, 40000, true}, {78000, 70000, true}},
         70000,
         79000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputClock clock;
        for (const Seen &event : c.seen)
            clock.observe(event.stamp, event.receivedMs, event.fromWindowSystem);
        EXPECT_EQ(clock.now(c.atMs), c.expected);
    }
}

TEST(InputClock, InputMadeAtTheMarkOrBeforeIsNotAfterItAcrossTheWrap)
{
    EXPECT_FALSE(InputClock::madeAfter(1000, 1000));
    EXPECT_FALSE(InputClock::madeAfter(999, 1000));
    EXPECT_TRUE(InputClock::madeAfter(1001, 1000));
    EXPECT_FALSE(InputClock::madeAfter(0xFFFFFFF0u, 0x10));
    EXPECT_TRUE(InputClock::madeAfter(0x10, 0xFFFFFFF0u));
    // X stamps arrive widened to 64 bits; only their 32 count.
    EXPECT_TRUE(InputClock::madeAfter(0x1'0000'0011ull, 0x10));
}

} // namespace
} // namespace vellora
