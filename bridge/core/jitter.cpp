/*
 * Provides the random sources behind one interface and scales a draw from them to a delay in whole
 * milliseconds.
 */
#include "jitter.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace {

class GeneratorSource final : public RandomSource {
public:
    explicit GeneratorSource(QRandomGenerator generator) : generator_(generator) {}
    double nextUnit() override { return generator_.generateDouble(); }

private:
    QRandomGenerator generator_;
};

class FixedSource final : public RandomSource {
public:
    // The largest double below 1 is the upper bound, so fixed(1.0) still keeps nextUnit() under 1.
    explicit FixedSource(double unit) : unit_(std::clamp(unit, 0.0, std::nextafter(1.0, 0.0))) {}
    double nextUnit() override { return unit_; }

private:
    double unit_;
};

} // namespace

std::shared_ptr<RandomSource> RandomSource::system()
{
    // One generator for the process, seeded from the system, so two bridges started together differ.
    static const auto source = std::make_shared<GeneratorSource>(QRandomGenerator::securelySeeded());
    return source;
}

std::shared_ptr<RandomSource> RandomSource::seeded(quint64 seed)
{
    // The generator's seed has 32 bits, so the upper half is folded into the lower: 0x100000002
    // becomes 2 ^ 1 = 3.
    return std::make_shared<GeneratorSource>(QRandomGenerator(static_cast<quint32>(seed ^ (seed >> 32))));
}

std::shared_ptr<RandomSource> RandomSource::fixed(double unit)
{
    return std::make_shared<FixedSource>(unit);
}

Duration jitteredDelay(Duration floor, Duration ceiling, RandomSource &random)
{
    if (ceiling <= floor)
        return floor;
    const auto span = static_cast<double>((ceiling - floor).count() + 1);
    // The extra 1 in the span makes the ceiling reachable: floor 100 and ceiling 103 give span 4,
    // and a draw of 0.99 truncates to 3, so 103. The min keeps a product rounded up to the span
    // from passing the ceiling.
    const auto offset = std::min(static_cast<Duration::rep>(random.nextUnit() * span), (ceiling - floor).count());
    return floor + Duration(offset);
}
