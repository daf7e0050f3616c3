/*
 * Runs one notifier through two rounds: listeners are called in the order they were added, one
 * removed mid-round is skipped, and after disposal a round reaches nobody.
 */
#include "bridge/core/change_notifier.h"

#include <gtest/gtest.h>

TEST(ChangeNotifier, TellsListenersInOrderAndForgetsRemovedOnes)
{
    ChangeNotifier notifier;
    QStringList calls;
    // Declared ahead because the first listener captures it by reference; the real id is assigned
    // only once the second is added.
    ChangeNotifier::ListenerId second = 0;
    notifier.addListener([&] {
        calls << "first";
        notifier.removeListener(second); // removed during a round: not called in it
    });
    second = notifier.addListener([&] { calls << "second"; });
    int emitted = 0;
    QObject::connect(&notifier, &ChangeNotifier::changed, [&] { ++emitted; });

    notifier.notifyListeners();
    EXPECT_EQ(calls, QStringList{"first"});
    EXPECT_EQ(emitted, 1);

    notifier.disposeListeners();
    notifier.notifyListeners();
    EXPECT_EQ(calls, QStringList{"first"});
}
