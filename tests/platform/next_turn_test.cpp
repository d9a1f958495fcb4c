#include "platform/next_turn.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

namespace vellora {
namespace {

// Requests of one turn run the work once, on the next turn; work may ask for another turn; a
// request whose owner, or which itself, is gone by then runs nothing.
TEST(NextTurn, RunsOnceOnTheNextTurnAndDiesWithItsOwner)
{
    auto owner = std::make_unique<QObject>();
    int runs = 0;
    bool again = false;
    NextTurn turn(owner.get(), [&] {
        ++runs;
        if (std::exchange(again, false))
            turn.request();
    });

    turn.request();
    turn.request();
    turn.request();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(turn.isPending());
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(turn.isPending());

    again = true;
    turn.request();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 3);

    auto orphan = std::make_unique<QObject>();
    int orphanRuns = 0;
    {
        NextTurn dropped(orphan.get(), [&] { ++orphanRuns; });
        dropped.request();
        orphan.reset();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(orphanRuns, 0);

    {
        NextTurn gone(owner.get(), [&] { ++orphanRuns; });
        gone.request();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(orphanRuns, 0);
}

} // namespace
} // namespace vellora
