#pragma once

#include "scheduler.h"

#include <memory>

// Where back-off delays get their randomness. Bridges that lost the same server at the same moment must
// not come back in step, so every back-off draws its delay from here; tests hand in a seeded or fixed
// source to know the delays they check.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // An evenly drawn number in [0, 1).
    virtual double nextUnit() = 0;

    // The process-wide source, seeded by the system.
    static std::shared_ptr<RandomSource> system();
    // The same sequence for the same seed.
    static std::shared_ptr<RandomSource> seeded(quint64 seed);
    // Always `unit` (clamped to [0, 1)): the floor at 0, the ceiling's edge near 1.
    static std::shared_ptr<RandomSource> fixed(double unit);
};

// "Full jitter": a delay drawn evenly between `floor` and `ceiling` (both included to the millisecond).
// A ceiling below the floor gives the floor.
Duration jitteredDelay(Duration floor, Duration ceiling, RandomSource &random);
